// The screen of one chat: its header, banners, live transcript, composer and side panel. It owns
// no protocol of its own: it joins the live transcript, the chat actions and the parts that draw
// and act on the chat, and decides which of them show, when, and with which data.

import { useQuery } from "@tanstack/react-query";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useAttention } from "../../model/attention/store";
import { hostConnect } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import { inShell } from "../../platform/bridge/ipc";
import { isNarrow, noHover } from "../../platform/bridge/platform";
import type { HostRecord } from "../../platform/bridge/types";
import { ApprovalCard } from "../../features/approvals";
import type { ApprovalCapabilities, Decision } from "../../features/approvals";
import { Composer, type ComposerApi } from "../../features/composer";
import { isBlocked } from "../../platform/connection/compat";
import { hostLabel } from "../../platform/connection/labels";
import { connectionStore, isConnected, isUp, useCompat, useConnection } from "../../platform/connection/store";
import { ImageViewer } from "../../ui/markdown/ImageViewer";
import { draftKey } from "../../model/drafts/store";
import { ImageViewerContext, MarkdownText } from "../../ui/markdown";
import { LaterEditsBlock } from "../../features/edits";
import { AgentMessageRow, ChatReferenceChip, ChildCard, ReceptionStrip, collabToolText, decodeChatReference, peerSummary, useCollabLookup, useMessageActions, type PeerSummary } from "../../features/collab";
import { useChatEditorControl } from "../../features/editor";
import { FindBar, clearFindHighlight, showFindHighlight, useFind } from "../../features/find";
import { useConversationActionsContext } from "../../model/chatlist/context";
import { agentsListQuery, hostListQuery } from "../../platform/gateway/queries";
import { connectPeerHost } from "../../model/machines/savedGateways";
import { gwRequest } from "../../platform/gateway/request";
import type { SessionRecord } from "../../platform/gateway/types";
import { useAllSessions } from "../../model/mentions/sources";
import { openChatLinks } from "../../model/chatlist/openChat";
import { isOverlayOpen } from "../../model/nav/overlay";
import { useShortcutHandlers } from "../../model/shortcuts/bindings";
import { shortcutHint } from "../../model/shortcuts/table";
import { SidePanel, SidePanelResizer } from "./sidePanel/SidePanel";
import { PreviewPane } from "./PreviewPane";
import { previewAvailable, previewTarget } from "../../model/preview/store";
import { createStore, useStore } from "../../shared/store";
import { createRowStates, RowStatesProvider } from "../../model/transcript/rowState";
import { settingsStore } from "../../platform/storage/settings";
import { sidePanelOverlayStore } from "../../platform/storage/stores";
import { JumpToLatestButton, TranscriptView, type TranscriptControl, type TranscriptRenderers } from "../../features/transcript";
import { blockText, useChatTimeline, useTimelineDerived } from "../../model/transcript";
import type { ApprovalEntry, EditsBlock as EditsBlockData, EditsFile, TranscriptBlock, UserBlock } from "../../model/transcript/types";
import type { MenuItem } from "../../ui/controls/ActionMenu";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";
import { useNarrow } from "../../ui/controls/media";
import { toastError } from "../../platform/toast";
import { ChatTerminal, ChatTerminalStatusToggle, useChatTerminalKeys, useChatTerminalToggle } from "../../features/terminal";
import { useStatusBarTrailing } from "../../features/usage";
import { ChatBanners } from "./ChatBanners";
import { ChatHeader } from "./ChatHeader";
import { CurrentRequest } from "./CurrentRequest";
import { ModelEffortPicker, modelOptionsOf } from "../../features/modelEffort";
import { dispatchDescription, parentOf } from "./parent";
import { displayTitle, nextTitle, type TitleMemory } from "./title";
import "./chat.css";
import { useChatActions } from "./useChatActions";
import { ChangesSection, DiffDialog, editsDialogFiles, type DialogFile, type ReviewTarget, GoalSection } from "../../features/review";
import { decodeLimitWait } from "./limit";
import { decodeChatIssue, useLiveIssueState } from "./issueState";

export type ChatScreenProps = {
  hostId: string;
  sessionId: string;
  /** The screen is the current one (it may stay mounted while hidden). */
  visible?: boolean;
  onArchive?: () => void;
  onDeleted?: () => void;
  onForked?: (sessionId: string) => void;
  onReviewWorktree?: (workspacePath: string, branch: string) => void;
  onOpenSession?: (hostId: string, sessionId: string) => void;
  onConnectHost?: (hostId: string) => Promise<unknown> | unknown;
};

const DOCK_WIDTH = 880;
const NO_HOSTS: HostRecord[] = [];
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);
const has = (o: object | null | undefined, key: string) => o !== null && o !== undefined && Object.prototype.hasOwnProperty.call(o, key);

// The last answer for each width: the next screen starts from it, so that a chat opened in the same
// window is drawn once rather than narrow first and then again when it is measured.
const lastWide = new Map<number, boolean>();

/**
 * Whether an element is at least `min` pixels wide, followed as it changes. Only the answer is
 * state: the screen is drawn again when it flips, not for every width it measures.
 */
function useWidthAtLeast(min: number): [(el: HTMLElement | null) => void, boolean] {
  const [wide, setWide] = useState(() => lastWide.get(min) ?? false);
  const observer = useRef<ResizeObserver | null>(null);
  const ref = useCallback(
    (el: HTMLElement | null) => {
      observer.current?.disconnect();
      if (el === null) return;
      const measure = (width: number) => {
        lastWide.set(min, width >= min);
        setWide(width >= min);
      };
      measure(el.getBoundingClientRect().width);
      observer.current = new ResizeObserver(([entry]) => measure(entry?.contentRect.width ?? el.getBoundingClientRect().width));
      observer.current.observe(el);
    },
    [min],
  );
  return [ref, wide];
}

/** The cached session record of one chat in its machine's list. */
function useListedSession(hostId: string, sessionId: string, all: ReturnType<typeof useAllSessions>): SessionRecord | null {
  return useMemo(() => all.find((s) => s.hostId === hostId && s.session.id === sessionId)?.session ?? null, [all, hostId, sessionId]);
}

// The page's other changes (the list, the status bar, the account) leave the screen alone.
export const ChatScreen = memo(function ChatScreen(props: ChatScreenProps) {
  // A machine whose block lifted gets a fresh screen.
  const unblocks = useStore(connectionStore, (s) => s.unblockCount[props.hostId] ?? 0);
  return <ChatScreenBody key={`${props.hostId}\u0000${props.sessionId}\u0000${unblocks}`} {...props} />;
});

/** The page's conversation actions stand in for the callbacks the root does not pass. */
function useCallbacks(props: ChatScreenProps): Required<Omit<ChatScreenProps, "hostId" | "sessionId" | "visible" | "onReviewWorktree">> & Pick<ChatScreenProps, "onReviewWorktree"> {
  const page = useConversationActionsContext();
  const { hostId, sessionId } = props;
  return {
    onArchive: props.onArchive ?? (() => page?.archiveConversation(hostId, sessionId)),
    onDeleted: props.onDeleted ?? (() => page?.forgetDeletedConversation(hostId, sessionId)),
    onForked: props.onForked ?? ((id: string) => page?.openConversation(hostId, id)),
    onOpenSession: props.onOpenSession ?? ((h: string, s: string) => page?.openConversation(h, s)),
    onConnectHost: props.onConnectHost ?? ((h: string) => (h === "local" ? hostConnect(h) : connectPeerHost(h))),
    onReviewWorktree: props.onReviewWorktree,
  };
}

function ChatScreenBody(props: ChatScreenProps) {
  const { hostId, sessionId, visible = true } = props;
  const { onArchive, onDeleted, onForked, onReviewWorktree, onOpenSession, onConnectHost } = useCallbacks(props);
  // "Review worktree" opens the branch's first changed file in the side panel's diff dialog.
  const [reviewTarget, setReviewTarget] = useState<ReviewTarget | null>(null);
  const openReview = useCallback((workspacePath: string, branch: string) => setReviewTarget({ workspacePath, branch, nonce: Date.now() }), []);
  const chatRef = useMemo(() => ({ hostId, sessionId }), [hostId, sessionId]);
  const connection = useConnection(hostId);
  const compat = useCompat(hostId);
  const offline = !isUp(connection);
  const blocked = isBlocked(compat);
  const chatTerminal = useChatTerminalToggle(hostId, sessionId);
  // The chat terminal opens only on a window wider than a phone's; a narrower one offers no toggle.
  const narrowWindow = useNarrow();
  const terminalAvailable = !offline && !narrowWindow;
  useChatTerminalKeys(hostId, sessionId);
  useStatusBarTrailing(useMemo(() => (visible && terminalAvailable ? <ChatTerminalStatusToggle hostId={hostId} sessionId={sessionId} /> : null), [visible, terminalAvailable, hostId, sessionId]));
  const attention = useAttention(chatRef);
  const sendOnEnter = useStore(settingsStore, (s) => s.sendOnEnter);
  const [compact] = useState(() => settingsStore.getState().compactByDefault);
  const { data: hosts = NO_HOSTS } = useQuery({ ...hostListQuery(), enabled: inShell });
  const allSessions = useAllSessions();
  const listed = useListedSession(hostId, sessionId, allSessions);

  const chat = useChatTimeline(hostId, sessionId, visible, isConnected(connection) && !blocked, openChatLinks(chatRef));
  const { timeline, meta, capabilities } = chat;
  const derived = useTimelineDerived(timeline.entries);

  // Values of this render.
  const sessionState = attention?.activity ?? timeline.sessionState ?? text(meta?.state) ?? "idle";
  const sessionRunning = sessionState === "running";
  const gatewayTitle = timeline.title ?? text(meta?.title);
  const rowTitle = text(listed?.title);
  // Known from the first drawing: a memory that starts empty would draw the screen a second time.
  const [titles, setTitles] = useState<TitleMemory | null>(() => nextTitle(null, rowTitle, gatewayTitle));
  const memory = nextTitle(titles, rowTitle, gatewayTitle);
  useEffect(() => {
    if (memory !== titles) setTitles(memory);
  }, [memory, titles]);
  const title = displayTitle(memory);

  const model = timeline.model ?? text(meta?.model);
  const effort = has(timeline, "effort") ? (timeline.effort ?? null) : text(meta?.effort);
  const usage = timeline.usage ?? meta?.usage ?? null;
  const goal = has(timeline, "goal") ? (timeline.goal ?? null) : ((meta?.goal as typeof timeline.goal) ?? null);
  const limitWait = useMemo(() => decodeLimitWait(has(timeline, "limitWait") ? timeline.limitWait : meta?.limit_wait), [timeline, meta]);
  const options = useMemo(() => modelOptionsOf(capabilities), [capabilities]);
  const agentName = text(meta?.agent_info?.display_name);
  const ended = chat.terminal;
  const pendingApprovals = useMemo(() => timeline.entries.filter((e): e is ApprovalEntry => e.kind === "approval" && e.resolution === undefined).length, [timeline.entries]);

  const control = useRef<TranscriptControl>(null);
  const followLatest = useCallback(() => control.current?.followLatest(), []);

  const actions = useChatActions({
    hostId,
    sessionId,
    meta,
    setMeta: chat.setMeta,
    refetchMeta: chat.refetchMeta,
    reportedModel: model,
    reportedEffort: effort,
    modelOptions: options,
    title,
    blocks: chat.blocks,
    loadAllOlder: chat.loadAllOlder,
    canSetGoal: capabilities?.set_goal === true,
    canFork: capabilities?.fork === true,
    goalText: goal != null && typeof goal.objective === "string" ? () => `Goal ${typeof goal.status === "string" ? goal.status : "set"}: ${goal.objective}` : null,
    sessionRunning,
    canSteer: capabilities?.steer === true,
    offline,
    followLatest,
    onArchive,
    onDeleted,
    onForked,
    onReviewWorktree: onReviewWorktree ?? openReview,
  });
  const running = actions.running;

  const modelLabel = text(meta?.model_label) !== null && text(meta?.model) === actions.shownModel ? text(meta?.model_label) : (options.find((o) => o.value === actions.shownModel)?.label ?? null);

  // Blocks shown: the transcript's, with the message on its way.
  const blocks = useMemo<readonly TranscriptBlock[]>(() => {
    const p = actions.pendingMessage;
    if (p === null) return chat.blocks;
    const block: UserBlock = { kind: "user", key: p.key, content: p.content, sentAtMs: p.sentAtMs };
    return [...chat.blocks, block];
  }, [chat.blocks, actions.pendingMessage]);

  // Find in chat.
  const find = useFind(chat.blocks, blockText);
  useShortcutHandlers({
    findInConversation: (event) => {
      if (!visible || isOverlayOpen()) return;
      event.preventDefault();
      find.openFind();
    },
  });
  const { loadAllOlder } = chat;
  useEffect(() => {
    if (find.open && chat.hasOlder) void loadAllOlder();
  }, [find.open, chat.hasOlder, loadAllOlder]);
  const target = find.target;
  useEffect(() => {
    clearFindHighlight();
    if (target === null) return;
    let tries = 0;
    let frame = 0;
    const attempt = () => {
      const row = document.querySelector<HTMLElement>(`[data-row-key] [data-search-current]`);
      if (row !== null) {
        showFindHighlight(row, target.query, target.occurrence);
        return;
      }
      if (++tries < 10) frame = requestAnimationFrame(attempt);
    };
    frame = requestAnimationFrame(attempt);
    return () => {
      cancelAnimationFrame(frame);
      clearFindHighlight();
    };
  }, [target]);

  // The side panel: docked at 880 px and wider, else an overlay.
  const [screenRef, docked] = useWidthAtLeast(DOCK_WIDTH);
  const overlayOpen = useStore(sidePanelOverlayStore, (s) => s.open);
  const panelShown = docked || overlayOpen;
  const shownTarget = useRef(0);
  useEffect(() => {
    if (reviewTarget === null || shownTarget.current === reviewTarget.nonce) return;
    shownTarget.current = reviewTarget.nonce;
    if (!docked && !sidePanelOverlayStore.getState().open) sidePanelOverlayStore.getState().toggle();
  }, [reviewTarget, docked]);
  useEffect(() => {
    if (isNarrow()) sidePanelOverlayStore.getState().close();
  }, [hostId, sessionId]);

  // Other chats of the page, for the parent and the children.
  const { data: agentInfos } = useQuery({ ...agentsListQuery(hostId), enabled: !offline });
  const parent = parentOf(meta);
  const parentInfo = useMemo(() => {
    if (parent === null) return null;
    const names = new Map<string, string>();
    const list = Array.isArray(agentInfos?.agents) ? (agentInfos.agents as Array<{ id?: string; display_name?: string }>) : [];
    for (const a of list) if (typeof a.id === "string" && typeof a.display_name === "string") names.set(a.id, a.display_name);
    return dispatchDescription(parent, allSessions, (id) => names.get(id) ?? null, (h) => hostLabel(h, hosts));
  }, [parent, agentInfos, allSessions, hosts]);
  const openSession = useCallback(
    (h: string, s: string) => {
      onOpenSession(h, s);
    },
    [onOpenSession],
  );
  const openParent = parentInfo?.found != null ? () => openSession(parentInfo.found!.hostId, parentInfo.found!.session.id) : undefined;
  const childChats = useMemo(
    () =>
      allSessions
        .filter(({ session }) => {
          const p = session.parent as { session_id?: unknown } | undefined;
          return p?.session_id === sessionId && session.archived_at == null;
        })
        .map(({ hostId: h, session }) => ({ hostId: h, session, running: session.state === "running", needsYou: session.state === "requires_action" })),
    [allSessions, sessionId],
  );

  // Renderers of the rows this screen owns.
  const approvalCaps = capabilities as ApprovalCapabilities;
  const approvalStates = actions.approvals;
  const respond = actions.handleRespond;
  const canUndo = capabilities?.rewind === true;
  const workspacePath = text(meta?.workspace_path);
  const branch = text(meta?.branch);
  const editor = useChatEditorControl(hostId, workspacePath, !offline, { sessionId, branch });
  // Rows are memoised; the later-turns count of an edits block is read from the newest blocks, so
  // its undo warning counts edits that arrived after the row was drawn.
  const [blockStore] = useState(() => createStore<{ blocks: readonly TranscriptBlock[] }>(() => ({ blocks })));
  useEffect(() => blockStore.setState({ blocks }), [blockStore, blocks]);
  const [rowStates] = useState(createRowStates);
  // An edits block's "Review" opens the chat's worktree review; its files open their diffs here.
  const reviewWorktree = onReviewWorktree ?? openReview;
  const reviewEdits = useMemo(
    () => (workspacePath !== null && branch !== null ? () => reviewWorktree(workspacePath, branch) : null),
    [workspacePath, branch, reviewWorktree],
  );
  const [editsDiff, setEditsDiff] = useState<{ files: DialogFile[]; path: string } | null>(null);
  const openEditsFile = useCallback((path: string, files: readonly EditsFile[]) => setEditsDiff({ files: editsDialogFiles(files), path }), []);
  const closeEditsDiff = useCallback(() => setEditsDiff(null), []);
  const renderMarkdown = useCallback((md: string) => <MarkdownText text={md} />, []);
  // Messages between chats: the page's chats and agents to name them, and this chat's actions on them.
  const collabLookup = useCollabLookup(openSession);
  const setDestination = useCallback((d: Parameters<ComposerApi["setDestination"]>[0]) => composerApi.current?.setDestination(d), []);
  const messageActions = useMessageActions({ hostId, sessionId, setDestination });
  const [peers, setPeers] = useState<readonly PeerSummary[]>([]);
  useEffect(() => setPeers((previous) => peerSummary(timeline.entries, previous)), [timeline.entries]);
  const renderers = useMemo<TranscriptRenderers>(
    () => ({
      approval: (entry, { readOnly }) => {
        const state = approvalStates[entry.request.id] ?? {};
        return (
          <ApprovalCard
            request={entry.request}
            resolution={entry.resolution}
            capabilities={readOnly ? null : approvalCaps}
            busy={readOnly ? false : state.busy === true}
            error={readOnly ? undefined : state.error}
            onRespond={readOnly || entry.resolution !== undefined ? () => {} : (decision: Decision) => void respond(entry.request, decision)}
            renderMarkdown={renderMarkdown}
          />
        );
      },
      edits: (block: EditsBlockData) => (
        <LaterEditsBlock
          blocks={blockStore}
          block={block}
          onUndo={canUndo ? actions.handleUndo : undefined}
          onReview={reviewEdits ?? undefined}
          onOpenFile={openEditsFile}
          expanded={find.target?.blockKey === block.key}
        />
      ),
      agentMessage: (block) => <AgentMessageRow entry={block.entry} lookup={collabLookup} actions={offline || ended ? null : messageActions} />,
      child: (block, children) => <ChildCard block={block} messages={children} lookup={collabLookup} hostId={hostId} />,
      chatReference: (part) => {
        const reference = decodeChatReference(part);
        return reference === null ? null : <ChatReferenceChip part={reference} lookup={collabLookup} />;
      },
      collabTool: (entry) => collabToolText(entry, collabLookup),
    }),
    [approvalStates, approvalCaps, respond, canUndo, actions.handleUndo, renderMarkdown, find.target?.blockKey, blockStore, reviewEdits, openEditsFile, collabLookup, messageActions, offline, ended, hostId],
  );

  // Composer focus when the chat opens.
  const composerArea = useRef<HTMLDivElement>(null);
  const composerApi = useRef<ComposerApi | null>(null);
  // The preview pane of a local web server, when its target is this chat.
  const preview = useStore(previewTarget, (s) => s.target);
  const previewUrl = previewAvailable && preview !== null && preview.hostId === hostId && preview.sessionId === sessionId ? preview.url : null;
  useLayoutEffect(() => {
    const active = document.activeElement;
    const editable =
      active instanceof HTMLTextAreaElement ||
      (active instanceof HTMLElement && active.isContentEditable) ||
      (active instanceof HTMLInputElement && active.type !== "checkbox" && active.type !== "radio");
    if (noHover() ? !editable : active?.closest?.("[data-rail-item]") != null) return;
    composerArea.current?.querySelector<HTMLTextAreaElement>("textarea")?.focus();
  }, []);

  // The full-window viewer of the transcript's images.
  const [viewing, setViewing] = useState<{ src: string; alt: string; caption?: string } | null>(null);

  // What the transcript view reports.
  const [atBottom, setAtBottom] = useState(true);
  const [pinnedRequest, setPinnedRequest] = useState<UserBlock | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const list = useRef<{ scrollToLatest(): void }>(null);

  // The chat menu.
  const rawIssue = has(timeline, "issue") ? timeline.issue : meta?.issue;
  const issue = useMemo(() => decodeChatIssue(rawIssue), [rawIssue]);
  const issueState = useLiveIssueState(hostId, workspacePath, issue, !offline && !blocked);
  const unlinkIssue = useCallback(async () => {
    try {
      await gwRequest(hostId, "session.set_issue", { session_id: sessionId, issue: null });
    } catch (error) {
      toastError(`Couldn't unlink the issue: ${errorText(error)}`);
    }
  }, [hostId, sessionId]);
  const findHint = shortcutHint("findInConversation");
  const menu = useMemo<MenuItem[]>(() => {
    const items: MenuItem[] = [{ label: "Find in chat", ...(findHint !== "" ? { hint: findHint } : {}), onSelect: find.openFind }];
    if (issue !== null && !offline && !ended) items.push({ label: "Unlink issue", onSelect: () => void unlinkIssue() });
    return [...items, ...editor.others, ...actions.menuActions];
  }, [findHint, find.openFind, issue, offline, ended, unlinkIssue, editor.others, actions.menuActions]);

  const ctxUsage = usage as { context_tokens?: number; context_window?: number } | null;
  const accessDetail = pendingApprovals > 0 ? (pendingApprovals === 1 ? "1 approval waiting in the chat." : `${pendingApprovals} approvals waiting in the chat.`) : undefined;
  const limit =
    limitWait != null && !offline && !ended
      ? {
          wait: limitWait,
          onSetContinue: actions.handleSetLimitContinue,
          onContinueOn: (account: string) => gwRequest(hostId, "session.switch_account", { session_id: sessionId, account, continue: true }),
        }
      : undefined;
  const sidePanelLive = goal?.status === "active" || derived.subAgentTasks.some((t) => t.status === "running");

  // The composer is drawn again only when what it shows changes: the transcript's every batch and
  // the screen's other changes leave it alone (it measures its text box each time it is drawn).
  const { handleSend, handleInterrupt, stopping, shownModel, shownEffort, handleSetModel, handleSetEffort, handleSetApprovalMode } = actions;
  const approvalMode = meta?.approval_mode === "ask" ? "ask" : "auto";
  const composerDisabled = ended || blocked || offline;
  const composer = useMemo(() => {
    const commands = Array.isArray(capabilities?.commands) ? (capabilities.commands as Array<{ name: string }>).filter((c) => typeof c?.name === "string") : [];
    return (
      <Composer
        running={running}
        mentionScope={{ hostId, sessionId, ...(workspacePath !== null ? { workspacePath } : {}) }}
        onSend={handleSend}
        onInterrupt={() => void handleInterrupt()}
        stopping={stopping}
        disabled={composerDisabled}
        modelControl={
          <ModelEffortPicker
            capabilities={capabilities}
            model={shownModel}
            modelLabel={modelLabel}
            effort={shownEffort}
            onSetModel={(v) => void handleSetModel(v)}
            onSetEffort={(v) => void handleSetEffort(v)}
            fallbackLabel={agentName ?? undefined}
          />
        }
        approvalMode={approvalMode}
        onSetApprovalMode={(mode) => void handleSetApprovalMode(mode)}
        accessDetail={accessDetail}
        canSteer={capabilities?.steer === true}
        commands={commands}
        commandsBetweenTurns={capabilities?.commands_between_turns === true}
        sendOnEnter={sendOnEnter}
        agentName={agentName ?? undefined}
        draftKey={draftKey(hostId, sessionId)}
        apiRef={composerApi}
      />
    );
  }, [
    running,
    hostId,
    sessionId,
    workspacePath,
    handleSend,
    handleInterrupt,
    stopping,
    composerDisabled,
    capabilities,
    shownModel,
    modelLabel,
    shownEffort,
    handleSetModel,
    handleSetEffort,
    agentName,
    approvalMode,
    handleSetApprovalMode,
    accessDetail,
    sendOnEnter,
  ]);

  const sidePanel: ReactNode = panelShown ? (
    <SidePanel
      overlay={!docked}
      onDismiss={() => sidePanelOverlayStore.getState().close()}
      subAgents={derived.subAgentTasks}
      usage={usage}
      startedAtMs={typeof meta?.created_at_ms === "number" ? meta.created_at_ms : null}
      lastActivityMs={typeof meta?.last_activity_ms === "number" ? meta.last_activity_ms : null}
      ended={ended}
      issue={issue}
      issueState={issueState}
      parent={parent === null || parentInfo === null ? null : { title: parent.title ?? "", description: parentInfo.text, agent: parentInfo.found?.session.agent_info ?? null, onOpen: openParent }}
      children={childChats}
      onOpenChat={openSession}
      renderMarkdown={renderMarkdown}
      ports={{ hostId, sessionId, machineLabel: hostLabel(hostId, hosts) }}
      peers={{ list: peers, lookup: collabLookup, parentSessionId: parent?.session_id ?? null }}
      before={
        <>
          <GoalSection goal={goal ?? null} canSetGoal={capabilities?.set_goal === true} onClear={() => void actions.handleClearGoal()} clearing={actions.clearingGoal} />
          <ChangesSection
            hostId={hostId}
            sessionId={sessionId}
            sessionState={sessionState}
            editCount={derived.editCount}
            cwdCount={derived.cwdCount}
            workMark={derived.workMark}
            workspacePath={workspacePath}
            branch={branch}
            reviewTarget={reviewTarget}
          />
        </>
      }
    />
  ) : null;

  return (
    <RowStatesProvider states={rowStates}>
    <ImageViewerContext.Provider value={setViewing}>
      <main ref={screenRef} data-chat={`${hostId}/${sessionId}`} data-session-state={sessionState} className="relative flex min-h-0 min-w-0 flex-1">
        <div className="flex min-h-0 min-w-0 flex-1 flex-col">
          <ChatHeader
            title={title}
            menuActions={menu}
            onRenameTitle={(t) => void actions.handleRenameTitle(t)}
            vozozor={agentName}
            branch={branch}
            usage={ctxUsage}
            onToggleSidePanel={docked ? undefined : () => sidePanelOverlayStore.getState().toggle()}
            sidePanelOpen={!docked && overlayOpen}
            sidePanelLive={sidePanelLive}
            limit={limit}
            parent={parent}
            parentDescription={parentInfo?.text}
            onOpenParent={openParent}
            issue={issue}
            issueState={issueState}
            editorControl={editor.control}
            onToggleTerminal={terminalAvailable ? chatTerminal.toggle : undefined}
            terminalOpen={chatTerminal.open}
            terminalHint={chatTerminal.hint}
          />
          {find.open && <FindBar find={find} />}
          <ConfirmDialog
            open={actions.confirmDelete}
            onOpenChange={(open) => !open && actions.cancelDelete()}
            title={`Delete “${title}”?`}
            body="The chat and its history are removed from the machine permanently. This can’t be undone."
            confirmLabel={actions.removing ? "Deleting…" : "Delete"}
            danger
            error={actions.deleteError}
            onConfirm={actions.handleDelete}
          />
          <ChatBanners
            hostId={hostId}
            sessionId={sessionId}
            blocked={blocked}
            offline={offline}
            connectError={chat.connectError}
            cachedAtMs={chat.cachedAtMs}
            lastLiveAtMs={chat.lastLiveAt.current}
            detachedReason={chat.detachedReason}
            terminal={chat.terminal}
            stopped={timeline.stopped}
            agentName={agentName}
            onConnectHost={onConnectHost}
          />
          <div className="relative flex min-h-0 flex-1 flex-col">
            {pinnedRequest !== null && (
              <div className="absolute inset-x-0 top-0 z-10">
                <CurrentRequest request={pinnedRequest} />
              </div>
            )}
            <div ref={scroller} data-transcript-scroller="" className="cx-transcript-fades relative min-h-0 flex-1 overflow-y-auto">
              <TranscriptView
                blocks={blocks}
                running={running}
                compact={compact}
                hostId={hostId}
                scrollContainer={scroller}
                itemsBefore={timeline.itemsBefore}
                older={chat.older}
                fetchOlder={chat.fetchOlder}
                applyOlder={chat.applyOlder}
                startUnveiled={chat.restoredFromHotCache || chat.startedAhead}
                renderers={renderers}
                control={control}
                list={list}
                onAtBottomChange={setAtBottom}
                onPinnedRequestChange={setPinnedRequest}
                sessionStartMs={typeof meta?.created_at_ms === "number" ? meta.created_at_ms : null}
                sessionEndMs={ended && typeof meta?.last_activity_ms === "number" ? meta.last_activity_ms : null}
                steeredKeys={derived.steeredKeys}
                findTarget={find.target}
              />
            </div>
            {!atBottom && (
              <div className="pointer-events-none absolute inset-x-0 bottom-2 flex justify-center">
                <span className="pointer-events-auto">
                  <JumpToLatestButton onClick={() => list.current?.scrollToLatest()} />
                </span>
              </div>
            )}
          </div>
          {blocked && compat != null && (
            <p role="alert" className="px-4 py-1.5 text-[12.5px] text-cx-red">
              This gateway is incompatible ({compat.gateway_version ?? "unknown"}). Sessions are blocked.
            </p>
          )}
          {actions.promptError !== null && (
            <p role="alert" data-prompt-error="" className="px-4 py-1.5 text-[12.5px] text-cx-red">
              {actions.promptError}
            </p>
          )}
          <div ref={composerArea} className="mx-auto w-full max-w-[800px] px-4 pb-3">
            {timeline.receptionPaused === true && !offline && !ended && <ReceptionStrip hostId={hostId} sessionId={sessionId} onError={actions.setPromptError} />}
            {composer}
          </div>
          <ChatTerminal hostId={hostId} sessionId={sessionId} machineUp={!offline} cwd={meta === null ? undefined : workspacePath} />
        </div>
        {previewUrl !== null && <PreviewPane hostId={hostId} sessionId={sessionId} url={previewUrl} composer={composerApi} />}
        {docked && panelShown && <SidePanelResizer />}
        {sidePanel}
        {viewing !== null && <ImageViewer src={viewing.src} alt={viewing.alt} caption={viewing.caption} onClose={() => setViewing(null)} />}
        {editsDiff !== null && (
          <DiffDialog files={editsDiff.files} openPath={editsDiff.path} onOpen={(path) => setEditsDiff((d) => (d === null ? d : { ...d, path }))} onClose={closeEditsDiff} />
        )}
      </main>
    </ImageViewerContext.Provider>
    </RowStatesProvider>
  );
}
