// @ts-check
// A lint rule for values that cross into the page: what a shell command, a gateway request, a
// channel or a shell event hands over is decoded where it comes in, never given a type by an `as`
// cast. The rule refuses a cast of
//   - the answer of a command or a request (`invoke`, `invokeCommand`, `gwRequest`), also awaited
//     or reached through a member, and
//   - a value rooted in the parameter of a callback given to a channel (`new Channel(cb)`) or to a
//     listener of events (`listen`, `subscribeGatewayEvents`).
// The decoders themselves check a value field by field; the casts they keep are of values whose
// shape they checked, reached through a name of their own, which the rule does not follow.

import { noTypedRequests } from "./typedRequests.mjs";

const SOURCES = new Set(["invoke", "invokeCommand", "gwRequest"]);
const LISTENERS = new Set(["listen", "subscribeGatewayEvents"]);
const CHANNELS = new Set(["Channel"]);

const MESSAGE = "A value from the native side is decoded where it comes in (a decoder, or shared/schema), never given its type by an `as` cast.";

/** @param {any} callee @returns {string | undefined} */
const calleeName = (callee) => {
  if (callee.type === "Identifier") return callee.name;
  if (callee.type === "MemberExpression" && !callee.computed && callee.property.type === "Identifier") return callee.property.name;
  return undefined;
};

/** The expression under awaits, parentheses, non-null marks, chains and member reads. */
/** @param {any} node @returns {any} */
function root(node) {
  let at = node;
  for (;;) {
    if (at.type === "AwaitExpression" || at.type === "TSNonNullExpression" || at.type === "ChainExpression") at = at.argument ?? at.expression;
    else if (at.type === "MemberExpression") at = at.object;
    else if (at.type === "TSAsExpression" || at.type === "TSSatisfiesExpression") at = at.expression;
    else return at;
  }
}

/** @param {any} node */
function fromSource(node) {
  return node.type === "CallExpression" && SOURCES.has(calleeName(node.callee) ?? "");
}

/** @param {any} context @param {any} node */
function fromCallbackParameter(context, node) {
  if (node.type !== "Identifier") return false;
  let scope = context.sourceCode.getScope(node);
  let variable;
  while (scope && !variable) {
    variable = scope.set.get(node.name);
    scope = scope.upper;
  }
  const definition = variable?.defs[0];
  if (definition?.type !== "Parameter") return false;
  const fn = definition.node;
  const call = fn.parent;
  if (!call || (call.type !== "CallExpression" && call.type !== "NewExpression") || !call.arguments.includes(fn)) return false;
  const name = calleeName(call.callee) ?? "";
  return call.type === "NewExpression" ? CHANNELS.has(name) : LISTENERS.has(name);
}

export const noCrossingCasts = {
  meta: { type: "problem", docs: { description: MESSAGE }, schema: [], messages: { cast: MESSAGE } },
  /** @param {any} context */
  create(context) {
    /** @param {any} node */
    const check = (node) => {
      const under = root(node.expression);
      if (fromSource(under) || fromCallbackParameter(context, under)) context.report({ node, messageId: "cast" });
    };
    return { TSAsExpression: check, TSTypeAssertion: check };
  },
};

export const crossingPlugin = { rules: { "no-crossing-casts": noCrossingCasts, "no-typed-requests": noTypedRequests } };
