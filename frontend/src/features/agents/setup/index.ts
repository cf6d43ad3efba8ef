// The agent setup building blocks the setup wizard, the Agents tab and the agent picker place.

export { AgentSetupList, useAgentSetupInputs, type AgentSetupListProps } from "./AgentSetupList";
export { JobFailure, JobProgressChip, RunningJobDetails, type JobFailureProps, type JobNoun } from "./JobViews";
export { decodeSetupRow, decodeSetupRows, orderedMethods, type SignInMethod, type SignInState, type VozozorSetupRow } from "../../../model/agents/setup/model";
export { SignInBadge } from "./SignInBadge";
export { SignInCard, type SignInCardProps } from "./SignInCard";
export { AgentSignInView, type AgentSignInViewProps } from "./AgentSignInView";
