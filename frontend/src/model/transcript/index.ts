// A chat's transcript: the live timeline of one open chat, its caches and the blocks derived from
// it; features/transcript draws them. The chat screen mounts the hook and the view:
//
//   const chat = useChatTimeline(hostId, sessionId, visible, connected);
//   const scroller = useRef<HTMLDivElement>(null);
//   <div ref={scroller} className="overflow-y-auto">
//     <TranscriptView blocks={chat.blocks} running={chat.running} compact={compact} hostId={hostId}
//       scrollContainer={scroller} itemsBefore={chat.timeline.itemsBefore} older={chat.older}
//       fetchOlder={chat.fetchOlder} applyOlder={chat.applyOlder} startUnveiled={chat.restoredFromHotCache} />
//   </div>

// The live transcript of one chat (attach, restore from the caches, earlier pages, saving).
export {
  useChatTimeline,
  type Capabilities,
  type ChatTimeline,
  type ChatTimelineLinks,
  type SessionMeta,
} from "./useChatTimeline";
export { prepareLiveTranscript } from "./prepared";

// The pure model: reducer, cached form, derived values.
export { emptyTimeline, fromCachedTimeline, reduceTimeline, toCachedTimeline } from "./timeline";
export { useTimelineDerived, type SubAgentTask, type TimelineDerived } from "./derived";

// Blocks, groups and text forms (find in chat, "Copy as Markdown", edits counts).
export { blocksOf, collaborationTool, countDiffLines, groupActivity, needsAttention } from "./blocks";
export { blockText, contentText, entryText, transcriptMarkdown, workedWords } from "./text";
export { rowsOf } from "./rows";

// The caches and the local-history wrappers (Options screen, chat deletion).
export { forgetTranscript, loadTranscript, recentTranscripts, saveTranscript, type TranscriptRecord } from "./cache";
export { clearLocalHistory, forgetLocalHistory, localHistoryStatus, readLocalHistory, setLocalHistoryEnabled } from "./history";
export { decodeSubscriptionNotification, type SubscriptionNotification } from "./subscription";

export type * from "./types";
