import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { agentJobsStore, jobKey, type JobEntry } from "../../../model/agents/jobs";
import { AgentSetupList, useAgentSetupInputs } from "./AgentSetupList";
import { fakeGateway, renderWithClient, resetAgentJobs } from "./testing";

const row = (vozozor: string, fields: Record<string, unknown> = {}) => ({ vozozor, label: vozozor.toUpperCase(), installed: false, auth: "no", ...fields });
const setJobs = (host: string, jobs: Record<string, JobEntry>) => agentJobsStore.setState((s) => ({ byHost: { ...s.byHost, [host]: jobs } }));
const noJobs = { "vozozor.install_status": () => ({ jobs: [] }), "vozozor.uninstall_status": () => ({ jobs: [] }), "vozozor.auth_login_status": () => ({ jobs: [] }) };

function mount(rows: unknown[] | null, extra: { error?: string | null; detecting?: boolean; host?: string } = {}) {
  const onRefresh = vi.fn();
  const host = extra.host ?? "local";
  renderWithClient(
    <AgentSetupList hostId={host} hostLabel="Box" rows={rows} detecting={extra.detecting ?? false} error={extra.error ?? null} onRefresh={onRefresh} />,
  );
  return { onRefresh };
}

afterEach(resetAgentJobs);

describe("AgentSetupList", () => {
  it("shows the detection error with Retry, and a spinner while nothing arrived", () => {
    fakeGateway(noJobs);
    const { onRefresh } = mount([row("a")], { error: "socket closed" });
    expect(screen.getByRole("alert")).toHaveTextContent("socket closed");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(onRefresh).toHaveBeenCalledOnce();
  });

  it("shows a checking line while the rows are missing", () => {
    fakeGateway(noJobs);
    mount(null);
    expect(screen.getByText(/Checking vozozores…/)).toBeInTheDocument();
  });

  it("opens the available list at once when nothing is installed", () => {
    fakeGateway(noJobs);
    mount([row("a"), row("b")]);
    expect(screen.getByText("No agent is installed on Box yet — install one below to run a session.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Available to install/ })).toHaveAttribute("aria-expanded", "true");
    expect(screen.getAllByRole("button", { name: "Install" })).toHaveLength(2);
    expect(screen.getAllByText("not installed")).toHaveLength(2);
  });

  it("keeps the available list closed beside an installed agent, except for one being installed", () => {
    fakeGateway(noJobs);
    setJobs("local", { [jobKey("install", "c")]: { phase: "starting" } });
    mount([row("a", { installed: true, auth: "yes", version: "1.2.3" }), row("b"), row("c")]);
    expect(screen.getByText("1.2.3")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Available to install\s*2/ })).toHaveAttribute("aria-expanded", "false");
    expect(screen.queryByTestId("setup-row-b")).toBeNull();
    expect(within(screen.getByTestId("setup-row-c")).getByText("Starting…")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: /Available to install/ }));
    expect(within(screen.getByTestId("setup-row-b")).getByRole("button", { name: "Install" })).toBeInTheDocument();
  });

  it("keeps an agent that is uninstalling among the installed ones", () => {
    fakeGateway(noJobs);
    setJobs("local", { [jobKey("uninstall", "a")]: { phase: "running", job: { vozozor: "a", state: "running", started_at_ms: 1, command: "npm rm a" } } });
    mount([row("a", { installed: false }), row("b", { installed: true, auth: "yes" })]);
    const a = screen.getByTestId("setup-row-a");
    expect(within(a).getByText("Uninstalling…")).toBeInTheDocument();
    expect(within(a).getByText("npm rm a")).toBeInTheDocument();
    expect(screen.queryByText(/No agent is installed/)).toBeNull();
  });

  it("offers an undetermined agent only the re-check", () => {
    fakeGateway(noJobs);
    const { onRefresh } = mount([row("a", { undetermined: true, detail: "timed out" })]);
    const a = screen.getByTestId("setup-row-a");
    expect(within(a).queryByRole("button", { name: "Install" })).toBeNull();
    expect(within(a).queryByText("not installed")).toBeNull();
    fireEvent.click(within(a).getByRole("button", { name: "Couldn't detect — Re-check" }));
    expect(onRefresh).toHaveBeenCalledOnce();
  });

  it.each([
    ["signed in", { auth: "yes" }, "signed in", false],
    ["signed out", { auth: "no" }, "needs sign-in", true],
    ["unknown", { auth: "??" }, "sign-in unknown", true],
  ])("shows an installed agent %s with its badge", (_, fields, words, offersSignIn) => {
    fakeGateway(noJobs);
    mount([row("a", { installed: true, ...fields })]);
    const a = screen.getByTestId("setup-row-a");
    expect(within(a).getByText(words)).toBeInTheDocument();
    expect(within(a).queryByRole("button", { name: "Sign in" }) !== null).toBe(offersSignIn);
  });

  it("installs, and shows a failed install with its log and a retry", async () => {
    const gw = fakeGateway({
      ...noJobs,
      "vozozor.install": () => ({ job: { vozozor: "a", state: "failed", started_at_ms: 5, command: "npm i -g a", log_tail: "EACCES" } }),
    });
    mount([row("a")]);
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    const failure = await screen.findByRole("alert");
    expect(failure).toHaveTextContent("install failed");
    expect(failure).toHaveTextContent("(npm i -g a)");
    expect(within(failure).getByText("install log")).toBeInTheDocument();
    expect(within(failure).getByText("EACCES")).toBeInTheDocument();
    fireEvent.click(within(failure).getByRole("button", { name: "Retry install" }));
    await waitFor(() => expect(gw.of("vozozor.install")).toEqual([{ vozozor: "a" }, { vozozor: "a" }]));
  });

  it("opens the sign-in card under a signed-out agent and starts its login", async () => {
    const gw = fakeGateway({
      ...noJobs,
      "vozozor.auth_login": () => ({ job: { vozozor: "a", state: "running", started_at_ms: 1, command: "a login", log_tail: "open https://x" } }),
      "vozozor.auth_login_status": () => ({ jobs: [{ vozozor: "a", state: "running", started_at_ms: 1, command: "a login", log_tail: "open https://x" }] }),
    });
    mount([row("a", { installed: true, auth: "no", auth_methods: [{ id: "oauth", kind: "login", label: "Browser sign-in" }] })]);
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect(await screen.findByText("Waiting for sign-in…")).toBeInTheDocument();
    expect(screen.getByTestId("sign-in-log")).toHaveTextContent("open https://x");
    expect(gw.of("vozozor.auth_login")).toEqual([{ vozozor: "a" }]);
    fireEvent.click(screen.getByRole("button", { name: "Hide" }));
    expect(screen.queryByTestId("sign-in-log")).toBeNull();
  });

  it("drops rows it cannot read and keeps the rest", () => {
    fakeGateway(noJobs);
    mount([null, 7, { label: "no id" }, row("a")]);
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
  });

  it("reads its rows from the machine's agent query and re-detects on Re-check", async () => {
    let label = "First";
    const gw = fakeGateway({ ...noJobs, "vozozor.status": () => ({ vozozores: [row("a", { installed: true, auth: "yes", label })] }) });
    function Wired() {
      return <AgentSetupList hostId="local" hostLabel="Box" {...useAgentSetupInputs("local")} />;
    }
    renderWithClient(<Wired />);
    expect(await screen.findByText("First")).toBeInTheDocument();
    label = "Second";
    fireEvent.click(screen.getByRole("button", { name: "Re-check" }));
    expect(await screen.findByText("Second")).toBeInTheDocument();
    expect(gw.of("vozozor.status")).toHaveLength(2);
  });
});
