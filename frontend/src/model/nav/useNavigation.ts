// The root component's one navigation hook: the current view, the history moves, the new-chat and
// options requests. Every other part of the page opens views through what this returns.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useLatest } from "../../shared/latest";
import { flushSync } from "react-dom";
import { isNarrow } from "../../platform/bridge/platform";
import { readRaw, writeRaw } from "../../platform/storage/storage";
import { sidebarStore } from "../../platform/storage/stores";
import { setBackTarget } from "./overlay";
import { runScreenTransition, type Direction } from "./transition";
import {
  HISTORY_KEY,
  parseHistory,
  pushView,
  stepBack,
  stepForward,
  withoutTerminals,
  type NewChatPreset,
  type View,
  type ViewHistory,
} from "./views";

export type OptionsTarget = { tab: string; intent?: string; nonce: number };

export function loadHistory(): ViewHistory {
  return parseHistory(readRaw(HISTORY_KEY, "session"));
}

function openSidebar(): void {
  const sidebar = sidebarStore.getState();
  if (!sidebar.open) sidebar.toggle();
}

const NEW_CHAT_VIEW: View = { kind: "new" };

export function useNavigation() {
  const [history, setHistory] = useState<ViewHistory>(loadHistory);
  const [newChatNonce, setNewChatNonce] = useState(0);
  const [optionsTarget, setOptionsTarget] = useState<OptionsTarget | null>(null);
  const current = useLatest(history);

  const move = useCallback((direction: Direction, next: (history: ViewHistory) => ViewHistory, alongside?: () => void) => {
    runScreenTransition(direction, () =>
      flushSync(() => {
        setHistory(next);
        alongside?.();
      }),
    );
  }, []);

  const navigate = useCallback(
    (view: View) => {
      const history = current.current;
      if (pushView(history, view) === history) return;
      move("forward", (h) => pushView(h, view));
    },
    [move, current],
  );

  const goBack = useCallback(() => {
    const { index } = current.current;
    if (index > 0) move("back", stepBack);
    else if (isNarrow()) openSidebar();
  }, [move, current]);

  const goForward = useCallback(() => {
    const { index, stack } = current.current;
    if (index < stack.length - 1) move("forward", stepForward);
  }, [move, current]);

  const closeTerminal = useCallback(() => move("back", withoutTerminals), [move]);

  const goNewChat = useCallback(
    (preset?: NewChatPreset) => {
      const view: View = preset === undefined ? { kind: "new" } : { kind: "new", preset };
      move("forward", (h) => pushView(h, view), () => setNewChatNonce((n) => n + 1));
    },
    [move],
  );

  const openOptions = useCallback(
    (tab?: string, intent?: string) => {
      if (tab !== undefined) setOptionsTarget((previous) => ({ tab, intent, nonce: (previous?.nonce ?? 0) + 1 }));
      navigate({ kind: "options" });
    },
    [navigate],
  );

  useEffect(() => writeRaw(HISTORY_KEY, JSON.stringify(history), "session"), [history]);

  useEffect(() => setBackTarget({ canGoBack: () => current.current.index > 0, goBack }), [goBack, current]);

  const view = history.stack[history.index] ?? NEW_CHAT_VIEW;
  const firstView = useRef(true);
  useEffect(() => {
    if (firstView.current) {
      firstView.current = false;
      return;
    }
    if (isNarrow()) sidebarStore.getState().close();
  }, [view]);

  return useMemo(
    () => ({ view, history, navigate, goBack, goForward, closeTerminal, newChatNonce, goNewChat, optionsTarget, openOptions }),
    [view, history, navigate, goBack, goForward, closeTerminal, newChatNonce, goNewChat, optionsTarget, openOptions],
  );
}

export type Navigation = ReturnType<typeof useNavigation>;
