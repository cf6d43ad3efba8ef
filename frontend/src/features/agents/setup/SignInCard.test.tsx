import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { onAgentJobsFinished, type JobEntry } from "../../../model/agents/jobs";
import { JobFailure, JobProgressChip } from "./JobViews";
import { decodeSetupRow, type VozozorSetupRow } from "../../../model/agents/setup/model";
import { SignInBadge } from "./SignInBadge";
import { LIVE_OUTPUT_TEXT, SignInCard } from "./SignInCard";
import { fakeGateway, renderWithClient, resetAgentJobs } from "./testing";

const paste = { id: "key", kind: "paste", label: "API key", secret_label: "sk-…", hint: "Paste a key from the console." };
const login = { id: "oauth", kind: "login", label: "Browser sign-in", command: "agent login" };
const agentRow = (methods: unknown[], fields: Record<string, unknown> = {}): VozozorSetupRow => {
  const row = decodeSetupRow({ vozozor: "a", label: "Agent A", installed: true, auth: "no", version: "2.0.1", detail: "Not signed in.", auth_methods: methods, ...fields });
  if (row === null) throw new Error("fixture row did not decode");
  return row;
};
const noJobs = { "vozozor.install_status": () => ({ jobs: [] }), "vozozor.uninstall_status": () => ({ jobs: [] }), "vozozor.auth_login_status": () => ({ jobs: [] }) };
const running = (fields: Record<string, unknown> = {}) => ({ vozozor: "a", state: "running", started_at_ms: 1, ...fields });

function mount(row: VozozorSetupRow, props: { autoStart?: boolean; variant?: "card" | "inline" } = {}) {
  const onRecheck = vi.fn();
  renderWithClient(<SignInCard hostId="local" row={row} onRecheck={onRecheck} rechecking={false} {...props} />);
  return { onRecheck };
}

afterEach(resetAgentJobs);

describe("SignInCard", () => {
  it.each([
    ["with auto-start the login flow comes first and starts", true, ["Browser sign-in", "API key"], 1],
    ["without auto-start the gateway's order stays and nothing starts", false, ["API key", "Browser sign-in"], 0],
  ])("%s", async (_, autoStart, order, logins) => {
    const gw = fakeGateway({ ...noJobs, "vozozor.auth_login": () => ({ job: running() }), "vozozor.auth_login_status": () => ({ jobs: [running()] }) });
    mount(agentRow([paste, login]), { autoStart });
    const labels = screen.getAllByText(/^(API key|Browser sign-in)$/).map((e) => e.textContent);
    expect(labels).toEqual(order);
    if (autoStart) expect(await screen.findByText("Waiting for sign-in…")).toBeInTheDocument();
    else await waitFor(() => expect(gw.of("vozozor.auth_login_status").length).toBeGreaterThan(0));
    expect(gw.of("vozozor.auth_login")).toHaveLength(logins);
  });

  it("focuses the secret input when no login flow starts", () => {
    fakeGateway(noJobs);
    mount(agentRow([paste, login]));
    expect(screen.getByLabelText("API key")).toHaveFocus();
    expect(screen.getByLabelText("API key")).toHaveAttribute("placeholder", "sk-…");
    expect(screen.getByText("Paste a key from the console.")).toBeInTheDocument();
  });

  it("stores a trimmed secret, clears the input, shows the answer and has the agents read again", async () => {
    const gw = fakeGateway({ ...noJobs, "vozozor.auth_set": () => ({ status: { detail: "Key stored." } }) });
    const changed = vi.fn();
    const stop = onAgentJobsFinished(changed);
    mount(agentRow([paste]));
    const input = screen.getByLabelText("API key");
    const save = screen.getByRole("button", { name: "Save to machine" });
    fireEvent.change(input, { target: { value: "   " } });
    expect(save).toBeDisabled();
    fireEvent.change(input, { target: { value: "  sk-123 \n" } });
    fireEvent.click(save);
    expect(input).toHaveValue("");
    expect(await screen.findByText("Key stored.")).toBeInTheDocument();
    expect(gw.of("vozozor.auth_set")).toEqual([{ vozozor: "a", method: "key", secret: "sk-123" }]);
    expect(changed).toHaveBeenCalledWith("local");
    stop();
  });

  it("shows a refused secret's error and leaves the input empty", async () => {
    fakeGateway({ ...noJobs, "vozozor.auth_set": () => Promise.reject({ type: "rpc", code: -32000, message: "key rejected" }) });
    mount(agentRow([paste]));
    fireEvent.change(screen.getByLabelText("API key"), { target: { value: "sk-bad" } });
    fireEvent.submit(screen.getByLabelText("API key").closest("form") as HTMLFormElement);
    expect(await screen.findByRole("alert")).toHaveTextContent("key rejected");
    expect(screen.getByLabelText("API key")).toHaveValue("");
    expect(screen.queryByText("sk-bad")).toBeNull();
  });

  it("follows a running login with its live output, and offers a retry after it failed", async () => {
    let state: Record<string, unknown> = running({ command: "agent login", log_tail: "Visit https://example.test/device" });
    fakeGateway({ ...noJobs, "vozozor.auth_login": () => ({ job: state }), "vozozor.auth_login_status": () => ({ jobs: [state] }) });
    mount(agentRow([login]), { autoStart: true });
    expect(await screen.findByTestId("sign-in-log")).toHaveTextContent("Visit https://example.test/device");
    expect(screen.getByText(LIVE_OUTPUT_TEXT)).toBeInTheDocument();
    state = { ...state, state: "failed", log_tail: "code expired" };
    expect(await screen.findByRole("button", { name: "Retry sign-in" }, { timeout: 8000 })).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("sign-in failed");
  }, 12_000);

  it("says when the gateway offers no method, and re-checks", () => {
    fakeGateway(noJobs);
    const { onRecheck } = mount(agentRow([]));
    expect(screen.getByText("No sign-in methods are available from this gateway.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Re-check" }));
    expect(onRecheck).toHaveBeenCalledOnce();
  });

  it.each([
    ["card", true],
    ["inline", false],
  ] as const)("frames the %s variant with the agent's heading: %s", (variant, framed) => {
    fakeGateway(noJobs);
    mount(agentRow([]), { variant });
    expect(screen.queryByRole("region", { name: "Sign in Agent A" }) !== null).toBe(framed);
    expect(screen.queryByText("2.0.1") !== null).toBe(framed);
  });
});

describe("sign-in badge and job views", () => {
  it.each([
    ["yes", "signed in", "text-cx-text-2"],
    ["no", "needs sign-in", "text-cx-orange"],
    ["unknown", "sign-in unknown", "text-cx-text-3"],
    [undefined, "sign-in unknown", "text-cx-text-3"],
  ])("auth %s reads %s", (auth, words, colour) => {
    render(<SignInBadge auth={auth} />);
    expect(screen.getByText(words)).toHaveClass(colour);
  });

  const job = (fields: Record<string, unknown>) => ({ vozozor: "a", state: "failed", started_at_ms: 1, ...fields });
  it.each<[string, JobEntry, boolean, { folded: boolean; plain: boolean }]>([
    ["a log with its command is folded", { phase: "failed", job: job({ command: "npm i", log_tail: "boom" }), message: "install failed" }, true, { folded: true, plain: false }],
    ["a bare log unfolds where asked", { phase: "failed", job: job({ log_tail: "boom" }), message: "install failed" }, true, { folded: false, plain: true }],
    ["a bare log stays folded otherwise", { phase: "failed", job: job({ log_tail: "boom" }), message: "install failed" }, false, { folded: true, plain: true }],
  ])("%s", (_, entry, unfold, { folded }) => {
    render(<JobFailure entry={entry} noun="install" unfoldBareLog={unfold} />);
    expect(screen.queryByText("install log") !== null).toBe(folded);
    expect(screen.getByText("boom")).toBeInTheDocument();
  });

  it("offers retry and dismiss only when given, and shows nothing unless failed", () => {
    const onRetry = vi.fn();
    const onDismiss = vi.fn();
    const { rerender } = render(<JobFailure entry={{ phase: "failed", job: null, message: "no route" }} noun="uninstall" onRetry={onRetry} onDismiss={onDismiss} />);
    fireEvent.click(screen.getByRole("button", { name: "Retry uninstall" }));
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect([onRetry.mock.calls.length, onDismiss.mock.calls.length]).toEqual([1, 1]);
    rerender(<JobFailure entry={{ phase: "starting" }} noun="uninstall" />);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each<[string, "install" | "uninstall", JobEntry | undefined, string | null]>([
    ["done install", "install", { phase: "done", job: job({ state: "succeeded" }) }, "Installed"],
    ["done uninstall", "uninstall", { phase: "done", job: job({ state: "succeeded" }) }, "Uninstalled"],
    ["starting", "install", { phase: "starting" }, "Starting…"],
    ["running uninstall", "uninstall", { phase: "running", job: job({ state: "running" }) }, "Uninstalling…"],
    ["failed", "install", { phase: "failed", job: null, message: "x" }, null],
  ])("the progress chip of a %s", (_, kind, entry, words) => {
    const { container } = render(<JobProgressChip kind={kind} entry={entry} />);
    if (words === null) expect(container).toBeEmptyDOMElement();
    else expect(within(container).getByText(words)).toBeInTheDocument();
  });
});

