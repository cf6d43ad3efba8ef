// The General tab's texts and the local history status as the tab reads it.

import { queryOptions } from "@tanstack/react-query";
import { localHistoryStatus } from "../../model/transcript/history";
import { z } from "../../shared/schema";

const count = z.number().int().nonnegative();
const historyStatusSchema = z.object({ enabled: z.boolean(), chats: count, bytes: count });
export type LocalHistoryStatus = z.infer<typeof historyStatusSchema>;

export const HISTORY_STATUS_KEY = ["history-status"] as const;

export const historyStatusQuery = () =>
  queryOptions({
    queryKey: HISTORY_STATUS_KEY,
    queryFn: async (): Promise<LocalHistoryStatus> => {
      const parsed = historyStatusSchema.safeParse(await localHistoryStatus());
      if (!parsed.success) throw new Error("The local history status could not be read.");
      return parsed.data;
    },
  });

/** Kilo and mega are 1000-based: 999,999 bytes are "1000 KB", 2,500,000 are "2.5 MB". */
export function historySizeText(bytes: number): string {
  if (bytes < 1_000_000) return `${Math.max(1, Math.round(bytes / 1000))} KB`;
  const mb = bytes / 1_000_000;
  return bytes < 10_000_000 ? `${mb.toFixed(1)} MB` : `${Math.round(mb)} MB`;
}

export function historyCopiesText({ chats, bytes }: { chats: number; bytes: number }): string {
  return `${chats} ${chats === 1 ? "chat" : "chats"}, ${historySizeText(bytes)}`;
}

/** The hint under "Enter sends message" while it is off; none while it is on. */
export function sendOnEnterHint(on: boolean, { phoneOrTablet, sendKey }: { phoneOrTablet: boolean; sendKey: string }): string | undefined {
  if (on) return undefined;
  if (phoneOrTablet) return "Off: Enter adds a new line.";
  return `Off: Enter adds a new line, ${sendKey} sends.`;
}
