// Reviews of a machine's branches: the changes and goal sections and the requests behind them.

export { ChangesSection, type ReviewTarget, ReviewWith } from "./ChangesSection";
export { DiffDialog, editsDialogFiles, type DialogFile } from "./DiffDialog";
export { GoalSection } from "./GoalSection";
export { baseRefError, type ChangedFile, changedFileSchema, checkoutSchema } from "./changes";
export { Counts, StatusLetter } from "./parts";
export {
  addReviewComment,
  deleteReviewComment,
  getReviewDiff,
  listReviewComments,
  reviewQueueKey,
  sendReview,
  setReviewed,
} from "./requests";
