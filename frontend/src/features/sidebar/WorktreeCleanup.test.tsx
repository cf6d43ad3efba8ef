import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { shell } from "../../test/shellDouble";
import { WorktreeCleanup } from "./WorktreeCleanup";

type Request = { method: string; params: Record<string, unknown> };
let requests: Request[];
let hidden: unknown[];
let unattached: unknown[];

beforeEach(() => {
  requests = [];
  // The machine's own records: the state of a worktree is its `status`.
  const record = (name: string, branch: string, status: string) => ({ id: name, path: `/wt/${name}`, branch, base_ref: "main", status });
  hidden = [
    record("clean", "clean-branch", "clean"),
    record("dirty", "dirty-branch", "dirty"),
    record("used", "used-branch", "clean"),
    record("detached", "HEAD", "clean"),
  ];
  unattached = [record("clean", "clean-branch", "clean"), record("dirty", "dirty-branch", "dirty"), record("detached", "HEAD", "clean")];
  shell().handle("gw_request", (args) => {
    const request = args as unknown as Request;
    requests.push(request);
    if (request.method === "worktree.hidden") return { worktrees: hidden };
    if (request.method === "worktree.unattached") return { worktrees: unattached };
    if (request.method === "worktree.remove") {
      if (request.params.path === "/wt/detached") throw { type: "rpc", code: -32000, message: "locked" };
      return {};
    }
    return {};
  });
});

function mount(up = true) {
  const client = new QueryClient();
  return render(
    <QueryClientProvider client={client}>
      <WorktreeCleanup hostId="local" path="/repo" name="repo" up={up} offline={!up} chatsKey="" />
    </QueryClientProvider>,
  );
}

describe("the worktree clean-up", () => {
  it("tells which worktrees may go, skips dirty ones in bulk and reports each outcome", async () => {
    mount();
    const trigger = await screen.findByRole("button", { name: "4 worktrees associated with hidden conversations" });
    fireEvent.click(trigger);
    const usedBox = await screen.findByRole("checkbox", { name: "Select used-branch at /wt/used" });
    expect(usedBox).toBeDisabled();
    expect(usedBox).toHaveAttribute("title", "In use by a visible or running chat");
    expect(screen.getByText("Bulk deletion skips worktrees with uncommitted changes.")).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Delete unattached…" }));
    const dialog = await screen.findByRole("dialog", { name: "Delete 2 worktrees?" });
    expect(dialog).toHaveTextContent("/wt/clean");
    expect(dialog).not.toHaveTextContent("/wt/dirty");
    expect(dialog).toHaveTextContent("Detached commits will be saved on a kestrane/saved-worktree-… branch.");
    expect(dialog).toHaveTextContent("1 worktree with uncommitted changes will be skipped.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete worktrees" }));

    await waitFor(() => expect(screen.getByRole("status")).toHaveTextContent("Deleted 1 worktree. Branches kept."));
    expect(screen.getByRole("status")).toHaveTextContent("Skipped 1 with uncommitted changes.");
    expect(screen.getByRole("status")).toHaveTextContent("Detached HEAD: locked");
    expect(requests.filter((r) => r.method === "worktree.remove").map((r) => r.params)).toEqual([
      { workspace_path: "/repo", path: "/wt/clean", force: false },
      { workspace_path: "/repo", path: "/wt/detached", force: false },
    ]);
  });

  it("deleting one dirty worktree forces it, after saying what is lost", async () => {
    mount();
    fireEvent.click(await screen.findByRole("button", { name: "4 worktrees associated with hidden conversations" }));
    const line = (await screen.findByText("dirty-branch")).closest("li") as HTMLElement;
    expect(line).toHaveTextContent("Uncommitted changes");
    fireEvent.click(within(line).getByRole("button", { name: "Delete" }));
    const dialog = await screen.findByRole("dialog", { name: "Discard changes and delete worktree?" });
    expect(dialog).toHaveTextContent("Uncommitted changes will be permanently discarded.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Discard changes and delete" }));
    await waitFor(() => expect(requests.some((r) => r.method === "worktree.remove")).toBe(true));
    expect(requests.find((r) => r.method === "worktree.remove")?.params).toEqual({ workspace_path: "/repo", path: "/wt/dirty", force: true });
  });

  it.each([
    ["a status it does not know", { status: "conflicted" }],
    ["no status", {}],
  ])("a worktree with %s is not taken for clean", async (_name, fields) => {
    hidden = [{ path: "/wt/odd", branch: "odd", ...fields }];
    unattached = [{ path: "/wt/odd", branch: "odd", ...fields }];
    mount();
    fireEvent.click(await screen.findByRole("button", { name: "1 worktree associated with hidden conversations" }));
    const line = (await screen.findByText("odd")).closest("li") as HTMLElement;
    expect(line).toHaveTextContent("Uncommitted changes");
    expect(screen.getByRole("button", { name: "Delete unattached…" })).toBeDisabled();
  });

  it("asks nothing of a machine that is down and says why nothing can go", async () => {
    mount(false);
    const trigger = screen.getByRole("button", { name: "Worktree count unavailable" });
    expect(trigger).toHaveAttribute("title", "Worktree count unavailable · Machine offline; last known count");
    fireEvent.click(trigger);
    expect(await screen.findByText("Machine offline. Showing the last known list.")).toBeInTheDocument();
    expect(screen.getByText("No worktrees associated with hidden conversations.")).toBeInTheDocument();
    expect(requests).toEqual([]);
  });
});
