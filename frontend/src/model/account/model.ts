// The account's pure helpers: decoding what the native side sends, comparing site and relay
// addresses, which verification pages may be opened, the countdown words and the Server hint.


export { decodeAccountStatus, decodeBackendConfig } from "../../platform/bridge/accountDecode";
import { z } from "../../shared/schema";
import type { BackendConfig } from "../../platform/bridge/types";

/** Whether a verification page from the site may be opened: https, or http on this computer only. */
export function isOpenablePage(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.username !== "" || parsed.password !== "" || parsed.hostname === "") return false;
  if (parsed.protocol === "https:") return true;
  return parsed.protocol === "http:" && ["localhost", "127.0.0.1", "[::1]"].includes(parsed.hostname);
}

const trimSlashes = (text: string) => text.replace(/\/+$/, "");

/** Two addresses are the same when origin and path (without trailing "/") are. */
export function sameUrl(a: string, b: string): boolean {
  try {
    const x = new URL(a);
    const y = new URL(b);
    return x.origin === y.origin && trimSlashes(x.pathname) === trimSlashes(y.pathname);
  } catch {
    return trimSlashes(a) === trimSlashes(b);
  }
}

export function splitRelayList(text: string): string[] {
  return text.split(/[\s,]+/).filter((part) => part !== "");
}

export function sameRelayLists(a: string[], b: string[]): boolean {
  return a.length === b.length && a.every((url) => b.some((other) => sameUrl(url, other)));
}

/** The host of an address (with its port), or the text itself when it does not parse. */
export function hostOf(url: string): string {
  try {
    return new URL(url).host || url;
  } catch {
    return url;
  }
}

/** "Expires in m:ss", or "Code expired" once the time has passed. */
// A device code is a few letters; the row shows at most this many of whatever the site sent.
const CODE_SHOWN_CHARS = 32;

/** The user code as drawn: cut with "…" when the site sent something far longer than a code. */
export function shownCode(code: string): string {
  const chars = [...code.slice(0, CODE_SHOWN_CHARS + 1)];
  return chars.length > CODE_SHOWN_CHARS ? `${chars.slice(0, CODE_SHOWN_CHARS).join("")}…` : code;
}

export function countdownText(atMs: number, nowMs: number): string {
  const left = Math.floor((atMs - nowMs) / 1000);
  if (left <= 0) return "Code expired";
  const minutes = Math.floor(left / 60);
  const seconds = left % 60;
  return `Expires in ${minutes}:${String(seconds).padStart(2, "0")}`;
}

export const ENV_NAMES = { site: "KESTRANE_SITE_ORIGIN", relay: "KESTRANE_RELAY_URL" } as const;

export function sourceText(source: string, envName: string): string {
  if (source === "env") return `set by ${envName}`;
  if (source === "saved") return "set on this device";
  if (source === "build") return "this build's default";
  return "default";
}

/** The Server row's hint: the site's host, and the relays' hosts unless the relay is "relay." + that host. */
export function serverHint(config: BackendConfig): string {
  const site = hostOf(config.site_origin.value);
  const relays = splitRelayList(config.relay_url.value);
  const usual = relays.length === 1 && hostOf(relays[0] ?? "") === `relay.${site}`;
  return usual ? site : `${site} · relay ${relays.map(hostOf).join(", ")}`;
}

const gatewayRelayFields = z.object({
  p2p_relays: z.array(z.string()).optional().catch(undefined),
  p2p_relay: z.string().optional().catch(undefined),
});

/** The relays a gateway's `system.status` names: `p2p_relays`, else the single `p2p_relay`; none when unreadable. */
export function gatewayRelays(status: unknown): string[] {
  const parsed = gatewayRelayFields.safeParse(status);
  if (!parsed.success) return [];
  const { p2p_relays, p2p_relay } = parsed.data;
  if (p2p_relays !== undefined && p2p_relays.length > 0) return p2p_relays;
  return p2p_relay !== undefined && p2p_relay !== "" ? [p2p_relay] : [];
}

/** A field's value for saving: trimmed, no trailing "/", and null (the default) when empty or the fallback. */
export function fieldForSaving(text: string, fallback: string): string | null {
  const value = trimSlashes(text.trim());
  if (value === "" || value === trimSlashes(fallback)) return null;
  return value;
}

/** A machine this app reaches that the account does not list yet. */
export type UnlinkedMachine = { hostId: string; label: string };

/**
 * The machines to offer for linking: this computer when its gateway is connected and the account
 * does not list it, then every connected saved gateway the account does not list.
 */
export function unlinkedMachines(input: {
  machines: readonly { id: string }[];
  localEndpointId: string | null;
  saved: readonly { id: string; label: string; addr: string }[];
  connected: (hostId: string) => boolean;
}): UnlinkedMachine[] {
  const listed = new Set(input.machines.map((machine) => machine.id));
  const out: UnlinkedMachine[] = [];
  const local = input.localEndpointId;
  if (local !== null && local !== "" && !listed.has(local) && input.connected("local")) {
    out.push({ hostId: "local", label: "This computer" });
  }
  for (const gateway of input.saved) {
    if (!listed.has(gateway.addr) && input.connected(gateway.id)) out.push({ hostId: gateway.id, label: gateway.label });
  }
  return out;
}
