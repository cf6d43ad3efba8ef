import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ChatRow } from "../../model/chatlist/rows";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { ArchivedScreen } from "./ArchivedScreen";

function row(sessionId: string, fields: Partial<ChatRow>): ChatRow {
  return {
    hostId: "local", hostLabel: "This computer", sessionId, title: sessionId, workspacePath: "/w", agent_info: null, model_label: null,
    branch: null, model: null, usage: null, createdAtMs: 1, lastSeq: 0, workspaceLabel: null, hiddenAtMs: 5, workspaceHiddenAtMs: null,
    pinnedAtMs: null, compat: null, state: "idle", pendingApprovals: 0, errored: false, parent: null, unread: false, hostUp: true,
    lastActivityMs: 1, lastPromptMs: 1, ...fields,
  };
}

describe("the Archived screen", () => {
  it("names each chat's mark for screen readers", async () => {
    render(
      <QueryClientProvider client={new QueryClient()}>
        <TooltipProvider>
        <ArchivedScreen
          archivedRows={[row("read later", { unread: true }), row("asks", { pendingApprovals: 1 })]}
          hosts={[{ id: "local", label: "This computer" }]}
          projectLabels={new Map()}
          onRestoreChat={vi.fn()}
          onRestoreProject={vi.fn()}
          onOpenChat={vi.fn()}
        />
        </TooltipProvider>
      </QueryClientProvider>,
    );
    expect(await screen.findByRole("img", { name: "Unread" })).toBeInTheDocument();
    expect(screen.getByRole("img", { name: "Waiting for you" })).toBeInTheDocument();
  });
});
