// The agents each machine offers: the Agents tab's list, their accounts, installing and signing them in.

export { AgentsList } from "./AgentsList";
export { AgentSetupList, decodeSetupRows, SignInBadge, SignInCard, type VozozorSetupRow } from "./setup";
