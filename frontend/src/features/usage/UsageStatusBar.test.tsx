import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostRecord } from "../../platform/bridge/types";
import { connectionStore } from "../../platform/connection/store";
import { settingsStore } from "../../platform/storage/settings";
import { installMedia } from "../../test/media";
import { shell } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { StatusBar, statusBarTrailingStore, useStatusBarTrailing } from "./statusBarSlot";
import { UsageStatusBar } from "./UsageStatusBar";
import type { BarRow } from "../../model/agents/barAgents";

const LOCAL: HostRecord = { id: "local", alias: "local", label: "local", kind: "local" };
const BOX: HostRecord = { id: "p2p:box", alias: "box", label: "Box", kind: "p2p" };
const HOSTS = [LOCAL, BOX];
const up = { connected: true, healthy: true };
const down = { connected: false, healthy: false };
const NOW = Date.now();

type Usage = (hostId: string, agent: string) => unknown;

function gateway(usage: Usage, status: Record<string, unknown[]> = {}) {
  shell().handle("gw_request", (args) => {
    const host = String(args.hostId);
    const params = args.params as Record<string, unknown>;
    switch (args.method) {
      case "vozozor.status":
        return { vozozores: status[host] ?? [] };
      case "agents.list":
        return { agents: [{ id: "claude", display_name: "Claude" }] };
      case "vozozor.usage":
        return usage(host, String(params.vozozor));
      default:
        throw { type: "rpc", code: -32601, message: "method not found" };
    }
  });
}

const installed = (vozozor: string, label: string) => ({ vozozor, label, installed: true, auth: "yes" });

let restore = () => {};
let client: QueryClient;
beforeEach(() => {
  restore = installMedia({});
  client = new QueryClient({ defaultOptions: { queries: { retry: false, networkMode: "always" } } });
  settingsStore.getState().update({ statusBarAgents: { order: [], hidden: [] } });
  connectionStore.setState({ conn: { local: up, "p2p:box": up }, compat: {} });
});
afterEach(() => {
  restore();
  statusBarTrailingStore.setState({ node: null });
});

function wrap(children: ReactNode) {
  return (
    <QueryClientProvider client={client}>
      <TooltipProvider delayDuration={0}>{children}</TooltipProvider>
    </QueryClientProvider>
  );
}

function renderBar(rows: BarRow[] = [], onOpenUsage = () => {}, trailing?: ReactNode) {
  return render(wrap(<UsageStatusBar rows={rows} hosts={HOSTS} onOpenUsage={onOpenUsage} trailing={trailing} />));
}

const chip = (name: string) => screen.findByRole("button", { name: `${name} usage` });

async function tooltipOf(button: HTMLElement) {
  fireEvent.pointerMove(button, { pointerType: "mouse" });
  return screen.findByRole("tooltip");
}

describe("UsageStatusBar", () => {
  it("shows the online machine's usage of an agent last used on a machine that is offline", async () => {
    connectionStore.setState({ conn: { local: up, "p2p:box": down } });
    const asked: string[] = [];
    gateway(
      (host) => {
        asked.push(host);
        return { usage: { session_used_pct: 42, weekly_used_pct: 10, session_resets_at_ms: NOW + (27 * 60 + 5) * 60_000 + 30_000 }, checked_at_ms: NOW };
      },
      { local: [installed("claude", "Claude Code")], "p2p:box": [installed("claude", "Claude Code")] },
    );
    client.setQueryData(["vozozor.status", "p2p:box"], [installed("claude", "Claude Code")]);
    const open = vi.fn();
    renderBar([{ hostId: "p2p:box", agent_info: { id: "claude" }, lastPromptMs: 99 }], open);
    const button = await chip("Claude");
    await waitFor(() => expect(button).toHaveTextContent("5h42%Week10%"));
    expect(asked).toEqual(["local"]);
    fireEvent.click(button);
    expect(open).toHaveBeenCalledTimes(1);
    const tip = await tooltipOf(button);
    expect(tip).toHaveTextContent("Claude · This machine");
    expect(tip).toHaveTextContent("5 hours42% usedresets in 1d 3h");
    expect(tip).toHaveTextContent("Checked just now");
  });

  it("follows the order of the setting and never shows a hidden agent", async () => {
    settingsStore.getState().update({ statusBarAgents: { order: ["gone", "zed", "amp"], hidden: ["codex"] } });
    gateway(() => ({ usage: { session_used_pct: 1 }, checked_at_ms: NOW }), {
      local: [installed("amp", "Amp"), installed("codex", "Codex"), installed("zed", "Zed"), installed("aider", "Aider")],
    });
    renderBar();
    await chip("Aider");
    const names = screen.getAllByRole("button").map((b) => b.getAttribute("aria-label"));
    expect(names).toEqual(["Zed usage", "Amp usage", "Aider usage"]);
  });

  it("colours by the unrounded value: 89.6 % is normal and 90.0 % red, both as 90%", async () => {
    gateway((_, agent) => ({ usage: { session_used_pct: agent === "amp" ? 89.6 : 90.0 }, checked_at_ms: NOW }), {
      local: [installed("amp", "Amp"), installed("zed", "Zed")],
    });
    renderBar();
    for (const [name, red] of [
      ["Amp", false],
      ["Zed", true],
    ] as const) {
      const button = await chip(name);
      const pct = await within(button).findByText("90%");
      expect(pct.classList.contains("text-cx-red")).toBe(red);
    }
  });

  it("dims an answer checked 31 minutes ago whose refetch failed, and says why", async () => {
    gateway(
      () => {
        throw { type: "rpc", code: -32000, message: "account service down" };
      },
      { local: [installed("amp", "Amp")] },
    );
    client.setQueryData(["vozozor.usage", "local", "amp"], { usage: { session_used_pct: 30 }, checked_at_ms: NOW - 31 * 60_000 }, { updatedAt: NOW - 31 * 60_000 });
    renderBar();
    const button = await chip("Amp");
    await waitFor(() => expect(button).toHaveAttribute("data-stale"));
    expect(button).toHaveTextContent("30%");
    const tip = await tooltipOf(button);
    expect(tip).toHaveTextContent("Couldn't refresh: account service down");
    expect(tip).toHaveTextContent("Checked 31 min ago");
  });

  it("says checking until an answer, then no usage; red when it failed before any answer", async () => {
    let answer: (value: unknown) => void = () => {};
    const pending = new Promise((resolve) => (answer = resolve));
    gateway(
      (_, agent) => {
        if (agent === "amp") return pending;
        throw { type: "rpc", code: -32000, message: "no account" };
      },
      { local: [installed("amp", "Amp"), installed("zed", "Zed")] },
    );
    renderBar();
    const amp = await chip("Amp");
    expect(amp).toHaveTextContent("checking…");
    const zed = await chip("Zed");
    await waitFor(() => expect(within(zed).getByText("no usage")).toHaveClass("text-cx-red"));
    expect(await tooltipOf(zed)).toHaveTextContent("no account");
    await act(async () => answer({ usage: null, detail: "Sign in to see usage", checked_at_ms: NOW }));
    await waitFor(() => expect(within(amp).getByText("no usage")).not.toHaveClass("text-cx-red"));
  });

  it("leaves out an agent whose gateway has no usage method, instead of a red \"no usage\" on every screen", async () => {
    gateway(
      (_, agent) => {
        if (agent === "amp") return { usage: { session_used_pct: 12 }, checked_at_ms: NOW };
        throw { type: "rpc", code: -32601, message: "unknown method: vozozor.usage" };
      },
      { local: [installed("amp", "Amp"), installed("zed", "Zed")] },
    );
    renderBar();
    await within(await chip("Amp")).findByText("12%");
    await waitFor(() => expect(shell().callsOf("gw_request").some((c) => (c.params as { vozozor?: string } | undefined)?.vozozor === "zed")).toBe(true));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Zed usage" })).toBeNull());
    expect(screen.queryByText("no usage")).toBeNull();
  });

  it("is not drawn without agents or trailing, nor on a narrow window", async () => {
    gateway(() => ({}), {});
    const { container, rerender } = renderBar();
    await waitFor(() => expect(shell().callsOf("gw_request").length).toBeGreaterThan(0));
    expect(container.querySelector("footer")).toBeNull();
    rerender(wrap(<UsageStatusBar rows={[]} hosts={HOSTS} onOpenUsage={() => {}} trailing={<button>Terminal</button>} />));
    expect(container.querySelector("footer")).toHaveTextContent("Terminal");
    restore();
    restore = installMedia({ narrow: true });
    const narrow = render(wrap(<UsageStatusBar rows={[]} hosts={HOSTS} onOpenUsage={() => {}} trailing={<button>Other</button>} />));
    expect(narrow.queryByText("Other")).toBeNull();
  });

  it("draws the control the current screen puts at its right end, until that screen goes", async () => {
    gateway(() => ({}), {});
    function Screen() {
      useStatusBarTrailing(TOGGLE);
      return null;
    }
    const TOGGLE = <button>Terminal</button>;
    const page = render(wrap(<StatusBar rows={[]} hosts={HOSTS} onOpenUsage={() => {}} />));
    expect(screen.queryByText("Terminal")).toBeNull();
    page.rerender(
      wrap(
        <>
          <Screen />
          <StatusBar rows={[]} hosts={HOSTS} onOpenUsage={() => {}} />
        </>,
      ),
    );
    expect(await screen.findByText("Terminal")).toBeInTheDocument();
    page.rerender(wrap(<StatusBar rows={[]} hosts={HOSTS} onOpenUsage={() => {}} />));
    await waitFor(() => expect(screen.queryByText("Terminal")).toBeNull());
  });
});
