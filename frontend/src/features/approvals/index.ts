// Approval and question cards, and the decisions sent back.

export { ApprovalCard, type ApprovalRequestLike } from "./ApprovalCard";
export { type ApprovalCapabilities, type Decision, type RequestState } from "./types";
