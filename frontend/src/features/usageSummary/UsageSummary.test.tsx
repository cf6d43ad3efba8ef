import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { createEvent, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { HostRecord } from "../../platform/bridge/types";
import type { ConnectionRecord } from "../../platform/connection/store";
import { settingsStore } from "../../platform/storage/settings";
import { installMedia } from "../../test/media";
import { shell } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { dayStarts, usageSummaryRange } from "./summary";
import { UsageSummary } from "./UsageSummary";

const LOCAL: HostRecord = { id: "local", alias: "local", label: "local", kind: "local" };
const BOX: HostRecord = { id: "p2p:box", alias: "box", label: "Box", kind: "p2p" };
const up: ConnectionRecord = { connected: true, healthy: true };
const down: ConnectionRecord = { connected: false, healthy: false };

const range = usageSummaryRange(Date.now());
const day = (i: number) => dayStarts(range.fromMs)[i] as number;
const METHOD_NOT_FOUND = { type: "rpc", code: -32601, message: "method not found" };

type Answer = (hostId: string, params: Record<string, unknown>) => unknown;

function gateway(summary: Answer, status: unknown[] = []) {
  shell().handle("gw_request", (args) => {
    const params = (args.params ?? {}) as Record<string, unknown>;
    switch (args.method) {
      case "usage.summary":
        return summary(String(args.hostId), params);
      case "agents.list":
        return { agents: [{ id: "claude", display_name: "Claude" }, { id: "codex", display_name: "Codex" }] };
      case "vozozor.status":
        return { vozozores: status };
      default:
        throw METHOD_NOT_FOUND;
    }
  });
}

const withModels = (params: Record<string, unknown>) => Array.isArray(params.group_by) && params.group_by.includes("model");

let restore = () => {};
let client: QueryClient;
beforeEach(() => {
  restore = installMedia({});
  client = new QueryClient({ defaultOptions: { queries: { retry: false, networkMode: "always" } } });
  settingsStore.getState().update({ statusBarAgents: { order: [], hidden: [] } });
});
afterEach(() => restore());

function show(hosts: HostRecord[], hostConn: Record<string, ConnectionRecord>) {
  return render(
    <QueryClientProvider client={client}>
      <TooltipProvider delayDuration={0}>
        <UsageSummary hosts={hosts} hostConn={hostConn} />
      </TooltipProvider>
    </QueryClientProvider>,
  );
}

const pressed = (group: string) =>
  within(screen.getByRole("group", { name: group }))
    .getAllByRole("button")
    .map((b) => `${b.textContent}${b.getAttribute("aria-pressed") === "true" ? "*" : ""}`);

const legend = () => within(screen.getByRole("list", { name: "Legend" })).getAllByRole("listitem").map((li) => li.textContent);

describe("UsageSummary", () => {
  it("merges every machine, keeps an offline machine's last answer and names it", async () => {
    gateway((_, params) => ({
      rows: [
        { day_ms: day(29), agent_id: "claude", tokens: 1500, cost_usd: 0.5, cost_is_estimate: true, ...(withModels(params) ? { model: "opus" } : {}) },
        { day_ms: day(20), agent_id: "codex", tokens: 500, cost_usd: 0.25, ...(withModels(params) ? { model: null } : {}) },
      ],
      covered_agents: ["claude", "codex"],
    }));
    const kept = { rows: [{ day_ms: day(29), agent_id: "claude", tokens: 1000 }], covered_agents: ["claude"] };
    client.setQueryData(["usage.summary", "p2p:box", "day+agent", range.fromMs, range.offsetMin], kept, { updatedAt: Date.now() - 5 * 60_000 });
    show([LOCAL, BOX], { local: up, "p2p:box": down });

    expect(await screen.findByText("3.0k tokens", { exact: false })).toBeInTheDocument();
    expect(screen.getByText("~$0.75")).toBeInTheDocument();
    expect(screen.getByText("Box — offline; counted as of 5 min ago.")).toBeInTheDocument();
    expect(screen.getByText(/A cost marked ~ is the agent's own estimate/)).toBeInTheDocument();
    expect(pressed("Show")).toEqual(["Tokens*", "Cost"]);
    expect(pressed("Group by")).toEqual(["Model*", "Agent", "Token type"]);
    // The kept answer has no models: its tokens show under the agent's name, with the hint.
    expect(legend()).toEqual(["opus1.5k", "Claude1.0k", "Codex (no model set)500"]);
    expect(screen.getByText("Update gw to see models where only an agent shows.")).toBeInTheDocument();

    const today = screen.getAllByRole("img").find((el) => el.getAttribute("aria-label")?.endsWith(": 2,500 tokens, 0.5 USD"));
    expect(today).toBeDefined();
    fireEvent.pointerMove(today as HTMLElement, { pointerType: "mouse" });
    const tip = await screen.findByRole("tooltip");
    expect(within(tip).getAllByRole("row").map((r) => r.textContent)).toEqual(["ModelTokensEst. cost", "opus1.5k$0.50", "Claude1.0k—", "Total2.5k$0.50"]);
  });

  it("says when a gateway predates usage history, and reads while the first answer is out", async () => {
    let release: (value: unknown) => void = () => {};
    gateway((host) => {
      if (host === "p2p:box") throw METHOD_NOT_FOUND;
      return new Promise((resolve) => (release = resolve));
    });
    show([LOCAL, BOX], { local: up, "p2p:box": up });
    expect(await screen.findByText("Reading usage history")).toBeInTheDocument();
    expect(await screen.findByText("Not included: Box — its gateway predates usage history — update it.")).toBeInTheDocument();
    release({ rows: [], covered_agents: [] });
    expect(await screen.findByText("No usage recorded in the last 30 days.")).toBeInTheDocument();
  });

  it("names a machine whose answer cannot be read, and counts the others", async () => {
    gateway((host) => (host === "p2p:box" ? "garbage" : { rows: [{ day_ms: day(1), agent_id: "codex", tokens: 10 }] }));
    show([LOCAL, BOX], { local: up, "p2p:box": up });
    expect(await screen.findByText("Not included: Box — its answer could not be read.")).toBeInTheDocument();
    expect(screen.getByText("10 tokens")).toBeInTheDocument();
  });

  it("draws the day+agent answer when the model request fails", async () => {
    gateway((_, params) => {
      if (withModels(params)) throw { type: "rpc", code: -32602, message: "unknown group" };
      return { rows: [{ day_ms: day(3), agent_id: "codex", tokens: 2000 }], covered_agents: ["codex"] };
    });
    show([LOCAL], { local: up });
    await waitFor(() => expect(legend()).toEqual(["Codex2.0k"]));
    expect(screen.getByText("Update gw to see models where only an agent shows.")).toBeInTheDocument();
  });

  it("switches from token type to agents when cost is chosen, and offers token type only for tokens", async () => {
    gateway(() => ({ rows: [{ day_ms: day(3), agent_id: "codex", model: "m", tokens: 2000, cost_usd: 1.5, output: 2000, token_kinds_reported: ["output"] }] }));
    show([LOCAL], { local: up });
    fireEvent.click(await screen.findByRole("button", { name: "Token type" }));
    expect(legend()).toEqual(["Output2.0k"]);
    fireEvent.click(screen.getByRole("button", { name: "Cost" }));
    expect(pressed("Group by")).toEqual(["Model", "Agent*"]);
    expect(legend()).toEqual(["Codex$1.50"]);
    fireEvent.click(screen.getByRole("button", { name: "Tokens" }));
    expect(pressed("Group by")).toEqual(["Model", "Agent*", "Token type"]);
  });
});

describe("the status bar's agents", () => {
  const status = [
    { vozozor: "amp", label: "Amp", installed: true, auth: "yes" },
    { vozozor: "zed", label: "Zed", installed: true, auth: "yes" },
    { vozozor: "codex", label: "Codex", installed: true, auth: "yes" },
    { vozozor: "gone", label: "Gone", installed: false, auth: "no" },
  ];
  const listed = () => within(screen.getByRole("list", { name: "Status bar agents" })).getAllByRole("listitem").map((li) => li.getAttribute("data-agent"));

  it("moves agents up and down into the setting, keeping ids of agents not listed in place", async () => {
    settingsStore.getState().update({ statusBarAgents: { order: ["old", "zed"], hidden: [] } });
    gateway(() => ({ rows: [] }), status);
    show([LOCAL], { local: up });
    await waitFor(() => expect(listed()).toEqual(["zed", "amp", "codex"]));
    expect(screen.getByRole("button", { name: "Move Zed up" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Move Codex down" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "Move Codex up" }));
    expect(settingsStore.getState().statusBarAgents.order).toEqual(["old", "zed", "codex", "amp"]);
    expect(listed()).toEqual(["zed", "codex", "amp"]);
    fireEvent.click(screen.getByRole("button", { name: "Move Zed down" }));
    expect(settingsStore.getState().statusBarAgents.order).toEqual(["old", "codex", "zed", "amp"]);
  });

  it("drags a row before or after another by the pointer's half", async () => {
    gateway(() => ({ rows: [] }), status);
    show([LOCAL], { local: up });
    await waitFor(() => expect(listed()).toEqual(["amp", "codex", "zed"]));
    const row = (id: string) => screen.getAllByRole("listitem").find((li) => li.getAttribute("data-agent") === id) as HTMLElement;
    for (const li of screen.getAllByRole("listitem")) li.getBoundingClientRect = () => ({ top: 100, height: 40, bottom: 140, left: 0, right: 0, width: 0, x: 0, y: 100, toJSON: () => ({}) });
    const handle = screen.getByRole("button", { name: "Drag Zed" });
    const dataTransfer = { setData: () => {}, effectAllowed: "" };
    // jsdom's drag events carry no pointer position: it is set on the event itself.
    const pointerAt = (type: "dragOver" | "drop", target: HTMLElement, clientY: number) => {
      const event = createEvent[type](target, { dataTransfer });
      Object.defineProperty(event, "clientY", { value: clientY });
      fireEvent(target, event);
    };
    fireEvent.dragStart(handle, { dataTransfer });
    expect(row("zed").className).toContain("opacity-[0.45]");
    pointerAt("dragOver", row("amp"), 110);
    pointerAt("drop", row("amp"), 110);
    expect(settingsStore.getState().statusBarAgents.order).toEqual(["zed", "amp", "codex"]);
    fireEvent.dragStart(screen.getByRole("button", { name: "Drag Zed" }), { dataTransfer });
    pointerAt("dragOver", row("codex"), 130);
    pointerAt("drop", row("codex"), 130);
    expect(settingsStore.getState().statusBarAgents.order).toEqual(["amp", "codex", "zed"]);
  });

  it("hides and shows an agent with its switch, and says when nothing is installed", async () => {
    gateway(() => ({ rows: [] }), status);
    show([LOCAL], { local: up });
    const toggle = await screen.findByRole("switch", { name: "Show Amp in status bar" });
    fireEvent.click(toggle);
    fireEvent.click(screen.getByRole("switch", { name: "Show Amp in status bar" }));
    fireEvent.click(screen.getByRole("switch", { name: "Show Zed in status bar" }));
    expect(settingsStore.getState().statusBarAgents.hidden).toEqual(["zed"]);
    expect(screen.getByRole("switch", { name: "Show Zed in status bar" })).toHaveAttribute("aria-checked", "false");
  });

  it("lists the readable entries of a status answer that also holds unreadable ones", async () => {
    gateway(() => ({ rows: [] }), [null, ...status, 7, { label: "No id", installed: true }]);
    show([LOCAL], { local: up });
    await waitFor(() => expect(listed()).toEqual(["amp", "codex", "zed"]));
    expect(screen.getByRole("heading", { name: "Usage" })).toBeInTheDocument();
  });

  it("has nothing to list without installed agents", async () => {
    gateway(() => ({ rows: [] }), [status[3]]);
    show([LOCAL], { local: up });
    expect(await screen.findByText("No installed agents yet.")).toBeInTheDocument();
  });
});
