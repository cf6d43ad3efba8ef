import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { shell } from "../../test/shellDouble";
import { Toaster } from "../../platform/toast";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { ChangesSection, type ChangesSectionProps } from "./ChangesSection";

type Answer = (params: Record<string, unknown>) => unknown;

/** A gateway of one chat on a worktree branch; `answers` replace the default answers by method. */
function gateway(answers: Record<string, Answer> = {}) {
  const defaults: Record<string, Answer> = {
    "session.checkouts": () => ({
      checkouts: [{ checkout: "/r-wt/x", repo_root: "/r", is_worktree: true, branch: "x", base_ref: "main", landed: "open", ahead: 1, dirty: false, last_touched_ms: 1 }],
    }),
    "worktree.diff": () => ({
      files: [
        { path: "src/a.ts", status: "M", unified: "@@ -1 +1 @@\n-a\n+b\n" },
        { path: "src/b.ts", status: "A", unified: "@@ -0,0 +1,2 @@\n+x\n+y\n" },
      ],
    }),
    "review.queue": () => ({ sessions: [{ session_id: "s1", change_seq: 4, reviewed_seq: 2, changed_at_ms: 1 }] }),
    "review.list": () => ({ reviews: [], origin: null }),
  };
  shell().handle("gw_request", (args) => {
    const method = String(args.method);
    const answer = answers[method] ?? defaults[method];
    if (answer === undefined) throw { type: "gateway", code: -32601, message: `unknown method: ${method}` };
    return answer((args.params ?? {}) as Record<string, unknown>);
  });
}

const calls = (method: string) => shell().callsOf("gw_request").filter((c) => c.method === method);

function mount(props: Partial<ChangesSectionProps> = {}) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrap = (children: ReactNode) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>
        <Toaster />
        {children}
      </TooltipProvider>
    </QueryClientProvider>
  );
  const all: ChangesSectionProps = {
    hostId: "local",
    sessionId: "s1",
    sessionState: "idle",
    editCount: 0,
    cwdCount: 0,
    workMark: 10,
    workspacePath: "/r-wt/x",
    branch: "x",
    ...props,
  };
  const view = render(wrap(<ChangesSection {...all} />));
  return { ...view, update: (next: Partial<ChangesSectionProps>) => view.rerender(wrap(<ChangesSection {...all} {...next} />)) };
}

describe("ChangesSection", () => {
  it("lists the primary checkout's files and opens one in the diff dialog, moving with the arrows", async () => {
    gateway();
    mount();
    expect(await screen.findByText("src/a.ts")).toBeInTheDocument();
    expect(screen.getByRole("img", { name: "2 files not in main yet" })).toBeInTheDocument();
    expect(screen.getByText("1 ahead")).toBeInTheDocument();
    fireEvent.click(screen.getByText("src/a.ts"));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("1 / 2")).toBeInTheDocument();
    fireEvent.keyDown(dialog, { key: "ArrowRight" });
    await waitFor(() => expect(within(dialog).getByText("2 / 2")).toBeInTheDocument());
    expect(within(dialog).getByRole("button", { name: "Next file" })).toBeDisabled();
    fireEvent.click(within(dialog).getByRole("button", { name: "Close diff" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it.each([
    { name: "accepted", fails: false, after: "Reviewed" },
    { name: "refused", fails: true, after: "Mark reviewed" },
  ])("Mark reviewed shows at once and, when $name, ends as $after", async ({ fails, after }) => {
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    let reviewed = 2;
    gateway({
      "review.queue": () => ({ sessions: [{ session_id: "s1", change_seq: 4, reviewed_seq: reviewed, changed_at_ms: 1 }] }),
      "session.set_reviewed": async (params) => {
        await held;
        if (fails) throw { type: "gateway", code: -32000, message: "busy" };
        reviewed = Number(params.seq);
        return {};
      },
    });
    mount();
    fireEvent.click(await screen.findByRole("button", { name: "Mark reviewed" }));
    expect(await screen.findByText("Reviewed")).toBeInTheDocument();
    release();
    if (fails) expect(await screen.findByText("Couldn’t mark reviewed: busy")).toBeInTheDocument();
    await waitFor(() => expect(screen.getByText(after)).toBeInTheDocument());
    expect(calls("session.set_reviewed").map((c) => c.params)).toEqual([{ session_id: "s1", seq: 4 }]);
  });

  it.each([
    { name: "an unreadable neighbour beside the chat's entry", sessions: [null, { session_id: "s0" }, { session_id: "s1", change_seq: 4, changed_at_ms: 1 }], mark: true },
    { name: "the chat's own entry unreadable", sessions: [{ session_id: "s1", change_seq: "4", reviewed_seq: 2 }], mark: false },
  ])("reads the review queue entry by entry: $name", async ({ sessions, mark }) => {
    gateway({ "review.queue": () => ({ sessions }) });
    mount();
    await screen.findByText("src/a.ts");
    await waitFor(() => expect(calls("review.queue")).toHaveLength(1));
    if (mark) expect(await screen.findByRole("button", { name: "Mark reviewed" })).toBeInTheDocument();
    else await waitFor(() => expect(screen.queryByRole("button", { name: "Mark reviewed" })).not.toBeInTheDocument());
    expect(screen.queryByText("Reviewed")).not.toBeInTheDocument();
  });

  it("fetches the diffs again after new work", async () => {
    gateway();
    const { update } = mount();
    await screen.findByText("src/a.ts");
    expect(calls("worktree.diff")).toHaveLength(1);
    update({ editCount: 1, workMark: 20 });
    await waitFor(() => expect(calls("worktree.diff")).toHaveLength(2), { timeout: 8000 });
  });

  it.each([
    { name: "a loaded branch opens its first file", branch: "x", fetches: 1, dialog: true },
    { name: "a branch not loaded yet is fetched once, then given up", branch: "elsewhere", fetches: 2, dialog: false },
  ])("a review target: $name", async ({ branch, fetches, dialog }) => {
    gateway();
    const { update } = mount();
    await screen.findByText("src/a.ts");
    update({ reviewTarget: { workspacePath: "/nowhere", branch, nonce: 1 } });
    await waitFor(() => expect(calls("worktree.diff")).toHaveLength(fetches));
    if (dialog) expect(await screen.findByRole("dialog")).toHaveTextContent("src/a.ts");
    else {
      // The second look, with the new data, finds nothing either, and no third fetch follows.
      await waitFor(() => expect(calls("session.checkouts")).toHaveLength(2));
      expect(screen.queryByRole("dialog")).toBeNull();
    }
  });

  it("a review target whose diff arrives with the one refetch opens its first file", async () => {
    let answers = 0;
    gateway({
      "worktree.diff": () => {
        answers += 1;
        return { files: answers === 1 ? [] : [{ path: "late.ts", status: "A", unified: "@@ -0,0 +1 @@\n+x\n" }] };
      },
    });
    const { update } = mount();
    await screen.findByRole("img", { name: "Clean: nothing left to land in main" });
    update({ reviewTarget: { workspacePath: "/r-wt/x", branch: "x", nonce: 7 } });
    expect(await screen.findByRole("dialog")).toHaveTextContent("late.ts");
    expect(calls("worktree.diff")).toHaveLength(2);
  });

  it("shows the error of a failed first load", async () => {
    gateway({
      "session.checkouts": () => {
        throw { type: "gateway", code: -32001, message: "no such session" };
      },
    });
    mount();
    expect(await screen.findByText("no such session")).toBeInTheDocument();
  });
});
