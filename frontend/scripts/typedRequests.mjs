// @ts-check
// A lint rule for the request helpers: a gateway answer or a native command's answer gets its type
// from the decoder handed to the request (`gwRequest(host, method, params, decodeRows)`,
// `invokeCommand("ports_list", {}, decodePortForwards)`), never from a type argument
// (`gwRequest<Row[]>(…)`, `invokeCommand<Row[]>(…)`), which claims a shape nothing checked, a cast
// under another name. The rule refuses a type argument on a call of a request helper and on the
// helper itself (`const ask = gwRequest<Row>;`).

const HELPERS = new Set(["gwRequest", "gwRequestCommand", "invokeCommand"]);

const MESSAGE =
  "A request's answer takes its type from the decoder passed to it (gwRequest(host, method, params, decode), invokeCommand(name, args, decode)), never from a type argument.";

/** @param {any} node @returns {string | undefined} */
const helperName = (node) => {
  if (node.type === "Identifier") return node.name;
  if (node.type === "MemberExpression" && !node.computed && node.property.type === "Identifier") return node.property.name;
  return undefined;
};

/** @param {any} node */
const typeArgumentsOf = (node) => node.typeArguments ?? node.typeParameters;

export const noTypedRequests = {
  meta: { type: "problem", docs: { description: MESSAGE }, schema: [], messages: { typed: MESSAGE } },
  /** @param {any} context */
  create(context) {
    /** @param {any} node @param {any} target */
    const check = (node, target) => {
      if (typeArgumentsOf(node) && HELPERS.has(helperName(target) ?? "")) context.report({ node, messageId: "typed" });
    };
    return {
      /** @param {any} node */
      CallExpression: (node) => check(node, node.callee),
      /** @param {any} node */
      TSInstantiationExpression: (node) => check(node, node.expression),
    };
  },
};
