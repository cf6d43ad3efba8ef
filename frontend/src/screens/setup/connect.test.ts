import { beforeEach, describe, expect, it } from "vitest";
import { savedGatewaysStore } from "../../model/machines/savedGateways";
import { shell } from "../../test/shellDouble";
import { connectMachine, NOT_SAVED_TEXT } from "./connect";

const NOT_CONNECTED = { type: "not_connected", host_id: "p2p:abc" };
const PAIRED = { id: "p2p:abc", label: "Box", addr: "abc" };

/** Answers `hello` from the list in turn (an object with `throw` is a rejection) and records what ran. */
function gateway(answers: unknown[]) {
  const double = shell();
  const steps: string[] = [];
  double.handle("host_connect", () => {
    steps.push("host_connect");
    return null;
  });
  double.handle("gw_connect_p2p", () => {
    steps.push("gw_connect_p2p");
    return null;
  });
  double.handle("pairing_save", () => null);
  double.handle("gw_request", ({ method, params }) => {
    steps.push(String(method));
    expect(params).toMatchObject({ protocol: 1 });
    const next = answers.shift();
    if (typeof next === "object" && next !== null && "throw" in next) throw next.throw;
    return next;
  });
  return { double, steps };
}

beforeEach(() => savedGatewaysStore.setState({ gateways: [PAIRED] }));

describe("connectMachine", () => {
  it.each([
    { name: "this computer", host: "local", retry: false, answers: [{ gateway_version: "0.9.1" }], steps: ["host_connect", "hello"], version: "0.9.1" },
    { name: "this computer again on retry", host: "local", retry: true, answers: [{}], steps: ["host_connect", "hello"], version: null },
    { name: "a paired machine that answers", host: "p2p:abc", retry: false, answers: [{ gateway_version: "1.0" }], steps: ["hello"], version: "1.0" },
    {
      name: "a paired machine that is not connected is re-paired once",
      host: "p2p:abc",
      retry: false,
      answers: [{ throw: NOT_CONNECTED }, { gateway_version: "1.0" }],
      steps: ["hello", "gw_connect_p2p", "hello"],
      version: "1.0",
    },
    { name: "a retry re-pairs first", host: "p2p:abc", retry: true, answers: [{ gateway_version: 7 }], steps: ["gw_connect_p2p", "hello"], version: null },
  ])("$name", async ({ host, retry, answers, steps, version }) => {
    const run = gateway(answers);
    await expect(connectMachine(host, { retry, clientVersion: "2.0.0" })).resolves.toBe(version);
    expect(run.steps).toEqual(steps);
    expect(run.double.callsOf("gw_request")[0]?.params).toEqual({ protocol: 1, client_version: "2.0.0" });
  });

  it.each([
    { name: "this computer's gateway not running", host: "local", retry: false, answers: [{ throw: NOT_CONNECTED }], steps: ["host_connect", "hello"], error: NOT_CONNECTED },
    { name: "a retry is not re-paired twice", host: "p2p:abc", retry: true, answers: [{ throw: NOT_CONNECTED }], steps: ["gw_connect_p2p", "hello"], error: NOT_CONNECTED },
    {
      name: "still not connected after re-pairing",
      host: "p2p:abc",
      retry: false,
      answers: [{ throw: NOT_CONNECTED }, { throw: NOT_CONNECTED }],
      steps: ["hello", "gw_connect_p2p", "hello"],
      error: NOT_CONNECTED,
    },
    { name: "another failure is final", host: "p2p:abc", retry: false, answers: [{ throw: "protocol mismatch" }], steps: ["hello"], error: "protocol mismatch" },
  ])("fails: $name", async ({ host, retry, answers, steps, error }) => {
    const run = gateway(answers);
    await expect(connectMachine(host, { retry, clientVersion: null })).rejects.toEqual(error);
    expect(run.steps).toEqual(steps);
  });

  it("does not re-pair a machine this device no longer keeps", async () => {
    savedGatewaysStore.setState({ gateways: [] });
    const run = gateway([{ throw: NOT_CONNECTED }]);
    await expect(connectMachine("p2p:abc", { retry: false, clientVersion: null })).rejects.toThrow(NOT_SAVED_TEXT);
    expect(run.steps).toEqual(["hello"]);
    expect(run.double.callsOf("gw_request")[0]?.params).toEqual({ protocol: 1 });
  });
});
