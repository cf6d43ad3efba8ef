// The status bar runs under every screen, but its right end belongs to the screen on show: a screen
// puts its control there while it is mounted (the chat screen its terminal toggle), and the bar
// that the root mounts draws whatever is there.

import { memo, useEffect, type ReactNode } from "react";
import { createStore, useStore } from "../../shared/store";
import { UsageStatusBar, type UsageStatusBarProps } from "./UsageStatusBar";

export const statusBarTrailingStore = createStore<{ node: ReactNode }>()(() => ({ node: null }));

/** Shows `node` at the bar's right end while the caller is mounted; pass a memoised node. */
export function useStatusBarTrailing(node: ReactNode): void {
  useEffect(() => {
    statusBarTrailingStore.setState({ node });
    return () => {
      // A screen that replaced this one may already have put its own control there.
      if (statusBarTrailingStore.getState().node === node) statusBarTrailingStore.setState({ node: null });
    };
  }, [node]);
}

/** The bar of the main column, with the current screen's control at its right end. */
export const StatusBar = memo(function StatusBar(props: Omit<UsageStatusBarProps, "trailing">) {
  const trailing = useStore(statusBarTrailingStore, (s) => s.node);
  return <UsageStatusBar {...props} trailing={trailing} />;
});
