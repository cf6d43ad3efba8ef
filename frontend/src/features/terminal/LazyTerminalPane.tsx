// The terminal pane, with the terminal emulator loaded the first time a pane is shown: the emulator
// is large and most sessions never open a terminal, so it stays out of the page's first script.

import { lazy, Suspense } from "react";
import type { TerminalPaneProps } from "./TerminalPane";

const Pane = lazy(() => import("./TerminalPane").then((m) => ({ default: m.TerminalPane })));

export function TerminalPane(props: TerminalPaneProps) {
  return (
    <Suspense fallback={<div className="cx-terminal-pane flex min-h-0 flex-1 flex-col bg-cx-term-bg" data-state="loading" />}>
      <Pane {...props} />
    </Suspense>
  );
}
