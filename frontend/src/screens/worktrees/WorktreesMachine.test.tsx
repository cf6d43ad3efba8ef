import { render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { HostRecord } from "../../platform/bridge/types";
import { connectionStore, type ConnectionRecord } from "../../platform/connection/store";
import { WorktreesMachine } from "./WorktreesMachine";

const HOSTS: HostRecord[] = [
  { id: "local", alias: "local", label: "local", kind: "local" },
  { id: "p2p:box", alias: "box", label: "Build box", kind: "p2p" },
];

beforeEach(() => connectionStore.setState({ conn: {}, compat: {} }));

describe("the Worktrees screen's machine", () => {
  it.each<{ name: string; hostId: string; record: ConnectionRecord | undefined; label: string; health: string }>([
    { name: "this computer, up", hostId: "local", record: { connected: true, healthy: true }, label: "This machine", health: "connected" },
    { name: "a remote machine that went away", hostId: "p2p:box", record: { connected: false, healthy: true }, label: "Build box", health: "offline" },
    { name: "a machine not heard from yet", hostId: "p2p:box", record: undefined, label: "Build box", health: "connecting" },
  ])("names $name with its health dot", ({ hostId, record, label, health }) => {
    if (record !== undefined) connectionStore.setState({ conn: { [hostId]: record } });
    render(<WorktreesMachine hostId={hostId} hosts={HOSTS} />);
    expect(screen.getByText(label)).toBeInTheDocument();
    expect(screen.getByRole("img", { name: health })).toBeInTheDocument();
  });
});
