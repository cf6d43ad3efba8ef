// The message box of a chat and of the new-chat screen: the draft (text with mentions, images and
// an optional destination), the "@" and "/" pickers, the approval-mode menu, Stop and Send. A
// finished message goes to the owner as content blocks; a refused one comes back into the draft in
// front of whatever was typed meanwhile.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ArrowUp, ImagePlus, X } from "lucide-react";
import { useCallback, useEffect, useId, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent, type MutableRefObject, type ReactNode } from "react";
import { useLatest } from "../../shared/latest";
import "./composer.css";
import { isMac, isPhoneOrTablet } from "../../platform/bridge/platform";
import { dataUrl, isImageFile, readImageFile } from "../../model/drafts/attachments";
import { ImageView } from "../../ui/markdown/ImageView";
import { recalledCaret, rememberCaret } from "../../model/drafts/store";
import { useDraft } from "../../model/drafts/useDraft";
import { agentsListQuery } from "../../platform/gateway/queries";
import { isOverlayOpen } from "../../model/nav/overlay";
import { useShortcutHandlers } from "../../model/shortcuts/bindings";
import { AtPicker, type AtChoice, type PickerControl } from "./mentions/AtPicker";
import {
  adjustMentions,
  atQuery,
  insertReference,
  insertReferenceAt,
  mentionAround,
  type IssueReference,
  type Mention,
} from "../../model/mentions/mentions";
import { Button, IconButton } from "../../ui/controls/Button";
import { Spinner } from "../../ui/controls/indicators";
import { Tooltip } from "../../ui/controls/Tooltip";
import { toast, toastError } from "../../platform/toast";
import { errorText } from "../../platform/bridge/errors";
import { IssuePicker } from "./issues/IssuePicker";
import { hashQuery, issueReference, type HashQuery, type IssueSummary } from "../../model/issues/model";
import { fetchIssue } from "../../model/issues/sources";
import { useIssueLinks } from "./issues/useIssueLinks";
import { VoiceButton } from "./voice/VoiceButton";
import { MessageArea } from "./MessageArea";
import { SlackLinkCard } from "./slack/SlackLinkCard";
import { useSlackLinks } from "./slack/useSlackLinks";
import { ApprovalModeMenu } from "./ApprovalModeMenu";
import { CommandPicker } from "./CommandPicker";
import { usePickerPlacement } from "./pickerPlacement";
import {
  applyCommand,
  mentionsThrough,
  buildContent,
  clientRequestId,
  composerLabels,
  composerMode,
  deleteToken,
  enterAction,
  freshHistory,
  matchCommands,
  pushHistory,
  slashQuery,
  undoStep,
  type Attachment,
  type ContentBlock,
  type Destination,
  type DestinationParams,
  type SlashCommand,
  type UndoEntry,
  type UndoHistory,
} from "../../model/drafts/content";

export type MentionScope = { hostId: string; sessionId?: string; workspacePath?: string };

export type ComposerApi = {
  attachIssue(issue: Omit<IssueReference, "type">): void;
  insertText(text: string): void;
  setDestination(destination: Destination): void;
};

export type AcceptedDraft = { text: string; mentions?: Mention[]; attachments: Array<{ media_type: string; base64: string; name: string }> };

export type ComposerProps = {
  running: boolean;
  mentionScope?: MentionScope;
  onSend: (content: ContentBlock[], mentions: Mention[], destination?: DestinationParams) => Promise<boolean>;
  onAccepted?: (remaining: AcceptedDraft) => void;
  onInterrupt?: () => void;
  stopping?: boolean;
  disabled?: boolean;
  sendBlocked?: boolean;
  modelControl?: ReactNode;
  approvalMode?: "ask" | "auto";
  onSetApprovalMode?: (mode: "ask" | "auto") => void;
  accessDetail?: string;
  canSteer?: boolean;
  commands?: SlashCommand[];
  commandsBetweenTurns?: boolean;
  sendOnEnter?: boolean;
  placeholder?: string;
  agentName?: string;
  sendLabel?: string;
  minRows?: number;
  dividedControls?: boolean;
  autoFocus?: boolean;
  draftKey?: string;
  onMentionsChange?: (mentions: Mention[]) => void;
  apiRef?: MutableRefObject<ComposerApi | null>;
};

const NO_COMMANDS: SlashCommand[] = [];
const cx = (...parts: Array<string | false | null | undefined>) => parts.filter(Boolean).join(" ");

function isComposingKey(event: KeyboardEvent): boolean {
  return event.nativeEvent.isComposing || event.keyCode === 229;
}

/** Mention tokens drawn behind the text, in step with the text area's scrolling. */
function MentionLayer({ text, mentions, scrollTop }: { text: string; mentions: readonly Mention[]; scrollTop: number }) {
  const parts: ReactNode[] = [];
  let at = 0;
  mentions.forEach((m, i) => {
    if (m.start > at) parts.push(text.slice(at, m.start));
    parts.push(
      <mark key={i} className="rounded-[3px] bg-cx-blue-tint text-transparent">
        {text.slice(m.start, m.end)}
      </mark>,
    );
    at = m.end;
  });
  parts.push(`${text.slice(at)}\n`);
  return (
    <div aria-hidden="true" className="pointer-events-none absolute inset-0 overflow-hidden">
      <div className="cx-composer-text text-transparent" style={{ transform: `translateY(${-scrollTop}px)` }}>
        {parts}
      </div>
    </div>
  );
}

export function Composer(props: ComposerProps) {
  const {
    running,
    mentionScope,
    onSend,
    onAccepted,
    onInterrupt,
    stopping = false,
    disabled = false,
    sendBlocked = false,
    modelControl,
    approvalMode = "auto",
    onSetApprovalMode,
    accessDetail,
    canSteer = false,
    commands = NO_COMMANDS,
    commandsBetweenTurns = false,
    sendOnEnter = true,
    placeholder,
    agentName,
    sendLabel,
    minRows = 1,
    dividedControls = false,
    autoFocus = false,
    draftKey,
    onMentionsChange,
    apiRef,
  } = props;

  const draft = useDraft(draftKey);
  const { text, mentions, attachments, destination } = draft;
  const area = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const [selection, setSelection] = useState<[number, number]>(() => (draftKey === undefined ? [text.length, text.length] : recalledCaret(draftKey, text.length)));
  const selectionRef = useLatest(selection);
  const pendingSelection = useRef<[number, number] | null>(draftKey === undefined ? null : selection);
  const history = useRef<UndoHistory>(freshHistory({ text, mentions, selectionStart: selection[0], selectionEnd: selection[1] }));
  const ownText = useRef(text);
  const [focused, setFocused] = useState(false);
  const [composing, setComposing] = useState(false);
  const [dismissed, setDismissed] = useState<{ text: string; caret: number } | null>(null);
  const [inFlight, setInFlight] = useState(false);
  const inFlightRef = useRef(false);
  const reading = useRef(new Set<Promise<unknown>>());
  const [scrollTop, setScrollTop] = useState(0);
  const queryClient = useQueryClient();
  const atControl = useRef<PickerControl | null>(null);
  const issueControl = useRef<PickerControl | null>(null);
  const [slashIndex, setSlashIndex] = useState(0);

  const locked = disabled;
  const mode = composerMode({ running, canSteer, commandsBetweenTurns, commands, text, destination });
  const steering = mode === "steering" || (running && canSteer);
  const labels = composerLabels({ running, canSteer, commandsBetweenTurns, commands, text, destination }, { agentName, placeholder });

  // Mentions reported to the owner.
  const reported = useRef<Mention[] | null>(null);
  useEffect(() => {
    if (reported.current === mentions) return;
    reported.current = mentions;
    onMentionsChange?.(mentions);
  }, [mentions, onMentionsChange]);

  /** Writes the draft as the user's own edit. */
  const writeOwn = useCallback(
    (nextText: string, nextMentions: Mention[], caret: [number, number], selectionBefore?: [number, number]) => {
      ownText.current = nextText;
      history.current = pushHistory(history.current, { text: nextText, mentions: nextMentions, selectionStart: caret[0], selectionEnd: caret[1] }, selectionBefore);
      draft.setDraft(nextText, nextMentions);
      pendingSelection.current = caret;
      setSelection(caret);
    },
    [draft],
  );

  // A draft changed from outside (a refused send came back, another view wrote it): the history
  // starts again from it, and text added in front pushes the caret along.
  useEffect(() => {
    if (text === ownText.current) return;
    const old = ownText.current;
    ownText.current = text;
    const [start, end] = selectionRef.current;
    const shift = text.endsWith(old) ? text.length - old.length : 0;
    const caret: [number, number] = [Math.min(text.length, start + shift), Math.min(text.length, end + shift)];
    history.current = freshHistory({ text, mentions, selectionStart: caret[0], selectionEnd: caret[1] });
    pendingSelection.current = caret;
    setSelection(caret);
  }, [text, mentions, selectionRef]);

  useLayoutEffect(() => {
    const wanted = pendingSelection.current;
    const el = area.current;
    if (wanted === null || el === null) return;
    pendingSelection.current = null;
    if (document.activeElement === el || el.selectionStart !== wanted[0] || el.selectionEnd !== wanted[1]) {
      el.setSelectionRange(wanted[0], wanted[1]);
    }
  });

  // The caret of this conversation is remembered for the next composer of it.
  useEffect(() => {
    if (draftKey === undefined) return;
    // The caret as it is when the composer goes, not as it was when the effect ran.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    return () => rememberCaret(draftKey, selectionRef.current);
  }, [draftKey, selectionRef]);

  // Focus once: on mount, or when the composer becomes enabled.
  const focusedOnce = useRef(false);
  useEffect(() => {
    if (!autoFocus || locked || focusedOnce.current) return;
    focusedOnce.current = true;
    area.current?.focus();
  }, [autoFocus, locked]);

  const caret = selection[1];
  const collapsed = selection[0] === selection[1];
  const isDismissed = dismissed !== null && dismissed.text === text && dismissed.caret === caret;
  const pickersAllowed = focused && !composing && !isDismissed && collapsed && !locked;
  const at = pickersAllowed && mentionScope !== undefined && mentionAround(mentions, caret) === undefined ? atQuery(text, caret) : null;
  const hash = pickersAllowed && at === null && mentionScope !== undefined && mentionAround(mentions, caret) === undefined ? hashQuery(text, caret) : null;
  const slash = pickersAllowed && at === null && hash === null && commands.length > 0 ? slashQuery(text, caret) : null;
  const slashMatches = useMemo(() => (slash === null ? [] : matchCommands(commands, slash.query)), [slash, commands]);
  const slashCurrent = slashMatches.length === 0 ? -1 : Math.min(slashIndex, slashMatches.length - 1);
  useEffect(() => setSlashIndex(0), [slash?.query]);
  // The pickers are lists the text area controls: a screen reader follows the highlighted option.
  const pickerId = useId();
  const [atActive, setAtActive] = useState<string | null>(null);
  const pickerOpen = at !== null || hash !== null || slash !== null;
  // A picker with fields of its own (the Linear key) keeps the composer "focused" while the focus is
  // inside it; it opens on the side with room.
  const card = useRef<HTMLDivElement>(null);
  const pickerBox = useRef<HTMLDivElement>(null);
  const keepsFocus = (next: EventTarget | null) => next instanceof Node && (pickerBox.current?.contains(next) === true || next === area.current);
  const placement = usePickerPlacement(card, pickerOpen);
  const activeOption =
    slash !== null ? (slashCurrent >= 0 ? `${pickerId}-${slashCurrent}` : undefined) : at !== null || hash !== null ? (atActive ?? undefined) : undefined;

  const dismiss = () => setDismissed({ text, caret });

  const restore = (entry: UndoEntry) => {
    ownText.current = entry.text;
    draft.setDraft(entry.text, entry.mentions);
    const sel: [number, number] = [entry.selectionStart, entry.selectionEnd];
    pendingSelection.current = sel;
    setSelection(sel);
    setDismissed({ text: entry.text, caret: entry.selectionEnd });
  };

  const undo = (step: -1 | 1) => {
    const moved = undoStep(history.current, step);
    if (moved === null) return;
    history.current = moved.history;
    restore(moved.entry);
  };

  const undoRef = useLatest(undo);
  useEffect(() => {
    const el = area.current;
    if (el === null) return;
    const onBeforeInput = (event: InputEvent) => {
      if (event.inputType === "historyUndo" || event.inputType === "historyRedo") {
        event.preventDefault();
        undoRef.current(event.inputType === "historyUndo" ? -1 : 1);
      }
    };
    el.addEventListener("beforeinput", onBeforeInput);
    return () => el.removeEventListener("beforeinput", onBeforeInput);
  }, [undoRef]);

  // Images.

  const addImages = (files: readonly File[]) => {
    if (files.length === 0) return;
    if (steering) {
      toast("Images can't be sent mid-turn");
      return;
    }
    const images = files.filter(isImageFile);
    if (images.length < files.length) toast("Only images can be attached");
    for (const file of images) {
      const read = readImageFile(file).then(
        (attachment) => draft.updateAttachments((list) => [...list, attachment]),
        () => undefined,
      );
      reading.current.add(read);
      void read.finally(() => reading.current.delete(read));
    }
  };

  // A pasted Slack link stays in the text until its thread has been read.
  const slackLinks = useSlackLinks({
    read: () => ({ text: draftLatest.current.text, mentions: draftLatest.current.mentions, selection: selectionRef.current }),
    write: (nextText, nextMentions, caret) => writeOwn(nextText, nextMentions, caret, selectionRef.current),
    hostId: mentionScope?.hostId ?? "",
    text,
    mentions,
  });

  // So does a pasted issue page, until the issue has been fetched.
  const issuePasted = useIssueLinks({
    read: () => ({ text: draftLatest.current.text, mentions: draftLatest.current.mentions, selection: selectionRef.current }),
    write: (nextText, nextMentions, caret) => writeOwn(nextText, nextMentions, caret, selectionRef.current),
    client: queryClient,
    scope: mentionScope,
  });

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = [...event.clipboardData.files].filter(isImageFile);
    if (files.length === 0) {
      const pasted = event.clipboardData.getData("text/plain");
      const at = event.currentTarget.selectionStart;
      if (!locked && !slackLinks.pasted(pasted, at)) issuePasted(pasted, at);
      return;
    }
    event.preventDefault();
    addImages(files);
  };

  // Sending.

  const canSend = !locked && !sendBlocked && !inFlight && (text.trim() !== "" || attachments.length > 0);

  const send = async () => {
    if (locked || sendBlocked || inFlightRef.current) return;
    if (mentionScope !== undefined && mentions.some((m) => m.reference.type === "file_reference" && m.hostId !== mentionScope.hostId)) {
      toast("A referenced file belongs to another machine. Remove it and select it again.");
      return;
    }
    const trimmed = text.trim();
    if (trimmed === "" && attachments.length === 0) return;
    const used = destination;
    if (used !== null) {
      if (attachments.length > 0 || mentions.some((m) => m.reference.type !== "agent_target" && m.reference.type !== "chat_target")) {
        toast(`Only text goes to “${used.title}”. Remove the attachments, or the destination.`);
        return;
      }
      if (trimmed === "") return;
    }
    if (steering && used === null && attachments.length > 0) {
      toast("Images can't be sent mid-turn — remove them or stop the turn first");
      return;
    }
    const content = buildContent(attachments, text, mentions);
    let params: DestinationParams | undefined;
    if (used !== null) {
      const request_id = used.request?.text === trimmed && used.request.id !== "" ? used.request.id : clientRequestId();
      params = { handle: used.handle, title: used.title, reply_to: used.reply_to ?? null, request_id };
      draft.setDestination({ ...used, request: { id: request_id, text: trimmed } });
    }
    const sentText = text;
    const sentMentions = mentions;
    const sentAttachments = attachments;
    inFlightRef.current = true;
    setInFlight(true);
    ownText.current = "";
    history.current = freshHistory({ text: "", mentions: [], selectionStart: 0, selectionEnd: 0 });
    draft.setDraft("", []);
    draft.updateAttachments(() => []);
    pendingSelection.current = [0, 0];
    setSelection([0, 0]);
    let accepted: boolean;
    try {
      accepted = await onSend(content, sentMentions, params);
    } catch {
      accepted = false;
    }
    if (!accepted) {
      draft.mergeDraft(
        sentText,
        sentAttachments.map((a) => ({ media_type: a.media_type, base64: a.base64, name: a.name })),
        sentMentions,
      );
    } else {
      // The user may have chosen another destination while this message was on its way.
      const now = draftLatest.current.destination;
      if (used !== null && now !== null && now.handle === used.handle && now.request?.id === params?.request_id) draft.setDestination(null);
      await Promise.allSettled([...reading.current]);
      onAcceptedRef.current?.(currentContents());
    }
    inFlightRef.current = false;
    setInFlight(false);
  };
  const onAcceptedRef = useLatest(onAccepted);
  const currentContents = (): AcceptedDraft => ({
    text: draftLatest.current.text,
    ...(draftLatest.current.mentions.length > 0 ? { mentions: draftLatest.current.mentions } : {}),
    attachments: draftLatest.current.attachments.map((a) => ({ media_type: a.media_type, base64: a.base64, name: a.name })),
  });
  const draftLatest = useLatest(draft);

  // Pickers.

  const chooseAt = (choice: AtChoice) => {
    const query = atQuery(text, caret);
    const host = mentionScope?.hostId ?? "";
    if (choice.kind === "destination") {
      if (query === null) return;
      const without = text.slice(0, query.start) + text.slice(query.end);
      const rest = without.replace(/^[ \t]+/, "");
      const where = Math.max(0, Math.min(query.start - (without.length - rest.length), rest.length));
      writeOwn(rest, mentionsThrough([text, without, rest], mentions), [where, where], selection);
      draft.setDestination({ ...choice.destination, request: null });
      setDismissed({ text: rest, caret: where });
      return;
    }
    if (choice.kind === "attached") {
      // The transcript took a while to read: its token replaces the query only when that is still
      // in the text where it was; otherwise it goes at the end.
      const latest = draftLatest.current;
      const { start, end } = choice.range;
      const still = latest.text.slice(start, end) === choice.queryText;
      const out = still
        ? insertReference(latest.text, { start, end }, host, choice.reference, latest.mentions)
        : insertReferenceAt(latest.text, latest.text.length, host, choice.reference, latest.mentions);
      writeOwn(out.text, out.mentions, [out.caret, out.caret], selectionRef.current);
      setDismissed({ text: out.text, caret: out.caret });
      return;
    }
    if (query === null) return;
    const out = insertReference(text, query, host, choice.reference, mentions);
    writeOwn(out.text, out.mentions, [out.caret, out.caret], selection);
    setDismissed({ text: out.text, caret: out.caret });
  };
  const chooseCommand = (name: string) => {
    if (slash === null) return;
    const out = applyCommand(text, slash.end, name);
    const named = `/${name} ${text.slice(slash.end)}`;
    writeOwn(out.text, mentionsThrough([text, named, out.text], mentions), [out.caret, out.caret], selection);
    setDismissed({ text: out.text, caret: out.caret });
  };

  // Keys.

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (isComposingKey(event)) return;
    const mod = isMac ? event.metaKey : event.ctrlKey;
    const key = event.key.toLowerCase();
    if (mod && !event.altKey && (key === "z" || key === "y")) {
      event.preventDefault();
      undo(key === "z" && !event.shiftKey ? -1 : 1);
      return;
    }
    if ((event.key === "Backspace" || event.key === "Delete") && collapsed && !event.altKey && !mod) {
      const out = deleteToken(text, mentions, caret, event.key);
      if (out !== null) {
        event.preventDefault();
        writeOwn(out.text, out.mentions, [out.caret, out.caret], selection);
        return;
      }
    }
    if (at !== null || hash !== null) {
      const control = at !== null ? atControl : issueControl;
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        control.current?.move(event.key === "ArrowDown" ? 1 : -1);
        return;
      }
      if (event.key === "Enter" || event.key === "Tab") {
        if (control.current?.choose()) {
          event.preventDefault();
          return;
        }
      }
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        dismiss();
        return;
      }
    }
    if (slash !== null) {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const n = slashMatches.length;
        if (n > 0) setSlashIndex((i) => (Math.min(i, n - 1) + (event.key === "ArrowDown" ? 1 : -1) + n) % n);
        return;
      }
      if ((event.key === "Enter" || event.key === "Tab") && slashCurrent >= 0) {
        event.preventDefault();
        const command = slashMatches[slashCurrent];
        if (command !== undefined) chooseCommand(command.name);
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        dismiss();
        return;
      }
    }
    const action = enterAction({ key: event.key, shiftKey: event.shiftKey, mod, altKey: event.altKey, composing: false }, sendOnEnter);
    if (action === "send") {
      event.preventDefault();
      void send();
    }
  };

  useShortcutHandlers({
    focusComposer: (event) => {
      if (locked || isOverlayOpen() || area.current === null || !area.current.isConnected) return;
      event.preventDefault();
      area.current.focus();
    },
  });

  // Text from outside the keyboard (the owner, voice input) goes after the draft, a space between.
  const insertText = (extra: string) => {
    const latest = draftLatest.current;
    const glue = latest.text !== "" && !/\s$/.test(latest.text) ? " " : "";
    const next = latest.text + glue + extra;
    writeOwn(next, latest.mentions, [next.length, next.length], selectionRef.current);
    area.current?.focus();
  };

  // An issue is fetched whole before its token goes in: it replaces the "#" query when that is still
  // where it was, else it goes at the end.
  const chooseIssue = async (summary: IssueSummary, folder: string | null, query: HashQuery) => {
    const host = mentionScope?.hostId ?? "";
    let reference: IssueReference;
    try {
      reference = issueReference(await fetchIssue(host, folder, summary), Date.now());
    } catch (e) {
      toastError(`Couldn’t fetch ${summary.key}: ${errorText(e)}`);
      return;
    }
    const latest = draftLatest.current;
    const queryText = `#${query.query}`;
    const out =
      latest.text.slice(query.start, query.end) === queryText
        ? insertReference(latest.text, { start: query.start, end: query.end }, host, reference, latest.mentions)
        : insertReferenceAt(latest.text, latest.text.length, host, reference, latest.mentions);
    writeOwn(out.text, out.mentions, [out.caret, out.caret], selectionRef.current);
    area.current?.focus();
  };

  // The owner's handle on this composer.
  useImperativeHandle(apiRef, () => ({
      insertText,
      setDestination: (d) => {
        draftLatest.current.setDestination({ ...d, request: null });
        const end = draftLatest.current.text.length;
        pendingSelection.current = [end, end];
        setSelection([end, end]);
        area.current?.focus();
      },
      attachIssue: (issue) => {
        const latest = draftLatest.current;
        const reference: IssueReference = { type: "issue_reference", ...issue };
        const out = insertReferenceAt(latest.text, latest.text.length, mentionScope?.hostId ?? "", reference, latest.mentions);
        writeOwn(out.text, out.mentions, [out.caret, out.caret], selectionRef.current);
        area.current?.focus();
      },
    }));

  const { data: agentInfos } = useQuery({ ...agentsListQuery(mentionScope?.hostId ?? ""), enabled: destination !== null && mentionScope !== undefined });
  const destinationAgent = useMemo(() => {
    if (destination === null) return "";
    const list = Array.isArray(agentInfos?.agents) ? (agentInfos.agents as Array<{ id?: string; display_name?: string }>) : [];
    const found = list.find((a) => a.id === destination.agent_id);
    return found?.display_name ?? (destination.agent_id !== "" ? destination.agent_id : "Agent");
  }, [destination, agentInfos]);

  const draftEmpty = text.trim() === "" && attachments.length === 0;
  const attachDisabled = locked || steering;

  return (
    <>
      <div
        className={cx("flex flex-col rounded-[12px] border border-cx-card-border bg-cx-card shadow-cx-pop", locked && "opacity-70")}
        data-composer=""
        data-composer-mode={mode}
        ref={card}
      >
        {(at !== null || hash !== null || slash !== null) && (
          <div className="relative">
            <div
              ref={pickerBox}
              data-picker-side={placement.side}
              className={cx("absolute right-0 left-0 z-30 overflow-y-auto", placement.side === "above" && "bottom-1")}
              style={{ maxHeight: placement.maxHeight, top: placement.side === "below" ? placement.anchorHeight + 4 : undefined }}
              onBlur={(event) => {
                if (!keepsFocus(event.relatedTarget)) setFocused(false);
              }}
            >
              {at !== null && mentionScope !== undefined && (
                <AtPicker
                  scope={mentionScope}
                  query={at}
                  queryText={text.slice(at.start, at.end)}
                  controlRef={atControl}
                  onChoose={chooseAt}
                  listId={pickerId}
                  onActiveChange={setAtActive}
                />
              )}
              {hash !== null && mentionScope !== undefined && (
                <IssuePicker
                  hostId={mentionScope.hostId}
                  sessionId={mentionScope.sessionId}
                  workspacePath={mentionScope.workspacePath}
                  query={hash.query}
                  controlRef={issueControl}
                  onChoose={(issue, folder) => chooseIssue(issue, folder, hash)}
                  onReturnFocus={() => area.current?.focus()}
                  listId={pickerId}
                  onActiveChange={setAtActive}
                />
              )}
              {slash !== null && (
                <CommandPicker
                  matches={slashMatches}
                  query={slash.query}
                  highlight={slashCurrent}
                  deferred={running && commandsBetweenTurns}
                  onHighlight={setSlashIndex}
                  onChoose={chooseCommand}
                  listId={pickerId}
                />
              )}
            </div>
          </div>
        )}
        {destination !== null && (
          <div className="flex items-center gap-1.5 px-3 pt-2.5">
            <Tooltip
              content={`Sends to ${destinationAgent} — ${destination.title}${destination.machine_name ? ` on ${destination.machine_name}` : ""}, not to this chat's agent`}
            >
              <span className="inline-flex h-6 min-w-0 items-center gap-1 rounded-md bg-cx-blue-tint px-2 text-[12px] text-cx-blue">
                <span className="shrink-0">{destination.reply_to ? "Reply to" : "To"}</span>
                <span className="shrink-0 font-medium">{destinationAgent}</span>
                <span className="min-w-0 truncate">{destination.title}</span>
              </span>
            </Tooltip>
            <IconButton label={`Don’t send to ${destination.title}`} onClick={() => draft.setDestination(null)}>
              <X className="size-3.5" />
            </IconButton>
          </div>
        )}
        {attachments.length > 0 && (
          <div className="flex flex-wrap gap-2 px-3 pt-2.5">
            {attachments.map((a: Attachment) => (
              <div key={a.id} className="relative size-24 overflow-hidden rounded-md border border-cx-border">
                <ImageView src={dataUrl(a)} alt={a.name} caption={a.name} className="size-24 object-cover" buttonClassName="block size-24" />
                <button
                  type="button"
                  aria-label={`Remove ${a.name}`}
                  onClick={() => draft.updateAttachments((list) => list.filter((x) => x.id !== a.id))}
                  className="absolute top-1 right-1 flex size-5 items-center justify-center rounded-full bg-black/60 text-white"
                >
                  <X className="size-3" />
                </button>
              </div>
            ))}
          </div>
        )}
        <div className="relative px-3 pt-2.5">
          <div className="relative">
            <MentionLayer text={text} mentions={mentions} scrollTop={scrollTop} />
            <MessageArea
              ref={area}
              aria-label="Message"
              aria-autocomplete={pickerOpen ? "list" : undefined}
              aria-controls={pickerOpen ? pickerId : undefined}
              aria-activedescendant={pickerOpen ? activeOption : undefined}
              spellCheck={false}
              minRows={minRows}
              maxRows={Math.max(7, minRows)}
              value={text}
              placeholder={labels.placeholder}
              disabled={locked}
              onChange={(event) => {
                const el = event.target;
                const before = selectionRef.current;
                const nextText = el.value;
                const nextMentions = adjustMentions(text, nextText, mentions);
                writeOwn(nextText, nextMentions, [el.selectionStart, el.selectionEnd], before);
                setDismissed(null);
              }}
              onSelect={(event) => {
                const el = event.currentTarget;
                if (el.selectionStart !== selection[0] || el.selectionEnd !== selection[1]) setSelection([el.selectionStart, el.selectionEnd]);
              }}
              onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
              onFocus={() => setFocused(true)}
              onBlur={(event) => {
                if (!keepsFocus(event.relatedTarget)) setFocused(false);
              }}
              onCompositionStart={() => setComposing(true)}
              onCompositionEnd={() => setComposing(false)}
              onKeyDown={onKeyDown}
              onPaste={onPaste}
              className="cx-composer-text relative block w-full resize-none bg-transparent text-cx-text outline-none placeholder:text-cx-text-3"
            />
          </div>
        </div>
        <div className={cx("flex items-center gap-1.5 px-2 py-2", dividedControls && "mt-2 border-t border-cx-border-soft")}>
          <input
            ref={fileInput}
            type="file"
            accept="image/*"
            multiple
            hidden
            onChange={(event) => {
              addImages([...(event.target.files ?? [])]);
              event.target.value = "";
            }}
          />
          <Tooltip content={steering ? "Images can't be sent mid-turn" : "Attach images"} disabled={attachDisabled}>
            <IconButton label="Attach images" variant="square" size={28} tone="icon" disabled={attachDisabled} onClick={() => fileInput.current?.click()}>
              <ImagePlus className="size-4" />
            </IconButton>
          </Tooltip>
          <VoiceButton onText={insertText} disabled={locked} />
          <ApprovalModeMenu mode={approvalMode} onSetMode={onSetApprovalMode} detail={accessDetail} disabled={locked} />
          {running && !stopping && <Spinner className="size-3 text-cx-text-3" label="Working" />}
          <span className="ml-auto" />
          {modelControl}
          {running && onInterrupt !== undefined && (
            <Button size={28} variant={draftEmpty ? "primary" : "secondary"} disabled={stopping} onClick={onInterrupt}>
              {stopping ? "Stopping…" : "Stop"}
            </Button>
          )}
          {sendLabel !== undefined ? (
            <Button
              size={28}
              variant="primary"
              disabled={!canSend}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => void send()}
            >
              {sendLabel}
              {sendOnEnter && !isPhoneOrTablet && <span aria-hidden="true">⏎</span>}
            </Button>
          ) : (
            <Tooltip content={labels.hint}>
              <IconButton
                label={labels.hint}
                variant="square"
                size={28}
                tone={running && draftEmpty ? "icon" : "inverse"}
                disabled={!canSend}
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => void send()}
              >
                <ArrowUp className="size-4" />
              </IconButton>
            </Tooltip>
          )}
        </div>
      </div>
      {slackLinks.problem !== null && <SlackLinkCard problem={slackLinks.problem} onRetry={slackLinks.retry} onDismiss={slackLinks.dismiss} />}
    </>
  );
}
