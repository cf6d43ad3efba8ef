// What the native side sends about the account and the site, decoded where it comes in: the
// account status, the server settings and the account's machines, from command replies and from
// the shell events that carry the same values.

import { z } from "../../shared/schema";
import type { AccountMachine, AccountMachines, AccountStatus, BackendConfig } from "./types";

const user = z.object({
  id: z.string(),
  name: z.string().nullable(),
  email: z.string().nullable(),
  email_verified: z.boolean(),
  image: z.string().nullable().optional().transform((v) => v ?? null),
});

const status = z.discriminatedUnion("state", [
  z.object({ state: z.literal("signed_out"), reason: z.string().nullable().optional() }),
  z.object({
    state: z.literal("signing_in"),
    user_code: z.string(),
    verification_url: z.string(),
    expires_at_ms: z.number(),
  }),
  z.object({
    state: z.literal("signed_in"),
    user,
    site_origin: z.string(),
    checked_at_ms: z.number().nullable(),
    last_error: z.string().nullable(),
  }),
]);

const setting = z.object({ value: z.string(), source: z.string(), fallback: z.string() });
const backend = z.object({ site_origin: setting, relay_url: setting });

/** The account status as the native side sends it, or an error naming what does not fit. */
export function decodeAccountStatus(value: unknown): AccountStatus {
  const parsed = status.safeParse(value);
  if (!parsed.success) throw new Error("The account status could not be read.");
  return parsed.data;
}

export function decodeBackendConfig(value: unknown): BackendConfig {
  const parsed = backend.safeParse(value);
  if (!parsed.success) throw new Error("The server settings could not be read.");
  return parsed.data;
}

const machineRecord = z.object({
  id: z.string(),
  host_id: z.string(),
  label: z.string(),
  relays: z.array(z.string()).max(64),
  online: z.boolean(),
  last_seen_at_ms: z.number().nullable().optional().transform((v) => v ?? null),
});

const nullableText = z.string().nullable().optional().catch(null).transform((v) => v ?? null);

// The site lists an account's machines on one page; far more than any account holds.
const MAX_MACHINES = 1000;

const machinesList = z.object({
  machines: z.array(z.unknown()).max(MAX_MACHINES),
  fetched_at_ms: z.number().nullable().optional().catch(null).transform((v) => v ?? null),
  error: nullableText,
  local_endpoint_id: nullableText,
  link_error: nullableText,
});

/**
 * The account's machines as the native side sends them. A machine that does not fit is left out
 * so that the others still show; a list that does not fit at all is an error.
 */
export function decodeAccountMachines(value: unknown): AccountMachines {
  const parsed = machinesList.safeParse(value);
  if (!parsed.success) throw new Error("The account's machines could not be read.");
  const machines: AccountMachine[] = [];
  for (const item of parsed.data.machines) {
    const machine = machineRecord.safeParse(item);
    if (machine.success) machines.push(machine.data);
  }
  return { ...parsed.data, machines };
}
