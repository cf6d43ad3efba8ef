// What the main column shows, and the back/forward history of it that survives a reload of the
// window (kept in session storage, at most 50 entries).

export type NewChatPreset = { hostId: string; workspacePath: string; vozozor: string };
export type DeepLink = { hostId: string; repoPath: string; branch?: string; worktreePath?: string };

export type View =
  | { kind: "new"; preset?: NewChatPreset }
  | { kind: "chat"; hostId: string; sessionId: string }
  | { kind: "utility"; which: "worktrees" | "archived" | "onboarding"; hostId?: string; deepLink?: DeepLink }
  | { kind: "account" }
  | { kind: "options" }
  | { kind: "terminal"; hostId: string; cwd?: string };

export type ViewHistory = { stack: View[]; index: number };

export const HISTORY_KEY = "gw.viewHistory.v1";
export const HISTORY_LIMIT = 50;

export const initialHistory = (): ViewHistory => ({ stack: [{ kind: "new" }], index: 0 });

const NUL = "\u0000";

export function presetKey(preset: NewChatPreset | undefined): string {
  return preset === undefined ? "" : [preset.hostId, preset.workspacePath, preset.vozozor].join(NUL);
}

function deepLinkKey(link: DeepLink | undefined): string {
  return link === undefined ? "" : [link.hostId, link.repoPath, link.branch ?? "", link.worktreePath ?? ""].join(NUL);
}

export function viewsEqual(a: View, b: View): boolean {
  switch (a.kind) {
    case "chat":
      return b.kind === "chat" && a.hostId === b.hostId && a.sessionId === b.sessionId;
    case "new":
      return b.kind === "new" && presetKey(a.preset) === presetKey(b.preset);
    case "utility":
      return b.kind === "utility" && a.which === b.which && a.hostId === b.hostId && deepLinkKey(a.deepLink) === deepLinkKey(b.deepLink);
    case "terminal":
      return b.kind === "terminal" && a.hostId === b.hostId && a.cwd === b.cwd;
    case "account":
    case "options":
      return a.kind === b.kind;
  }
}

/** Opens `view` after the current entry, dropping what was ahead; the same history when it is already current. */
export function pushView(history: ViewHistory, view: View): ViewHistory {
  const current = history.stack[history.index];
  if (current !== undefined && viewsEqual(current, view)) return history;
  let stack = [...history.stack.slice(0, history.index + 1), view];
  if (stack.length > HISTORY_LIMIT) stack = stack.slice(stack.length - HISTORY_LIMIT);
  return { stack, index: stack.length - 1 };
}

export function stepBack(history: ViewHistory): ViewHistory {
  return history.index > 0 ? { ...history, index: history.index - 1 } : history;
}

export function stepForward(history: ViewHistory): ViewHistory {
  return history.index < history.stack.length - 1 ? { ...history, index: history.index + 1 } : history;
}

/**
 * Keeps, in order, the entries `keep` accepts, collapsing neighbours that became equal; the current
 * entry becomes the last kept one at or before the old position.
 */
function rebuild(history: ViewHistory, keep: (view: View, position: number) => View | null): ViewHistory {
  const stack: View[] = [];
  let index = 0;
  history.stack.forEach((entry, position) => {
    const view = keep(entry, position);
    if (view === null) return;
    const last = stack[stack.length - 1];
    if (last === undefined || !viewsEqual(last, view)) stack.push(view);
    if (position <= history.index) index = stack.length - 1;
  });
  if (stack.length === 0) return initialHistory();
  return { stack, index: Math.min(index, stack.length - 1) };
}

/** Leaves and forgets every terminal view. */
export function withoutTerminals(history: ViewHistory): ViewHistory {
  return rebuild(history, (view) => (view.kind === "terminal" ? null : view));
}

const nonEmpty = (value: unknown): value is string => typeof value === "string" && value !== "";

/** A stored entry as a view, or null when it cannot be one. */
export function sanitizeView(entry: unknown): View | null {
  if (typeof entry !== "object" || entry === null || Array.isArray(entry)) return null;
  const e = entry as Record<string, unknown>;
  switch (e.kind) {
    case "new": {
      const p = e.preset as Record<string, unknown> | undefined;
      if (typeof p === "object" && p !== null && nonEmpty(p.hostId) && nonEmpty(p.workspacePath) && typeof p.vozozor === "string") {
        return { kind: "new", preset: { hostId: p.hostId, workspacePath: p.workspacePath, vozozor: p.vozozor } };
      }
      return { kind: "new" };
    }
    case "gateways":
      return { kind: "new" };
    case "chat":
      return nonEmpty(e.hostId) && nonEmpty(e.sessionId) ? { kind: "chat", hostId: e.hostId, sessionId: e.sessionId } : null;
    case "utility": {
      if (e.which !== "worktrees" && e.which !== "archived") return null;
      const view: View = { kind: "utility", which: e.which };
      if (nonEmpty(e.hostId)) view.hostId = e.hostId;
      const link = e.deepLink as Record<string, unknown> | undefined;
      if (typeof link === "object" && link !== null && nonEmpty(link.hostId) && nonEmpty(link.repoPath)) {
        view.deepLink = { hostId: link.hostId, repoPath: link.repoPath, ...(nonEmpty(link.branch) ? { branch: link.branch } : {}) };
      }
      return view;
    }
    case "account":
      return { kind: "account" };
    case "options":
      return { kind: "options" };
    case "terminal":
      if (!nonEmpty(e.hostId)) return null;
      return nonEmpty(e.cwd) ? { kind: "terminal", hostId: e.hostId, cwd: e.cwd } : { kind: "terminal", hostId: e.hostId };
    default:
      return null;
  }
}

/** The history from its stored text; anything unusable gives the initial history. */
export function parseHistory(text: string | null): ViewHistory {
  if (text === null) return initialHistory();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return initialHistory();
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return initialHistory();
  const { stack, index } = value as { stack?: unknown; index?: unknown };
  if (!Array.isArray(stack) || typeof index !== "number" || Number.isNaN(index)) return initialHistory();
  // Neighbours are not collapsed here: what was stored was a valid history.
  const kept: View[] = [];
  let current = 0;
  stack.forEach((entry, position) => {
    const view = sanitizeView(entry);
    if (view === null) return;
    kept.push(view);
    if (position <= index) current = kept.length - 1;
  });
  if (kept.length === 0) return initialHistory();
  const trimmed = kept.length > HISTORY_LIMIT ? kept.slice(kept.length - HISTORY_LIMIT) : kept;
  const shift = kept.length - trimmed.length;
  return { stack: trimmed, index: Math.min(Math.max(current - shift, 0), trimmed.length - 1) };
}
