// Skills and MCP servers on every machine: the Skills tab and the setup's summary of them.

export { MachineSkillsSummary } from "./MachineSkillsSummary";
export { SkillsTab } from "./SkillsTab";
