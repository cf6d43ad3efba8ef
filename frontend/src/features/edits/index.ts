// The edits block of a turn and undoing it.

export { EditsBlock } from "./EditsBlock";
export { LaterEditsBlock } from "./LaterEditsBlock";
