// An edits block in a live chat: its undo warning counts the later turns' edits from the chat's
// newest blocks, read when they change, so a row drawn before a later turn's edits arrived still
// warns about them.

import type { ComponentProps } from "react";
import { useStore, type StoreApi } from "../../shared/store";
import type { TranscriptBlock } from "../../model/transcript/types";
import { EditsBlock } from "./EditsBlock";
import { laterEditTurns } from "./later";

export type BlocksStore = StoreApi<{ blocks: readonly TranscriptBlock[] }>;

export function LaterEditsBlock({ blocks, ...props }: Omit<ComponentProps<typeof EditsBlock>, "laterTurns"> & { blocks: BlocksStore }) {
  const laterTurns = useStore(blocks, (s) => laterEditTurns(s.blocks, props.block.key));
  return <EditsBlock {...props} laterTurns={laterTurns} />;
}
