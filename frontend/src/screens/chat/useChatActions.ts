// The chat screen's one controller: sending (a prompt, a steer, a message to another chat, /fork,
// /goal), stopping, answering approvals, undoing a turn, the model and effort choice, the chat
// menu and deleting. It holds the prompt error shown above the composer and the busy flags.

import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { applyAttention, statusSeqOf } from "../../model/attention/store";
import { errorText } from "../../platform/bridge/errors";
import type { ApprovalRequestLike, Decision, RequestState } from "../../features/approvals";
import { joinedText, type ContentBlock, type DestinationParams } from "../../model/drafts/content";
import { composerDrafts, draftKey } from "../../model/drafts/store";
import { togglePin, renameChatIfChanged } from "../../model/chatlist/edits";
import { gwRequest, newMessageId, sessionPrompt, sessionSteer, collabSend, sessionClearGoal, sessionSetGoal, sessionInterrupt, sessionRewind, sessionDelete, sessionSetApprovalMode, sessionSetModel, sessionSetEffort } from "../../platform/gateway/request";
import { markPromptSent } from "../../model/chatlist/sessions";
import type { Mention } from "../../model/mentions/mentions";
import { isTarget } from "../../model/mentions/mentions";
import { isNarrow } from "../../platform/bridge/platform";
import { shortcutHint } from "../../model/shortcuts/table";
import { forkChat } from "../../model/chatlist/fork";
import type { SessionMeta } from "../../model/transcript";
import { blocksOf, transcriptMarkdown } from "../../model/transcript";
import type { TranscriptBlock, TimelineEntry, UserBlock } from "../../model/transcript/types";
import type { MenuItem } from "../../ui/controls/ActionMenu";
import { dismissToast, toast, toastError } from "../../platform/toast";
import { keepOverride, shownValue, type ModelOption, type Override } from "../../features/modelEffort";

type Meta = SessionMeta | null;

export type ChatActionsInput = {
  hostId: string;
  sessionId: string;
  meta: Meta;
  setMeta: (next: Meta | ((previous: Meta) => Meta)) => void;
  refetchMeta: () => void;
  reportedModel: string | null;
  reportedEffort: string | null;
  modelOptions: readonly ModelOption[];
  title: string;
  blocks: readonly TranscriptBlock[];
  loadAllOlder: () => Promise<readonly TimelineEntry[] | undefined>;
  canSetGoal: boolean;
  canFork: boolean;
  goalText: (() => string) | null;
  /** The session runs (by the attention store, the timeline or the meta). */
  sessionRunning: boolean;
  canSteer: boolean;
  offline: boolean;
  followLatest: () => void;
  onArchive?: () => void;
  onDeleted?: () => void;
  onForked?: (sessionId: string) => void;
  onReviewWorktree?: (workspacePath: string, branch: string) => void;
};

export type PendingMessage = UserBlock & { seenUserKey: string | null; settled: boolean };

export const OVERRIDE_HOLD_MS = 4000;
const PENDING_LINGER_MS = 3000;
const STOPPING_HOLD_MS = 5000;

const NUL = "\u0000";

/** The key of the last user message among the blocks. */
export function lastUserKey(blocks: readonly TranscriptBlock[]): string | null {
  for (let i = blocks.length - 1; i >= 0; i--) {
    const b = blocks[i];
    if (b?.kind === "user") return b.key;
  }
  return null;
}

/** The first mention's routing, when it is a target: its prompt is the text without its token. */
export function targetPrompt(text: string, mention: Mention): string {
  const at = text.indexOf(mention.token);
  const without = at < 0 ? text : text.slice(0, at) + text.slice(at + mention.token.length);
  return without.replace(/[ \t]{2,}/g, " ").trim();
}

const COMMAND = (name: string) => new RegExp(`^/${name}(?:\\s|$)`);

export function useChatActions(input: ChatActionsInput) {
  const client = useQueryClient();
  const { hostId, sessionId } = input;
  const chat = useMemo(() => ({ hostId, sessionId }), [hostId, sessionId]);
  const chatKey = `${hostId}${NUL}${sessionId}`;
  const latest = useRef(input);
  latest.current = input;

  const [promptError, setPromptError] = useState<string | null>(null);
  const [approvals, setApprovals] = useState<Record<string, RequestState>>({});
  const [pending, setPending] = useState<PendingMessage | null>(null);
  const pendingCounter = useRef(0);
  const [stopping, setStopping] = useState(false);
  const lastSend = useRef<Promise<boolean> | null>(null);
  const [forking, setForking] = useState(false);
  const forkingRef = useRef(false);
  const rewinding = useRef(false);
  const [clearingGoal, setClearingGoal] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [modelOverride, setModelOverride] = useState<Override | null>(null);
  const [effortOverride, setEffortOverride] = useState<Override | null>(null);
  const overrideId = useRef(0);

  // Marking the chat running: the attention store and the machine's list, from the status
  // sequence read before the request.
  const markRunning = useCallback(
    (observedSeq: number, target = chat) => {
      applyAttention(target, { type: "prompt_accepted", observedSeq });
      markPromptSent(client, target.hostId, target.sessionId, observedSeq);
    },
    [client, chat],
  );

  // The pending message leaves once the real one arrives.
  const currentUserKey = lastUserKey(input.blocks);
  const pendingShown = pending !== null && pending.seenUserKey === currentUserKey ? pending : null;
  useEffect(() => {
    if (pending !== null && pending.seenUserKey !== currentUserKey) setPending(null);
  }, [pending, currentUserKey]);
  const sending = pendingShown !== null && !pendingShown.settled;
  // A turn runs: the session runs or a send is in flight, and the machine is online.
  const running = (input.sessionRunning || sending) && !input.offline;
  const runningRef = useRef(running);
  runningRef.current = running;

  const showPending = (content: ContentBlock[]): string => {
    pendingCounter.current += 1;
    const key = `pending-send-${pendingCounter.current}`;
    setPending({ kind: "user", key, content, sentAtMs: Date.now(), seenUserKey: lastUserKey(latest.current.blocks), settled: false });
    return key;
  };
  const settlePending = (key: string, ok: boolean) => {
    if (!ok) {
      setPending((p) => (p?.key === key ? null : p));
      return;
    }
    setPending((p) => (p?.key === key ? { ...p, settled: true } : p));
    setTimeout(() => setPending((p) => (p?.key === key ? null : p)), PENDING_LINGER_MS);
  };

  // Fork (menu and /fork).
  const runFork = useCallback(
    async (followUp: string | null): Promise<void> => {
      if (forkingRef.current) return;
      forkingRef.current = true;
      setForking(true);
      const toastId = toast("Forking…", undefined, { id: `forking:${chatKey}` });
      try {
        const session = await forkChat(client, hostId, sessionId);
        latest.current.onForked?.(session.id);
        if (followUp !== null && followUp !== "") {
          const target = { hostId, sessionId: session.id };
          const seq = statusSeqOf(target);
          try {
            await sessionPrompt(hostId, { session_id: session.id, content: [{ type: "text", text: followUp }] });
            markRunning(seq, target);
          } catch (error) {
            // The fork exists: its message waits in the fork's composer, and "/fork …" is not
            // left here to make a second fork.
            composerDrafts.getState().mergeDraft(draftKey(hostId, session.id), followUp, []);
            toastError(`Couldn’t send to the fork: ${errorText(error)}`);
          }
        }
      } finally {
        dismissToast(toastId);
        forkingRef.current = false;
        setForking(false);
      }
    },
    [client, hostId, sessionId, chatKey, markRunning],
  );

  const handleSend = useCallback(
    async (content: ContentBlock[], mentions: Mention[], destination?: DestinationParams): Promise<boolean> => {
      setPromptError(null);
      const { followLatest } = latest.current;
      // 1. A message for another chat.
      if (destination !== undefined) {
        try {
          await collabSend(hostId, {
            session_id: sessionId,
            to: destination.handle,
            text: joinedText(content),
            reply_to: destination.reply_to,
            request_id: destination.request_id,
          });
          followLatest();
          return true;
        } catch (error) {
          setPromptError(`Couldn’t send to “${destination.title}”: ${errorText(error)}`);
          return false;
        }
      }
      // 2. Routing by the first mention.
      const text = joinedText(content);
      const first = [...mentions].sort((a, b) => a.start - b.start)[0];
      if (first !== undefined && isTarget(first.reference)) {
        const prompt = targetPrompt(text, first);
        if (first.reference.type === "agent_target") {
          if (prompt === "") {
            setPromptError("Say what the agent should do after its name.");
            return false;
          }
        } else {
          if (prompt === "") {
            setPromptError("Say something after the chat's name.");
            return false;
          }
          try {
            await collabSend(hostId, { session_id: sessionId, to: first.reference.handle, text: prompt, request_id: newMessageId() });
            followLatest();
            return true;
          } catch (error) {
            setPromptError(errorText(error));
            return false;
          }
        }
      }
      const only = content.length === 1 && content[0]?.type === "text" ? content[0].text.trim() : null;
      // 3. /fork.
      if (only !== null && COMMAND("fork").test(only)) {
        try {
          await runFork(only.slice(5).trim());
          return true;
        } catch (error) {
          setPromptError(errorText(error));
          return false;
        }
      }
      // 4. /goal.
      if (only !== null && latest.current.canSetGoal && COMMAND("goal").test(only)) {
        const rest = only.slice(5).trim();
        if (rest === "") {
          const describe = latest.current.goalText;
          toast(describe === null ? "No goal set" : describe());
          return true;
        }
        const seq = statusSeqOf(chat);
        try {
          if (rest === "clear") await sessionClearGoal(hostId, { session_id: sessionId });
          else await sessionSetGoal(hostId, { session_id: sessionId, objective: rest });
          markRunning(seq);
          return true;
        } catch (error) {
          setPromptError(errorText(error));
          return false;
        }
      }
      // 5.-8. A prompt, or a steer while the turn runs.
      followLatest();
      const steer = runningRef.current && latest.current.canSteer;
      if (steer && text === "") return false;
      const seq = statusSeqOf(chat);
      const key = showPending(content);
      const request = (async () => {
        if (steer) {
          const references = content.filter((b) => b.type !== "text" && b.type !== "image");
          await sessionSteer(hostId, { session_id: sessionId, text, file_references: references });
        } else {
          await sessionPrompt(hostId, { session_id: sessionId, content });
        }
      })();
      const outcome = request.then(
        () => true,
        (error: unknown) => {
          setPromptError(errorText(error));
          return false;
        },
      );
      lastSend.current = outcome;
      const ok = await outcome;
      // A settled send is nothing Stop has to wait for.
      if (lastSend.current === outcome) lastSend.current = null;
      if (ok) markRunning(seq);
      settlePending(key, ok);
      return ok;
    },
    [hostId, sessionId, chat, runFork, markRunning],
  );

  // Stopping.
  const stopTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const handleInterrupt = useCallback(async () => {
    setStopping(true);
    // A send still in flight goes first, so the interrupt meets the turn it starts. When that send
    // is refused, only a turn that runs anyway (a refused steer) is left to stop.
    const inFlight = lastSend.current;
    if (inFlight !== null && !(await inFlight) && !latest.current.sessionRunning) {
      setStopping(false);
      return;
    }
    try {
      await sessionInterrupt(hostId, { session_id: sessionId });
      if (stopTimer.current !== null) clearTimeout(stopTimer.current);
      stopTimer.current = setTimeout(() => setStopping(false), STOPPING_HOLD_MS);
    } catch (error) {
      setStopping(false);
      toastError(`Couldn’t stop: ${errorText(error)}`);
    }
  }, [hostId, sessionId]);
  useEffect(() => {
    if (!running) setStopping(false);
  }, [running]);
  useEffect(() => () => {
    if (stopTimer.current !== null) clearTimeout(stopTimer.current);
  }, []);

  // Approvals.
  const handleRespond = useCallback(
    async (request: ApprovalRequestLike, decision: Decision) => {
      const id = request.id;
      setApprovals((a) => ({ ...a, [id]: { busy: true } }));
      try {
        await gwRequest(hostId, "approval.respond", { approval_id: id, decision });
        setApprovals((a) => ({ ...a, [id]: {} }));
      } catch (error) {
        setApprovals((a) => ({ ...a, [id]: { busy: false, error: errorText(error) } }));
      }
    },
    [hostId],
  );

  // Undo of a turn.
  const handleUndo = useCallback(
    async (turn: string): Promise<boolean> => {
      setPromptError(null);
      if (rewinding.current) return false;
      rewinding.current = true;
      try {
        await sessionRewind(hostId, { session_id: sessionId, to: turn });
        return true;
      } catch (error) {
        setPromptError(errorText(error));
        return false;
      } finally {
        rewinding.current = false;
      }
    },
    [hostId, sessionId],
  );

  // Model and effort.
  const { reportedModel, reportedEffort } = input;
  useEffect(() => setModelOverride((o) => keepOverride(o, reportedModel)), [reportedModel]);
  useEffect(() => setEffortOverride((o) => keepOverride(o, reportedEffort)), [reportedEffort]);
  const shownModel = shownValue(modelOverride, chatKey, reportedModel);
  const shownEffort = shownValue(effortOverride, chatKey, reportedEffort);

  const dropOverrides = (id: number) => {
    setModelOverride((o) => (o?.id === id ? null : o));
    setEffortOverride((o) => (o?.id === id ? null : o));
  };

  const handleSetModel = useCallback(
    async (value: string) => {
      if (value === shownModel) return;
      overrideId.current += 1;
      const id = overrideId.current;
      setModelOverride({ key: chatKey, id, value, base: reportedModel });
      const option = latest.current.modelOptions.find((o) => o.value === value);
      if (typeof option?.default_effort === "string") setEffortOverride({ key: chatKey, id, value: option.default_effort, base: reportedEffort });
      else setEffortOverride(null);
      try {
        await sessionSetModel(hostId, { session_id: sessionId, model: value });
        setTimeout(() => dropOverrides(id), OVERRIDE_HOLD_MS);
      } catch (error) {
        dropOverrides(id);
        setPromptError(errorText(error));
      }
    },
    [shownModel, chatKey, reportedModel, reportedEffort, hostId, sessionId],
  );

  const handleSetEffort = useCallback(
    async (value: string) => {
      if (value === shownEffort) return;
      overrideId.current += 1;
      const id = overrideId.current;
      setEffortOverride({ key: chatKey, id, value, base: reportedEffort });
      try {
        await sessionSetEffort(hostId, { session_id: sessionId, effort: value });
        setTimeout(() => dropOverrides(id), OVERRIDE_HOLD_MS);
      } catch (error) {
        dropOverrides(id);
        setPromptError(errorText(error));
      }
    },
    [shownEffort, chatKey, reportedEffort, hostId, sessionId],
  );

  // Approval mode.
  const handleSetApprovalMode = useCallback(
    async (mode: "ask" | "auto") => {
      latest.current.setMeta((m) => (m === null ? m : { ...m, approval_mode: mode }));
      try {
        await sessionSetApprovalMode(hostId, { session_id: sessionId, mode });
        toast(mode === "auto" ? "Full access — approvals auto-allowed" : "The agent will ask for approval");
      } catch (error) {
        setPromptError(errorText(error));
        latest.current.refetchMeta();
      }
    },
    [hostId, sessionId],
  );

  const handleClearGoal = useCallback(async () => {
    setClearingGoal(true);
    try {
      await sessionClearGoal(hostId, { session_id: sessionId });
    } catch (error) {
      setPromptError(errorText(error));
    } finally {
      setClearingGoal(false);
    }
  }, [hostId, sessionId]);

  const handleSetLimitContinue = useCallback(
    (enabled: boolean) => gwRequest(hostId, "session.set_limit_continue", { session_id: sessionId, enabled }).then(() => undefined),
    [hostId, sessionId],
  );

  const handleRenameTitle = useCallback(
    async (text: string) => {
      const current = latest.current.title;
      try {
        const title = await renameChatIfChanged(client, hostId, sessionId, text, current);
        if (title === null) return;
        latest.current.setMeta((m) => (m === null ? m : { ...m, title }));
        toast(`Renamed to “${title}”`);
      } catch (error) {
        toastError(`Couldn’t rename: ${errorText(error)}`);
      }
    },
    [client, hostId, sessionId],
  );

  const reviewWorktree = useCallback(() => {
    const meta = latest.current.meta;
    const path = typeof meta?.workspace_path === "string" ? meta.workspace_path : "";
    const branch = typeof meta?.branch === "string" ? meta.branch : "";
    if (path !== "" && branch !== "") latest.current.onReviewWorktree?.(path, branch);
  }, []);

  // Copy as Markdown: the clipboard write starts inside the click, with the text still on its way.
  const copyMarkdown = useCallback(() => {
    const { loadAllOlder, title } = latest.current;
    const text = loadAllOlder().then((entries) => {
      if (entries === undefined) throw new Error("an earlier page failed to load");
      return transcriptMarkdown(title, blocksOf(entries));
    });
    const write = async () => {
      const Item = (globalThis as { ClipboardItem?: typeof ClipboardItem }).ClipboardItem;
      if (Item !== undefined && typeof navigator.clipboard?.write === "function") {
        await navigator.clipboard.write([new Item({ "text/plain": text.then((t) => new Blob([t], { type: "text/plain" })) })]);
      } else {
        await navigator.clipboard.writeText(await text);
      }
    };
    write().then(
      () => toast("Transcript copied as Markdown"),
      () => toastError("Couldn’t copy the transcript"),
    );
  }, []);

  const copyId = useCallback(() => {
    navigator.clipboard.writeText(sessionId).then(
      () => toast("Chat ID copied"),
      () => toastError("Couldn’t access the clipboard"),
    );
  }, [sessionId]);

  const pinned = input.meta?.pinned_at != null;
  const handlePin = useCallback(async () => {
    const was = latest.current.meta?.pinned_at ?? null;
    const pinning = was == null;
    latest.current.setMeta((m) => (m === null ? m : { ...m, pinned_at: pinning ? Date.now() : null }));
    try {
      await togglePin(client, { hostId, sessionId, pinnedAtMs: pinning ? null : Date.now() });
    } catch (error) {
      latest.current.setMeta((m) => (m === null ? m : { ...m, pinned_at: was }));
      toastError(`${pinning ? "Couldn’t pin" : "Couldn’t unpin"}: ${errorText(error)}`);
    }
  }, [client, hostId, sessionId]);

  const handleDelete = useCallback(async () => {
    setRemoving(true);
    setDeleteError(null);
    try {
      await sessionDelete(hostId, { session_id: sessionId });
      setRemoving(false);
      setConfirmDelete(false);
      toast("Chat deleted");
      latest.current.onDeleted?.();
    } catch (error) {
      setRemoving(false);
      setDeleteError(errorText(error));
      // The dialog closes when its action resolves: a refusal must reach it, so it stays with the error.
      throw error;
    }
  }, [hostId, sessionId]);
  const cancelDelete = useCallback(() => {
    setConfirmDelete(false);
    setDeleteError(null);
  }, []);

  const offline = input.offline;
  const hasBlocks = input.blocks.length > 0;
  const meta = input.meta;
  const menuActions = useMemo<MenuItem[]>(() => {
    const items: MenuItem[] = [];
    if (hasBlocks) items.push({ label: "Copy as Markdown", onSelect: copyMarkdown });
    if (!isNarrow()) items.push({ label: "Copy chat ID", onSelect: copyId });
    if (input.canFork) {
      items.push({
        label: "Fork chat",
        disabled: offline || forking,
        onSelect: () => {
          runFork(null).catch((error: unknown) => toastError(`Couldn’t fork: ${errorText(error)}`));
        },
      });
    }
    const path = typeof meta?.workspace_path === "string" ? meta.workspace_path : "";
    const branch = typeof meta?.branch === "string" ? meta.branch : "";
    if (path !== "" && branch !== "" && input.onReviewWorktree !== undefined) {
      items.push({ label: `Review worktree (${branch})`, onSelect: reviewWorktree });
    }
    items.push({ label: pinned ? "Unpin chat" : "Pin chat", disabled: offline, onSelect: () => void handlePin() });
    const archiveHint = shortcutHint("archiveConversation");
    items.push({
      label: "Archive chat",
      ...(archiveHint !== "" ? { hint: archiveHint } : {}),
      disabled: offline,
      onSelect: () => latest.current.onArchive?.(),
    });
    items.push({
      label: "Delete chat",
      danger: true,
      disabled: offline,
      onSelect: () => {
        setDeleteError(null);
        setConfirmDelete(true);
      },
    });
    return items;
  }, [hasBlocks, copyMarkdown, copyId, input.canFork, input.onReviewWorktree, offline, forking, runFork, meta, reviewWorktree, pinned, handlePin]);

  // A new chat starts with nothing of the last one (and a screen just opened is not drawn again
  // for an empty set of approvals).
  useEffect(() => {
    setPromptError(null);
    setApprovals((previous) => (Object.keys(previous).length === 0 ? previous : {}));
    setPending(null);
    setModelOverride(null);
    setEffortOverride(null);
  }, [chatKey]);

  return {
    promptError,
    setPromptError,
    approvals,
    handleRespond,
    handleSend,
    sending,
    running,
    pendingMessage: pendingShown,
    handleInterrupt,
    stopping,
    handleUndo,
    shownModel,
    shownEffort,
    handleSetModel,
    handleSetEffort,
    handleSetApprovalMode,
    handleSetLimitContinue,
    clearingGoal,
    handleClearGoal,
    handleRenameTitle,
    reviewWorktree,
    menuActions,
    confirmDelete,
    removing,
    deleteError,
    handleDelete,
    cancelDelete,
  };
}

export type ChatActions = ReturnType<typeof useChatActions>;
