// What every decoder of outside data shares: a bounded list that keeps the entries that fit and
// drops the others on their own, and the refusal of an answer that does not fit as a whole.
//
//   const answer = z.object({ rows: listOf(row, 500) });
//   const { rows } = decodeWith(answer, value, "The gateway sent an unreadable agent list.");

import { z } from "./schema";

/**
 * A list of at most `max` entries, keeping those that fit `entry`: one odd entry never hides its
 * neighbours. Anything but a list, or a longer one, is refused.
 */
export const listOf = <T extends z.ZodType>(entry: T, max: number) =>
  z
    .array(z.unknown())
    .max(max)
    .transform((list) =>
      list.flatMap((item): z.output<T>[] => {
        const parsed = entry.safeParse(item);
        return parsed.success ? [parsed.data] : [];
      }),
    );

/** `value` as `schema` reads it, or an error with `unreadable`, the sentence that says what could not be read. */
export function decodeWith<S extends z.ZodType>(schema: S, value: unknown, unreadable: string): z.output<S> {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw new Error(unreadable);
  return parsed.data;
}

/** An optional field that is left out when it has the wrong type, rather than costing its record. */
export const lenient = <T extends z.ZodType>(schema: T) => schema.optional().catch(undefined);
