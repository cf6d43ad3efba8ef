// Which later turns an undo of one turn also takes back: a rewind puts the files back as they were
// before that turn, so the edits every later turn made are lost with it.

type EditsLike = { kind: string; key: string; turn?: string | null };

/** The number of later turns (by their edits blocks after `key`) whose edits an undo also drops. */
export function laterEditTurns(blocks: readonly EditsLike[], key: string): number {
  const at = blocks.findIndex((b) => b.key === key);
  if (at < 0) return 0;
  const own = blocks[at]?.turn ?? null;
  const later = new Set<string>();
  for (const block of blocks.slice(at + 1)) {
    if (block.kind === "edits" && typeof block.turn === "string" && block.turn !== own) later.add(block.turn);
  }
  return later.size;
}

/** What the undo dialog says. */
export function undoBody(laterTurns: number): string {
  const base = "Files go back to before this turn.";
  if (laterTurns <= 0) return base;
  return `${base} The edits of ${laterTurns === 1 ? "1 later turn are" : `${laterTurns} later turns are`} undone too.`;
}
