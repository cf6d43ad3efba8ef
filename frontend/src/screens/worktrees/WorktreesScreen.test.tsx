import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FleetContext } from "../../model/chatlist/context";
import type { ChatRow } from "../../model/chatlist/rows";
import type { Fleet } from "../../model/chatlist/useFleet";
import { shell } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { chatRow } from "../../test/chatRows";
import { WorktreesScreen } from "./WorktreesScreen";

type Answer = (params: Record<string, unknown>) => unknown;

const worktree = (branch: string, status = "clean") => ({ id: `/r-wt/${branch}`, path: `/r-wt/${branch}`, branch, base_ref: "main", status });

function gateway(answers: Record<string, Answer>) {
  shell().handle("gw_request", (args) => {
    const method = String(args.method);
    const answer = answers[method];
    if (answer === undefined) throw { type: "gateway", code: -32601, message: `unknown method: ${method}` };
    return answer((args.params ?? {}) as Record<string, unknown>);
  });
}

const calls = (method: string) =>
  shell()
    .callsOf("gw_request")
    .filter((c) => c.method === method)
    .map((c) => c.params as Record<string, unknown>);

function mount(rows: ChatRow[] = [], deepLink: { branch?: string; worktreePath?: string } = {}) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const fleet = { fleetRows: rows } as unknown as Fleet;
  return render(
    <QueryClientProvider client={client}>
      <TooltipProvider>
        <FleetContext.Provider value={fleet}>
          <WorktreesScreen hostId="local" deepLink={{ hostId: "local", repoPath: "/r", ...deepLink }} onOpenChat={() => {}} />
        </FleetContext.Provider>
      </TooltipProvider>
    </QueryClientProvider>,
  );
}

describe("WorktreesScreen", () => {
  it.each([
    { name: "a branch read as an option", branch: "-delete", base: "", message: "Branch names can’t begin with “-”." },
    { name: "a base with a revision expression", branch: "fix", base: "main~2", message: "Base refs can’t hold “~”." },
  ])("refuses $name before sending", async ({ branch, base, message }) => {
    gateway({ "worktree.list": () => ({ worktrees: [] }) });
    mount();
    fireEvent.click(await screen.findByRole("button", { name: "New worktree" }));
    fireEvent.change(screen.getByPlaceholderText("branch"), { target: { value: branch } });
    fireEvent.change(screen.getByPlaceholderText("from HEAD"), { target: { value: base } });
    expect(screen.getByText(message)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Create" })).toBeDisabled();
    fireEvent.submit(screen.getByRole("button", { name: "Create" }).closest("form") as HTMLFormElement);
    expect(calls("worktree.create")).toEqual([]);
  });

  it("creates a worktree and lists it", async () => {
    const list = [worktree("a")];
    gateway({
      "worktree.list": () => ({ worktrees: [...list] }),
      "worktree.diff": () => ({ files: [] }),
      "worktree.create": (p) => {
        list.push(worktree(String(p.branch)));
        return { worktree: worktree(String(p.branch)) };
      },
    });
    mount();
    expect(await screen.findByText("1 worktree")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "New worktree" }));
    fireEvent.change(screen.getByPlaceholderText("branch"), { target: { value: "fix/login" } });
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    await waitFor(() => expect(calls("worktree.create")).toHaveLength(1));
    expect(await screen.findByText("2 worktrees")).toBeInTheDocument();
    expect(calls("worktree.create")).toEqual([{ workspace_path: "/r", branch: "fix/login" }]);
  });

  it.each([
    { name: "clean", status: "clean", armed: "Confirm remove", force: false },
    { name: "dirty", status: "dirty", armed: "Discard changes and remove", force: true },
  ])("removes a $name worktree on the second click", async ({ status, armed, force }) => {
    let list = [worktree("a", status)];
    gateway({
      "worktree.list": () => ({ worktrees: list }),
      "worktree.diff": () => ({ files: [] }),
      "worktree.remove": () => {
        list = [];
        return {};
      },
    });
    mount();
    fireEvent.click(await screen.findByRole("button", { name: "Remove" }));
    fireEvent.click(screen.getByRole("button", { name: armed }));
    await waitFor(() => expect(screen.queryByText("a")).toBeNull());
    expect(calls("worktree.remove")).toEqual([{ workspace_path: "/r", path: "/r-wt/a", force }]);
  });

  it("shows no remove control for a worktree a chat uses, and marks a missing one", async () => {
    gateway({ "worktree.list": () => ({ worktrees: [worktree("used"), worktree("gone", "missing")] }), "worktree.diff": () => ({ files: [] }) });
    mount([chatRow({ sessionId: "s1", workspacePath: "/r-wt/used", branch: "used", title: "Fix it" })]);
    expect(await screen.findByRole("button", { name: "Open chat" })).toBeInTheDocument();
    expect(screen.getByText("missing")).toBeInTheDocument();
    expect(screen.getAllByRole("button", { name: "Remove" })).toHaveLength(1);
    expect(screen.getAllByRole("button", { name: "Review" })).toHaveLength(1);
  });

  it.each([
    {
      name: "merged",
      outcome: { type: "merged", commit: "0123456789abcdef0123" },
      text: "Merged into main — commit 0123456789ab.",
    },
    {
      name: "conflicts",
      outcome: { type: "conflicts", files: ["a.txt"] },
      text: "Merge conflicts in 1 file — resolve via a terminal in the worktree, then merge again. (No in-app conflict editor in v1.)",
    },
  ])("merges a branch to its base: $name", async ({ outcome, text }) => {
    gateway({
      "worktree.list": () => ({ worktrees: [worktree("x")] }),
      "worktree.diff": () => ({ files: [{ path: "a.txt", status: "M", unified: "@@ -1 +1 @@\n-a\n+b\n" }] }),
      "worktree.merge": () => ({ outcome }),
    });
    mount([], { worktreePath: "/r-wt/x" });
    expect(await screen.findByText("1 file · +1 −1")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Merge to base" }));
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(calls("worktree.merge")).toEqual([{ workspace_path: "/r", branch: "x", base_ref: "main" }]);
  });

  it("cannot merge a detached worktree", async () => {
    gateway({ "worktree.list": () => ({ worktrees: [worktree("HEAD")] }), "worktree.diff": () => ({ files: [] }) });
    mount([], { worktreePath: "/r-wt/HEAD" });
    expect(await screen.findByText("No changes vs base.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Merge to base" })).toBeDisabled();
  });

  describe("with the branch's chat", () => {
    const rows = [chatRow({ sessionId: "s1", workspacePath: "/r-wt/x", branch: "x", title: "Fix it" })];
    const UNIFIED = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n";

    function reviewGateway(send: Answer) {
      let comments: Record<string, unknown>[] = [];
      let next = 1;
      gateway({
        "worktree.list": () => ({ worktrees: [worktree("x")] }),
        "review.diff": () => ({ files: [{ path: "a.txt", status: "M", unified: UNIFIED }], reviewed_seq: 3 }),
        "session.set_reviewed": () => ({}),
        "review.queue": () => ({ sessions: [] }),
        "session.checkouts": () => ({ checkouts: [] }),
        "review.comment_list": () => ({ comments: [...comments] }),
        "review.comment_add": (p) => {
          const comment = { ...p, id: `c${next++}`, created_at_ms: 1 };
          comments = [...comments, comment];
          return { comment };
        },
        "review.comment_delete": (p) => {
          comments = comments.filter((c) => c.id !== p.comment_id);
          return {};
        },
        // A sent review takes its comments along.
        "review.send": (p) => {
          const answer = send(p);
          comments = [];
          return answer;
        },
      });
    }

    async function comment(body: string) {
      const gutter = () => document.querySelector('[data-key="i2"] .cx-diff-gutter-new');
      await waitFor(() => expect(gutter()).not.toBeNull());
      fireEvent.click(gutter() as Element);
      fireEvent.change(await screen.findByRole("textbox", { name: "Comment on a.txt:2" }), { target: { value: body } });
      fireEvent.click(screen.getByRole("button", { name: "Add" }));
      await screen.findByText(body);
    }

    it("comments on a line, marks the chat reviewed once, and sends the review", async () => {
      reviewGateway(() => ({ steered: false }));
      mount(rows, { worktreePath: "/r-wt/x" });
      await screen.findByText("1 file · +1 −1");
      await comment("why upper case?");
      await waitFor(() => expect(screen.getByRole("button", { name: "Send review · 1" })).toBeEnabled());
      expect(calls("review.comment_add")).toEqual([
        { session_id: "s1", checkout: "/r-wt/x", path: "a.txt", line_start: 2, line_end: 2, side: "new", excerpt: "+ TWO", body: "why upper case?" },
      ]);
      fireEvent.click(screen.getByRole("button", { name: "Send review · 1" }));
      await waitFor(() => expect(screen.queryByText("why upper case?")).toBeNull());
      expect(calls("review.send")).toEqual([{ session_id: "s1", reviewed_seq: 3, delivery_id: expect.any(String) }]);
      expect(calls("session.set_reviewed")).toEqual([{ session_id: "s1", seq: 3 }]);
    });

    it("shows the branch's diff from a gateway without reviews, with nothing to send", async () => {
      gateway({
        "worktree.list": () => ({ worktrees: [worktree("x")] }),
        "worktree.diff": () => ({ files: [{ path: "a.txt", status: "M", unified: UNIFIED }] }),
        "session.checkouts": () => ({ checkouts: [] }),
      });
      mount(rows, { worktreePath: "/r-wt/x" });
      expect(await screen.findByText("1 file · +1 −1")).toBeInTheDocument();
      expect(calls("session.set_reviewed")).toEqual([]);
    });

    it("retries a failed send with its delivery id, and a deletion makes a new one", async () => {
      reviewGateway(() => {
        throw { type: "gateway", code: -32000, message: "busy" };
      });
      mount(rows, { worktreePath: "/r-wt/x" });
      await screen.findByText("1 file · +1 −1");
      await comment("first");
      await comment("second");
      const send = async (n: number) => {
        const button = await screen.findByRole("button", { name: `Send review · ${n}` });
        await waitFor(() => expect(button).toBeEnabled());
        const before = calls("review.send").length;
        fireEvent.click(button);
        await waitFor(() => expect(calls("review.send")).toHaveLength(before + 1));
        await waitFor(() => expect(screen.getByRole("button", { name: `Send review · ${n}` })).toBeEnabled());
      };
      await send(2);
      await send(2);
      fireEvent.click(screen.getAllByRole("button", { name: "Delete" })[0] as HTMLElement);
      await waitFor(() => expect(screen.queryByText("first")).toBeNull());
      await send(1);
      const ids = calls("review.send").map((p) => p.delivery_id);
      expect(ids[1]).toBe(ids[0]);
      expect(ids[2]).not.toBe(ids[0]);
    });
  });
});
