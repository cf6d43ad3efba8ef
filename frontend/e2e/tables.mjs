// @ts-check
// What the browser checks' double says for the native side, in one place, so that a unit test can
// read every entry with the page's own decoders (src/test/doubleTables.test.ts): a double that said
// something the real side does not would make the checks pass against a page that fails for real.

import { gatewayEvent, LOCAL_HOST } from "./bridge-double.mjs";

/** A machine's compatibility rating, as the native side sends it. */
export const compatEvent = (/** @type {string} */ host, /** @type {string} */ status, /** @type {Record<string, unknown>} */ fields = {}) =>
  gatewayEvent(host, "gateway.compat", { status, ...fields });

/** The ratings the browser checks send. */
export const COMPAT_EVENTS = {
  outdated: compatEvent("local", "outdated", {
    gateway_version: "0.1.1",
    expected_gw_version: "0.2.0",
    local_platform: "linux-x86_64",
    gateway_platform: "linux-x86_64",
  }),
  blocked: compatEvent("local", "incompatible", { gateway_version: "0.0.9", expected_gw_version: "0.1.1+b3" }),
  compatibleAgain: compatEvent("local", "compatible", { gateway_version: "0.1.1+b3", expected_gw_version: "0.1.1+b3" }),
  tooOld: compatEvent("local", "too_old", { gateway_version: "0.0.3", expected_gw_version: "0.1.1" }),
};

/** The connection events the browser checks send. */
export const CONNECTION_EVENTS = {
  connected: gatewayEvent("local", "gateway.connected"),
  unhealthy: gatewayEvent("local", "gateway.health", { healthy: false }),
  healthy: gatewayEvent("local", "gateway.health", {}),
  lost: gatewayEvent("local", "gateway.connection_error", { needs_sign_in: false, message: "early eof" }),
};

/** The machines the checks' host lists hold, as `host_list` gives them. */
export const REMOTE_HOST = Object.freeze({ id: "p2p:remote", alias: "remote", label: "Build box", kind: "p2p" });
export const HOST_LISTS = { local: [LOCAL_HOST], localAndRemote: [LOCAL_HOST, REMOTE_HOST] };

/** A failed set-up of this computer's gateway, as `last_gateway_update_failure` reports it. */
export const UPDATE_FAILURE = Object.freeze({
  trigger: "provision",
  command: "gw service install",
  exit_code: 3,
  log_path: "/home/me/.local/state/kestrane/gw-install.log",
  log_tail: ["unit gw.service not found"],
  at_ms: 1_750_000_000_000,
});

/** The account as a check that is signed out sees it. */
export const SIGNED_OUT = Object.freeze({ state: "signed_out", reason: null });
