// The chat terminal: a dock under a chat's transcript whose shell belongs to that chat. It is shown
// while the chat's machine is up and the window is wide enough, keeps its dragged height across
// chats, and can fill the chat area. The chat screen toggles it with Ctrl+` and maximizes it with
// the maximize chord.

import { Maximize2, Minimize2, SquareTerminal, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useBackClose } from "../../model/nav/overlay";
import { chatTerminalMaximizeLabel, chatTerminalToggleLabel, isChatTerminalMaximize, isChatTerminalToggle } from "../../model/shortcuts/keys";
import { useStore } from "../../shared/store";
import { chatTerminalHeightStore } from "../../platform/storage/stores";
import { IconButton } from "../../ui/controls/Button";
import { useNarrow } from "../../ui/controls/media";
import { Tooltip } from "../../ui/controls/Tooltip";
import { chatTerminalKey, chatTerminalStore, useChatTerminal } from "./chatTerminal";
import { TerminalPane } from "./LazyTerminalPane";

/** What the chat area keeps for the transcript above a dock that is not maximized. */
export const TRANSCRIPT_ROOM_PX = 160;

/**
 * The height while dragging the top edge: it grows as the pointer moves up, never past `limit`,
 * and stays within the stored height's bounds.
 */
export function dragHeight(startHeight: number, startY: number, y: number, limit: number, bounds = { min: 120, max: 2000 }): number {
  const wanted = Math.min(startHeight + startY - y, limit);
  return Math.round(Math.min(bounds.max, Math.max(bounds.min, wanted)));
}

/** The toggle's tooltip: "Terminal" or "Hide terminal", with the chord. */
export function toggleTooltip(open: boolean): string {
  return `${open ? "Hide terminal" : "Terminal"} (${chatTerminalToggleLabel()})`;
}

/**
 * The chat screen's keys for its terminal, taken before anything else sees them: the toggle chord
 * flips it, and while it is open the maximize chord fills or restores the chat area.
 */
export function useChatTerminalKeys(hostId: string, sessionId: string): void {
  useEffect(() => {
    const key = chatTerminalKey(hostId, sessionId);
    const onKey = (e: KeyboardEvent) => {
      const store = chatTerminalStore.getState();
      if (isChatTerminalToggle(e)) {
        e.preventDefault();
        e.stopPropagation();
        store.setOpen(key, !store.open[key]);
      } else if (store.open[key] && isChatTerminalMaximize(e)) {
        e.preventDefault();
        e.stopPropagation();
        store.setMaximized(key, !store.maximized[key]);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [hostId, sessionId]);
}

/** Whether the chat's terminal is open, and the flip for the header's toggle. */
export function useChatTerminalToggle(hostId: string, sessionId: string) {
  const key = chatTerminalKey(hostId, sessionId);
  const { open } = useChatTerminal(key);
  const toggle = useCallback(() => {
    const store = chatTerminalStore.getState();
    store.setOpen(key, !store.open[key]);
  }, [key]);
  return { open, toggle, hint: chatTerminalToggleLabel() };
}

/** The status bar's toggle of the chat's terminal; the chat screen shows it while the machine is up. */
export function ChatTerminalStatusToggle({ hostId, sessionId }: { hostId: string; sessionId: string }) {
  const { open, toggle } = useChatTerminalToggle(hostId, sessionId);
  return (
    <Tooltip content={toggleTooltip(open)}>
      <button
        type="button"
        aria-pressed={open}
        onClick={toggle}
        className={`flex h-5 items-center gap-1 rounded px-1.5 text-[11.5px] hover:bg-cx-chip ${open ? "bg-cx-chip text-cx-text" : "text-cx-text-2"}`}
      >
        <SquareTerminal aria-hidden="true" className="size-3" />
        Terminal
      </button>
    </Tooltip>
  );
}

/**
 * The chat's terminal dock. `cwd` is the chat's folder, where the shell starts: null when the chat
 * has none, undefined while the chat's record is still on its way (the shell waits for it rather
 * than starting in the home folder).
 */
export function ChatTerminal({ hostId, sessionId, machineUp, cwd }: { hostId: string; sessionId: string; machineUp: boolean; cwd: string | null | undefined }) {
  const key = chatTerminalKey(hostId, sessionId);
  const { open, maximized } = useChatTerminal(key);
  const narrow = useNarrow();
  const shown = open && machineUp && !narrow;
  const hide = useCallback(() => chatTerminalStore.getState().setOpen(key, false), [key]);
  useBackClose(shown, hide);
  if (!shown) return null;
  return <Dock key={key} hostId={hostId} sessionId={sessionId} cwd={cwd} maximized={maximized} onHide={hide} storeKey={key} />;
}

type DockProps = { hostId: string; sessionId: string; cwd: string | null | undefined; maximized: boolean; onHide: () => void; storeKey: string };

function Dock({ hostId, sessionId, cwd, maximized, onHide, storeKey }: DockProps) {
  const height = useStore(chatTerminalHeightStore, (s) => s.width);
  const rootRef = useRef<HTMLDivElement>(null);
  const drag = useRef<{ startY: number; startHeight: number; limit: number } | null>(null);

  // The chat area is the dock's container: the transcript keeps its room above the dock.
  const areaHeight = () => rootRef.current?.parentElement?.clientHeight ?? Number.POSITIVE_INFINITY;
  const maxLabel = chatTerminalMaximizeLabel();

  const stopDrag = () => {
    if (drag.current === null) return;
    drag.current = null;
    document.documentElement.classList.remove("cx-resizing");
    chatTerminalHeightStore.getState().save();
  };
  useEffect(() => () => document.documentElement.classList.remove("cx-resizing"), []);

  // The chat area's size, followed as the window changes.
  const [area, setArea] = useState<number | null>(null);
  const [areaWidth, setAreaWidth] = useState<number | null>(null);
  useEffect(() => {
    const parent = rootRef.current?.parentElement;
    if (parent == null) return;
    const measure = () => {
      setArea(parent.clientHeight);
      setAreaWidth(parent.clientWidth);
    };
    measure();
    if (typeof ResizeObserver !== "function") return;
    const watch = new ResizeObserver(measure);
    watch.observe(parent);
    return () => watch.disconnect();
  }, []);
  const shownHeight = area === null ? height : Math.min(height, Math.max(0, area - TRANSCRIPT_ROOM_PX));
  const actions = (
    <>
      <Tooltip content={maximized ? `Restore (${maxLabel})` : `Maximize (${maxLabel})`}>
        <IconButton label={maximized ? "Restore terminal" : "Maximize terminal"} onClick={() => chatTerminalStore.getState().setMaximized(storeKey, !maximized)}>
          {maximized ? <Minimize2 aria-hidden="true" className="size-3.5" /> : <Maximize2 aria-hidden="true" className="size-3.5" />}
        </IconButton>
      </Tooltip>
      <Tooltip content={`Hide (${chatTerminalToggleLabel()})`}>
        <IconButton label="Hide terminal" onClick={onHide}>
          <X aria-hidden="true" className="size-3.5" />
        </IconButton>
      </Tooltip>
    </>
  );

  return (
    <div
      ref={rootRef}
      data-chat-terminal={maximized ? "maximized" : "docked"}
      className={maximized ? "absolute top-0 left-0 z-20 flex flex-col bg-cx-term-bg" : "relative flex shrink-0 flex-col border-t border-cx-border-soft"}
      // Maximized, it lies over the chat area (the column it docks in), not over the side panel.
      style={maximized ? { width: areaWidth ?? "100%", height: area ?? "100%" } : { height: shownHeight }}
    >
      {!maximized && (
        <div
          role="separator"
          aria-orientation="horizontal"
          aria-label="Resize terminal"
          className="absolute inset-x-0 -top-1 z-10 h-2 cursor-row-resize"
          onPointerDown={(e) => {
            if (!e.isPrimary || e.button !== 0) return;
            e.preventDefault();
            e.currentTarget.setPointerCapture(e.pointerId);
            const startHeight = chatTerminalHeightStore.getState().width;
            drag.current = { startY: e.clientY, startHeight, limit: Math.max(startHeight, areaHeight() - TRANSCRIPT_ROOM_PX) };
            document.documentElement.classList.add("cx-resizing");
          }}
          onPointerMove={(e) => {
            const d = drag.current;
            if (d === null) return;
            chatTerminalHeightStore.getState().setWidth(dragHeight(d.startHeight, d.startY, e.clientY, d.limit));
          }}
          onPointerUp={stopDrag}
          onPointerCancel={stopDrag}
          onDoubleClick={() => chatTerminalHeightStore.getState().reset()}
        />
      )}
      {cwd !== undefined && <TerminalPane hostId={hostId} chat={sessionId} cwd={cwd} label="Terminal" chord="focus" onClose={onHide} actions={actions} />}
    </div>
  );
}
