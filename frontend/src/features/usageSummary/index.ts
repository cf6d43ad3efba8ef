// Agents' usage over the last 30 days.

export { UsageSummary } from "./UsageSummary";
