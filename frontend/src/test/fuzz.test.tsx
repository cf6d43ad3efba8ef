// Hostile input, generated from fixed seeds, through the page's doors: the gateway event and
// subscription decoders, the transcript reducer and its rows, the question and issue decoders, and
// the Markdown renderer. Nothing may throw, and every row draws something.

import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ApprovalCard } from "../features/approvals/ApprovalCard";
import { decodeQuestions } from "../features/approvals/types";
import { decodeSubscriptionNotification as decodeListNotification } from "../model/chatlist/decode";
import { decodeGatewayEvent } from "../platform/gateway/events";
import { decodeSessionRecord } from "../model/chatlist/sessions";
import { decodeIssueReference } from "../ui/issueLinks";
import { renderTree } from "../ui/markdown/renderer";
import { decodeWorktrees } from "../features/sidebar/WorktreeCleanup";
import { blocksOf } from "../model/transcript/blocks";
import { decodeSubscriptionNotification } from "../model/transcript/subscription";
import { emptyTimeline, reduceTimeline } from "../model/transcript/timeline";
import type { EventRecord, Json, TimelineState } from "../model/transcript/types";
import { TranscriptRow, type RowContext } from "../features/transcript/TranscriptRow";
import { hostile } from "./hostile";

const SEEDS = [1, 2, 3, 5, 8, 13, 21, 34];
const METHODS = ["snapshot", "event", "session.changed", "gateway.connected", "gateway.compat", "gateway.update_failed", "gateway.push_progress", "gateway.health", "gateway.connection_error"];
const UNREADABLE = "This item is unreadable and can't be shown.";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("decoders of gateway data", () => {
  it.each(SEEDS)("seed %d: nothing throws", (seed) => {
    const gen = hostile(seed);
    for (let i = 0; i < 300; i++) {
      const params = gen.int(3) === 0 ? gen.value(5) : { subscription_id: "sub", ...gen.object(5) };
      const item = { host_id: gen.pick(["local", "p2p:x", ""]), method: gen.pick(METHODS), params };
      decodeGatewayEvent(item);
      decodeSubscriptionNotification(item);
      decodeListNotification(item);
      const session = decodeSessionRecord(gen.int(2) === 0 ? gen.value(4) : { id: "s", ...gen.object(4) });
      if (session !== null) expect([typeof session.id, typeof session.workspace_path, typeof session.agent_info.id]).toEqual(["string", "string", "string"]);
      const questions = decodeQuestions(gen.int(2) === 0 ? gen.value(4) : [gen.object(3), gen.object(3)]);
      for (const q of questions) {
        expect(typeof q.prompt).toBe("string");
        for (const o of q.options) expect(typeof o.label).toBe("string");
      }
      const reference = decodeIssueReference(gen.value(3));
      if (reference !== null) expect([typeof reference.key, typeof reference.title, typeof reference.text]).toEqual(["string", "string", "string"]);
      for (const w of decodeWorktrees(gen.int(2) === 0 ? gen.value(3) : [gen.object(2), gen.object(2)])) expect(["clean", "dirty", "missing"]).toContain(w.status);
    }
  });
});

describe("the transcript with hostile items and events", () => {
  it.each(SEEDS)("seed %d: every row draws, none blank the view", (seed) => {
    // A row that fails is reported by its boundary; the test counts the notices instead.
    vi.spyOn(console, "error").mockImplementation(() => {});
    const gen = hostile(seed);
    let state: TimelineState = { timeline: emptyTimeline(), seq: null };
    const session = { items: Array.from({ length: 40 }, () => gen.item(4)), meta: gen.object(3), pending: [gen.object(3)], ...gen.object(2) };
    state = reduceTimeline(state, { type: "snapshot", session: session as Json, seq: 1 });
    const events = Array.from({ length: 40 }, () => gen.event(4)) as unknown as EventRecord[];
    state = reduceTimeline(state, { type: "replay", events });
    const blocks = blocksOf(state.timeline.entries);
    const context: RowContext = {
      renderers: { approval: (entry) => <ApprovalCard request={entry.request} capabilities={null} onRespond={() => {}} /> },
      children: new Map(),
      sessionStartMs: null,
      sessionEndMs: null,
    };
    const { container } = render(
      <>
        {blocks.map((row) => (
          <TranscriptRow key={row.key} row={row} prevRail={false} nextRail={false} current={false} targetKey={null} context={context} />
        ))}
      </>,
    );
    const failed = [...container.querySelectorAll("[role=note]")].filter((el) => el.textContent === UNREADABLE);
    expect(failed).toHaveLength(0);
    expect(container.childElementCount).toBe(blocks.length);
    expect(blocks.length).toBeGreaterThan(3);
  });
});

describe("Markdown from an agent", () => {
  it.each(SEEDS)("seed %d: hostile text draws", (seed) => {
    const gen = hostile(seed);
    for (let i = 0; i < 6; i++) {
      const text = gen.markdown(i === 0 ? 20_000 : 2_000);
      const { container, unmount } = render(renderTree(text).tree);
      expect(container.textContent?.length ?? 0).toBeGreaterThan(0);
      unmount();
    }
  });
});
