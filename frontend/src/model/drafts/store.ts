// The unsent drafts of every conversation, one store per page. Text and mentions survive a reload
// (stored 300 ms after the last change, and at once when the page is hidden or left); attachments
// and destinations live only as long as the page.
//
//   const key = draftKey(hostId, sessionId);
//   composerDrafts.getState().setDraft(key, "hello");
//   composerDrafts.getState().mergeDraft(key, refused.text, refused.attachments, refused.mentions);

import type { Attachment, Destination } from "./content";
import { mergeText } from "./content";
import { adjustMentions, validMentions, type Mention } from "../mentions/mentions";
import { persistedStorage } from "../../platform/storage/persisted";
import { isPlainObject, onPageLeave } from "../../platform/storage/storage";
import { createStore, type StoreApi } from "../../shared/store";

export const DRAFTS_KEY = "hgw.composer.drafts.v1";
const WRITE_DELAY_MS = 300;

/** The draft key of a conversation: machine id, a colon, chat id. */
export function draftKey(hostId: string, sessionId: string): string {
  return `${hostId}:${sessionId}`;
}

export type DraftsState = {
  drafts: Record<string, string>;
  mentions: Record<string, Mention[]>;
  attachments: Record<string, Attachment[]>;
  destinations: Record<string, Destination>;
};

export type DraftsActions = {
  /** Without `mentions`, the stored ones follow the edit from the previous text. */
  setDraft(key: string, text: string, mentions?: Mention[]): void;
  updateAttachments(key: string, update: (current: Attachment[]) => Attachment[]): void;
  /** Puts a refused message back in front of the stored draft; its attachments get fresh ids. */
  mergeDraft(key: string, text: string, attachments: readonly Omit<Attachment, "id">[], mentions?: Mention[]): void;
  setDestination(key: string, destination: Destination | null): void;
};

export type DraftsStore = DraftsState & DraftsActions;

let attachmentCounter = 0;

/** The next attachment id of the page. */
export function nextAttachmentId(): number {
  attachmentCounter += 1;
  return attachmentCounter;
}

const IMAGE_PLACEHOLDER = /\[img:\d+\]/g;

/** The stored value as drafts: older forms repaired, anything unreadable dropped. */
export function readStoredDrafts(value: unknown): Pick<DraftsState, "drafts" | "mentions"> {
  const drafts: Record<string, string> = {};
  const mentions: Record<string, Mention[]> = {};
  if (!isPlainObject(value)) return { drafts, mentions };
  for (const [key, entry] of Object.entries(value)) {
    if (typeof entry === "string") {
      // An older form kept images as placeholders in the text; the images themselves are gone.
      const text = entry.replace(IMAGE_PLACEHOLDER, "");
      if (text !== "") drafts[key] = text;
    } else if (isPlainObject(entry) && typeof entry.text === "string") {
      if (entry.text === "") continue;
      drafts[key] = entry.text;
      const kept = validMentions(entry.mentions, entry.text);
      if (kept.length > 0) mentions[key] = kept;
    }
  }
  return { drafts, mentions };
}

/** What is stored: each key's text, or {text, mentions} when it has mentions. */
export function storedForm(state: Pick<DraftsState, "drafts" | "mentions">): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, text] of Object.entries(state.drafts)) {
    const list = state.mentions[key];
    out[key] = list !== undefined && list.length > 0 ? { text, mentions: list } : text;
  }
  return out;
}

function setKey<T>(map: Record<string, T>, key: string, value: T | undefined): Record<string, T> {
  if (value === undefined) {
    if (!(key in map)) return map;
    const copy = { ...map };
    delete copy[key];
    return copy;
  }
  return { ...map, [key]: value };
}

export function createDraftsStore(key: string = DRAFTS_KEY) {
  const storage = persistedStorage<DraftsState, Record<string, unknown>>(key, {
    toBare: storedForm,
    fromBare: readStoredDrafts,
    writeDelayMs: WRITE_DELAY_MS,
  });
  const initial = storage.read({ drafts: {}, mentions: {}, attachments: {}, destinations: {} });
  const store = createStore<DraftsStore>()((set, get) => ({
    ...initial,
    setDraft(draft, text, mentions) {
      const state = get();
      const previousText = state.drafts[draft] ?? "";
      const previousMentions = state.mentions[draft] ?? [];
      const nextMentions = mentions ?? adjustMentions(previousText, text, previousMentions);
      if (previousText === text && nextMentions === previousMentions) return;
      set({
        drafts: setKey(state.drafts, draft, text === "" ? undefined : text),
        mentions: setKey(state.mentions, draft, text === "" || nextMentions.length === 0 ? undefined : nextMentions),
      });
    },
    updateAttachments(draft, update) {
      const current = get().attachments[draft] ?? [];
      const next = update(current);
      if (next === current) return;
      set({ attachments: setKey(get().attachments, draft, next.length === 0 ? undefined : next) });
    },
    mergeDraft(draft, text, attachments, mentions = []) {
      const state = get();
      const merged = mergeText({ text, mentions }, { text: state.drafts[draft] ?? "", mentions: state.mentions[draft] ?? [] });
      const restored = attachments.map((a) => ({ id: nextAttachmentId(), media_type: a.media_type, base64: a.base64, name: a.name }));
      const allAttachments = [...restored, ...(state.attachments[draft] ?? [])];
      set({
        drafts: setKey(state.drafts, draft, merged.text === "" ? undefined : merged.text),
        mentions: setKey(state.mentions, draft, merged.text === "" || merged.mentions.length === 0 ? undefined : merged.mentions),
        attachments: setKey(state.attachments, draft, allAttachments.length === 0 ? undefined : allAttachments),
      });
    },
    setDestination(draft, destination) {
      set({ destinations: setKey(get().destinations, draft, destination ?? undefined) });
    },
  }));
  storage.attach(store as unknown as StoreApi<DraftsState>);
  return Object.assign(store, { storage });
}

export const composerDrafts = createDraftsStore();

if (typeof window !== "undefined") onPageLeave(() => composerDrafts.storage.flush());

// The last selection of each conversation's composer, for the page's life.
const carets = new Map<string, [number, number]>();

export function rememberCaret(key: string, selection: [number, number]): void {
  carets.set(key, selection);
}

/** The remembered selection clamped to the text, else the caret at its end. */
export function recalledCaret(key: string, textLength: number): [number, number] {
  const stored = carets.get(key);
  if (stored === undefined) return [textLength, textLength];
  return [Math.min(stored[0], textLength), Math.min(stored[1], textLength)];
}
