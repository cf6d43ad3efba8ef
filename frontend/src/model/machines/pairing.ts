// Pairing strings as `gw p2p` prints them: a prefix and base64url (no padding) of a JSON object
// {id, relays, token}. The page reads one to check what the user pasted and to name the machine.

import { unnamedMachine } from "../../platform/connection/labels";

export const PAIRING_PREFIX = "kestranep2p1:";

export type Pairing = { id: string; relays: string[]; token: string };

/** A machine the user paired on this page. */
export type SavedGateway = { id: string; label: string; addr: string; pairedAt?: number };

function decodeBase64Url(text: string): string | undefined {
  const standard = text.replace(/-/g, "+").replace(/_/g, "/");
  try {
    const binary = atob(standard);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return undefined;
  }
}

/** The pairing a text holds, or undefined for anything that is not a whole, valid pairing string. */
export function parsePairing(text: string): Pairing | undefined {
  const trimmed = text.trim();
  if (!trimmed.startsWith(PAIRING_PREFIX)) return undefined;
  const json = decodeBase64Url(trimmed.slice(PAIRING_PREFIX.length));
  if (json === undefined) return undefined;
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    return undefined;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const { id, relays, token } = value as Record<string, unknown>;
  if (typeof id !== "string" || typeof token !== "string") return undefined;
  if (!Array.isArray(relays) || !relays.every((r) => typeof r === "string")) return undefined;
  return { id, relays: relays as string[], token };
}

export const PASTE_WHOLE_STRING = "Paste the whole pairing string `gw p2p` prints (starts with kestranep2p1:).";
export const NOT_A_PAIRING = "That doesn't look like a valid pairing string.";

export type PairingCheck = { ok: true; gateway: SavedGateway; pairing: string } | { ok: false; error: string };

/** Checks a pasted pairing string and makes the saved machine it names. */
export function checkPairingInput(text: string, label: string): PairingCheck {
  const pairing = text.trim();
  if (!pairing.startsWith(PAIRING_PREFIX)) return { ok: false, error: PASTE_WHOLE_STRING };
  const parsed = parsePairing(pairing);
  if (parsed === undefined) return { ok: false, error: NOT_A_PAIRING };
  const name = label.trim();
  return {
    ok: true,
    gateway: { id: `p2p:${parsed.id}`, label: name !== "" ? name : unnamedMachine(parsed.id), addr: parsed.id },
    pairing,
  };
}
