// Chat rows for the review screens' tests.

import type { ChatRow } from "../model/chatlist/rows";

export function chatRow(over: Partial<ChatRow> & { sessionId: string }): ChatRow {
  return {
    hostId: "local",
    hostLabel: "This Mac",
    title: over.sessionId,
    workspacePath: "/r",
    agent_info: null,
    model_label: null,
    branch: null,
    model: null,
    usage: null,
    createdAtMs: 0,
    lastSeq: 0,
    workspaceLabel: null,
    hiddenAtMs: null,
    workspaceHiddenAtMs: null,
    pinnedAtMs: null,
    compat: null,
    state: "idle",
    pendingApprovals: 0,
    errored: false,
    parent: null,
    unread: false,
    hostUp: true,
    lastActivityMs: 0,
    lastPromptMs: 0,
    ...over,
  };
}
