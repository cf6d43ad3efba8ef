// Keeping a machine awake while its agents work.

export { KeepAwakeRow } from "./KeepAwakeRow";
