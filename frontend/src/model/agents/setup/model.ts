// A machine's agent rows as the setup screens read them, decoded from the gateway's
// `vozozor.status` answer: each row with its sign-in methods, bounded and checked field by field.
// A row that does not fit is dropped; its neighbours stay.

import { isObject } from "../../../shared/fields";

const MAX_ROWS = 200;
const MAX_METHODS = 50;

export type SignInMethod = {
  id: string;
  /** Any kind other than `paste` runs the agent's own login flow. */
  kind: "login" | "paste";
  label: string;
  hint: string | null;
  command: string | null;
  secret_label: string | null;
};

export type SignInState = "yes" | "no" | "unknown";

export type VozozorSetupRow = {
  vozozor: string;
  label: string;
  installed: boolean;
  version: string | null;
  auth: SignInState;
  detail: string;
  undetermined: boolean;
  auth_methods: SignInMethod[];
  can_uninstall: boolean;
  subscription_url: string | null;
};

const text = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);

function decodeMethod(value: unknown): SignInMethod | null {
  if (!isObject(value) || typeof value.id !== "string" || value.id === "") return null;
  return {
    id: value.id,
    kind: value.kind === "paste" ? "paste" : "login",
    label: text(value.label) ?? value.id,
    hint: text(value.hint),
    command: text(value.command),
    secret_label: text(value.secret_label),
  };
}

export function decodeSetupRow(value: unknown): VozozorSetupRow | null {
  if (!isObject(value) || typeof value.vozozor !== "string" || value.vozozor === "") return null;
  const methods = Array.isArray(value.auth_methods) ? value.auth_methods.slice(0, MAX_METHODS) : [];
  return {
    vozozor: value.vozozor,
    label: text(value.label) ?? value.vozozor,
    installed: value.installed === true,
    version: text(value.version),
    auth: value.auth === "yes" || value.auth === "no" ? value.auth : "unknown",
    detail: text(value.detail) ?? "",
    undetermined: value.undetermined === true,
    auth_methods: methods.flatMap((m) => {
      const method = decodeMethod(m);
      return method === null ? [] : [method];
    }),
    can_uninstall: value.can_uninstall !== false,
    subscription_url: text(value.subscription_url),
  };
}

export function decodeSetupRows(value: unknown): VozozorSetupRow[] {
  if (!Array.isArray(value)) return [];
  return value.slice(0, MAX_ROWS).flatMap((v) => {
    const row = decodeSetupRow(v);
    return row === null ? [] : [row];
  });
}

/** The methods in the order the card shows them: with auto-start, login flows first. */
export function orderedMethods(methods: readonly SignInMethod[], autoStart: boolean): SignInMethod[] {
  if (!autoStart || !methods.some((m) => m.kind === "login")) return [...methods];
  return [...methods.filter((m) => m.kind === "login"), ...methods.filter((m) => m.kind !== "login")];
}

/** A text field of a job record, or null. */
export function jobText(job: Record<string, unknown> | null | undefined, field: string): string | null {
  const value = job?.[field];
  return typeof value === "string" && value.trim() !== "" ? value : null;
}
