import { render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChatRow } from "../../model/chatlist/rows";
import { timeAgo } from "../../shared/time/words";
import { DetailCard } from "./ChatRowItem";

const NOW = new Date(2026, 4, 20, 12, 0, 0).getTime();
const MINUTE = 60_000;

function row(lastActivityMs: number): ChatRow {
  return {
    hostId: "local", hostLabel: "This computer", sessionId: "s1", title: "Fix the build", workspacePath: "/w", agent_info: null,
    model_label: null, branch: null, model: null, usage: null, createdAtMs: lastActivityMs, lastSeq: 0, workspaceLabel: null,
    hiddenAtMs: null, workspaceHiddenAtMs: null, pinnedAtMs: null, compat: null, state: "idle", pendingApprovals: 0, errored: false,
    parent: null, unread: false, hostUp: true, lastActivityMs, lastPromptMs: lastActivityMs,
  };
}

afterEach(() => vi.useRealTimers());

describe("the detail card's last activity", () => {
  // The card and every other relative time of the page read the same words for the same age.
  it.each([
    [44 / 60, "just now"],
    [90, "2 hours ago"],
    [30 * 60, "yesterday"],
    [36 * 60, "2 days ago"],
  ])("%d minutes ago reads %s", (minutes, words) => {
    vi.useFakeTimers({ now: NOW });
    const then = NOW - minutes * MINUTE;
    render(<DetailCard row={row(then)} mark="none" health="up" />);
    expect(timeAgo(then, NOW)).toBe(words);
    expect(screen.getByText(new RegExp(`^${words} · `))).toBeInTheDocument();
  });
});
