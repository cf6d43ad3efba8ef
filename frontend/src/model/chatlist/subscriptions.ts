// The lightweight status subscription of every listed chat, so that state changes arrive without
// polling. Each pass compares the wanted set with the held one: what is no longer wanted is
// detached, what is missing is attached. The record of an attach is written before the request
// goes out, so a pass that runs meanwhile does not attach twice.

import { pairKey } from "../../platform/gateway/keys";
import { sessionAttach, sessionDetach } from "../../platform/gateway/request";
import type { SessionRecord } from "../../platform/gateway/types";
import { fleetSubscriptionPrefix } from "./tag";

type Held = { hostId: string; sessionId: string; id: string };

export type SubscriptionPass = {
  /** The host list, in order. */
  hostIds: readonly string[];
  connected: ReadonlySet<string>;
  blocked: ReadonlySet<string>;
  lists: ReadonlyMap<string, readonly SessionRecord[] | undefined>;
  open: { hostId: string; sessionId: string } | null;
  /** Where a chat's subscription starts: the highest sequence seen of it, if any. */
  observed: (chat: { hostId: string; sessionId: string }) => number | undefined;
};

const num = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : undefined);

/** Archived by the user: the chat itself, or its project at or after the chat was made. */
export function archivedByUser(session: SessionRecord): boolean {
  if (num(session.hidden_at) !== undefined) return true;
  const projectAt = num(session.workspace_hidden_at);
  return projectAt !== undefined && projectAt >= (num(session.created_at_ms) ?? 0);
}

export function subscriptionIdOf(hostId: string, sessionId: string, prefix: string = fleetSubscriptionPrefix): string {
  return prefix + pairKey(hostId, sessionId);
}

export class StatusSubscriptions {
  readonly #held = new Map<string, Held>();
  readonly #prefix: string;

  constructor(prefix: string = fleetSubscriptionPrefix) {
    this.#prefix = prefix;
  }

  /** The subscription ids held now. */
  held(): string[] {
    return [...this.#held.values()].map((h) => h.id);
  }

  pass({ hostIds, connected, blocked, lists, open, observed }: SubscriptionPass): void {
    const wanted = new Map<string, { hostId: string; session: SessionRecord | null }>();
    for (const hostId of hostIds) {
      if (!connected.has(hostId)) {
        // They cannot be detached now; the native side renews them after a reconnect.
        for (const [key, held] of this.#held) if (held.hostId === hostId) wanted.set(key, { hostId, session: null });
        continue;
      }
      if (blocked.has(hostId)) continue;
      for (const session of lists.get(hostId) ?? []) {
        if (session.archived === true || archivedByUser(session)) continue;
        if (open !== null && open.hostId === hostId && open.sessionId === session.id) continue;
        wanted.set(pairKey(hostId, session.id), { hostId, session });
      }
    }
    for (const [key, held] of [...this.#held]) {
      if (wanted.has(key)) continue;
      this.#held.delete(key);
      sessionDetach(held.hostId, { subscription_id: held.id }).catch(() => {});
    }
    for (const [key, { hostId, session }] of wanted) {
      if (session === null || this.#held.has(key)) continue;
      const record: Held = { hostId, sessionId: session.id, id: this.#prefix + key };
      this.#held.set(key, record);
      const since = observed({ hostId, sessionId: session.id }) ?? num(session.last_seq);
      const params: Record<string, unknown> = { subscription_id: record.id, session_id: session.id, level: "status" };
      if (since !== undefined) params.since_seq = since;
      sessionAttach(hostId, params).catch(() => {
        // The next pass tries again.
        if (this.#held.get(key) === record) this.#held.delete(key);
      });
    }
  }

  /** Detaches everything (the page's list goes away). */
  detachAll(): void {
    for (const held of this.#held.values()) sessionDetach(held.hostId, { subscription_id: held.id }).catch(() => {});
    this.#held.clear();
  }
}
