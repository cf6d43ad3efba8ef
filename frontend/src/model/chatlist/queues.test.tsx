import { QueryClient, QueryClientProvider, useQuery } from "@tanstack/react-query";
import { render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { gwRequest } from "../../platform/gateway/request";
import { shell } from "../../test/shellDouble";
import { reviewQueueKey, useReviewQueues } from "./queues";
import type { ChatRow } from "./rows";

const H = "p2p:box";
const WAIT = { timeout: 4000 };

function row(sessionId: string, fields: Partial<ChatRow> = {}): ChatRow {
  const base = { hostId: H, sessionId, state: "running", pendingApprovals: 0, hostUp: true, lastActivityMs: 1 };
  return { ...base, ...fields } as ChatRow;
}

type Entry = { session_id: string; change_seq: number; reviewed_seq?: number };
let queue: Entry[];
let asked: string[];

beforeEach(() => {
  asked = [];
  shell().handle("gw_request", (args) => {
    asked.push(String(args.method));
    if (args.method === "review.queue") return { sessions: queue.map((e) => ({ ...e, changed_at_ms: 1 })) };
    if (args.method === "approval.pending") return { pending: [] };
    throw { type: "rpc", code: -32601, message: "unknown method" };
  });
});

// The sidebar's queues beside a chat's review mark, sharing one cache as they do in the window.
function Page({ rows }: { rows: ChatRow[] }) {
  useReviewQueues(rows);
  const entries = useQuery({ queryKey: reviewQueueKey(H), queryFn: () => gwRequest(H, "review.queue", {}, (v) => (v as { sessions: Entry[] }).sessions), retry: false });
  const entry = entries.data?.find((e) => e.session_id === "a");
  if (entry === undefined) return null;
  return <p>{entry.change_seq <= (entry.reviewed_seq ?? 0) ? "Reviewed" : "Changes to review"}</p>;
}

describe("the review queue's freshness", () => {
  it("asks the review queue again when a chat becomes idle, so a reviewed mark drops after new changes", async () => {
    queue = [{ session_id: "a", change_seq: 3, reviewed_seq: 3 }];
    const client = new QueryClient();
    const view = (rows: ChatRow[]) => (
      <QueryClientProvider client={client}>
        <Page rows={rows} />
      </QueryClientProvider>
    );
    const { rerender } = render(view([row("a", { state: "running" })]));
    await screen.findByText("Reviewed", undefined, WAIT);

    // The turn made new changes and ended.
    queue = [{ session_id: "a", change_seq: 5, reviewed_seq: 3 }];
    rerender(view([row("a", { state: "idle" })]));
    await screen.findByText("Changes to review", undefined, WAIT);
  });

  it("asks both lists again when a chat starts waiting", async () => {
    queue = [{ session_id: "a", change_seq: 1 }];
    const client = new QueryClient();
    const view = (rows: ChatRow[]) => (
      <QueryClientProvider client={client}>
        <Page rows={rows} />
      </QueryClientProvider>
    );
    const count = (method: string) => asked.filter((m) => m === method).length;
    const { rerender } = render(view([row("a")]));
    await screen.findByText("Changes to review", undefined, WAIT);
    await expect.poll(() => count("approval.pending"), WAIT).toBeGreaterThanOrEqual(1);
    const before = { review: count("review.queue"), approvals: count("approval.pending") };
    rerender(view([row("a", { state: "requires_action" })]));
    await expect.poll(() => count("review.queue"), WAIT).toBeGreaterThan(before.review);
    await expect.poll(() => count("approval.pending"), WAIT).toBeGreaterThan(before.approvals);
  });
});
