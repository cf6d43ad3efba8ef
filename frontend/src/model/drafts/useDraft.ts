// The draft a composer edits: in the drafts store under its key (it survives unmounting and, for
// the text, reloads), or in the component's own state when there is no key. Both behave alike.

import { useCallback, useMemo, useState } from "react";
import type { Attachment, Destination } from "./content";
import { mergeText } from "./content";
import { adjustMentions, type Mention } from "../mentions/mentions";
import { useStore } from "../../shared/store";
import { composerDrafts, nextAttachmentId } from "./store";

export type DraftBinding = {
  text: string;
  mentions: Mention[];
  attachments: Attachment[];
  destination: Destination | null;
  setDraft(text: string, mentions?: Mention[]): void;
  updateAttachments(update: (current: Attachment[]) => Attachment[]): void;
  mergeDraft(text: string, attachments: readonly Omit<Attachment, "id">[], mentions?: Mention[]): void;
  setDestination(destination: Destination | null): void;
};

const NO_MENTIONS: Mention[] = [];
const NO_ATTACHMENTS: Attachment[] = [];

function useStoredDraft(key: string): DraftBinding {
  const text = useStore(composerDrafts, (s) => s.drafts[key] ?? "");
  const mentions = useStore(composerDrafts, (s) => s.mentions[key] ?? NO_MENTIONS);
  const attachments = useStore(composerDrafts, (s) => s.attachments[key] ?? NO_ATTACHMENTS);
  const destination = useStore(composerDrafts, (s) => s.destinations[key] ?? null);
  return useMemo(() => {
    const store = composerDrafts.getState;
    return {
      text,
      mentions,
      attachments,
      destination,
      setDraft: (t, m) => store().setDraft(key, t, m),
      updateAttachments: (u) => store().updateAttachments(key, u),
      mergeDraft: (t, a, m) => store().mergeDraft(key, t, a, m),
      setDestination: (d) => store().setDestination(key, d),
    };
  }, [key, text, mentions, attachments, destination]);
}

type LocalDraft = { text: string; mentions: Mention[]; attachments: Attachment[]; destination: Destination | null };

function useLocalDraft(): DraftBinding {
  const [draft, setState] = useState<LocalDraft>({ text: "", mentions: NO_MENTIONS, attachments: NO_ATTACHMENTS, destination: null });
  const setDraft = useCallback((text: string, mentions?: Mention[]) => {
    setState((d) => ({ ...d, text, mentions: mentions ?? adjustMentions(d.text, text, d.mentions) }));
  }, []);
  const updateAttachments = useCallback((update: (current: Attachment[]) => Attachment[]) => {
    setState((d) => {
      const next = update(d.attachments);
      return next === d.attachments ? d : { ...d, attachments: next };
    });
  }, []);
  const mergeDraft = useCallback((text: string, attachments: readonly Omit<Attachment, "id">[], mentions: Mention[] = []) => {
    setState((d) => {
      const merged = mergeText({ text, mentions }, { text: d.text, mentions: d.mentions });
      const restored = attachments.map((a) => ({ ...a, id: nextAttachmentId() }));
      return { ...d, text: merged.text, mentions: merged.mentions, attachments: [...restored, ...d.attachments] };
    });
  }, []);
  const setDestination = useCallback((destination: Destination | null) => setState((d) => ({ ...d, destination })), []);
  return useMemo(
    () => ({ ...draft, setDraft, updateAttachments, mergeDraft, setDestination }),
    [draft, setDraft, updateAttachments, mergeDraft, setDestination],
  );
}

/** The draft of `key`, or of the component when there is none. */
export function useDraft(key: string | undefined): DraftBinding {
  // Both are kept so the hooks run in the same order whatever the key; only one is used.
  const stored = useStoredDraft(key ?? "");
  const local = useLocalDraft();
  return key === undefined ? local : stored;
}
