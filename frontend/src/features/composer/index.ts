// The message composer with its pickers ("/", "@", "#"), Slack links, voice input and the approval-mode menu.

export { type AcceptedDraft, Composer, type ComposerApi } from "./Composer";
