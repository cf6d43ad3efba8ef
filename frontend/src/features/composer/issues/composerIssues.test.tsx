import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { Composer, type ComposerProps } from "../Composer";
import { composerDrafts } from "../../../model/drafts/store";
import { installFakeStorage } from "../../../test/fakeStorage";
import { shell } from "../../../test/shellDouble";
import { Toaster } from "../../../platform/toast";
import { TooltipProvider } from "../../../ui/controls/Tooltip";
import { issueDetailsStore } from "../../../model/issues/sources";

type Request = { method: string; params: Record<string, unknown> };

/** The workspace of the Linear key kept on this device. */
let linearWorkspace = "acme";

const issue = (n: number) => ({ key: `#${n}`, number: n, url: `https://github.com/acme/app/issues/${n}`, title: `Crash ${n}`, state: "open", updated_at_ms: 1 });

function mount(getIssue: (n: number) => unknown) {
  const double = shell();
  double.handle("host_list", () => [{ id: "box", alias: "box", label: "Box", kind: "p2p" }]);
  double.handle("linear_status", () => ({ connected: false, user_name: null, org_name: null }));
  double.handle("linear_issue", (args) => ({
    provider: "linear",
    key: args.key,
    number: null,
    url: `https://linear.app/${linearWorkspace}/issue/${String(args.key)}/crash`,
    title: "Linear crash",
    state: "started",
    state_label: "In Progress",
    labels: [],
    updated_at_ms: 1_700_000_000_000,
    assigned_to_me: false,
    body: "",
    comments: [],
    branch_name: null,
  }));
  double.handle("gw_request", (args) => {
    const { method, params } = args as unknown as Request;
    if (method === "issue.status") return { cli: "ready", login: "ann", repo: "acme/app", detail: null };
    if (method === "issue.list") return { issues: [issue(7), issue(8)] };
    if (method === "issue.get") return getIssue(Number(params.number));
    return {};
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrap = (children: ReactNode) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>{children}</TooltipProvider>
      <Toaster />
    </QueryClientProvider>
  );
  const onSend = vi.fn<ComposerProps["onSend"]>(async () => true);
  render(wrap(<Composer running={false} onSend={onSend} draftKey="box:s1" mentionScope={{ hostId: "box", sessionId: "s1", workspacePath: "/src/app" }} />));
  const area = screen.getByLabelText("Message") as HTMLTextAreaElement;
  act(() => area.focus());
  const type = (text: string) => fireEvent.change(area, { target: { value: text, selectionStart: text.length, selectionEnd: text.length } });
  return { area, type, onSend };
}

beforeEach(() => {
  installFakeStorage();
  composerDrafts.setState({ drafts: {}, mentions: {}, attachments: {}, destinations: {} });
  issueDetailsStore.setState({ details: {} });
  linearWorkspace = "acme";
});

describe("# in the composer", () => {
  it("fetches the chosen issue whole and puts its token where the query was", async () => {
    const { area, type, onSend } = mount((n) => ({ issue: { ...issue(n), body: "It crashes on start.", comments: [] } }));
    type("look at #");
    await screen.findByRole("listbox", { name: "Issues" });
    await waitFor(() => expect(screen.getAllByRole("option")).toHaveLength(2));
    fireEvent.keyDown(area, { key: "ArrowDown" });
    fireEvent.keyDown(area, { key: "Enter" });
    await waitFor(() => expect(area.value).toBe("look at #8 Crash 8 "));
    await waitFor(() => expect(issueDetailsStore.getState().details["github:#8"]?.body).toBe("It crashes on start."));
    expect(screen.queryByRole("listbox", { name: "Issues" })).toBeNull();
    await act(async () => void fireEvent.keyDown(area, { key: "Enter" }));
    const sent = JSON.stringify(onSend.mock.calls[0]?.[0]);
    expect(sent).toContain("issue_reference");
    expect(sent).toContain("Issue #8: Crash 8\\nhttps://github.com/acme/app/issues/8\\n\\nIt crashes on start.");
  });

  it("tells when the issue could not be fetched and leaves the text alone", async () => {
    const { area, type } = mount(() => {
      throw "gh: not found";
    });
    type("#");
    await waitFor(() => expect(screen.getAllByRole("option")).toHaveLength(2));
    fireEvent.keyDown(area, { key: "Enter" });
    expect(await screen.findByText("Couldn’t fetch #7: gh: not found")).toBeInTheDocument();
    expect(area.value).toBe("#");
  });
});

describe("a pasted issue address", () => {
  const paste = (area: HTMLTextAreaElement, type: (t: string) => void, pasted: string, before: string) => {
    fireEvent.paste(area, { clipboardData: { files: [], getData: (kind: string) => (kind === "text/plain" ? pasted : "") } });
    type(before + pasted);
  };

  it("becomes the issue's token once the issue has been fetched", async () => {
    const { area, type } = mount((n) => ({ issue: { ...issue(n), body: "b", comments: [] } }));
    paste(area, type, "https://github.com/Acme/App/issues/8", "see ");
    await waitFor(() => expect(area.value).toBe("see #8 Crash 8"));
  });

  it("stays text when the fetched issue belongs to another repository", async () => {
    let asked = 0;
    const { area, type } = mount((n) => {
      asked += 1;
      return { issue: { ...issue(n), url: `https://github.com/other/app/issues/${n}`, body: "", comments: [] } };
    });
    paste(area, type, "https://github.com/acme/app/issues/8", "see ");
    await waitFor(() => expect(asked).toBe(1));
    await waitFor(() => expect(issueDetailsStore.getState().details["github:#8"]).toBeDefined());
    expect(area.value).toBe("see https://github.com/acme/app/issues/8");
  });

  it.each([
    ["becomes the token when the key's workspace is the pasted one", "acme", "see ENG-4 Linear crash"],
    ["stays text when the key names another workspace's issue", "otherco", "see https://linear.app/acme/issue/ENG-4"],
  ])("a Linear address %s", async (_name, workspace, expected) => {
    linearWorkspace = workspace;
    const { area, type } = mount(() => ({}));
    paste(area, type, "https://linear.app/acme/issue/ENG-4", "see ");
    await waitFor(() => expect(issueDetailsStore.getState().details["linear:ENG-4"]).toBeDefined());
    // What the fetched issue leads to happens right after it is kept.
    await act(async () => {});
    await waitFor(() => expect(area.value).toBe(expected));
  });

  it("stays open while the focus is inside it, typing the Linear key, and closes when it leaves", async () => {
    const { type } = mount((n) => ({ issue: issue(n) }));
    type("look at #");
    const field = await screen.findByRole("textbox", { name: "Linear API key" });
    act(() => field.focus());
    expect(document.activeElement).toBe(field);
    expect(screen.getByRole("listbox", { name: "Issues" })).toBeInTheDocument();
    const outside = document.createElement("button");
    document.body.append(outside);
    act(() => outside.focus());
    await waitFor(() => expect(screen.queryByRole("listbox", { name: "Issues" })).toBeNull());
    outside.remove();
  });
});
