import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { connectionStore } from "../../platform/connection/store";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { ChatBanners, type ChatBannersProps } from "./ChatBanners";

const HOUR = 3_600_000;

function mount(over: Partial<ChatBannersProps> = {}) {
  const props: ChatBannersProps = {
    hostId: "p2p:box",
    sessionId: "s-1",
    blocked: false,
    offline: true,
    connectError: null,
    cachedAtMs: null,
    lastLiveAtMs: null,
    detachedReason: null,
    terminal: false,
    stopped: null,
    agentName: null,
    ...over,
  };
  const client = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <TooltipProvider>
        <ChatBanners {...props} />
      </TooltipProvider>
    </QueryClientProvider>,
  );
}

const line = () => screen.getByText(/the last known state/).textContent;

beforeEach(() => connectionStore.setState({ conn: {}, compat: {}, lastSeen: {} }));

describe("the offline banner", () => {
  it.each([
    { name: "the machine was last reachable, not from the chat's last event", lastSeen: 3 * HOUR, lastLive: 0.1 * HOUR, cached: null, text: "from 3 hours ago" },
    { name: "the chat's last event when the machine was never seen", lastSeen: null, lastLive: 2 * HOUR, cached: null, text: "from 2 hours ago" },
    { name: "the machine being seen even over a restored copy's save time", lastSeen: 5 * HOUR, lastLive: null, cached: 26 * HOUR, text: "from 5 hours ago" },
  ])("counts its age from when $name", ({ lastSeen, lastLive, cached, text }) => {
    const now = Date.now();
    if (lastSeen !== null) connectionStore.setState({ lastSeen: { "p2p:box": now - lastSeen } });
    mount({ lastLiveAtMs: lastLive === null ? null : now - lastLive, cachedAtMs: cached === null ? null : now - cached });
    expect(line()).toBe(`Machine offline — showing the last known state ${text}.`);
  });

  it("says nothing of an age it does not know", () => {
    mount();
    expect(line()).toBe("Machine offline — showing the last known state.");
  });

  it("keeps the last connection error in view, and a failed Connect's own error after it", async () => {
    connectionStore.setState({ conn: { "p2p:box": { connected: false, healthy: true, needsSignIn: false, error: "relay refused the dial: endpoint unknown" } } });
    mount({
      onConnectHost: async () => {
        throw "Timed out reaching the machine.";
      },
    });
    expect(screen.getByText("relay refused the dial: endpoint unknown")).toHaveAttribute("data-offline-reason");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(await screen.findByText("Timed out reaching the machine.")).toHaveAttribute("data-offline-reason");
    await waitFor(() => expect(screen.getByRole("button", { name: "Connect" })).not.toBeDisabled());
    expect(screen.queryByText("relay refused the dial: endpoint unknown")).toBeNull();
  });

  it("a restored copy while connected counts from its save time and is catching up, with no reason or Connect", () => {
    const now = Date.now();
    connectionStore.setState({ lastSeen: { "p2p:box": now }, conn: { "p2p:box": { connected: true, healthy: true } } });
    mount({ offline: false, cachedAtMs: now - 2 * HOUR, onConnectHost: () => {} });
    expect(line()).toBe("Showing the last known state from 2 hours ago — catching up…");
    expect(screen.queryByRole("button", { name: "Connect" })).toBeNull();
  });
});
