// Chats talking to each other: agent-to-agent messages and their delivery, the chats a message
// refers to, child chats, the collaboration tools' lines, paused reception and a chat's peers.
export { AgentMessageRow } from "./AgentMessageRow";
export { ChatReferenceChip, chatExcerpt, decodeChatReference, type ChatReference } from "./ChatReferenceChip";
export { ChildCard } from "./ChildCard";
export type { ChildMessages } from "./child";
export { deliveryStatus, type DeliveryStatus } from "./delivery";
export { makeLookup, useCollabLookup, type CollabLookup } from "./lookup";
export { PeerRows, peerRowsOf } from "./PeerRows";
export { ReceptionStrip } from "./ReceptionStrip";
export { peerSummary, type PeerSummary } from "./summary";
export { collabToolText } from "./tools";
export { makeMessageActions, useMessageActions, type MessageActions } from "./useMessageActions";
