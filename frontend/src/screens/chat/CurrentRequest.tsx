// The strip pinned at the top of the transcript while the user's current request is scrolled out
// of view: two lines of it, or all of it when expanded.

import { ChevronDown, ChevronUp, FileText } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";
import { dataUrl } from "../../model/drafts/attachments";
import { ImageView } from "../../ui/markdown/ImageView";
import type { ContentPart, UserBlock } from "../../model/transcript/types";

type Fields = Record<string, unknown>;
const text = (v: unknown) => (typeof v === "string" ? v : "");

function inlineText(part: ContentPart): string | null {
  const p = part as Fields;
  switch (part.type) {
    case "text":
      return text(p.text);
    case "issue_reference":
      return `${text(p.key)} ${text(p.title)}`.trim();
    case "slack_reference":
      return `Slack ${text(p.channel)}: ${text(p.title)}`;
    case "chat_reference":
      return `@${text(p.title)}`;
    default:
      return null;
  }
}

/** A file reference: icon, base name, then the folder in smaller dim text. */
export function FileReferenceChip({ path, workspacePath }: { path: string; workspacePath: string }) {
  const cut = path.lastIndexOf("/");
  const name = path.slice(cut + 1);
  const folder = cut > 0 ? path.slice(0, cut) : "";
  return (
    <span title={`${workspacePath}/${path}`} className="inline-flex h-6 max-w-full items-center gap-1 rounded-md border border-cx-border px-1.5 text-[12px] text-cx-text-2">
      <FileText aria-hidden="true" className="size-3.5 shrink-0" />
      <span className="shrink-0">{name}</span>
      {folder !== "" && <span className="truncate text-[11px] text-cx-text-3">{folder}</span>}
    </span>
  );
}

export function CurrentRequest({ request }: { request: UserBlock }) {
  const [expanded, setExpanded] = useState(false);
  const [overflows, setOverflows] = useState(false);
  const clamp = useRef<HTMLDivElement>(null);
  const parts = request.content;
  const images = parts.filter((p) => p.type === "image") as Array<{ media_type: string; base64: string }>;
  const files = parts.filter((p) => p.type === "file_reference") as Array<{ path: string; workspace_path: string }>;
  const texts = parts.map(inlineText).filter((t): t is string => t !== null && t !== "");

  useLayoutEffect(() => {
    const el = clamp.current;
    if (el === null || expanded) return;
    setOverflows(el.scrollHeight > el.clientHeight + 1 || images.length > 4);
  }, [request, expanded, images.length]);

  const imageLabel = images.length === 1 ? "1 image attachment" : `${images.length} image attachments`;
  return (
    <section aria-label="Current request" data-current-request="" className="relative border-b border-cx-border-soft bg-cx-canvas px-4 py-2 text-[13px] text-cx-text-2">
      {expanded ? (
        <div className="max-h-[40vh] overflow-y-auto pr-8">
          {texts.map((t, i) => (
            <p key={i} className="mb-1 whitespace-pre-wrap">
              {t}
            </p>
          ))}
          {files.length > 0 && (
            <div className="mt-1 flex flex-wrap gap-1">
              {files.map((f, i) => (
                <FileReferenceChip key={i} path={f.path} workspacePath={f.workspace_path} />
              ))}
            </div>
          )}
          {images.length > 0 && (
            <div aria-label={imageLabel} className="mt-1 flex flex-wrap gap-1.5">
              {images.map((img, i) => (
                <ImageView key={i} src={dataUrl(img)} alt="attachment" className="h-16 rounded object-cover" />
              ))}
            </div>
          )}
        </div>
      ) : (
        <div className="flex items-start gap-2 pr-8">
          <div
            ref={clamp}
            role={overflows ? "button" : undefined}
            tabIndex={overflows ? 0 : undefined}
            onClick={() => overflows && setExpanded(true)}
            className="line-clamp-2 min-w-0 flex-1"
          >
            {texts.join(" ")}
          </div>
          {images.length > 0 && (
            <div aria-label={imageLabel} className="flex shrink-0 items-center gap-1">
              {images.slice(0, 4).map((img, i) => (
                <ImageView key={i} src={dataUrl(img)} alt="attachment" className="size-8 rounded object-cover" />
              ))}
              {images.length > 4 && <span className="text-[12px] text-cx-text-3">+{images.length - 4}</span>}
            </div>
          )}
        </div>
      )}
      {(overflows || expanded) && (
        <button
          type="button"
          aria-label={expanded ? "Collapse request" : "Expand request"}
          title={expanded ? "Collapse request" : "Expand request"}
          onClick={() => setExpanded((e) => !e)}
          className="absolute top-2 right-3 flex size-6 items-center justify-center rounded-full border border-cx-card-border bg-cx-card text-cx-text-2"
        >
          {expanded ? <ChevronUp className="size-3.5" /> : <ChevronDown className="size-3.5" />}
        </button>
      )}
    </section>
  );
}
