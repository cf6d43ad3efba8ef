import { describe, expect, it, vi } from "vitest";
import { agentIcons, onAgentIconsChanged, registerAgentIcons, sessionsWithIcons, withAgentIcons } from "./icons";
import type { SessionRecord } from "./types";

describe("the agent icon cache", () => {
  it("stores icons per host, tells listeners only about changes, and keeps handed-out agents stable", () => {
    const listener = vi.fn();
    const stop = onAgentIconsChanged(listener);
    expect(registerAgentIcons("h1", [{ id: "claude", icon_light: "L", icon_dark: null }, { id: "plain" }])).toBe(true);
    expect(registerAgentIcons("h1", [{ id: "claude", icon_light: "L", icon_dark: null }])).toBe(false);
    expect(listener).toHaveBeenCalledTimes(1);

    const first = withAgentIcons("h1", { id: "claude", display_name: "Claude", icon_light: null });
    expect(first).toMatchObject({ icon_light: "L", icon_dark: null });
    const again = withAgentIcons("h1", { id: "claude", display_name: "Claude" });
    expect(again).toBe(first);
    const renamed = withAgentIcons("h1", { id: "claude", display_name: "Claude 2" });
    expect(renamed).not.toBe(first);
    // Another host has its own icons.
    expect(withAgentIcons("h2", { id: "claude", icon_dark: "D" })).toMatchObject({ icon_light: null, icon_dark: "D" });

    registerAgentIcons("h1", [{ id: "claude", icon_light: "L2" }]);
    expect(listener).toHaveBeenCalledTimes(2);
    stop();
  });

  it("copies a session list only when a session changed", () => {
    registerAgentIcons("h3", [{ id: "a", icon_light: "A" }]);
    const sessions: SessionRecord[] = [
      { id: "s1", workspace_path: "/", agent_info: { id: "a" }, created_at_ms: 1 },
      { id: "s2", workspace_path: "/", agent_info: { id: "b" }, created_at_ms: 1 },
    ];
    const filled = sessionsWithIcons("h3", sessions);
    expect(filled).not.toBe(sessions);
    expect(filled[0]?.agent_info.icon_light).toBe("A");
    expect(sessionsWithIcons("h3", filled)).toBe(filled);
  });

  it.each([
    { name: "null", bad: null },
    { name: "a number", bad: 5 },
    { name: "a text", bad: "claude" },
    { name: "a list", bad: [{ id: "x", icon_light: "X" }] },
    { name: "an id that is not text", bad: { id: 7, icon_light: "X" } },
    { name: "an empty id", bad: { id: "", icon_light: "X" } },
    { name: "no id", bad: { icon_light: "X" } },
  ])("skips an entry that is $name and keeps its neighbours", ({ bad }) => {
    const host = `bad-${String(JSON.stringify(bad))}`;
    const listener = vi.fn();
    const stop = onAgentIconsChanged(listener);
    expect(registerAgentIcons(host, [{ id: "first", icon_light: "F" }, bad, { id: "last", icon_dark: "D" }])).toBe(true);
    stop();
    expect(listener).toHaveBeenCalledTimes(1);
    expect(agentIcons(host, "first")).toEqual({ icon_light: "F", icon_dark: null });
    expect(agentIcons(host, "last")).toEqual({ icon_light: null, icon_dark: "D" });
    expect(agentIcons(host, "")).toBeUndefined();
    expect(agentIcons(host, "7")).toBeUndefined();
  });
});
