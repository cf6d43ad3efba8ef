// A change in unified-diff text drawn as one column per file: line numbers, syntax colours, added
// and deleted lines marked. Large changes stay cheap: a file shows its first 800 changes and, once
// 3000 lines are shown, later files fold behind a "Show all" bar. With review on, line numbers
// select lines and comments show under them. Callers load it through LazyDiffView.

import { Fragment, useMemo, useState, useSyncExternalStore, type MouseEvent, type ReactNode } from "react";
import { grammarChanges, languageFor, subscribeGrammars, tokenizeLines, type LineToken } from "../markdown/highlight";
import { fileForm, hangClass, selectLine, shownFileCount, sideOf, thousands, MAX_FILE_LINES, type Selection, type Side } from "./budget";
import { displayPath, lineCount, parseDiff, type Change, type DiffFile, type Hunk } from "./parse";

export { MAX_DIFF_LINES, MAX_FILE_LINES, leadingColumns } from "./budget";
export type { Selection, Side } from "./budget";

export type Annotation = { side: Side; line: number; node: ReactNode };

export type DiffReview = {
  selection: Selection | null;
  onSelect: (selection: Selection) => void;
  annotations: readonly Annotation[];
  /** The comment form, shown under the selection's last line. */
  composer?: ReactNode;
};

export type DiffViewProps = {
  diff: string;
  /** The hunks were made up by the gateway: their header rows are hidden. */
  syntheticHunks?: boolean;
  /** No height limit. */
  expanded?: boolean;
  review?: DiffReview;
};

const COLLAPSED_MAX_HEIGHT = 384;

const plural = (n: number, one: string, many: string) => `${thousands(n)} ${n === 1 ? one : many}`;

export function DiffView({ diff, syntheticHunks = false, expanded = false, review }: DiffViewProps) {
  const files = useMemo(() => parseDiff(diff)?.filter((file) => file.hunks.length > 0) ?? [], [diff]);
  // Expansions last until the text changes.
  const [state, setState] = useState({ diff, syntheticHunks, allFiles: false, wholeFiles: new Set<number>() });
  if (state.diff !== diff || state.syntheticHunks !== syntheticHunks) {
    setState({ diff, syntheticHunks, allFiles: false, wholeFiles: new Set() });
  }
  const counts = useMemo(() => files.map(lineCount), [files]);
  const body =
    files.length === 0 ? (
      <PlainView text={diff} />
    ) : (
      <FilesView
        files={files}
        counts={counts}
        synthetic={syntheticHunks}
        allFiles={state.allFiles}
        wholeFiles={state.wholeFiles}
        onShowAllFiles={() => setState((s) => ({ ...s, allFiles: true }))}
        onShowWhole={(index) => setState((s) => ({ ...s, wholeFiles: new Set(s.wholeFiles).add(index) }))}
        review={review}
      />
    );
  return (
    <div className="cx-diff-view overflow-auto" data-testid="diff-view" style={expanded ? undefined : { maxHeight: COLLAPSED_MAX_HEIGHT }}>
      {body}
    </div>
  );
}

function FilesView(props: {
  files: DiffFile[];
  counts: number[];
  synthetic: boolean;
  allFiles: boolean;
  wholeFiles: Set<number>;
  onShowAllFiles: () => void;
  onShowWhole: (index: number) => void;
  review: DiffReview | undefined;
}) {
  const { files, counts, allFiles } = props;
  const shown = allFiles ? files.length : shownFileCount(counts);
  const folded = files.slice(shown);
  const foldedLines = counts.slice(shown).reduce((a, b) => a + b, 0);
  const many = files.length > 1;
  return (
    <div>
      {files.slice(0, shown).map((file, index) => (
        <FileSection
          key={index}
          file={file}
          header={many}
          synthetic={props.synthetic}
          whole={props.wholeFiles.has(index)}
          onShowWhole={() => props.onShowWhole(index)}
          review={index === 0 ? props.review : undefined}
        />
      ))}
      {folded.length > 0 && (
        <div className="border-t border-cx-border-soft text-[12px]" data-testid="diff-folded">
          <div className="flex items-center gap-2 bg-cx-chip px-2 py-1 text-cx-text-2">
            <span>
              {folded.length === 1 ? "1 more file" : `${thousands(folded.length)} more files`} · {plural(foldedLines, "line", "lines")}
            </span>
            <button type="button" className="text-cx-blue hover:underline" onClick={props.onShowAllFiles}>
              Show all
            </button>
          </div>
          {folded.map((file, i) => (
            <div key={i} className="flex justify-between gap-2 px-2 font-mono text-cx-text-3">
              <span className="truncate">{displayPath(file)}</span>
              <span>{plural(counts[shown + i] ?? 0, "line", "lines")}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

/** Per change key, the syntax tokens of its content; null when not coloured. */
function useTokens(path: string, hunks: Hunk[], coloured: boolean): Map<string, LineToken[]> | null {
  const grammars = useSyncExternalStore(subscribeGrammars, grammarChanges);
  return useMemo(() => {
    void grammars;
    if (!coloured) return null;
    const language = languageFor(path);
    if (language === null) return null;
    // Each side is tokenized as one text, so that a line inside a comment or string keeps its colour.
    const sides: { changes: Change[]; lines: string[] }[] = [
      { changes: [], lines: [] },
      { changes: [], lines: [] },
    ];
    for (const hunk of hunks) {
      for (const change of hunk.changes) {
        const side = change.kind === "delete" ? sides[0] : sides[1];
        side?.changes.push(change);
        side?.lines.push(change.content);
        if (change.kind === "normal") {
          sides[0]?.changes.push(change);
          sides[0]?.lines.push(change.content);
        }
      }
    }
    const tokens = new Map<string, LineToken[]>();
    for (const [index, side] of sides.entries()) {
      if (side.lines.length === 0) continue;
      const lines = tokenizeLines(side.lines.join("\n"), language);
      if (lines === null) return null;
      side.changes.forEach((change, i) => {
        // Context lines take their colours from the new side.
        if (index === 0 && change.kind === "normal") return;
        const line = lines[i];
        if (line !== undefined) tokens.set(change.key, line);
      });
    }
    return tokens;
  }, [path, hunks, coloured, grammars]);
}

function FileSection(props: {
  file: DiffFile;
  header: boolean;
  synthetic: boolean;
  whole: boolean;
  onShowWhole: () => void;
  review: DiffReview | undefined;
}) {
  const { file, review } = props;
  const path = displayPath(file);
  const form = useMemo(() => fileForm(file, props.whole), [file, props.whole]);
  const tokens = useTokens(path, form.hunks, form.coloured);
  const annotations = useMemo(() => {
    const bySideLine = new Map<string, ReactNode[]>();
    for (const a of review?.annotations ?? []) {
      const key = `${a.side}:${a.line}`;
      bySideLine.set(key, [...(bySideLine.get(key) ?? []), a.node]);
    }
    return bySideLine;
  }, [review?.annotations]);
  const selection = review?.selection?.path === path ? review.selection : null;
  const selected = useMemo(() => new Set(selection?.keys ?? []), [selection]);

  const click = (change: Change) => (event: MouseEvent) => {
    if (review === undefined) return;
    review.onSelect(selectLine(path, form.hunks, change, event.shiftKey, review.selection));
  };

  const rows: ReactNode[] = [];
  form.hunks.forEach((hunk, h) => {
    if (!props.synthetic) {
      rows.push(
        <tr key={`h${h}`} className="cx-diff-hunk">
          <td colSpan={3}>{hunk.content}</td>
        </tr>,
      );
    }
    for (const change of hunk.changes) {
      const kindClass = change.kind === "insert" ? "cx-diff-add" : change.kind === "delete" ? "cx-diff-del" : "cx-diff-ctx";
      const classes = ["cx-diff-line", kindClass, hangClass(change.content), selected.has(change.key) ? "cx-diff-selected" : null];
      const number = change.kind === "delete" ? change.oldLine : change.newLine;
      const lineTokens = tokens?.get(change.key);
      rows.push(
        <tr key={change.key} className={classes.filter((c) => c !== null).join(" ")} data-key={change.key}>
          <td className="cx-diff-gutter cx-diff-gutter-old" />
          <td className="cx-diff-gutter cx-diff-gutter-new" onClick={review ? click(change) : undefined}>
            {number}
          </td>
          <td className="cx-diff-code">
            {lineTokens === undefined
              ? change.content
              : lineTokens.map((token, t) => (
                  <span key={t} style={token.color === undefined ? undefined : { color: token.color }}>
                    {token.content}
                  </span>
                ))}
          </td>
        </tr>,
      );
      const { side } = sideOf(change);
      const notes: ReactNode[] = [];
      if (change.oldLine !== null && change.kind !== "insert") notes.push(...(annotations.get(`old:${change.oldLine}`) ?? []));
      if (change.newLine !== null && change.kind !== "delete") notes.push(...(annotations.get(`new:${change.newLine}`) ?? []));
      if (selection !== null && selection.endKey === change.key && review?.composer !== undefined) notes.push(review.composer);
      if (notes.length > 0) {
        rows.push(
          <tr key={`w${change.key}`} className="cx-diff-widget" data-side={side}>
            <td colSpan={3}>
              {notes.map((node, n) => (
                <Fragment key={n}>{node}</Fragment>
              ))}
            </td>
          </tr>,
        );
      }
    }
  });

  return (
    <section data-testid="diff-file" data-path={path}>
      {props.header && (
        <div className="sticky top-0 z-10 truncate border-b border-cx-border-soft bg-cx-card px-2 py-1 font-mono text-[12px] text-cx-text-2">
          {path}
        </div>
      )}
      <table className={review ? "cx-diff cx-diff-one cx-diff-review" : "cx-diff cx-diff-one"}>
        <colgroup>
          <col className="cx-diff-col-old" />
          <col className="cx-diff-col-new" />
          <col />
        </colgroup>
        <tbody>{rows}</tbody>
      </table>
      {form.cut && <ShowAllBar total={form.total} onShowAll={props.onShowWhole} />}
    </section>
  );
}

function ShowAllBar({ total, onShowAll }: { total: number; onShowAll: () => void }) {
  return (
    <div className="flex items-center gap-2 border-t border-cx-border-soft bg-cx-chip px-2 py-1 text-[12px] text-cx-text-2" data-testid="diff-cut">
      <span>
        {thousands(MAX_FILE_LINES)} of {thousands(total)} lines
      </span>
      <button type="button" className="text-cx-blue hover:underline" onClick={onShowAll}>
        Show all {thousands(total)} lines
      </button>
    </div>
  );
}

function plainClass(line: string): string {
  if (line.startsWith("+++") || line.startsWith("---")) return "font-medium text-cx-text-3";
  if (line.startsWith("@@")) return "text-cx-blue";
  if (line.startsWith("+")) return "bg-(--cx-diff-add-bg) text-(--cx-diff-add-text)";
  if (line.startsWith("-")) return "bg-(--cx-diff-del-bg) text-(--cx-diff-del-text)";
  return "";
}

/** Text that is no diff with hunks, line by line, cut after 800 lines until the user asks for all. */
function PlainView({ text }: { text: string }) {
  const [whole, setWhole] = useState({ text, on: false });
  if (whole.text !== text) setWhole({ text, on: false });
  const lines = useMemo(() => (text.endsWith("\n") ? text.slice(0, -1) : text).split("\n"), [text]);
  const cut = !whole.on && lines.length > MAX_FILE_LINES;
  const shown = cut ? lines.slice(0, MAX_FILE_LINES) : lines;
  return (
    <div data-testid="diff-plain">
      <pre className="m-0 whitespace-pre-wrap break-all px-2 font-mono text-[12px] leading-5">
        {shown.map((line, i) => (
          <div key={i} className={plainClass(line)}>
            {line === "" ? " " : line}
          </div>
        ))}
      </pre>
      {cut && <ShowAllBar total={lines.length} onShowAll={() => setWhole({ text, on: true })} />}
    </div>
  );
}

export default DiffView;
