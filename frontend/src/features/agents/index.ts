// The agents each machine offers: the Agents tab's list, their accounts, installing and signing them in.

export { AgentsList } from "./AgentsList";
export { AgentSetupList, AgentSignInView, decodeSetupRows, SignInBadge, SignInCard, type VozozorSetupRow } from "./setup";
