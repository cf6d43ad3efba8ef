import { render } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { blocksOf } from "../../model/transcript/blocks";
import { agentText, completed, records, userText } from "../../model/transcript/testing";
import { emptyTimeline, reduceTimeline } from "../../model/transcript/timeline";
import type { TranscriptBlock } from "../../model/transcript/types";
import { TranscriptView } from "./TranscriptView";

afterEach(() => vi.restoreAllMocks());

const blocks = (): readonly TranscriptBlock[] =>
  blocksOf(
    reduceTimeline(
      { timeline: emptyTimeline(), seq: null },
      { type: "replay", events: records([completed("u", userText("What is the weather like?")), completed("a", agentText("Sunny all day"))]) },
    ).timeline.entries,
  );

// The chat screen's scroller and its transcript come into the document in one commit: the
// scroller's ref is attached only after the list's own layout effects have run.
function Screen({ blocks }: { blocks: readonly TranscriptBlock[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  return (
    <div ref={scroller} data-scroller="">
      <TranscriptView
        blocks={blocks}
        running={false}
        compact={false}
        hostId="local"
        scrollContainer={scroller}
        itemsBefore={0}
        older="idle"
        fetchOlder={() => {}}
        applyOlder={() => {}}
        startUnveiled
      />
    </div>
  );
}

describe("a transcript mounted with its scroller", () => {
  it("draws its rows in the commit that brings it, not at some later drawing", () => {
    const box = { top: 0, left: 0, width: 800, height: 600 };
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(
      () => ({ ...box, x: 0, y: 0, right: box.width, bottom: box.height, toJSON: () => ({}) }) as DOMRect,
    );
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(box.height);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(box.width);

    const { container } = render(<Screen blocks={blocks()} />);

    expect(container.querySelector("[data-transcript]")?.textContent).toContain("Sunny all day");
  });
});
