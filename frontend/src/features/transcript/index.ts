// Drawing a chat's transcript over the blocks of model/transcript: rows, following the bottom,
// earlier pages, the pinned request, find scrolling.
export {
  JumpToLatestButton,
  TranscriptView,
  type ChildState,
  type FindTarget,
  type TranscriptControl,
  type TranscriptListHandle,
  type TranscriptRenderers,
  type TranscriptViewProps,
} from "./TranscriptView";
export { USER_BUBBLE_SELECTOR } from "./TranscriptRow";
