// The files an agent changed during a turn, as one block in the transcript: how many files and
// lines, the first few files, "Review" of the chat's worktree, and "Undo", which puts the files
// back as they were before the turn. The block only marks itself "Undone"; the transcript changes
// through the events the gateway sends after the rewind.

import { useState } from "react";
import { useRowState } from "../../model/transcript/rowState";
import type { EditsBlock as EditsBlockData, EditsFile } from "../../model/transcript/types";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";
import { LinkButton } from "../../ui/controls/Button";
import { undoBody } from "./later";

export type EditsBlockProps = {
  block: EditsBlockData;
  /** The undo handler of the chat when undo is available here (capability, turn id); true on success. */
  onUndo?: (turn: string) => Promise<boolean>;
  /** Opens the chat's worktree review; present when the chat has a folder and a branch. */
  onReview?: () => void;
  /** Later turns whose edits an undo of this one also drops. */
  laterTurns?: number;
  /** Opens one file's diff over the block's files that have one. */
  onOpenFile?: (path: string, files: readonly EditsFile[]) => void;
  /** Find in chat points into this block: the whole list shows. */
  expanded?: boolean;
};

const SHOWN_FILES = 3;
const MINUS = "\u2212";

const number = (n: number) => n.toLocaleString();

function splitPath(path: string): { dir: string; base: string } {
  const at = path.lastIndexOf("/");
  return at < 0 ? { dir: "", base: path } : { dir: path.slice(0, at + 1), base: path.slice(at + 1) };
}

function FileRow({ file, onOpen }: { file: EditsFile; onOpen?: () => void }) {
  const { dir, base } = splitPath(file.path);
  const disabled = file.diff === "" || onOpen === undefined;
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onOpen}
      className="flex h-6 w-full min-w-0 items-center gap-2 rounded px-1.5 text-left font-mono text-[12px] hover:bg-cx-chip disabled:hover:bg-transparent"
    >
      <span className="min-w-0 flex-1 truncate">
        <span className="text-cx-text-3">{dir}</span>
        <span className="text-cx-text">{base}</span>
      </span>
      {(file.added > 0 || file.removed === 0) && <span className="text-cx-green">+{number(file.added)}</span>}
      {file.removed > 0 && (
        <span className="text-cx-red">
          {MINUS}
          {number(file.removed)}
        </span>
      )}
    </button>
  );
}

/**
 * The header's words and the lines it counts: only changes made to the files count as edits. A
 * proposal still waiting reads as waiting, a refused one as not applied, so nobody takes a denied
 * edit for a done one.
 */
export function editsHeading(files: readonly EditsFile[]): { words: string; added: number; removed: number; done: boolean } {
  const count = files.length;
  const applied = files.filter((f) => f.applied);
  const sum = (list: readonly EditsFile[]) => ({ added: list.reduce((n, f) => n + f.added, 0), removed: list.reduce((n, f) => n + f.removed, 0) });
  const fileWord = (n: number) => (n === 1 ? "1 file" : `${number(n)} files`);
  if (applied.length === count) return { words: `Edited ${fileWord(count)}`, ...sum(files), done: true };
  if (applied.length > 0) return { words: `Edited ${number(applied.length)} of ${fileWord(count)}`, ...sum(applied), done: true };
  const words = files.some((f) => f.pending) ? `Proposed edit to ${fileWord(count)}` : `Edit not applied to ${fileWord(count)}`;
  return { words, ...sum(files), done: false };
}

type UndoState = "idle" | "undoing" | "undone";

export function EditsBlock({ block, onUndo, onReview, laterTurns = 0, onOpenFile, expanded = false }: EditsBlockProps) {
  const [showAll, setShowAll] = useState(false);
  const [confirming, setConfirming] = useState(false);
  // Kept outside the row, which the virtual list drops when it scrolls away.
  const [undo, setUndo] = useRowState<UndoState>(`undo:${block.key}`, "idle");
  const count = block.files.length;
  const turn = block.turn;
  const heading = editsHeading(block.files);
  // Nothing was changed when nothing was applied: there is nothing to undo.
  const undoable = onUndo !== undefined && turn !== null && heading.done;
  const all = showAll || expanded;
  const shown = all ? block.files : block.files.slice(0, SHOWN_FILES);
  const hidden = count - shown.length;
  const withDiff = block.files.filter((f) => f.diff !== "");

  const confirm = async () => {
    if (onUndo === undefined || turn === null || undo !== "idle") return;
    setUndo("undoing");
    const ok = await onUndo(turn);
    setUndo(ok ? "undone" : "idle");
  };

  return (
    <div className="flex flex-col gap-1 py-1 text-[13px]" data-edits-block={block.key}>
      <div className="flex min-w-0 items-center gap-2">
        <span aria-hidden="true" className="size-[7px] shrink-0 rounded-full border border-cx-rail bg-cx-canvas" />
        <span className="min-w-0 truncate text-cx-text-2" data-edits-heading="">
          {heading.words}
        </span>
        <span className={heading.done ? "text-cx-green" : "text-cx-text-3"}>+{number(heading.added)}</span>
        {heading.removed > 0 && (
          <span className={heading.done ? "text-cx-red" : "text-cx-text-3"}>
            {MINUS}
            {number(heading.removed)}
          </span>
        )}
        <span className="ml-auto flex items-center gap-3">
          {onReview !== undefined && <LinkButton onClick={onReview}>Review</LinkButton>}
          {undoable && (
            <LinkButton disabled={undo !== "idle"} onClick={() => undo === "idle" && setConfirming(true)}>
              {undo === "undoing" ? "Undoing…" : undo === "undone" ? "Undone" : "Undo"}
            </LinkButton>
          )}
        </span>
      </div>
      <div className="flex flex-col pl-4">
        {shown.map((file, i) => (
          <FileRow
            key={`${i}:${file.path}`}
            file={file}
            onOpen={onOpenFile === undefined || file.diff === "" ? undefined : () => onOpenFile(file.path, withDiff)}
          />
        ))}
        {hidden > 0 && (
          <LinkButton muted className="self-start px-1.5" onClick={() => setShowAll(true)}>
            {hidden === 1 ? "1 more file" : `${hidden} more files`}
          </LinkButton>
        )}
      </div>
      {undoable && (
        <ConfirmDialog
          open={confirming}
          onOpenChange={(open) => {
            if (!open && undo === "undoing") return;
            setConfirming(open);
          }}
          title="Undo these edits?"
          body={undoBody(laterTurns)}
          confirmLabel={undo === "undoing" ? "Undoing…" : "Undo"}
          danger
          onConfirm={confirm}
        />
      )}
    </div>
  );
}
