// Slack: the per-machine DM job and its state.

export { type SlackHostState, useSlackPerHost, useSlackPerHostState } from "./perHost";
