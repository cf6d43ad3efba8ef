// Issues on the page: the reference chip of a message with what the agent received, the chat
// header's issue chip with its live state and pull request, and the state icons.

export { IssueChip, issueChipText, type ChatIssue, type LiveIssueState } from "./IssueChip";
export { IssueReferenceChip } from "./IssueReferenceChip";
export { IssueStateIcon, NoStateIcon } from "./IssueStateIcon";
export { decodeIssueReference, fetchedTime, issueDisplayKey, openLabel, parseIssueText, receivedSummary, type IssueReference, type ParsedIssueText } from "./parse";
