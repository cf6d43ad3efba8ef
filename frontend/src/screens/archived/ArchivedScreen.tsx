// The Archived screen: per machine, the archived projects with the chats archived with them, and
// the chats archived on their own, each with Restore. While it is shown the session lists include
// hidden chats and the machines' archived projects are asked for every 15 s.

import { Ellipsis, Folder } from "lucide-react";
import { useMemo } from "react";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import { baseName, chatTitle, projectLabel } from "../../model/chatlist/groups";
import { lastSeenText } from "../../platform/connection/labels";
import { connectionStore, healthOf, HEALTH_WORDS, isConnected } from "../../platform/connection/store";
import { projectKey } from "../../platform/gateway/keys";
import { useHiddenSessions, workspacesQuery } from "../../platform/gateway/queries";
import type { ChatRow } from "../../model/chatlist/rows";
import { shortcutHint } from "../../model/shortcuts/table";
import { AgentIcon } from "../../ui/controls/AgentIcon";
import { useStore } from "../../shared/store";
import { useSharedNow } from "../../shared/time/clocks";
import { timeAgo } from "../../shared/time/words";
import { Button } from "../../ui/controls/Button";
import { HealthDot, MarkIndicator } from "../../ui/controls/indicators";
import { chatMark } from "../../model/attention/marks";
import { toast } from "../../platform/toast";
import { Tooltip } from "../../ui/controls/Tooltip";
import { useStableList } from "../../shared/stable";
import { isObject } from "../../shared/fields";
import { usePerHost } from "../../platform/gateway/perHost";
import { archiveReason } from "../../model/archive/holds";

const POLL_MS = 15_000;

export type ArchivedScreenProps = {
  archivedRows: readonly ChatRow[];
  hosts: ReadonlyArray<{ id: string; label: string }>;
  projectLabels: ReadonlyMap<string, string>;
  onRestoreChat: (hostId: string, sessionId: string) => Promise<boolean>;
  onRestoreProject: (hostId: string, path: string) => Promise<boolean>;
  onOpenChat: (hostId: string, sessionId: string) => void;
};

type ArchivedProject = { path: string; name: string; at: number; chats: ChatRow[] };

const chatsText = (n: number) => (n === 1 ? "1 chat" : `${n} chats`);

function ChatLine({ row, nested, now, labels, props }: { row: ChatRow; nested: boolean; now: number; labels: ReadonlyMap<string, string>; props: ArchivedScreenProps }) {
  const agent = row.agent_info?.display_name ?? "Agent";
  const title = chatTitle(row.title);
  return (
    <li className="flex h-8 items-center gap-2 text-[13px]" data-archived-chat={row.sessionId}>
      <Tooltip content={agent}>
        <span className="inline-flex">
          <AgentIcon info={row.agent_info} label={agent} />
        </span>
      </Tooltip>
      <Tooltip content="Open (and restore)">
        <button type="button" className="min-w-0 truncate text-left text-cx-text hover:underline" onClick={() => props.onOpenChat(row.hostId, row.sessionId)}>
          {title}
        </button>
      </Tooltip>
      <MarkIndicator mark={chatMark(row)} labelled />
      {!nested && (
        <Tooltip content={row.workspacePath}>
          <span className="min-w-0 truncate text-[12px] text-cx-text-3">{projectLabel(labels, row.hostId, row.workspacePath)}</span>
        </Tooltip>
      )}
      <span className="ml-auto shrink-0 text-[12px] text-cx-text-3">{timeAgo(row.lastActivityMs, now)}</span>
      <Button
        size={24}
        onClick={() =>
          void props.onRestoreChat(row.hostId, row.sessionId).then((ok) => {
            if (ok) toast(`Restored “${title}”`);
          })
        }
      >
        Restore
      </Button>
    </li>
  );
}

export function ArchivedScreen(props: ArchivedScreenProps) {
  const { archivedRows, hosts, projectLabels } = props;
  const settled = useHiddenSessions();
  const conn = useStore(connectionStore, (s) => s.conn);
  const now = useSharedNow(60_000);
  const connected = useStableList(hosts.filter((h) => isConnected(conn[h.id])).map((h) => h.id));
  const projectLists = usePerHost(connected, (id) => ({ ...workspacesQuery(id), refetchInterval: POLL_MS }), (r) => ({ data: r.data, done: r.isFetched || r.isError }));
  const loaded = [...projectLists.values()].every((p) => p.done);

  const sections = useMemo(() => {
    return hosts.flatMap((host) => {
      const rows = archivedRows.filter((r) => r.hostId === host.id);
      const list = projectLists.get(host.id)?.data;
      const projects = new Map<string, ArchivedProject>();
      if (Array.isArray(list)) {
        for (const w of list) {
          if (!isObject(w) || typeof w.path !== "string" || typeof w.hidden_at !== "number") continue;
          const name = typeof w.label === "string" && w.label !== "" ? w.label : projectLabel(projectLabels, host.id, w.path);
          projects.set(w.path, { path: w.path, name, at: w.hidden_at, chats: [] });
        }
      }
      const chats: ChatRow[] = [];
      for (const row of rows) {
        const reason = archiveReason(row);
        if (reason?.kind === "project") {
          let project = projects.get(row.workspacePath);
          if (project === undefined) {
            project = { path: row.workspacePath, name: projectLabel(projectLabels, host.id, row.workspacePath), at: reason.archivedAtMs, chats: [] };
            projects.set(row.workspacePath, project);
          }
          project.chats.push(row);
        } else if (reason?.kind === "session") {
          chats.push(row);
        }
      }
      const projectList = [...projects.values()].sort((a, b) => b.at - a.at);
      chats.sort((a, b) => (b.hiddenAtMs ?? 0) - (a.hiddenAtMs ?? 0));
      if (projectList.length === 0 && chats.length === 0) return [];
      return [{ host, projects: projectList, chats }];
    });
  }, [hosts, archivedRows, projectLists, projectLabels]);

  if (sections.length === 0) {
    if (!settled || !loaded) return null;
    const hint = shortcutHint("archiveConversation");
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 p-8 text-center text-[13px] text-cx-text-3">
        <p className="text-[14px] font-medium text-cx-text-2">Nothing archived</p>
        <p className="flex flex-wrap items-center justify-center gap-1">
          {isPhoneOrTablet || hint === "" ? (
            <>Archive a chat from its</>
          ) : (
            <>
              Archive a chat with <kbd className="rounded border border-cx-border px-1 font-mono text-[11px]">{hint}</kbd> or from its
            </>
          )}
          <Ellipsis aria-label="three dots" className="size-3.5" /> menu.
        </p>
        <p>It moves here and can be restored any time.</p>
      </div>
    );
  }

  return (
    <div className="flex min-h-0 flex-1 flex-col gap-6 overflow-y-auto px-6 py-4" data-archived-screen="">
      {sections.map(({ host, projects, chats }) => {
        const health = healthOf(conn[host.id]);
        const detail = lastSeenText(health, lastSeenOf(host.id), now);
        return (
          <section key={host.id} aria-label={host.label} className="flex flex-col gap-2">
            <header className="flex items-center gap-2 text-[13px] font-semibold">
              <HealthDot health={health} />
              <span>{host.label}</span>
              {health !== "up" && (
                <Tooltip content={detail ?? HEALTH_WORDS[health]}>
                  <span className="text-[12px] font-normal text-cx-text-3">{HEALTH_WORDS[health]}</span>
                </Tooltip>
              )}
            </header>
            {projects.length > 0 && (
              <div className="flex flex-col gap-1">
                {chats.length > 0 && <h3 className="text-[11.5px] font-medium tracking-wide text-cx-text-3 uppercase">Projects</h3>}
                <ul className="flex flex-col gap-1">
                  {projects.map((p) => (
                    <li key={projectKey(host.id, p.path)} className="flex flex-col">
                      <div className="flex h-8 items-center gap-2 text-[13px]" data-archived-project={p.path}>
                        <Folder aria-hidden="true" className="size-3.5 text-cx-icon" />
                        <Tooltip content={p.path}>
                          <span className="min-w-0 truncate font-medium">{p.name || baseName(p.path)}</span>
                        </Tooltip>
                        <span className="text-[12px] text-cx-text-3">{chatsText(p.chats.length)}</span>
                        <span className="ml-auto shrink-0 text-[12px] text-cx-text-3">{timeAgo(p.at, now)}</span>
                        <Button
                          size={24}
                          onClick={() =>
                            void props.onRestoreProject(host.id, p.path).then((ok) => {
                              if (ok) toast(`Restored ${p.name}${p.chats.length > 0 ? ` (${chatsText(p.chats.length)})` : ""}`);
                            })
                          }
                        >
                          Restore
                        </Button>
                      </div>
                      {p.chats.length > 0 && (
                        <ul className="ml-6 flex flex-col">
                          {p.chats.map((row) => (
                            <ChatLine key={row.sessionId} row={row} nested now={now} labels={projectLabels} props={props} />
                          ))}
                        </ul>
                      )}
                    </li>
                  ))}
                </ul>
              </div>
            )}
            {chats.length > 0 && (
              <div className="flex flex-col gap-1">
                {projects.length > 0 && <h3 className="text-[11.5px] font-medium tracking-wide text-cx-text-3 uppercase">Chats</h3>}
                <ul className="flex flex-col">
                  {chats.map((row) => (
                    <ChatLine key={row.sessionId} row={row} nested={false} now={now} labels={projectLabels} props={props} />
                  ))}
                </ul>
              </div>
            )}
          </section>
        );
      })}
    </div>
  );
}

function lastSeenOf(hostId: string): number | undefined {
  return connectionStore.getState().lastSeen[hostId];
}
