import { describe, expect, it } from "vitest";
import { peerSummary } from "./summary";
import { message, THERE } from "./testing";

const OTHER = { handle: "s-other", title: "Other", agent_id: "claude", machine_name: "laptop" };

describe("the peers of a chat", () => {
  it("counts each peer's messages both ways, keeps its last three, and lists the newest first", () => {
    const entries = [
      message("out", { text: "one", atMs: 1, human: true }),
      message("in", { text: "two", atMs: 2 }),
      message("out", { to: OTHER, text: "other", atMs: 3 }),
      message("out", { text: "three", atMs: 4 }),
      message("in", { text: "four", atMs: 5, from: { ...THERE, title: "Renamed" } }),
    ];
    const peers = peerSummary(entries);
    expect(peers.map((p) => [p.handle, p.count, p.lastAtMs])).toEqual([
      [THERE.handle, 4, 5],
      ["s-other", 1, 3],
    ]);
    expect(peers[0]?.sessionId).toBe("s-there");
    expect(peers[0]?.peer.title).toBe("Renamed");
    expect(peers[0]?.recent).toEqual([
      { direction: "in", text: "two", human: false },
      { direction: "out", text: "three", human: false },
      { direction: "in", text: "four", human: false },
    ]);
  });

  it("skips messages without a peer handle", () => {
    expect(peerSummary([message("in", { from: { title: "nobody" } })])).toEqual([]);
  });

  it("hands back the previous list while nothing a row shows changed, and a new one when something did", () => {
    const entries = [message("out", { atMs: 1 }), message("in", { atMs: 2 })];
    const first = peerSummary(entries);
    expect(peerSummary([...entries], first)).toBe(first);
    expect(peerSummary([...entries, message("in", { atMs: 3 })], first)).not.toBe(first);
  });
});
