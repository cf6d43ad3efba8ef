import { describe, expect, it } from "vitest";
import {
  errorText,
  isIncompatible,
  isInvalidParams,
  isMethodNotFound,
  isNotConnected,
  isRpcError,
  isTimeout,
  isUnknownParam,
  needsInteractive,
  slackError,
} from "./errors";

describe("errorText", () => {
  const cycle: Record<string, unknown> = { type: "odd" };
  cycle.self = cycle;

  const rows: Array<{ name: string; failure: unknown; text: string }> = [
    { name: "a sentence stands as it is", failure: "This machine is not connected.", text: "This machine is not connected." },
    { name: "a script error gives its message", failure: new TypeError("boom"), text: "boom" },
    { name: "a script error without a message gives its string form", failure: new RangeError(""), text: "RangeError" },
    { name: "an object's message wins over its type", failure: { type: "rpc", code: -32601, message: "method not found: x" }, text: "method not found: x" },
    { name: "a command error object shows its message", failure: { message: "port 3000 is busy", busy: true }, text: "port 3000 is busy" },
    { name: "an empty message does not count", failure: { type: "transport", message: "" }, text: '{"type":"transport","message":""}' },
    {
      name: "incompatible with both versions",
      failure: { type: "incompatible", gateway: "0.0.9", expected: "0.1.1" },
      text: "Gateway is incompatible (gateway 0.0.9 · app expects 0.1.1)",
    },
    {
      name: "incompatible with an empty gateway version",
      failure: { type: "incompatible", gateway: "", expected: "0.1.1" },
      text: "Gateway is incompatible (gateway unknown · app expects 0.1.1)",
    },
    {
      name: "incompatible with versions that are not texts",
      failure: { type: "incompatible", gateway: 3, expected: null },
      text: "Gateway is incompatible (gateway unknown · app expects unknown)",
    },
    { name: "a local time-out rounds down", failure: { type: "timeout", host_id: "local", ms: 8400 }, text: "The local gateway did not answer within 8s" },
    {
      name: "a remote time-out names the host and rounds up",
      failure: { type: "timeout", host_id: "p2p:abc", ms: 12600 },
      text: 'Gateway "p2p:abc" did not answer within 13s',
    },
    { name: "not connected to this computer", failure: { type: "not_connected", host_id: "local" }, text: "This machine is not connected." },
    { name: "not connected to a paired machine", failure: { type: "not_connected", host_id: "p2p:abc" }, text: "This machine is not connected." },
    { name: "not connected without a host", failure: { type: "not_connected" }, text: "This machine is not connected." },
    {
      name: "a not-connected failure's own message wins",
      failure: { type: "not_connected", host_id: "p2p:abc", message: "Studio is not connected." },
      text: "Studio is not connected.",
    },
    { name: "a slack code of the same name is not a gateway failure", failure: { code: "not_connected" }, text: '{"code":"not_connected"}' },
    {
      name: "a protocol mismatch shows as JSON",
      failure: { type: "protocol_mismatch", client: "1", gateway: "2" },
      text: '{"type":"protocol_mismatch","client":"1","gateway":"2"}',
    },
    { name: "an object that cannot be JSON gives its string form", failure: cycle, text: "[object Object]" },
    { name: "a number", failure: 42, text: "42" },
    { name: "null", failure: null, text: "null" },
    { name: "undefined", failure: undefined, text: "undefined" },
  ];

  it.each(rows)("$name", ({ failure, text }) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe("failure predicates", () => {
  type Row = { name: string; failure: unknown; expected: Record<string, boolean> };
  const none = {
    notConnected: false,
    timeout: false,
    incompatible: false,
    rpc: false,
    methodNotFound: false,
    invalidParams: false,
    unknownTailItems: false,
    needsInteractive: false,
  };
  const rows: Row[] = [
    { name: "a sentence", failure: "not_connected", expected: none },
    { name: "null", failure: null, expected: none },
    { name: "not connected", failure: { type: "not_connected", host_id: "local" }, expected: { ...none, notConnected: true } },
    { name: "time-out", failure: { type: "timeout", host_id: "local", ms: 8000 }, expected: { ...none, timeout: true } },
    { name: "incompatible", failure: { type: "incompatible", gateway: "0.0.1", expected: "0.1.1" }, expected: { ...none, incompatible: true } },
    {
      name: "method not found",
      failure: { type: "rpc", code: -32601, message: "method not found" },
      expected: { ...none, rpc: true, methodNotFound: true },
    },
    { name: "an rpc error whose code is text", failure: { type: "rpc", code: "-32601", message: "x" }, expected: none },
    {
      name: "unknown parameter between backticks",
      failure: { type: "rpc", code: -32602, message: "unknown field `tail_items`, expected one of `session_id`" },
      expected: { ...none, rpc: true, invalidParams: true, unknownTailItems: true },
    },
    {
      name: "the bare parameter name",
      failure: { type: "rpc", code: -32602, message: "unknown field tail_items" },
      expected: { ...none, rpc: true, invalidParams: true },
    },
    {
      name: "another parameter between backticks",
      failure: { type: "rpc", code: -32602, message: "unknown field `fresh`" },
      expected: { ...none, rpc: true, invalidParams: true },
    },
    { name: "invalid params without a message", failure: { type: "rpc", code: -32602 }, expected: { ...none, rpc: true, invalidParams: true } },
    { name: "needs_interactive true", failure: { message: "run ssh once", needs_interactive: true }, expected: { ...none, needsInteractive: true } },
    { name: "needs_interactive 1", failure: { message: "m", needs_interactive: 1 }, expected: { ...none, needsInteractive: true } },
    { name: "needs_interactive false", failure: { message: "m", needs_interactive: false }, expected: none },
    { name: "without needs_interactive", failure: { message: "m" }, expected: none },
  ];

  it.each(rows)("$name", ({ failure, expected }) => {
    expect({
      notConnected: isNotConnected(failure),
      timeout: isTimeout(failure),
      incompatible: isIncompatible(failure),
      rpc: isRpcError(failure),
      methodNotFound: isMethodNotFound(failure),
      invalidParams: isInvalidParams(failure),
      unknownTailItems: isUnknownParam(failure, "tail_items"),
      needsInteractive: needsInteractive(failure),
    }).toEqual(expected);
  });

  it("slackError takes only objects with a text code and a text message", () => {
    const error = { code: "missing_scope", message: "Slack needs chat:write." };
    expect(slackError(error)).toBe(error);
    expect(slackError({ code: 3, message: "x" })).toBeNull();
    expect(slackError({ code: "other" })).toBeNull();
    expect(slackError("missing_scope")).toBeNull();
  });
});
