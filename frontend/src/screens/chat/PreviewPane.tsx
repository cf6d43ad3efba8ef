// The preview pane beside a chat's transcript: a toolbar and an empty content area over which the
// native side lays the preview web view. The pane keeps that web view on the area's rectangle, and
// sends picked elements and screenshots into the chat's draft.

import { ArrowLeft, ArrowRight, Camera, ExternalLink, MousePointerClick, RotateCw, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type MutableRefObject, type ReactNode } from "react";
import { previewCapture, previewClose, previewNavigate, previewOpen, previewPick, previewSetBounds } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import { listen } from "../../platform/bridge/ipc";
import { openExternal } from "../../platform/bridge/links";
import type { Rect } from "../../platform/bridge/types";
import type { ComposerApi } from "../../features/composer";
import { composerDrafts, draftKey, nextAttachmentId } from "../../model/drafts/store";
import { isObject } from "../../shared/fields";
import { IconButton } from "../../ui/controls/Button";
import { toastError } from "../../platform/toast";
import { Tooltip } from "../../ui/controls/Tooltip";
import { previewTarget } from "../../model/preview/store";

const BOUNDS_EVERY_MS = 250;
const MAX_TEXT = 2000;
const MAX_IMAGE = 16 * 1024 * 1024;

/** The address the field's text opens, or null for an empty field. */
export function addressToOpen(input: string): string | null {
  const text = input.trim();
  if (text === "") return null;
  return /^[A-Za-z]+:\/\//.test(text) ? text : `http://${text}`;
}

export type Pick = { cancelled: boolean; selector: string; text: string; image: { media_type: string; base64: string } | null; error: string | null };

/** A `preview-pick` payload, or null when it is unreadable. */
export function decodePick(value: unknown): Pick | null {
  if (!isObject(value)) return null;
  if (value.cancelled === true) return { cancelled: true, selector: "", text: "", image: null, error: null };
  if (typeof value.selector !== "string" || value.selector === "") return null;
  const image = value.image;
  const readable =
    isObject(image) && typeof image.media_type === "string" && image.media_type.startsWith("image/") && typeof image.base64 === "string" && image.base64.length <= MAX_IMAGE;
  return {
    cancelled: false,
    selector: value.selector.slice(0, MAX_TEXT),
    text: typeof value.text === "string" ? value.text.slice(0, MAX_TEXT) : "",
    image: readable ? { media_type: image.media_type as string, base64: image.base64 as string } : null,
    error: typeof value.error === "string" && value.error !== "" ? value.error.slice(0, MAX_TEXT) : null,
  };
}

/** What a picked element puts into the draft: Element `sel` ("text"): */
export function pickText(pick: Pick): string {
  return `Element \`${pick.selector}\`${pick.text !== "" ? ` ("${pick.text}")` : ""}: `;
}

/** Listens to a shell event while mounted; a stop before the listening started is honoured. */
function useShellEvent(name: string, handler: (payload: unknown) => void): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    let stop: (() => void) | null = null;
    let done = false;
    listen(name, (payload) => latest.current(payload)).then(
      (unlisten) => {
        if (done) unlisten();
        else stop = unlisten;
      },
      () => {},
    );
    return () => {
      done = true;
      stop?.();
    };
  }, [name]);
}

export type PreviewPaneProps = {
  hostId: string;
  sessionId: string;
  url: string;
  composer: MutableRefObject<ComposerApi | null>;
};

export function PreviewPane({ hostId, sessionId, url, composer }: PreviewPaneProps) {
  const [address, setAddress] = useState(url);
  const [current, setCurrent] = useState(url);
  const [picking, setPicking] = useState(false);
  const [capturing, setCapturing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const opened = useRef(false);
  const mounted = useRef(true);
  const lastBounds = useRef<string | null>(null);
  const area = useRef<HTMLDivElement>(null);
  const key = draftKey(hostId, sessionId);

  const rect = useCallback((): Rect | null => {
    const box = area.current?.getBoundingClientRect();
    return box === undefined ? null : { x: box.left, y: box.top, width: box.width, height: box.height };
  }, []);

  const openAddress = useCallback(async (target: string) => {
    const box = rect();
    if (box === null) return;
    setError(null);
    try {
      await previewOpen(target, box);
      // The pane went while the preview was being made: the close it sent came too early.
      if (!mounted.current) {
        previewClose().catch(() => {});
        return;
      }
      opened.current = true;
      setCurrent(target);
      setAddress(target);
      lastBounds.current = null;
    } catch (e) {
      if (!mounted.current) return;
      if (opened.current) toastError(errorText(e));
      else setError(errorText(e));
    }
  }, [rect]);

  useEffect(() => {
    setAddress(url);
    void openAddress(url);
  }, [url, openAddress]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      previewClose().catch(() => {});
    };
  }, []);

  // The web view follows the content area: on resizes of it or the window, and on a short timer for
  // moves that neither reports; at most one check per frame, and only a changed rectangle is sent.
  useEffect(() => {
    let frame = 0;
    const check = () => {
      frame = 0;
      const box = rect();
      if (box === null || !opened.current) return;
      const text = [box.x, box.y, box.width, box.height].join(",");
      if (text === lastBounds.current) return;
      lastBounds.current = text;
      previewSetBounds(box).catch(() => {});
    };
    const request = () => {
      if (frame === 0) frame = requestAnimationFrame(check);
    };
    const observer = new ResizeObserver(request);
    if (area.current !== null) observer.observe(area.current);
    window.addEventListener("resize", request);
    const timer = setInterval(request, BOUNDS_EVERY_MS);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", request);
      clearInterval(timer);
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [rect]);

  const attach = useCallback(
    (image: { media_type: string; base64: string }, name: string) =>
      composerDrafts.getState().updateAttachments(key, (list) => [...list, { id: nextAttachmentId(), media_type: image.media_type, base64: image.base64, name }]),
    [key],
  );

  const insert = (text: string) => {
    const api = composer.current;
    if (api !== null) {
      api.insertText(text);
      return;
    }
    const drafts = composerDrafts.getState();
    const before = drafts.drafts[key] ?? "";
    drafts.setDraft(key, before + (before !== "" && !/\s$/.test(before) ? " " : "") + text);
  };

  useShellEvent("preview-url", (payload) => {
    if (!isObject(payload) || typeof payload.url !== "string") return;
    setCurrent(payload.url);
    setAddress(payload.url);
  });

  useShellEvent("preview-pick", (payload) => {
    setPicking(false);
    const pick = decodePick(payload);
    if (pick === null || pick.cancelled) return;
    if (pick.image !== null) attach(pick.image, "element.png");
    else if (pick.error !== null) toastError(`Couldn't capture the element: ${pick.error}`);
    insert(pickText(pick));
  });

  useEffect(() => {
    if (!picking) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      setPicking(false);
      previewPick(false).catch(() => {});
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [picking]);

  const togglePick = async () => {
    const on = !picking;
    setPicking(on);
    try {
      await previewPick(on);
    } catch (e) {
      setPicking(false);
      toastError(errorText(e));
    }
  };

  const capture = async () => {
    setCapturing(true);
    try {
      const shot = await previewCapture();
      attach({ media_type: shot.media_type, base64: shot.base64 }, "preview.png");
    } catch (e) {
      toastError(`Couldn't capture the preview: ${errorText(e)}`);
    } finally {
      setCapturing(false);
    }
  };

  const navigate = (action: "back" | "forward" | "reload") => previewNavigate(action).catch((e) => toastError(errorText(e)));

  const tool = (label: string, icon: ReactNode, onClick: () => void, extra: { pressed?: boolean; disabled?: boolean; tip?: string } = {}) => (
    <Tooltip content={extra.tip ?? label}>
      <IconButton
        label={label}
        aria-pressed={extra.pressed}
        disabled={extra.disabled}
        onClick={onClick}
        className={extra.pressed === true ? "bg-cx-chip text-cx-blue" : undefined}
      >
        {icon}
      </IconButton>
    </Tooltip>
  );

  return (
    <section aria-label="Preview" data-preview-pane="" className="flex min-h-0 min-w-[320px] flex-1 flex-col border-l border-cx-border-soft">
      <div className="flex h-[38px] shrink-0 items-center gap-1 border-b border-cx-border-soft px-2">
        {tool("Back", <ArrowLeft aria-hidden="true" className="size-3.5" />, () => void navigate("back"))}
        {tool("Forward", <ArrowRight aria-hidden="true" className="size-3.5" />, () => void navigate("forward"))}
        {tool("Reload", <RotateCw aria-hidden="true" className="size-3.5" />, () => void navigate("reload"))}
        <form
          className="min-w-0 flex-1"
          onSubmit={(event) => {
            event.preventDefault();
            const target = addressToOpen(address);
            if (target !== null) void openAddress(target);
          }}
        >
          <input
            aria-label="Preview address"
            value={address}
            spellCheck={false}
            autoCorrect="off"
            autoCapitalize="off"
            autoComplete="off"
            onChange={(e) => setAddress(e.target.value)}
            onBlur={() => setAddress(current)}
            className="h-6 w-full rounded-md border border-cx-card-border bg-cx-card px-2 font-mono text-[12px] text-cx-text"
          />
        </form>
        {tool("Pick element", <MousePointerClick aria-hidden="true" className="size-3.5" />, () => void togglePick(), { pressed: picking })}
        {tool("Screenshot to chat", <Camera aria-hidden="true" className="size-3.5" />, () => void capture(), { disabled: capturing })}
        {tool("Open in browser", <ExternalLink aria-hidden="true" className="size-3.5" />, () => void openExternal(current).catch((e) => toastError(errorText(e))))}
        {tool("Close preview", <X aria-hidden="true" className="size-3.5" />, () => previewTarget.getState().close(), { tip: "Close" })}
      </div>
      <div ref={area} data-preview-area="" className="relative min-h-0 flex-1">
        {error !== null && (
          <p role="alert" className="p-4 text-[13px] text-cx-red">
            {error}
          </p>
        )}
      </div>
    </section>
  );
}
