// The transcript view: a chat's blocks as a virtualised list inside the chat screen's scroll
// container. It keeps the view on the bottom while the agent writes (unless the user scrolled away),
// keeps the reading position when earlier pages are prepended, loads those pages near the top,
// reports the user request that scrolled out of sight, and scrolls to the current find match.

import { useVirtualizer, type Range, type VirtualItem, type Virtualizer } from "@tanstack/react-virtual";
import { ChevronDown } from "lucide-react";
import {
  memo,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  type Ref,
  type RefObject,
} from "react";
import { markdownToPrepare, prepareMarkdown } from "../../ui/markdown";
import { useLatest, useReusing } from "../../shared/latest";
import { groupActivity } from "../../model/transcript/blocks";
import { differenceFrom } from "../../model/transcript/derivation";
import type { OlderStatus, TranscriptBlock, TranscriptRowData, UserBlock } from "../../model/transcript/types";
import { DEFAULT_ROW_HEIGHT, estimateRowHeight, isRailRow, spacingAfter, usableWidth } from "../../model/transcript/estimate";
import { pinnedAt } from "./pinned";
import { rowRefs, type RowRefs } from "./rowRefs";
import { rowsOf } from "../../model/transcript/rows";
import { markdownTexts, TranscriptRow, type ChildState, type RowContext, type TranscriptRenderers } from "./TranscriptRow";
import { useFollowBottom, type TranscriptControl } from "./useFollowBottom";

export type { TranscriptControl, TranscriptRenderers, ChildState };

export type FindTarget = { blockKey: string; occurrence: number; query: string };

/** The list itself, for the chat screen's "Jump to latest". */
export type TranscriptListHandle = {
  /** Scrolls smoothly to the last row, aligned to the end. */
  scrollToLatest(): void;
};

export type TranscriptViewProps = {
  /** Blocks of the chat (ungrouped), with the composer's pending message appended by the screen. */
  blocks: readonly TranscriptBlock[];
  /** The session runs or a send is in flight. */
  running: boolean;
  /** Quiet details and activity groups hidden (the compact setting, read when the chat opens). */
  compact: boolean;
  hostId: string;
  /** The chat screen's scroll container, which the list scrolls. */
  scrollContainer: RefObject<HTMLElement | null>;
  /** Earlier items not loaded yet, and the earlier-page state and actions of the live transcript. */
  itemsBefore: number;
  older: OlderStatus;
  fetchOlder: () => void;
  applyOlder: () => void;
  /** The transcript came from the in-memory cache: show it at once, without waiting for the bottom. */
  startUnveiled?: boolean;
  /** Drawings owned by other parts of the screen; keep the object stable (useMemo). */
  renderers?: TranscriptRenderers;
  control?: Ref<TranscriptControl>;
  list?: Ref<TranscriptListHandle>;
  /** False while "Jump to latest" is due (the view is more than 240 px from the bottom, not following). */
  onAtBottomChange?: (atBottom: boolean) => void;
  /** The user request that scrolled out of sight above, or null. */
  onPinnedRequestChange?: (request: UserBlock | null) => void;
  /** The list drew its first rows while visible (on the next frame). */
  onPainted?: () => void;
  sessionStartMs?: number | null;
  sessionEndMs?: number | null;
  /** Keys of user messages sent during a turn; they are not tracked as the current request. */
  steeredKeys?: ReadonlySet<string>;
  findTarget?: FindTarget | null;
  /** The working row's label when no reasoning says more ("Thinking"). */
  workingLabel?: string;
};

const EMPTY_TEXT = "No messages yet \u2014 describe what you want to build or fix.";
const TOP_PADDING = 28;
const HEADER = 40;
const MARGIN_PX = 600;
const PINNED_FROM_PX = 96;
const PINNED_LINE_PX = 24;
const OLDER_SCREENS = 12;
const OLDER_QUIET_MS = 150;
const OLDER_RETRY_MS = 2100;
const FIND_ROOM_PX = 96;
// Rows that come into the margin are drawn a few per frame, the nearest first, while the frame's
// share lasts; a row with Markdown has its text rendered one frame and its elements made the next,
// alone in each. Rows less than half the margin away from the view are all drawn at once.
const DRAW_BUDGET_MS = 4;
// Rows are filled after the frame that picks them, by React's own scheduling, so the time their
// drawing takes is not known when they are picked: a frame picks this many rows at most.
const DRAW_ROWS = 2;
const URGENT_PX = MARGIN_PX / 2;
// Between frames, while the page is idle, the Markdown of rows waiting for their turn and of rows
// up to one margin past the rendered range is rendered ahead, so that their turn only makes their
// elements. Without idle callbacks a short task after the frame does it, within a share of its own.
const AHEAD_PX = MARGIN_PX;
const IDLE_LEFT_MS = 3;
const IDLE_FALLBACK_MS = 4;
const TRIED_TEXTS = 600;
const NO_RENDERERS: TranscriptRenderers = {};
const NO_KEYS: ReadonlySet<string> = new Set();

/** Whether the two row lists hold the same keys in the same order (looking only past the first change). */
function sameKeys(a: readonly TranscriptRowData[], b: readonly TranscriptRowData[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = differenceFrom(b, a) ?? 0; i < b.length; i++) if ((a[i] as TranscriptRowData).key !== (b[i] as TranscriptRowData).key) return false;
  return true;
}

function holdsKey(row: TranscriptRowData, key: string): boolean {
  return row.key === key || (row.kind === "activity" && row.details.some((d) => d.key === key));
}

/** What each child chat's messages last said, the same map while nothing changed. */
function childStates(blocks: readonly TranscriptBlock[], previous: ReadonlyMap<string, ChildState> | null): ReadonlyMap<string, ChildState> {
  const next = new Map<string, ChildState & { reported: boolean }>();
  for (const block of blocks) {
    if (block.kind !== "agent_message") continue;
    const entry = block.entry;
    const peer = entry.direction === "out" ? entry.to : entry.from;
    const handle = typeof peer.handle === "string" ? peer.handle : "";
    const cut = handle.indexOf("/");
    const child = cut < 0 ? handle : handle.slice(cut + 1);
    const state = next.get(child) ?? { text: null, stoppedAtMs: null, running: null, reported: false };
    if (entry.direction === "out") {
      state.stoppedAtMs = null;
      state.running = true;
    } else if (entry.report) {
      state.text = entry.text;
      state.stoppedAtMs = entry.atMs ?? null;
      state.running = false;
      state.reported = true;
    } else if (!state.reported) {
      state.text = entry.text;
    }
    next.set(child, state);
  }
  const out = new Map<string, ChildState>([...next].map(([k, v]) => [k, { text: v.text, stoppedAtMs: v.stoppedAtMs, running: v.running }]));
  if (previous !== null && previous.size === out.size) {
    let same = true;
    for (const [k, v] of out) {
      const old = previous.get(k);
      if (old === undefined || old.text !== v.text || old.stoppedAtMs !== v.stoppedAtMs || old.running !== v.running) {
        same = false;
        break;
      }
    }
    if (same) return previous;
  }
  return out;
}

/** "Jump to latest": the floating button the chat screen shows while the view is away from the bottom. */
export function JumpToLatestButton({ onClick }: { onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label="Jump to latest"
      title="Jump to latest"
      onClick={onClick}
      className="inline-flex size-8 items-center justify-center rounded-full border border-cx-card-border bg-cx-card text-cx-text-2 shadow-cx-pop hover:text-cx-text"
    >
      <ChevronDown className="size-4" aria-hidden="true" />
    </button>
  );
}

export function TranscriptView(props: TranscriptViewProps) {
  const { blocks, running, compact, findTarget, workingLabel } = props;
  const groups = useReusing((previous: readonly TranscriptBlock[] | undefined, b: readonly TranscriptBlock[]) => groupActivity(b, previous), blocks);
  const searchBlockKey = findTarget?.blockKey ?? null;
  const rows = useReusing(
    (previous: readonly TranscriptRowData[] | undefined, g: typeof groups, c: typeof compact, r: typeof running, s: string | null, w: typeof workingLabel) =>
      rowsOf(g, { compact: c, running: r, searchBlockKey: s, workingLabel: w }, previous),
    groups,
    compact,
    running,
    searchBlockKey,
    workingLabel,
  );

  const children = useReusing((previous: ReadonlyMap<string, ChildState> | undefined, b: readonly TranscriptBlock[]) => childStates(b, previous ?? null), blocks);
  const context = useMemo<RowContext>(
    () => ({
      renderers: props.renderers ?? NO_RENDERERS,
      children,
      sessionStartMs: props.sessionStartMs ?? null,
      sessionEndMs: props.sessionEndMs ?? null,
    }),
    [props.renderers, children, props.sessionStartMs, props.sessionEndMs],
  );

  if (blocks.length === 0 && !running) {
    return <div className="mx-auto max-w-[800px] px-10 pt-7 text-[14px] text-cx-text-3 max-sm:px-4">{EMPTY_TEXT}</div>;
  }
  if (blocks.length === 0) {
    return (
      <div className="mx-auto max-w-[800px] px-10 pt-7 max-sm:px-4">
        {rows.map((row, i) => (
          <TranscriptRow key={row.key} row={row} prevRail={isRailRow(rows[i - 1])} nextRail={isRailRow(rows[i + 1])} current={false} targetKey={null} context={context} />
        ))}
      </div>
    );
  }
  return <VirtualRows {...props} rows={rows} context={context} />;
}

/** What a drawn row's element is given to: the list measures it, the pinned request looks at it. */
function rowNodeHandler(
  list: RefObject<Virtualizer<HTMLElement, HTMLDivElement> | null>,
  elements: RefObject<Map<string, HTMLDivElement>>,
  trackedKeys: RefObject<ReadonlySet<string>>,
  schedulePinned: () => void,
) {
  return (key: string, node: HTMLDivElement | null) => {
    list.current?.measureElement(node);
    if (node !== null) elements.current.set(key, node);
    else elements.current.delete(key);
    if (trackedKeys.current.has(key)) schedulePinned();
  };
}

/** The rows' own ways to fill themselves, by key: filling a row draws that row, not the list. */
type Fillers = Map<string, () => void>;

type RowSlotProps = {
  row: TranscriptRowData;
  index: number;
  top: number;
  /** The height of the empty box drawn while the row waits for its turn. */
  boxHeight: number;
  spacing: number;
  prevRail: boolean;
  nextRail: boolean;
  current: boolean;
  targetKey: string | null;
  context: RowContext;
  /** The list draws the row now; otherwise it waits as a box until it is filled. */
  drawn: boolean;
  attach: (node: HTMLDivElement | null) => void;
  fillers: Fillers;
  /** The row's box was replaced by the row: it is measured before the frame is drawn. */
  onFilled: (key: string) => void;
};

const RowSlot = memo(function RowSlot({
  row,
  index,
  top,
  boxHeight,
  spacing,
  prevRail,
  nextRail,
  current,
  targetKey,
  context,
  drawn,
  attach,
  fillers,
  onFilled,
}: RowSlotProps) {
  const key = row.key;
  const [filled, fill] = useReducer(() => true, false);
  useLayoutEffect(() => {
    fillers.set(key, fill);
    return () => {
      if (fillers.get(key) === fill) fillers.delete(key);
    };
  }, [fillers, key]);
  const shown = drawn || filled;
  const boxed = useRef(!shown);
  useLayoutEffect(() => {
    if (shown && boxed.current) onFilled(key);
    boxed.current = !shown;
  }, [shown, key, onFilled]);
  return (
    <div
      data-index={index}
      data-row-key={key}
      data-row-kind={row.kind}
      ref={attach}
      className="absolute top-0 left-0 w-full"
      style={{ transform: `translateY(${top}px)`, paddingBottom: spacing }}
    >
      {shown ? (
        <div className="mx-auto max-w-[800px] px-10 max-sm:px-4">
          <TranscriptRow row={row} prevRail={prevRail} nextRail={nextRail} current={current} targetKey={targetKey} context={context} />
        </div>
      ) : (
        <div style={{ height: boxHeight }} />
      )}
    </div>
  );
});

/** A row in range still drawn as an empty box, and how far it is from the view. */
type Waiting = { key: string; distance: number; row: TranscriptRowData };

type VirtualProps = TranscriptViewProps & { rows: readonly TranscriptRowData[]; context: RowContext };

function VirtualRows(props: VirtualProps) {
  const { rows, context, scrollContainer, findTarget, itemsBefore, older } = props;
  const latest = useLatest(props);

  // Height estimates: all rows once, at the first render with a container; prepended rows before
  // they reach the list. Anything else starts at the default height until it is measured.
  const estimates = useRef<Map<string, number> | null>(null);
  const [ready, setReady] = useState(false);
  const firstKey = useRef<string | null>(null);
  if (estimates.current !== null && firstKey.current !== null && rows[0] !== undefined && rows[0].key !== firstKey.current) {
    const width = usableWidth(scrollContainer.current?.clientWidth ?? 0);
    const map = estimates.current;
    for (let i = 0; i < rows.length && (rows[i] as TranscriptRowData).key !== firstKey.current; i++) {
      const row = rows[i] as TranscriptRowData;
      if (!map.has(row.key)) map.set(row.key, estimateRowHeight(row, width, spacingAfter(row, rows[i + 1])));
    }
  }
  firstKey.current = rows[0]?.key ?? null;

  // Every render until the container is there; then never again (the early return).
  const prepare = () => {
    if (estimates.current !== null || scrollContainer.current === null) return;
    const width = usableWidth(scrollContainer.current.clientWidth);
    const map = new Map<string, number>();
    rows.forEach((row, i) => map.set(row.key, estimateRowHeight(row, width, spacingAfter(row, rows[i + 1]))));
    estimates.current = map;
    setReady(true);
  };
  useLayoutEffect(prepare);
  // A container that comes into the document with the list gets its ref only after the list's
  // layout effects have run; this runs after the whole commit, so the rows come with the next
  // drawing instead of whenever something renders the list again.
  useEffect(prepare);

  const everOlder = useRef(false);
  if (itemsBefore > 0) everOlder.current = true;
  const paddingStart = TOP_PADDING + (everOlder.current ? HEADER : 0);

  const virtualizer = useRef<Virtualizer<HTMLElement, HTMLDivElement> | null>(null);
  const filled = useRef(new Set<string>());
  const keepsView = useCallback((item: VirtualItem, _delta: number, list: Virtualizer<HTMLElement, HTMLDivElement>) => {
    const offset = list.scrollOffset ?? 0;
    if (!list.itemSizeCache.has(item.key) || filled.current.delete(item.key as string)) return item.start < offset;
    return item.end <= offset && list.scrollDirection !== "backward";
  }, []);
  const rangeExtractor = useCallback((range: Range) => {
    // The rendered range is the viewport with 600 px above and below, not a count of rows.
    const v = virtualizer.current;
    const items = v?.measurementsCache ?? [];
    if (v === null || items.length === 0 || range.count === 0) return [];
    const offset = v.scrollOffset ?? 0;
    const height = v.scrollRect?.height ?? 0;
    const top = offset - MARGIN_PX;
    const bottom = offset + height + MARGIN_PX;
    let lo = 0;
    let hi = items.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if ((items[mid] as { end: number }).end <= top) lo = mid + 1;
      else hi = mid;
    }
    const indexes: number[] = [];
    for (let i = lo; i < items.length && (items[i] as { start: number }).start < bottom; i++) indexes.push(i);
    if (indexes.length === 0) indexes.push(Math.min(lo, items.length - 1));
    return indexes;
  }, []);

  // The list lays every row out again whenever its key function changes, so that function changes
  // only with the sequence of row keys: a streaming answer replaces the last row objects, not keys.
  const keyed = useReusing(
    (previous: { keyed: readonly TranscriptRowData[]; last: readonly TranscriptRowData[] } | undefined, r: readonly TranscriptRowData[]) =>
      ({ keyed: previous !== undefined && sameKeys(previous.last, r) ? previous.keyed : r, last: r }),
    rows,
  ).keyed;
  const getItemKey = useCallback((index: number) => keyed[index]?.key ?? index, [keyed]);
  // The list asks for the estimates of every row past each one measured: they are looked up by key
  // once per sequence of keys, not on each ask.
  const sizes = useReusing((_previous: Float64Array | null | undefined, k: readonly TranscriptRowData[], known: boolean) => {
    const map = estimates.current;
    return !known || map === null ? null : Float64Array.from(k, (row) => map.get(row.key) ?? DEFAULT_ROW_HEIGHT);
  }, keyed, ready);
  const estimateSize = useCallback((index: number) => sizes?.[index] ?? DEFAULT_ROW_HEIGHT, [sizes]);

  // The pinned request is looked at once per frame, however many scroll events and list changes
  // the frame brings.
  const pinnedTracker = useRef<() => void>(() => {});
  const pinnedFrame = useRef<number | null>(null);
  const schedulePinned = useCallback(() => {
    if (pinnedFrame.current !== null) return;
    pinnedFrame.current = requestAnimationFrame(() => {
      pinnedFrame.current = null;
      pinnedTracker.current();
    });
  }, []);
  const olderCheck = useRef<() => void>(() => {});
  const follow = useFollowBottom(
    scrollContainer,
    findTarget != null,
    props.startUnveiled === true,
    props.onAtBottomChange,
    () => {
      schedulePinned();
      olderCheck.current();
    },
    props.control,
  );

  const v = useVirtualizer<HTMLElement, HTMLDivElement>({
    count: rows.length,
    getScrollElement: () => scrollContainer.current,
    estimateSize,
    getItemKey,
    rangeExtractor,
    paddingStart,
    scrollPaddingStart: FIND_ROOM_PX,
    // The list opens at its end, by the estimates, so the first rows drawn are the last ones.
    initialOffset: () => {
      let total = paddingStart;
      for (let i = 0; i < rows.length; i++) total += estimateSize(i);
      return Math.max(0, total - (scrollContainer.current?.clientHeight ?? 0));
    },
    anchorTo: "end",
    useAnimationFrameWithResizeObserver: false,
    enabled: ready,
    onChange: () => schedulePinned(),
  });
  virtualizer.current = v;
  // A row's first drawing keeps the view in place when the row is above it, as the list does on a
  // row's first measuring: a row that filled its box counts as one, though its box was measured.
  // Other measurings are the list's own rule: only rows wholly above, not while scrolling back.
  v.shouldAdjustScrollPositionOnItemSizeChange = keepsView;

  useImperativeHandle(
    props.list,
    () => ({
      scrollToLatest() {
        const el = scrollContainer.current;
        el?.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
      },
    }),
    [scrollContainer],
  );

  // Every change of the total height: stay on the bottom when following, then look again.
  const total = v.getTotalSize();
  useLayoutEffect(() => {
    if (!ready) return;
    follow.pin();
    follow.evaluate();
  }, [total, ready, follow]);

  // The pinned request: the last user request above the line under the container's top.
  const steered = props.steeredKeys ?? NO_KEYS;
  // Looked for again only when the row keys change; the row objects are taken from the rows drawn.
  const tracked = useMemo(() => {
    const list: Array<{ key: string; index: number }> = [];
    keyed.forEach((row, index) => {
      if (row.kind === "user" && !steered.has(row.key)) list.push({ key: row.key, index });
    });
    return list;
  }, [keyed, steered]);
  const elements = useRef(new Map<string, HTMLDivElement>());
  const pinned = useRef<string | null>(null);
  const trackedIndexes = useMemo(() => tracked.map((t) => t.index), [tracked]);
  pinnedTracker.current = () => {
    // From the list's own positions: a row's bubble is its box less the space under it.
    const measured = v.measurementsCache;
    const drawnItems = v.getVirtualItems();
    const first = v.range?.startIndex ?? 0;
    const last = drawnItems[drawnItems.length - 1]?.index ?? -1;
    const at = pinnedAt({
      offset: v.scrollOffset ?? 0,
      from: PINNED_FROM_PX,
      line: PINNED_LINE_PX,
      tracked: trackedIndexes,
      first,
      bubble: (index) => {
        const item = measured[index];
        const row = rows[index];
        if (item === undefined || row?.kind !== "user" || index < first || index > last) return null;
        return { top: item.start, bottom: item.end - spacingAfter(row, rows[index + 1]) };
      },
    });
    const found = at === null ? undefined : rows[trackedIndexes[at] as number];
    const candidate = found?.kind === "user" ? found : null;
    const key = candidate?.key ?? null;
    if (key !== pinned.current) {
      pinned.current = key;
      latest.current.onPinnedRequestChange?.(candidate);
    }
  };
  const trackedKeys = useMemo(() => new Set(tracked.map((t) => t.key)), [tracked]);
  const trackedKeysRef = useRef(trackedKeys);
  trackedKeysRef.current = trackedKeys;
  const refs = useRef<RowRefs | null>(null);
  refs.current ??= rowRefs(rowNodeHandler(virtualizer, elements, trackedKeysRef, schedulePinned));
  const rowRef = refs.current.refFor;
  useEffect(
    () => () => {
      if (pinnedFrame.current !== null) cancelAnimationFrame(pinnedFrame.current);
    },
    [],
  );

  // Earlier pages: asked for near the top, applied only once scrolling pauses.
  const olderTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  olderCheck.current = () => {
    const { itemsBefore: before, older: state, fetchOlder, applyOlder } = latest.current;
    const el = scrollContainer.current;
    if (el === null || before <= 0 || el.scrollTop >= OLDER_SCREENS * el.clientHeight) return;
    if (state === "idle" || state === "failed") {
      fetchOlder();
    } else if (state === "ready") {
      const quiet = performance.now() - follow.lastScrollAt();
      if (!follow.touching() && quiet >= OLDER_QUIET_MS) applyOlder();
      else if (olderTimer.current === null) {
        olderTimer.current = setTimeout(() => {
          olderTimer.current = null;
          olderCheck.current();
        }, Math.max(16, OLDER_QUIET_MS - quiet));
      }
    }
  };
  useEffect(() => {
    if (!ready) return;
    olderCheck.current();
    if (older !== "failed") return;
    const retry = setTimeout(() => olderCheck.current(), OLDER_RETRY_MS);
    return () => clearTimeout(retry);
  }, [ready, older, rows, itemsBefore]);
  useEffect(
    () => () => {
      if (olderTimer.current !== null) clearTimeout(olderTimer.current);
    },
    [],
  );

  // The current find match: the row at the top with room above it.
  const findKey = findTarget?.blockKey ?? null;
  const findOccurrence = findTarget?.occurrence ?? 0;
  // Only a new target scrolls; rows that change under the same target leave the view alone.
  const findScroll = useLatest({ rows, follow, v });
  useEffect(() => {
    if (findKey === null || !ready) return;
    const { rows: now, follow: f, v: list } = findScroll.current;
    const index = now.findIndex((row) => holdsKey(row, findKey));
    if (index < 0) return;
    f.stopFollowing();
    f.unveil();
    list.scrollToIndex(index, { align: "start" });
  }, [findKey, findOccurrence, ready, findScroll]);

  // The first rows drawn while visible end the screen transition's wait, on the next frame.
  const items = ready ? v.getVirtualItems() : [];
  const painted = useRef(false);
  useEffect(() => {
    if (painted.current || !follow.unveiled || items.length === 0) return;
    // Marked only once the frame came: a change of the drawn rows before it cancels this frame and
    // asks for the next one, instead of losing the report.
    const frame = requestAnimationFrame(() => {
      painted.current = true;
      latest.current.onPainted?.();
    });
    return () => cancelAnimationFrame(frame);
  }, [follow.unveiled, items.length, latest]);

  const searchRowKey = findKey === null ? null : (rows.find((row) => holdsKey(row, findKey))?.key ?? null);

  // Until the first paint every row in range is drawn; later, a row that enters the margin waits
  // for its turn (below) as an empty box of its known size, unless it is already in the view or
  // holds the current find match, which the chat screen looks for on the next frames.
  const fillers = useRef<Fillers>(new Map());
  // Its box kept the row's element, so the list measures it as it fills, before the frame is
  // drawn: the rows below and the scroll position move in the same frame as the row.
  const onFilled = useCallback((key: string) => {
    const node = elements.current.get(key);
    if (node === undefined) return;
    filled.current.add(key);
    virtualizer.current?.measureElement(node);
  }, []);
  const full = useRef(new Set<string>());
  const prepared = useRef(new Set<string>());
  const waiting = useRef<Waiting[]>([]);
  const viewTop = v.scrollOffset ?? 0;
  const viewBottom = viewTop + (v.scrollRect?.height ?? 0);
  const distanceOf = (item: { start: number; end: number }) => Math.max(0, item.start - viewBottom, viewTop - item.end);
  const drawsNow = (key: string, item: { start: number; end: number }) =>
    !painted.current || full.current.has(key) || key === searchRowKey || distanceOf(item) === 0;
  const drawFrame = useRef<number | null>(null);
  const drawWaiting = useRef<() => void>(() => {});
  drawWaiting.current = () => {
    drawFrame.current = null;
    const started = performance.now();
    let steps = 0;
    let fills = 0;
    // One step with Markdown a frame: rendering its text, or making its elements.
    let heavy = false;
    for (;;) {
      const next = waiting.current[0];
      if (next === undefined) break;
      if (full.current.has(next.key)) {
        waiting.current.shift();
        continue;
      }
      const urgent = next.distance <= URGENT_PX;
      if (!urgent && (heavy || fills >= DRAW_ROWS || (steps > 0 && performance.now() - started >= DRAW_BUDGET_MS))) break;
      steps += 1;
      const texts = markdownTexts(next.row);
      heavy = texts.length > 0;
      if (!urgent && !prepared.current.has(next.key)) {
        // Once: a text whose code waits for its grammar is rendered again by its drawing.
        prepared.current.add(next.key);
        const unrendered = texts.filter(markdownToPrepare);
        if (unrendered.length > 0) {
          unrendered.forEach(prepareMarkdown);
          continue;
        }
      }
      waiting.current.shift();
      full.current.add(next.key);
      fills += 1;
      fillers.current.get(next.key)?.();
    }
    if (waiting.current.length > 0) drawFrame.current = requestAnimationFrame(() => drawWaiting.current());
  };
  // Rendering ahead in idle time: the rows waiting, nearest first, then the rows past the range,
  // the side the list scrolls to first. A text is tried once: one whose code waits for its grammar
  // is not kept, and is left to its drawing.
  const idleTask = useRef<{ cancel: () => void } | null>(null);
  const tried = useRef(new Set<string>());
  const prepareAhead = useRef<(timeLeft: () => number) => void>(() => {});
  prepareAhead.current = (timeLeft) => {
    idleTask.current = null;
    const list = virtualizer.current;
    const measured = list?.measurementsCache ?? [];
    const candidates: TranscriptRowData[] = waiting.current.map((w) => w.row);
    const first = items[0]?.index;
    const last = items[items.length - 1]?.index;
    if (first !== undefined && last !== undefined) {
      const above: TranscriptRowData[] = [];
      for (let i = first - 1, px = 0; i >= 0 && px < AHEAD_PX; i--) {
        px += measured[i]?.size ?? DEFAULT_ROW_HEIGHT;
        const row = rows[i];
        if (row !== undefined) above.push(row);
      }
      const below: TranscriptRowData[] = [];
      for (let i = last + 1, px = 0; i < rows.length && px < AHEAD_PX; i++) {
        px += measured[i]?.size ?? DEFAULT_ROW_HEIGHT;
        const row = rows[i];
        if (row !== undefined) below.push(row);
      }
      if (list?.scrollDirection === "backward") candidates.push(...above, ...below);
      else candidates.push(...below, ...above);
    }
    for (const row of candidates) {
      for (const text of markdownTexts(row)) {
        if (tried.current.has(text) || !markdownToPrepare(text)) continue;
        if (timeLeft() < IDLE_LEFT_MS) {
          scheduleAhead();
          return;
        }
        if (tried.current.size >= TRIED_TEXTS) tried.current.clear();
        tried.current.add(text);
        prepareMarkdown(text);
      }
    }
  };
  const scheduleAhead = () => {
    if (idleTask.current !== null) return;
    if (typeof window.requestIdleCallback === "function") {
      const id = window.requestIdleCallback((deadline) => prepareAhead.current(() => deadline.timeRemaining()));
      idleTask.current = { cancel: () => window.cancelIdleCallback(id) };
    } else {
      const id = setTimeout(() => {
        const started = performance.now();
        prepareAhead.current(() => started + IDLE_FALLBACK_MS - performance.now());
      }, 0);
      idleTask.current = { cancel: () => clearTimeout(id) };
    }
  };
  useEffect(
    () => () => {
      idleTask.current?.cancel();
      idleTask.current = null;
    },
    [],
  );

  useLayoutEffect(() => {
    const inRange = new Set<string>();
    const pending: Waiting[] = [];
    for (const item of items) {
      const key = item.key as string;
      inRange.add(key);
      if (drawsNow(key, item)) full.current.add(key);
      else pending.push({ key, distance: distanceOf(item), row: rows[item.index] as TranscriptRowData });
    }
    refs.current?.keepOnly(inRange);
    for (const key of full.current) if (!inRange.has(key)) full.current.delete(key);
    for (const key of prepared.current) if (!inRange.has(key) || full.current.has(key)) prepared.current.delete(key);
    for (const key of filled.current) if (!inRange.has(key)) filled.current.delete(key);
    pending.sort((a, b) => a.distance - b.distance);
    waiting.current = pending;
    if (pending.length > 0 && drawFrame.current === null) drawFrame.current = requestAnimationFrame(() => drawWaiting.current());
    if (painted.current && items.length > 0) scheduleAhead();
  });
  useEffect(
    () => () => {
      if (drawFrame.current !== null) cancelAnimationFrame(drawFrame.current);
    },
    [],
  );

  return (
    <div
      data-transcript=""
      className="relative w-full"
      style={{ height: ready ? total : undefined, visibility: follow.unveiled ? "visible" : "hidden" }}
    >
      {everOlder.current && (
        <div className="absolute inset-x-0 flex items-center justify-center text-[12px] text-cx-text-3" style={{ top: TOP_PADDING, height: HEADER }}>
          {itemsBefore > 0 ? "Loading earlier messages" : null}
        </div>
      )}
      {items.map((item) => {
        const row = rows[item.index] as TranscriptRowData;
        const key = item.key as string;
        const next = rows[item.index + 1];
        const spacing = spacingAfter(row, next);
        const current = row.key === searchRowKey;
        return (
          <RowSlot
            key={key}
            row={row}
            index={item.index}
            top={item.start - v.options.scrollMargin}
            boxHeight={Math.max(0, item.size - spacing)}
            spacing={spacing}
            prevRail={isRailRow(rows[item.index - 1])}
            nextRail={isRailRow(next)}
            current={current}
            targetKey={current ? findKey : null}
            context={context}
            drawn={drawsNow(key, item)}
            attach={rowRef(row.key)}
            fillers={fillers.current}
            onFilled={onFilled}
          />
        );
      })}
    </div>
  );
}
