// An interactive shell on one of the machines: the emulator, its header with the status line, and
// the key bar on touch devices. A new session (and shell attach) is made whenever the machine, the
// chat, the folder or the retry counter changes; closing the pane lets go of the session.

import { useQueryClient } from "@tanstack/react-query";
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../../platform/bridge";
import { isOverlayOpen } from "../../model/nav/overlay";
import { isCloseTerminalKey } from "../../model/shortcuts/keys";
import { Button } from "../../ui/controls/Button";
import { useNoHover } from "../../ui/controls/media";
import { barKeyBytes, type BarKey } from "./keys";
import { KeyBar } from "./KeyBar";
import { PaneSession, type PaneState } from "./paneSession";
import { FONT_SIZE, monoFamily, terminalOptions, terminalTheme } from "./theme";

export type EndSlot = { current: (() => void) | null };

export type TerminalPaneProps = {
  hostId: string;
  chat: string | null;
  cwd?: string | null;
  label?: string;
  actions?: ReactNode;
  onClose: () => void;
  chord?: "window" | "focus";
  /** Filled with the pane's "End shell" action while the shell is open and not ending. */
  endRef?: EndSlot;
};

export function TerminalPane({ hostId, chat, cwd = null, label, actions, onClose, chord = "window", endRef }: TerminalPaneProps) {
  const client = useQueryClient();
  const noHover = useNoHover();
  const rootRef = useRef<HTMLDivElement>(null);
  const containerRef = useRef<HTMLDivElement>(null);
  const paneRef = useRef<PaneSession | null>(null);
  const barInput = useRef<((bytes: string) => void) | null>(null);
  const applicationCursor = useRef<() => boolean>(() => false);
  const onCloseRef = useRef(onClose);
  useEffect(() => {
    onCloseRef.current = onClose;
  }, [onClose]);

  const [state, setState] = useState<PaneState>({ kind: "connecting" });
  const [ending, setEnding] = useState(false);
  const [endError, setEndError] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  const [ctrlArmed, setCtrlArmed] = useState(false);

  useEffect(() => {
    const container = containerRef.current;
    if (container === null) return;
    let disposed = false;
    let frame: number | null = null;
    setState({ kind: "connecting" });
    setEnding(false);
    setEndError(null);
    setCtrlArmed(false);

    const term = new Terminal(terminalOptions());
    const fit = new FitAddon();
    term.loadAddon(fit);
    const themeWatch = new MutationObserver(() => {
      term.options.theme = terminalTheme();
    });
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    term.attachCustomKeyEventHandler((e) => {
      if (e.type === "keydown" && e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && e.key.toLowerCase() === "c") {
        const selection = term.getSelection();
        if (selection !== "") navigator.clipboard?.writeText(selection).catch(() => {});
        return false;
      }
      return true;
    });

    const pane = new PaneSession({
      hostId,
      chat,
      cwd,
      emulator: {
        get cols() {
          return term.cols;
        },
        get rows() {
          return term.rows;
        },
        write: (data, done) => term.write(data, done),
        resize: (cols, rows) => term.resize(cols, rows),
        fit: () => fit.fit(),
        focus: () => term.focus(),
      },
      listener: {
        state: (s) => {
          if (!disposed) setState(s);
        },
        ending: (e) => {
          if (!disposed) setEnding(e);
        },
        ctrlArmed: (a) => {
          if (!disposed) setCtrlArmed(a);
        },
        close: () => onCloseRef.current(),
      },
    });
    paneRef.current = pane;
    applicationCursor.current = () => term.modes.applicationCursorKeysMode;

    let fromBar = false;
    const dataSub = term.onData((data) => pane.typed(data, fromBar));
    const resizeSub = term.onResize(({ cols, rows }) => pane.resized(cols, rows));
    barInput.current = (bytes) => {
      fromBar = true;
      try {
        term.input(bytes, true);
      } finally {
        fromBar = false;
      }
    };

    // Application shortcuts with Ctrl do not fire while typing into the shell.
    const keepCtrl = (e: KeyboardEvent) => {
      if (e.ctrlKey && !e.metaKey) e.stopPropagation();
    };
    container.addEventListener("keydown", keepCtrl);

    const refit = () => {
      if (frame !== null || disposed) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        if (!disposed && !pane.isRestoring) fit.fit();
      });
    };
    const sizeWatch = new ResizeObserver(refit);
    const viewport = window.visualViewport;

    void (async () => {
      try {
        await document.fonts?.load(`${FONT_SIZE}px ${monoFamily()}`);
      } catch {
        // Drawn with a fallback font; it measures a little differently, nothing more.
      }
      if (disposed) return;
      term.open(container);
      fit.fit();
      sizeWatch.observe(container);
      viewport?.addEventListener("resize", refit);
      await pane.open();
    })();

    return () => {
      disposed = true;
      if (frame !== null) cancelAnimationFrame(frame);
      sizeWatch.disconnect();
      viewport?.removeEventListener("resize", refit);
      themeWatch.disconnect();
      container.removeEventListener("keydown", keepCtrl);
      dataSub.dispose();
      resizeSub.dispose();
      pane.dispose();
      paneRef.current = null;
      barInput.current = null;
      term.dispose();
      // The queued texts are the issue tools' sign-in commands: their status may have changed.
      if (pane.ranCommand) {
        void client.invalidateQueries({ queryKey: ["issue.status"] });
        void client.invalidateQueries({ queryKey: ["issue.list"] });
      }
    };
  }, [hostId, chat, cwd, retry, client]);

  const endShell = useCallback(() => {
    const pane = paneRef.current;
    if (pane === null || !pane.canEnd) return;
    setEnding(true);
    setEndError(null);
    pane.end().catch((error: unknown) => {
      if (paneRef.current !== pane) return;
      setEnding(false);
      setEndError(typeof error === "string" ? error : errorText(error));
    });
  }, []);

  const isOpen = state.kind === "open";
  useEffect(() => {
    if (endRef === undefined) return;
    endRef.current = isOpen && !ending ? endShell : null;
    return () => {
      endRef.current = null;
    };
  }, [endRef, isOpen, ending, endShell]);

  // The close chord, before anything else sees the key.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isCloseTerminalKey(e) || isOverlayOpen()) return;
      if (chord === "focus" && !rootRef.current?.contains(document.activeElement)) return;
      e.preventDefault();
      e.stopPropagation();
      onCloseRef.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [chord]);

  const onBarKey = useCallback(
    (key: BarKey) => {
      const pane = paneRef.current;
      if (pane === null) return;
      if (key.kind === "ctrl") {
        pane.setCtrlArmed(!pane.ctrlArmed);
        return;
      }
      const bytes = barKeyBytes(key, pane.ctrlArmed, applicationCursor.current());
      if (pane.ctrlArmed) pane.setCtrlArmed(false);
      barInput.current?.(bytes);
    },
    [],
  );

  let status: string | null = null;
  if (endError !== null) status = endError;
  else if (state.kind === "connecting") status = "Connecting…";
  else if (state.kind === "ended" || state.kind === "failed") status = state.message;
  else if (ending) status = "Ending…";
  const red = endError !== null || state.kind === "ended" || state.kind === "failed";
  const retryLabel = state.kind === "failed" ? "Try again" : state.kind === "ended" ? (state.reconnect ? "Reconnect" : "New shell") : null;
  const showHeader = endRef === undefined || status !== null || label !== undefined || actions !== undefined;

  return (
    <div ref={rootRef} className="cx-terminal-pane flex min-h-0 flex-1 flex-col bg-cx-term-bg" data-state={state.kind}>
      {showHeader && (
        <div className="flex h-8 shrink-0 items-center gap-2 border-b border-cx-border-soft px-3 text-[12px]">
          {label !== undefined && <span className="font-medium text-cx-text-2">{label}</span>}
          {status !== null && (
            <span role="status" className={red ? "truncate text-cx-red" : "truncate text-cx-text-3"}>
              {status}
            </span>
          )}
          {retryLabel !== null && (
            <Button size={24} variant="secondary" onClick={() => setRetry((n) => n + 1)}>
              {retryLabel}
            </Button>
          )}
          <span className="flex-1" />
          {isOpen && endRef === undefined && (
            <Button size={24} variant="secondary" disabled={ending} onClick={endShell}>
              End shell
            </Button>
          )}
          {actions}
        </div>
      )}
      <div ref={containerRef} className="cx-terminal-screen min-h-0 flex-1 overflow-hidden px-2 pt-1" data-testid="terminal-screen" />
      {noHover && isOpen && <KeyBar ctrlArmed={ctrlArmed} onKey={onBarKey} />}
    </div>
  );
}
