// The sidebar: machines, project sections, chat rows, the detail card, worktree clean-up.

export { Sidebar, type SidebarProps } from "./Sidebar";
export { SidebarFrame } from "./SidebarFrame";
export { hostHealthWords } from "./model";
