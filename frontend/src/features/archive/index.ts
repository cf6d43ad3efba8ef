// Archiving chats and projects: the prompt before an archive that would lose work.

export { ArchivePromptDialog } from "./ArchivePromptDialog";
