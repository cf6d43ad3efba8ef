// The new-chat screen: machine, folder and agent, the work mode of a git folder, model, effort and
// account, the first message, and "Start". It creates the chat on the machine's gateway, sends the
// first message with it, remembers the setup for the project and hands over to the chat.
//
// What the user picked is the screen's own state; everything shown follows from it through the
// pure chains of choices.ts. The root mounts a fresh screen for every new-chat navigation.

import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { FolderSearch, PanelLeft } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useAgentsByHost, useVozozorRowsByHost } from "../../model/agents/byHost";
import { readinessOf } from "../../model/agents/readiness";
import { errorText } from "../../platform/bridge/errors";
import { isNarrow } from "../../platform/bridge/platform";
import type { HostRecord } from "../../platform/bridge/types";
import { ModelEffortPicker } from "../../features/modelEffort";
import { recentProjects, type RecentProject } from "../../model/chatlist/groups";
import { useCreatedSince, type StartedConversation } from "../../model/chatlist/pending";
import { openChatLinks } from "../../model/chatlist/openChat";
import { prepareLiveTranscript } from "../../model/transcript";
import type { ChatRow } from "../../model/chatlist/rows";
import { Composer, type AcceptedDraft, type ComposerApi } from "../../features/composer";
import type { ContentBlock } from "../../model/drafts/content";
import { compatDetail, isBlocked } from "../../platform/connection/compat";
import { hostLabel, nameInSentence } from "../../platform/connection/labels";
import { connectionStore, isConnected, isUp } from "../../platform/connection/store";
import { composerDrafts, draftKey } from "../../model/drafts/store";
import { projectKey } from "../../platform/gateway/keys";
import type { Mention } from "../../model/mentions/mentions";
import type { NewChatPreset } from "../../model/nav/views";
import { useShallow, useStore } from "../../shared/store";
import { sidebarStore } from "../../platform/storage/stores";
import { analyticsAgentId, trackEvent } from "../../platform/telemetry";
import { IconButton } from "../../ui/controls/Button";
import { Spinner } from "../../ui/controls/indicators";
import { useNarrow, useNoHover } from "../../ui/controls/media";
import { toast } from "../../platform/toast";
import { Tooltip } from "../../ui/controls/Tooltip";
import { AgentPicker } from "./AgentPicker";
import { branchNameError } from "../../shared/gitNames";
import { branchFromIssue, branchFromMessage, branchRandom } from "../../shared/branchName";
import {
  agentLabel,
  attachedIssue,
  blockedAgentLine,
  chooseModel,
  defaultWorkMode,
  dispatchWithoutInstruction,
  filledFolder,
  headingText,
  initialMachine,
  issueNote,
  knownFolders,
  shownAgent,
  startRefusal,
  textParts,
  usableMachines,
  type WorkMode,
} from "./choices";
import { catalogueSchema, EMPTY_CATALOGUE, type Catalogue } from "../../model/newchat/decode";
import { FolderBrowser } from "./FolderBrowser";
import { FolderField } from "./FolderField";
import { flyToBubble } from "./handOff";
import { lastSetupStore, setupOf } from "./lastSetup";
import { warmMarkdownWhenIdle } from "./markdownWarmUp";
import { MachinePicker } from "../../features/machinePicker";
import { ProjectRow } from "./ProjectRows";
import { YourIssues } from "./YourIssues";
import { issueDetailsStore } from "../../model/issues/sources";
import { issueKey } from "../../model/issues/model";
import { accountsQuery, catalogueQuery, worktreeChoiceQuery } from "../../model/newchat/queries";

export type NewChatScreenProps = {
  hosts: readonly HostRecord[];
  rows: readonly ChatRow[];
  projectLabels: ReadonlyMap<string, string>;
  preset?: NewChatPreset;
  /** The key under which a started chat's placeholder is registered. */
  origin: string;
  onOpenOptions: () => void;
  onConnectSandbox: (id: string) => Promise<unknown> | unknown;
  onStart: (hostId: string, origin: string, params: Record<string, unknown>, content: unknown) => Promise<StartedConversation>;
  onOpened: (hostId: string, sessionId: string) => void;
};

const MODELS_DELAY_MS = 700;
const SETTLE_DELAY_MS = 250;

function useDebounced<T>(value: T, ms: number): T {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), ms);
    return () => clearTimeout(timer);
  }, [value, ms]);
  return settled;
}

/** While the catalogue loads: the newest one cached for the machine and agent, the folderless one first. */
function cachedCatalogue(client: QueryClient, hostId: string, agent: string): Catalogue | undefined {
  const cached = client
    .getQueryCache()
    .findAll({ queryKey: ["vozozor.models", hostId, agent] })
    .filter((q) => q.state.data !== undefined)
    .sort((a, b) => {
      const aBare = a.queryKey[3] == null ? 0 : 1;
      const bBare = b.queryKey[3] == null ? 0 : 1;
      return aBare - bBare || b.state.dataUpdatedAt - a.state.dataUpdatedAt;
    });
  for (const query of cached) {
    const parsed = catalogueSchema.safeParse(query.state.data);
    if (parsed.success) return parsed.data;
  }
  return undefined;
}

type Override = { id: string; mode: "folder" | "worktree"; branch: string };

/** Its children as last drawn while `hold` is set; what they hold themselves still changes. */
const Held = memo(
  function Held({ children }: { hold: boolean; children: ReactNode }) {
    return children;
  },
  (_previous, next) => next.hold,
);

export const NewChatScreen = memo(function NewChatScreen({ hosts, rows, projectLabels, preset, origin, onOpenOptions, onConnectSandbox, onStart, onOpened }: NewChatScreenProps) {
  const client = useQueryClient();
  const conn = useStore(connectionStore, (s) => s.conn);
  const compat = useStore(connectionStore, (s) => s.compat);
  const narrow = useNarrow();
  const noHover = useNoHover();

  const hostIds = useMemo(() => hosts.map((h) => h.id), [hosts]);
  const usable = useMemo(() => usableMachines(hostIds, conn, compat), [hostIds, conn, compat]);
  const presetHost = preset !== undefined && preset.hostId !== "" ? preset.hostId : null;
  const presetPath = preset !== undefined && preset.workspacePath !== "" ? preset.workspacePath : null;

  const [hostId, setHostId] = useState<string | null>(() => initialMachine(presetHost, usable));
  const [folderText, setFolderText] = useState(presetPath ?? "");
  const [touched, setTouched] = useState(presetPath !== null);
  const [pickedAgent, setPickedAgent] = useState<string | null>(preset !== undefined && preset.vozozor !== "" ? preset.vozozor : null);
  const [pickedModel, setPickedModel] = useState<string | null>(null);
  const [pickedEffort, setPickedEffort] = useState<string | null>(null);
  const [pickedAccount, setPickedAccount] = useState<string | null>(null);
  const [approvalMode, setApprovalMode] = useState<"auto" | "ask">("auto");
  const [override, setOverride] = useState<Override | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [browserOpen, setBrowserOpen] = useState(false);
  const [rowAgents, setRowAgents] = useState<Record<string, string>>({});
  const [mentions, setMentions] = useState<Mention[]>([]);
  // The composer reports its mentions after every change of its text; an empty list for an empty
  // one (as when the start clears it) is no reason to draw the screen again.
  const keepMentions = useCallback((next: Mention[]) => setMentions((previous) => (previous.length === 0 && next.length === 0 ? previous : next)), []);
  // The composer takes the focus when it first becomes usable, unless the user is already at work
  // in another field: typing the first character of a folder must not send the rest elsewhere.
  const [busyElsewhere, setBusyElsewhere] = useState(false);
  const handOff = useRef<{ hostId: string; sessionId: string; text: string } | null>(null);
  // Once its chat exists the screen is on its way out: the list and store changes of the start
  // would only draw it again while the chat screen waits to be drawn. It keeps what it showed.
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const created = useCreatedSince(origin, startedAt);
  const composerBox = useRef<HTMLDivElement>(null);
  const composerApi = useRef<ComposerApi | null>(null);

  useEffect(() => warmMarkdownWhenIdle(), []);

  // On a phone the screen is what shows: the drawer gives way to it, at start-up too.
  useEffect(() => {
    if (isNarrow()) sidebarStore.getState().close();
  }, []);

  // A machine that comes up as the only usable one is chosen.
  useEffect(() => {
    if (hostId === null && usable.length === 1) setHostId(usable[0] as string);
  }, [hostId, usable]);

  const chooseMachine = useCallback(
    (id: string) => {
      if (id === hostId) return;
      setError(null);
      setBrowserOpen(false);
      if (hostId !== null) {
        setFolderText("");
        setPickedAgent(null);
        setTouched(false);
      }
      setHostId(id);
    },
    [hostId],
  );

  const known = useMemo(() => knownFolders(rows, hostId), [rows, hostId]);
  const folder = filledFolder(folderText, touched, known);
  const trimmed = folder.trim();
  const host = hostId ?? "";
  const up = hostId !== null && isUp(conn[hostId]);
  const connected = hostId !== null && isConnected(conn[hostId]);
  const incompatible = hostId !== null && isBlocked(compat[hostId]);

  // Projects for the folder field and "Start again from".
  const allProjects = useMemo(() => recentProjects(rows, conn, compat, Number.MAX_SAFE_INTEGER), [rows, conn, compat]);
  const fieldProjects = useMemo(() => (hostId === null ? allProjects : allProjects.filter((p) => p.hostId === hostId)), [allProjects, hostId]);
  const showMachineInField = hostId === null && usable.length > 1;
  const recent = useMemo(() => allProjects.slice(0, 5), [allProjects]);

  // Agents of the chosen machine and of the machines of "Start again from".
  const machineIds = useMemo(() => [...new Set([...(hostId === null ? [] : [hostId]), ...recent.map((p) => p.hostId)])], [hostId, recent]);
  const agentsByHost = useAgentsByHost(machineIds, conn);
  const statusByHost = useVozozorRowsByHost(machineIds, conn);
  const hostAgents = hostId === null ? undefined : agentsByHost.get(hostId);
  const agents = hostAgents?.agents ?? [];
  const vozozorRows = hostId === null ? undefined : statusByHost.get(hostId)?.rows;
  // Read without its time: remembering the setup just started, when it is the one shown, then
  // draws nothing more of a screen that is on its way out.
  const rememberedKey = hostId === null || trimmed === "" ? null : projectKey(hostId, trimmed);
  const remembered = useStore(lastSetupStore, useShallow((s) => setupOf(rememberedKey === null ? undefined : s.byProject[rememberedKey])));

  const agentId =
    hostId === null
      ? ""
      : shownAgent({
          picked: pickedAgent,
          remembered: remembered?.agent ?? null,
          rows,
          hostId,
          agents,
          defaultAgentId: hostAgents?.defaultAgentId ?? "",
          vozozorRows,
        });
  const agent = agents.find((a) => a.id === agentId);
  const agentName = agent?.display_name ?? agent?.id;
  const readiness = readinessOf(agentId, vozozorRows);
  const agentBlocked = agent !== undefined && readiness.blocks;
  const machineName = hostId === null ? null : hostLabel(hostId, hosts);
  const chosenHost = hostId === null ? undefined : hosts.find((h) => h.id === hostId);
  const browseLabel = `Browse folders on ${hostId === null ? "this machine" : nameInSentence(chosenHost?.label ?? machineName ?? "", chosenHost?.kind, hostId)}`;
  const blockedLine = agent !== undefined ? blockedAgentLine(agentName ?? agentId, machineName, readiness) : null;

  // Models: the folder is read once it has stood still for a moment.
  const modelsFolderText = useDebounced(trimmed, MODELS_DELAY_MS);
  const modelsFolder = modelsFolderText.startsWith("/") || modelsFolderText.startsWith("~") ? modelsFolderText : null;
  const models = useQuery({ ...catalogueQuery(host, agentId, modelsFolder), enabled: connected && agentId !== "" });
  const catalogue: Catalogue | undefined = models.data ?? (agentId !== "" && hostId !== null ? cachedCatalogue(client, hostId, agentId) : undefined);
  const modelChoice = chooseModel({ catalogue: catalogue ?? EMPTY_CATALOGUE, pickedModel, pickedEffort, remembered: remembered ?? null });

  // Accounts of the agent.
  const accounts = useQuery({ ...accountsQuery(host, agentId), enabled: up && agentId !== "" });
  const accountList = accounts.data?.accounts ?? [];
  const showAccounts = accountList.length > 1;
  const account = pickedAccount !== null && accountList.some((a) => a.id === pickedAccount) ? pickedAccount : (accounts.data?.default_account ?? null);

  // Work mode: asked once the folder has settled.
  const settledText = useDebounced(trimmed, SETTLE_DELAY_MS);
  const settled = trimmed !== "" && (known.includes(trimmed) || trimmed === presetPath || settledText === trimmed);
  const choice = useQuery({ ...worktreeChoiceQuery(host, trimmed), enabled: up && settled });
  // An attached issue puts the chat on the issue's branch in a new worktree, git folder or not.
  const issue = useMemo(() => attachedIssue(mentions), [mentions]);
  const modeId = issue !== null ? issueKey(issue) : hostId === null ? "" : projectKey(hostId, trimmed);
  // The issue's branch comes from its fetched details: the source's own branch name when it has one.
  const issueDetails = useStore(issueDetailsStore, (s) => (issue === null ? undefined : s.details[issueKey(issue)]));
  const defaultMode =
    issue !== null
      ? defaultWorkMode(issueDetails !== undefined ? branchFromIssue(issueDetails) : branchFromIssue({ key: issue.key, title: issue.title }), undefined)
      : trimmed === ""
        ? null
        : defaultWorkMode(null, choice.data);
  const workMode: WorkMode | null =
    defaultMode === null ? null : override !== null && override.id === modeId ? { ...defaultMode, mode: override.mode, branch: override.branch } : defaultMode;
  const setMode = (next: Partial<Override>) =>
    setOverride({ id: modeId, mode: workMode?.mode ?? "folder", branch: workMode?.branch ?? "", ...next });
  const branchText = workMode?.mode === "worktree" ? workMode.branch.trim() : "";
  const branchError = branchText !== "" ? branchNameError(branchText) : null;

  const heading = headingText({ hostId, folder, known, presetPath, labels: projectLabels });

  const placeholder =
    agentName !== undefined ? `Describe a task for ${agentName}. Type # for an issue, @ for a file` : "Describe a task. Type # for an issue, @ for a file";
  const composerDisabled = trimmed === "" || agent === undefined || agentBlocked || incompatible;

  const launch = (project: RecentProject) => {
    const key = projectKey(project.hostId, project.workspacePath);
    if (project.hostId !== hostId) {
      setHostId(project.hostId);
      setBrowserOpen(false);
    }
    setFolderText(project.workspacePath);
    setTouched(true);
    setPickedAgent(rowAgents[key] ?? (project.vozozor !== "" ? project.vozozor : null));
    setError(null);
  };

  const pickProject = (project: RecentProject) => {
    if (project.hostId !== hostId) chooseMachine(project.hostId);
    setFolderText(project.workspacePath);
    setTouched(true);
  };

  const send = async (content: ContentBlock[], mentions: Mention[]): Promise<boolean> => {
    const refusal = startRefusal({ hostId, folder: trimmed, agent, agentBlocked, starting, incompatible });
    if (refusal !== null || hostId === null || agent === undefined) return false;
    const parts = textParts(content);
    const text = parts.join("\n");
    if (dispatchWithoutInstruction(mentions, text)) {
      setError("Say what the agent should do after its name.");
      return false;
    }
    let branch: string | null = null;
    if (workMode?.mode === "worktree") {
      branch = branchText !== "" ? branchText : branchFromMessage(parts, branchRandom());
      const refused = branchNameError(branch);
      if (refused !== null) {
        setError(refused);
        return false;
      }
    }
    const sentIssue = attachedIssue(mentions);
    setStartedAt(Date.now());
    setStarting(true);
    setError(null);
    const params: Record<string, unknown> = {
      workspace_path: trimmed,
      agent_id: agent.id,
      agent_info: agent,
      approval_mode: approvalMode,
      ...(modelChoice.sentModel !== null ? { model: modelChoice.sentModel } : {}),
      ...(modelChoice.sentEffort !== null ? { effort: modelChoice.sentEffort } : {}),
      ...(sentIssue !== null
        ? { title: sentIssue.title, issue: { provider: sentIssue.provider, key: sentIssue.key, url: sentIssue.url, title: sentIssue.title } }
        : {}),
      ...(branch !== null ? { worktree: { branch } } : {}),
      ...(showAccounts && account !== null ? { account } : {}),
    };
    try {
      const started = await onStart(hostId, origin, params, content);
      const sessionId = started.session.id;
      // The chat's transcript starts now, while the view changes: the chat screen's first drawing
      // then holds what its attach brought instead of waiting for it.
      prepareLiveTranscript(hostId, sessionId, connected && !incompatible, openChatLinks({ hostId, sessionId }));
      handOff.current = { hostId, sessionId, text: text.trim() };
      trackEvent({ name: "chat_started", agent_id: analyticsAgentId(agent.id) });
      lastSetupStore.getState().remember(hostId, trimmed, {
        agent: agent.id,
        model: modelChoice.sentModel,
        effort: modelChoice.sentEffort,
        effortModel: modelChoice.sentEffort !== null ? modelChoice.model : null,
      });
      const key = draftKey(hostId, sessionId);
      started.prompted.catch((failure: unknown) => {
        toast(`Couldn’t send: ${errorText(failure)}`);
        const images = content.flatMap((b) => (b.type === "image" ? [{ media_type: b.media_type, base64: b.base64, name: "image" }] : []));
        composerDrafts.getState().mergeDraft(key, text, images, mentions.length > 0 ? mentions : undefined);
      });
      return true;
    } catch (failure) {
      setStartedAt(null);
      setError(errorText(failure));
      setStarting(false);
      return false;
    }
  };

  const accepted = (remaining: AcceptedDraft) => {
    const started = handOff.current;
    if (started === null) return;
    if (remaining.text !== "" || remaining.attachments.length > 0) {
      composerDrafts.getState().mergeDraft(draftKey(started.hostId, started.sessionId), remaining.text, remaining.attachments, remaining.mentions);
    }
    flyToBubble(started.text, composerBox.current?.querySelector("[data-composer]") ?? null);
    onOpened(started.hostId, started.sessionId);
  };

  // On touch screens the composer stays in view above the keyboard.
  useEffect(() => {
    const viewport = window.visualViewport;
    if (!noHover || viewport == null) return;
    const onResize = () => {
      const box = composerBox.current;
      if (box !== null && box.contains(document.activeElement)) box.scrollIntoView({ block: "end" });
    };
    viewport.addEventListener("resize", onResize);
    return () => viewport.removeEventListener("resize", onResize);
  }, [noHover]);

  // The model control, and the account menu when the agent has more than one account here.
  const modelPart =
    agent === undefined ? undefined : models.isError && catalogue === undefined ? (
      <Tooltip content={errorText(models.error)}>
        <button type="button" className="h-7 rounded-md px-2 text-[12.5px] text-cx-text-2 hover:bg-cx-chip" onClick={() => void models.refetch()}>
          Models unavailable · Retry
        </button>
      </Tooltip>
    ) : catalogue === undefined ? (
      <button type="button" disabled className="h-7 rounded-md px-2 text-[12.5px] text-cx-text-3">
        Loading models…
      </button>
    ) : catalogue.models.length === 0 ? undefined : (
      <ModelEffortPicker
        capabilities={{ set_model: true, model_options: catalogue.models, set_effort: modelChoice.efforts.length > 0, efforts: modelChoice.efforts }}
        model={modelChoice.model}
        effort={modelChoice.effort}
        onSetModel={(value) => {
          setPickedModel(value);
          setPickedEffort(null);
        }}
        onSetEffort={setPickedEffort}
        fallbackLabel={agentName}
        note="Applies when the chat starts."
      />
    );
  const accountPart = showAccounts ? (
    <label className="flex items-center gap-1 text-[12.5px] text-cx-text-2">
      Account
      <select
        aria-label="Account"
        value={account ?? ""}
        onChange={(event) => setPickedAccount(event.target.value)}
        className="h-7 rounded-md border border-cx-card-border bg-cx-card px-1 text-[12.5px]"
      >
        {accountList.map((a) => (
          <option key={a.id} value={a.id}>
            {(a.name ?? a.id) + (a.id === accounts.data?.default_account ? " (default)" : "")}
          </option>
        ))}
      </select>
    </label>
  ) : undefined;

  const hostCompat = hostId === null ? undefined : compat[hostId];

  return (
    <Held hold={created}>
      <div
        className="flex min-h-0 flex-1 flex-col"
        data-new-chat
        onFocusCapture={(event) => {
          const inComposer = event.target instanceof Node && composerBox.current?.contains(event.target) === true;
          if (!busyElsewhere && !inComposer) setBusyElsewhere(true);
        }}
      >
        <header className="cx-screen-bar cx-drag flex h-[38px] shrink-0 items-center gap-2 border-b border-cx-border-soft px-3">
          {narrow && (
            <IconButton className="cx-no-drag" label="Show sidebar" onClick={() => sidebarStore.getState().toggle()}>
              <PanelLeft aria-hidden="true" className="size-4" />
            </IconButton>
          )}
          <h1 className="text-[13px] font-semibold">New chat</h1>
        </header>
        <div className="min-h-0 flex-1 overflow-y-auto">
          <div className="mx-auto flex w-full max-w-[760px] flex-col gap-4 px-4 py-8 max-sm:py-4">
            <h2 key={heading} className="cx-fade-in text-[22px] font-semibold max-sm:text-[18px]" data-new-chat-heading>
              {heading}
            </h2>

            <div className="grid grid-cols-3 gap-3 max-sm:grid-cols-1" data-pickers>
              <div className="flex min-w-0 flex-col gap-1">
                <span className="text-[12px] font-medium text-cx-text-2">Machine</span>
                <MachinePicker
                  hosts={hosts}
                  conn={conn}
                  compat={compat}
                  value={hostId}
                  onSelect={chooseMachine}
                  onOpenOptions={onOpenOptions}
                  onConnectSandbox={onConnectSandbox}
                />
              </div>
              <div className="flex min-w-0 flex-col gap-1">
                <span className="text-[12px] font-medium text-cx-text-2">Folder</span>
                <FolderField
                  value={folder}
                  onChange={(text) => {
                    setFolderText(text);
                    setTouched(true);
                  }}
                  projects={fieldProjects}
                  selectedHostId={hostId}
                  showMachine={showMachineInField}
                  onPick={pickProject}
                >
                  {hostId !== null && (
                    <FolderBrowser
                      hostId={hostId}
                      initialPath={trimmed === "" ? null : trimmed}
                      open={browserOpen}
                      onOpenChange={setBrowserOpen}
                      onPick={(path) => {
                        setFolderText(path);
                        setTouched(true);
                        setBrowserOpen(false);
                      }}
                      anchor={
                        <span>
                          <Tooltip content={browseLabel}>
                            <button
                              type="button"
                              aria-label={browseLabel}
                              data-cx-popover-toggle="folder-browser"
                              onClick={() => setBrowserOpen((o) => !o)}
                              className="flex size-7 items-center justify-center rounded-md text-cx-text-3 hover:bg-cx-chip hover:text-cx-text"
                            >
                              <FolderSearch aria-hidden="true" className="size-4" />
                            </button>
                          </Tooltip>
                        </span>
                      }
                    />
                  )}
                </FolderField>
              </div>
              <AgentPicker
                agents={agents}
                rows={vozozorRows}
                hostId={hostId}
                value={agentId}
                label={agentLabel(agent, pickedAgent !== null, hostAgents?.settled === true)}
                onValueChange={(id) => {
                  setPickedAgent(id);
                  setPickedModel(null);
                  setPickedEffort(null);
                  setPickedAccount(null);
                }}
              />
            </div>

            {workMode !== null && (
              <div className="flex flex-wrap items-center gap-3 text-[13px]" data-work-mode={workMode.mode}>
                <Tooltip content={workMode.mode === "worktree" ? "Works in a new worktree, on a branch of its own" : "Works in the folder itself, on its current branch"}>
                  <div role="radiogroup" aria-label="Where the chat works" className="flex rounded-lg border border-cx-card-border p-0.5">
                    {(["folder", "worktree"] as const).map((value) => (
                      <button
                        key={value}
                        type="button"
                        role="radio"
                        aria-checked={workMode.mode === value}
                        onClick={() => setMode({ mode: value })}
                        className={`rounded-md px-2.5 py-1 text-[12.5px] ${workMode.mode === value ? "bg-cx-chip font-medium" : "text-cx-text-2"}`}
                      >
                        {value === "folder" ? "This folder" : "New worktree"}
                      </button>
                    ))}
                  </div>
                </Tooltip>
                {workMode.mode === "worktree" && (
                  <label className="flex min-w-0 flex-1 items-center gap-2">
                    <span className="text-[12px] font-medium text-cx-text-2">Branch</span>
                    <input
                      aria-label="Branch"
                      aria-invalid={branchError !== null}
                      spellCheck={false}
                      placeholder={workMode.fromIssue ? "" : "kest/… from the first message"}
                      value={workMode.branch}
                      onChange={(event) => setMode({ branch: event.target.value })}
                      className="h-8 min-w-0 flex-1 rounded-lg border border-cx-card-border bg-cx-card px-2 text-[13px] outline-none focus:border-cx-blue aria-[invalid=true]:border-cx-red"
                    />
                  </label>
                )}
                {workMode.mode === "worktree" && workMode.fromIssue && (
                  <span className="text-[12px] text-cx-text-3" data-branch-note>
                    {issueDetails?.branch_name !== undefined ? "Linear’s branch name" : "from the issue"}
                  </span>
                )}
                {branchError !== null && (
                  <p className="w-full text-[12.5px] text-cx-red" data-branch-error>
                    {branchError}
                  </p>
                )}
              </div>
            )}

            {incompatible && hostCompat !== undefined && (
              <p className="text-[13px] text-cx-orange">This gateway is incompatible ({compatDetail(hostCompat) ?? hostCompat.status}). Sessions are blocked.</p>
            )}
            {blockedLine !== null && <p className="text-[13px] text-cx-orange" data-agent-blocked>{blockedLine}</p>}
            {hostAgents?.error != null && (
              <p className="flex items-center gap-2 text-[13px] text-cx-red">
                {hostAgents.error}
                <button type="button" className="text-cx-blue hover:underline" onClick={hostAgents.retry}>
                  Retry agents
                </button>
              </p>
            )}
            {error !== null && (
              <p role="alert" className="text-[13px] text-cx-red" data-new-chat-error>
                {error}
              </p>
            )}
            {starting && (
              <p className="flex items-center gap-2 text-[13px] text-cx-text-2" data-starting>
                <Spinner /> Starting chat
              </p>
            )}

            <div
              ref={composerBox}
              onFocus={() => {
                if (noHover) composerBox.current?.scrollIntoView({ block: "end" });
              }}
            >
              <Composer
                running={false}
                mentionScope={hostId !== null ? { hostId, ...(trimmed !== "" ? { workspacePath: trimmed } : {}) } : undefined}
                onSend={send}
                onAccepted={accepted}
                onMentionsChange={keepMentions}
                disabled={composerDisabled}
                sendBlocked={starting || hostId === null}
                approvalMode={approvalMode}
                onSetApprovalMode={setApprovalMode}
                placeholder={placeholder}
                agentName={agentName}
                sendLabel="Start"
                minRows={3}
                dividedControls
                autoFocus={!busyElsewhere}
                apiRef={composerApi}
                modelControl={
                  modelPart === undefined && accountPart === undefined ? undefined : (
                    <>
                      {modelPart}
                      {accountPart}
                    </>
                  )
                }
              />
            </div>

            {issue !== null && (
              <p className="text-[12.5px] text-cx-text-2" data-issue-note>
                {issueNote(issue, { body: issueDetails?.body ?? null, comments: issueDetails?.comments.length ?? 0 })}
              </p>
            )}

            {hostId !== null && settled && issue === null && (
              <YourIssues
                hostId={hostId}
                folder={trimmed}
                machineUp={up}
                onSearch={() => composerApi.current?.insertText("#")}
                onUse={({ type: _type, ...reference }) => composerApi.current?.attachIssue(reference)}
                onError={setError}
              />
            )}

            {preset === undefined && issue === null && recent.length > 0 && (
              <section aria-label="Start again from" className="flex flex-col gap-1">
                <h3 className="text-[12px] font-medium text-cx-text-2">Start again from</h3>
                <div role="list" className="rounded-lg border border-cx-card-border">
                  {recent.map((project, index) => {
                    const key = projectKey(project.hostId, project.workspacePath);
                    const rowHost = agentsByHost.get(project.hostId);
                    return (
                      <ProjectRow
                        key={key}
                        project={project}
                        last={index === recent.length - 1}
                        showMachine={project.hostId !== (hostId ?? "local")}
                        vozozor={rowAgents[key] ?? project.vozozor}
                        agents={rowHost?.agents ?? []}
                        vozozorRows={statusByHost.get(project.hostId)?.rows}
                        onVozozorChange={(id) => setRowAgents((r) => ({ ...r, [key]: id }))}
                        onLaunch={() => launch(project)}
                      />
                    );
                  })}
                </div>
              </section>
            )}
          </div>
        </div>
      </div>
    </Held>
  );
});
