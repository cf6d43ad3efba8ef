// A part of the page that fails to draw (a malformed item from a gateway, say) shows a short
// notice in its place; the rest of the window stays usable. Each screen and each transcript row
// has one. A new `resetKey` (another screen, a changed row) tries drawing again.

import { Component, type ErrorInfo, type ReactNode } from "react";
import { reportError } from "../../platform/telemetry/errorReports";

type Props = { resetKey?: unknown; fallback: ReactNode; children: ReactNode };
type State = { failed: boolean; key: unknown };

export class ErrorBoundary extends Component<Props, State> {
  state: State = { failed: false, key: this.props.resetKey };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    return Object.is(props.resetKey, state.key) ? null : { failed: false, key: props.resetKey };
  }

  componentDidCatch(error: unknown, _info: ErrorInfo): void {
    reportError(error);
  }

  render(): ReactNode {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}

/** The notice of a screen that could not be drawn. */
export function ScreenFailed() {
  return (
    <div role="alert" className="m-auto max-w-[420px] p-6 text-center text-[13px] text-cx-text-2">
      This screen couldn't be shown. Open another chat or screen and come back.
    </div>
  );
}

/** The notice of one transcript row that could not be drawn. */
export function RowFailed() {
  return (
    <div role="note" className="py-1 text-[12.5px] text-cx-text-3 italic">
      This item is unreadable and can't be shown.
    </div>
  );
}
