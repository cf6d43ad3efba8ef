// The chat that started this one, as the header and the side panel describe it.

import type { SessionRecord } from "../../platform/gateway/types";

export type ParentRef = { session_id: string; agent_id?: string; title?: string | null; machine_name?: string | null };
export type KnownChat = { hostId: string; session: SessionRecord };

const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);

/** The parent record of a chat's meta, when it has one. */
export function parentOf(meta: object | null | undefined): ParentRef | null {
  const parent = (meta as { parent?: unknown } | null | undefined)?.parent;
  if (typeof parent !== "object" || parent === null) return null;
  const p = parent as Record<string, unknown>;
  if (typeof p.session_id !== "string" || p.session_id === "") return null;
  return {
    session_id: p.session_id,
    ...(typeof p.agent_id === "string" ? { agent_id: p.agent_id } : {}),
    title: text(p.title),
    machine_name: text(p.machine_name),
  };
}

/**
 * "Dispatched by “<title>” — <agent> on <machine>": the agent and machine from the parent chat
 * when the page knows it, else from the agent lists and the parent record.
 */
export function dispatchDescription(
  parent: ParentRef,
  chats: readonly KnownChat[],
  agentName: (agentId: string) => string | null,
  machineLabel: (hostId: string) => string,
): { text: string; found: KnownChat | null } {
  const found = chats.find((c) => c.session.id === parent.session_id) ?? null;
  const agent =
    text(found?.session.agent_info?.display_name) ?? (parent.agent_id !== undefined ? agentName(parent.agent_id) : null) ?? text(parent.agent_id) ?? "Agent";
  const machine = found !== null ? machineLabel(found.hostId) : (parent.machine_name ?? "");
  return { text: `Dispatched by “${parent.title ?? ""}” — ${agent} on ${machine}`, found };
}
