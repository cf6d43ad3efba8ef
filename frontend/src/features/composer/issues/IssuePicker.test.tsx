import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createRef, type ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { METHOD_NOT_FOUND } from "../../../platform/bridge/errors";
import type { PickerControl } from "../mentions/AtPicker";
import { pendingTerminalInput } from "../../../model/nav/terminalInput";
import { shell } from "../../../test/shellDouble";
import { TooltipProvider } from "../../../ui/controls/Tooltip";
import { IssuePicker } from "./IssuePicker";
import type { IssueSummary } from "../../../model/issues/model";

type Request = { hostId: string; method: string; params: Record<string, unknown> };
type Setup = { status?: unknown; linear?: boolean; unknownStatus?: boolean };

const NOW = 1_700_000_000_000;
const gh = (n: number, over: Record<string, unknown> = {}) => ({
  key: `#${n}`,
  number: n,
  url: `https://github.com/acme/app/issues/${n}`,
  title: `Issue ${n}`,
  state: "open",
  labels: [],
  assigned_to_me: false,
  updated_at_ms: NOW - 3_600_000,
  ...over,
});

function mount({ status = { cli: "ready", login: "ann", repo: "acme/app", detail: null }, linear = true, unknownStatus = false }: Setup, query: string) {
  const double = shell();
  const requests: Request[] = [];
  double.handle("gw_request", (args) => {
    const request = args as unknown as Request;
    requests.push(request);
    switch (request.method) {
      case "issue.status":
        if (unknownStatus) throw { code: METHOD_NOT_FOUND, message: "Method not found" };
        return status;
      case "issue.list":
        return { issues: [gh(1, { state: "closed", updated_at_ms: NOW }), gh(2, { assigned_to_me: true }), gh(42)] };
      case "issue.get":
        return { issue: { ...gh(Number(request.params.number), { title: "The direct hit" }), body: "b", comments: [] } };
      default:
        throw new Error(`unexpected ${request.method}`);
    }
  });
  double.handle("host_list", () => [{ id: "box", alias: "box", label: "Box", kind: "p2p" }]);
  double.handle("linear_status", () => ({ connected: linear, user_name: "Ann", org_name: "Acme" }));
  double.handle("linear_issues", () => [
    { provider: "linear", key: "ENG-9", number: null, url: "https://linear.app/acme/issue/ENG-9", title: "Linear one", state: "started", state_label: "In Progress", labels: [], updated_at_ms: NOW - 86_400_000, assigned_to_me: false },
  ]);
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>{children}</TooltipProvider>
    </QueryClientProvider>
  );
  const control = createRef<PickerControl | null>() as { current: PickerControl | null };
  const chosen: IssueSummary[] = [];
  render(
    <IssuePicker
      hostId="box"
      workspacePath="/src/app"
      query={query}
      controlRef={control}
      onChoose={async (issue) => void chosen.push(issue)}
      onReturnFocus={() => {}}
      listId="issues"
      now={NOW}
    />,
    { wrapper },
  );
  return { double, requests, control, chosen };
}

const rowKeys = () => screen.getAllByRole("option").map((o) => o.querySelector(".font-mono")?.textContent);

describe("IssuePicker", () => {
  it("lists the direct hit of a number first, then both sources sorted", async () => {
    const { control, chosen } = mount({}, "42");
    await waitFor(() => expect(rowKeys()).toEqual(["#42", "#2", "ENG-9", "#1"]));
    expect(screen.getByText("The direct hit")).toBeInTheDocument();
    expect(screen.getByText("Matching “42”")).toBeInTheDocument();
    act(() => control.current?.move(1));
    act(() => void control.current?.choose());
    expect(chosen.map((i) => i.key)).toEqual(["#2"]);
  });

  it("searches the user's own issues for an empty query", async () => {
    const { requests } = mount({ linear: false }, "");
    expect(await screen.findByText("Assigned to you")).toBeInTheDocument();
    expect(requests.find((r) => r.method === "issue.list")?.params).toEqual({ path: "/src/app", query: null, mine: true, limit: 20 });
  });

  it("offers to sign gh in through the machine's terminal", async () => {
    mount({ status: { cli: "signed_out", login: null, repo: "acme/app", detail: null }, linear: false }, "");
    fireEvent.click(await screen.findByRole("button", { name: "Sign in" }));
    expect(pendingTerminalInput.getState().pending.box).toBe("gh auth login --web");
    expect(screen.getByText("on Box")).toBeInTheDocument();
  });

  it("treats a gateway without issue.status as too old, and shows Linear's card", async () => {
    mount({ unknownStatus: true, linear: false }, "");
    expect(await screen.findByRole("textbox", { name: "Linear API key" })).toBeInTheDocument();
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("connects Linear with the trimmed key, and shows a refusal's message", async () => {
    const { double } = mount({ status: { cli: "missing", login: null, repo: null, detail: null }, linear: false }, "");
    double.handle("linear_connect", (args) => {
      if (args.key === "bad") throw { code: "unauthorized", message: "Linear refused the key." };
      return { connected: true, user_name: "Ann", org_name: "Acme" };
    });
    const field = await screen.findByRole("textbox", { name: "Linear API key" });
    fireEvent.change(field, { target: { value: " bad " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(await screen.findByText("Linear refused the key.")).toBeInTheDocument();
    expect(double.callsOf("linear_connect")).toEqual([{ key: "bad" }]);
  });
});
