// A modal over the chat that shows one changed file at a time in the diff view, with the file list
// on the left when there are several and the arrow keys moving between files.

import * as Radix from "@radix-ui/react-dialog";
import { ChevronLeft, ChevronRight, X } from "lucide-react";
import { useEffect, useRef } from "react";
import { LazyDiffView } from "../../ui/diff/LazyDiffView";
import { useBackClose } from "../../model/nav/overlay";
import { IconButton } from "../../ui/controls/Button";
import { Tooltip } from "../../ui/controls/Tooltip";
import type { EditsFile } from "../../model/transcript/types";
import { Counts, StatusLetter } from "./parts";

export type DialogFile = { path: string; diff: string; status: string; added: number; removed: number; syntheticHunks: boolean };

/** The files of a turn's edits as the dialog lists them: a file made from nothing is added, one emptied to nothing deleted. */
export function editsDialogFiles(files: readonly EditsFile[]): DialogFile[] {
  return files
    .filter((f) => f.diff !== "")
    .map((f) => ({
      path: f.path,
      diff: f.diff,
      status: /^--- \/dev\/null$/m.test(f.diff) ? "A" : /^\+\+\+ \/dev\/null$/m.test(f.diff) ? "D" : "M",
      added: f.added,
      removed: f.removed,
      syntheticHunks: f.syntheticHunks,
    }));
}

/** Whether the body or a diff or preformatted block inside it scrolls sideways. */
function scrollsSideways(body: HTMLElement | null): boolean {
  if (body === null) return false;
  if (body.scrollWidth > body.clientWidth) return true;
  for (const el of body.querySelectorAll<HTMLElement>(".cx-diff-view, pre, table")) {
    if (el.scrollWidth > el.clientWidth) return true;
  }
  return false;
}

export function DiffDialog({ files, openPath, onOpen, onClose }: { files: DialogFile[]; openPath: string | null; onOpen: (path: string) => void; onClose: () => void }) {
  const index = openPath === null ? -1 : files.findIndex((f) => f.path === openPath);
  const open = index >= 0;
  const body = useRef<HTMLDivElement>(null);
  useBackClose(open, onClose);

  // The dialog closes when its file is no longer among the files.
  useEffect(() => {
    if (openPath !== null && index < 0) onClose();
  }, [openPath, index, onClose]);

  useEffect(() => {
    body.current?.scrollTo?.({ top: 0 });
  }, [openPath]);

  const file = files[index];
  const go = (step: number) => {
    const next = files[index + step];
    if (next !== undefined) onOpen(next.path);
  };
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    if (event.metaKey || event.ctrlKey || event.shiftKey) return;
    // Over a wide diff the plain arrows scroll it; Alt with them changes file.
    if (scrollsSideways(body.current) !== event.altKey) return;
    event.preventDefault();
    go(event.key === "ArrowLeft" ? -1 : 1);
  };

  const many = files.length > 1;
  const slash = file?.path.lastIndexOf("/") ?? -1;
  return (
    <Radix.Root open={open} onOpenChange={(next) => !next && onClose()}>
      <Radix.Portal>
        <Radix.Overlay className="fixed inset-0 z-50 bg-cx-scrim" />
        <Radix.Content
          aria-describedby={undefined}
          onKeyDown={onKeyDown}
          className="fixed top-1/2 left-1/2 z-50 flex h-[100dvh] w-screen -translate-x-1/2 -translate-y-1/2 flex-col overflow-hidden bg-cx-card text-cx-text sm:max-h-[calc(100vh-64px)] sm:w-[calc(100vw-32px)] sm:max-w-[1180px] sm:rounded-[12px] sm:border sm:border-cx-card-border sm:shadow-cx-dialog"
          style={many ? undefined : { height: "auto" }}
        >
          {file !== undefined && (
            <>
              <header className="flex items-center gap-2 border-b border-cx-border-soft px-3 py-2 text-[13px]">
                <StatusLetter status={file.status} />
                <Radix.Title className="min-w-0 flex-1 truncate font-mono text-[12.5px]">
                  <span className="text-cx-text-3">{slash >= 0 ? file.path.slice(0, slash + 1) : ""}</span>
                  <span className="font-semibold">{slash >= 0 ? file.path.slice(slash + 1) : file.path}</span>
                </Radix.Title>
                <Counts added={file.added} removed={file.removed} />
                {many && (
                  <>
                    <span className="text-cx-text-3 tabular-nums">
                      {index + 1} / {files.length}
                    </span>
                    <Tooltip content="Previous file (←, or ⌥← over a wide diff)">
                      <IconButton label="Previous file" disabled={index === 0} onClick={() => go(-1)}>
                        <ChevronLeft className="size-4" />
                      </IconButton>
                    </Tooltip>
                    <Tooltip content="Next file (→, or ⌥→ over a wide diff)">
                      <IconButton label="Next file" disabled={index === files.length - 1} onClick={() => go(1)}>
                        <ChevronRight className="size-4" />
                      </IconButton>
                    </Tooltip>
                  </>
                )}
                <IconButton label="Close diff" onClick={onClose}>
                  <X className="size-4" />
                </IconButton>
              </header>
              <div className="flex min-h-0 flex-1">
                {many && (
                  <nav aria-label="Files" className="hidden w-[260px] shrink-0 overflow-y-auto border-r border-cx-border-soft py-1 lg:block">
                    {files.map((f) => (
                      <button
                        key={f.path}
                        type="button"
                        aria-current={f.path === file.path ? "true" : undefined}
                        onClick={() => onOpen(f.path)}
                        className={`flex w-full items-center gap-1.5 px-2 py-0.5 text-left font-mono text-[12px] hover:bg-cx-chip ${f.path === file.path ? "bg-cx-chip font-semibold" : ""}`}
                      >
                        <StatusLetter status={f.status} />
                        <span className="min-w-0 flex-1 truncate">{f.path}</span>
                      </button>
                    ))}
                  </nav>
                )}
                <div ref={body} className="min-h-0 min-w-0 flex-1 overflow-auto" data-testid="diff-dialog-body">
                  <LazyDiffView key={file.path} diff={file.diff} syntheticHunks={file.syntheticHunks} expanded />
                </div>
              </div>
            </>
          )}
        </Radix.Content>
      </Radix.Portal>
    </Radix.Root>
  );
}
