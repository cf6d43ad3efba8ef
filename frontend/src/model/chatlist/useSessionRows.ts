// The session model of the page: every machine's long-polled list, the status subscriptions of
// the listed chats, the attention store fed from both, and the chat rows built from all of it.

import { useQueries, useQueryClient, type UseQueryResult } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useLatest } from "../../shared/latest";
import type { HostRecord } from "../../platform/bridge/types";
import { chatNotifier, setChatAgentSource } from "../attention/notifier";
import { applyListSnapshots, attentionStore, pruneAttention, titleOf, type ChatRef } from "../attention/store";
import { isBlocked, type CompatRecord } from "../../platform/connection/compat";
import { hostLabel } from "../../platform/connection/labels";
import { isConnected, isUp, type ConnectionRecord } from "../../platform/connection/store";
import { subscribeGatewayEvents } from "../../platform/gateway/events";
import { onAgentIconsChanged, sessionsWithIcons } from "../../platform/gateway/icons";
import { conversationKey, splitPairKey } from "../../platform/gateway/keys";
import type { SessionRecord } from "../../platform/gateway/types";
import { useStore } from "../../shared/store";
import { prunePersistedQueries } from "../../platform/storage/queryCache";
import { pruneSessionsCache } from "../../platform/storage/sessionsCache";
import { applySubscriptionNotification } from "./apply";
import { decodeSubscriptionNotification } from "./decode";
import { sessionsKey, sessionsQuery, type SessionListData } from "./list";
import { observedSeq, pruneObserved } from "./observed";
import { RowBuilder, type ChatRow, type HostRows } from "./rows";
import { StatusSubscriptions } from "./subscriptions";
import { fleetSubscriptionPrefix } from "./tag";

export type SessionRowsInput = {
  hosts: readonly HostRecord[];
  hostConn: Readonly<Record<string, ConnectionRecord>>;
  hostCompat: Readonly<Record<string, CompatRecord>>;
  openSession: ChatRef | null;
  documentForeground: boolean;
};

export type SessionRows = {
  rows: ChatRow[];
  /** Each machine's list as the cache holds it (undefined: neither cached nor fetched). */
  lists: ReadonlyMap<string, readonly SessionRecord[] | undefined>;
};

const num = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : undefined);

export function useSessionRows({ hosts, hostConn, hostCompat, openSession, documentForeground }: SessionRowsInput): SessionRows {
  const client = useQueryClient();
  const hostIds = useMemo(() => hosts.map((h) => h.id), [hosts]);
  const idsKey = hostIds.join("\u0000");

  const combine = useCallback((results: UseQueryResult<SessionListData>[]) => results.map((r) => r.data), []);
  const datas = useQueries({
    queries: hosts.map((h) => sessionsQuery(client, h.id, isConnected(hostConn[h.id]) && !isBlocked(hostCompat[h.id]))),
    combine,
  });

  const lists = useMemo(() => {
    const map = new Map<string, readonly SessionRecord[] | undefined>();
    hostIds.forEach((id, i) => map.set(id, datas[i]?.sessions));
    return map;
  }, [hostIds, datas]);

  const entries = useStore(attentionStore, (s) => s.byConversation);
  const hostRows = useMemo<HostRows[]>(
    () =>
      hosts.map((h) => ({
        hostId: h.id,
        hostLabel: hostLabel(h.id, hosts),
        hostUp: isUp(hostConn[h.id]),
        compat: hostCompat[h.id],
        sessions: lists.get(h.id),
      })),
    [hosts, hostConn, hostCompat, lists],
  );
  const [builder] = useState(() => new RowBuilder());
  const rows = useMemo(
    () => builder.build(hostRows, entries, openSession, documentForeground),
    [builder, hostRows, entries, openSession, documentForeground],
  );

  // What the lists say goes to the attention store; chats that left the lists are forgotten.
  const openKey = openSession === null ? "" : conversationKey(openSession);
  useEffect(() => {
    const snapshots = [];
    for (const [hostId, sessions] of lists) {
      for (const s of sessions ?? []) {
        const lastSeq = num(s.last_seq) ?? 0;
        snapshots.push({
          hostId,
          sessionId: s.id,
          lastSeenSeq: num(s.last_seen_seq),
          state: typeof s.state === "string" ? s.state : "idle",
          lastSeq,
          attentionSeq: num(s.attention_seq) ?? lastSeq,
          pendingApprovals: num(s.pending_approvals) ?? 0,
          visible: documentForeground && openKey === conversationKey({ hostId, sessionId: s.id }),
        });
      }
    }
    applyListSnapshots(snapshots);
    const keep = (chat: ChatRef) => {
      if (!lists.has(chat.hostId)) return false;
      const sessions = lists.get(chat.hostId);
      return sessions === undefined || sessions.some((s) => s.id === chat.sessionId) || conversationKey(chat) === openKey;
    };
    pruneAttention(keep);
    pruneObserved(keep);
    chatNotifier.prune(keep);
  }, [lists, openKey, documentForeground]);

  // Status subscriptions.
  const subscriptions = useRef<StatusSubscriptions | null>(null);
  subscriptions.current ??= new StatusSubscriptions();
  const connectedKey = hostIds.filter((id) => isConnected(hostConn[id])).sort().join("\u0000");
  const blockedKey = hostIds.filter((id) => isBlocked(hostCompat[id])).join("\u0000");
  useEffect(() => {
    subscriptions.current?.pass({
      hostIds: idsKey === "" ? [] : idsKey.split("\u0000"),
      connected: new Set(connectedKey === "" ? [] : connectedKey.split("\u0000")),
      blocked: new Set(blockedKey === "" ? [] : blockedKey.split("\u0000")),
      lists,
      open: openKey === "" ? null : { hostId: openKey.slice(0, openKey.indexOf("\u0000")), sessionId: openKey.slice(openKey.indexOf("\u0000") + 1) },
      observed: observedSeq,
    });
  }, [idsKey, connectedKey, blockedKey, lists, openKey]);
  useEffect(() => () => subscriptions.current?.detachAll(), []);

  // The fleet's own notifications.
  const latest = useLatest({ lists, openKey, documentForeground });
  useEffect(
    () =>
      subscribeGatewayEvents((item) => {
        const notification = decodeSubscriptionNotification(item);
        if (notification === undefined || !notification.params.subscription_id.startsWith(fleetSubscriptionPrefix)) return;
        const [hostId, sessionId] = splitPairKey(notification.params.subscription_id.slice(fleetSubscriptionPrefix.length));
        const chat = { hostId, sessionId };
        const visible = () => latest.current.documentForeground && latest.current.openKey === conversationKey(chat);
        const title = () => {
          const session = latest.current.lists.get(hostId)?.find((s) => s.id === sessionId);
          const entry = attentionStore.getState().byConversation[conversationKey(chat)];
          return titleOf(entry, typeof session?.title === "string" ? session.title : null, num(session?.last_seq));
        };
        applySubscriptionNotification(chat, notification, visible, title);
      }),
    [latest],
  );

  // A finished turn is counted under its chat's agent.
  useEffect(() => {
    setChatAgentSource((chat) => {
      const agent = latest.current.lists.get(chat.hostId)?.find((s) => s.id === chat.sessionId)?.agent_info?.id;
      return typeof agent === "string" ? agent : undefined;
    });
  }, [latest]);

  // New agent icons reach the cached lists.
  useEffect(
    () =>
      onAgentIconsChanged(() => {
        for (const host of latest.current.lists.keys()) {
          client.setQueryData<SessionListData>(sessionsKey(host), (old) => {
            if (old === undefined) return old;
            const sessions = sessionsWithIcons(host, old.sessions);
            return sessions === old.sessions ? old : { ...old, sessions };
          });
        }
      }),
    [client, latest],
  );

  // Caches of machines that left the list go with them.
  useEffect(() => {
    const ids = idsKey === "" ? [] : idsKey.split("\u0000");
    pruneSessionsCache(ids);
    prunePersistedQueries(ids);
  }, [idsKey]);

  return { rows, lists };
}
