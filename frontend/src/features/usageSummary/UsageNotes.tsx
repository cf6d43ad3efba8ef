// The muted lines under the usage summary: what its figures leave out, and since when an answer
// has been kept.

import { useSharedNow } from "../../shared/time/clocks";
import { summaryNotes } from "./notes";

export type UsageNotesProps = Omit<Parameters<typeof summaryNotes>[0], "now">;

export function UsageNotes(props: UsageNotesProps) {
  const now = useSharedNow(60_000);
  const notes = summaryNotes({ ...props, now });
  if (notes.length === 0) return null;
  return (
    <div className="mt-2 flex flex-col gap-0.5">
      {notes.map((note) => (
        <p key={note} className="text-[12px] text-cx-text-3">
          {note}
        </p>
      ))}
    </div>
  );
}
