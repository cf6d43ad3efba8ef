// The gateway answers the new-chat screen reads, decoded where they arrive: a folder listing, a
// worktree choice, a model catalogue and an agent's accounts. An answer that does not fit is
// refused as unreadable, never cast; inside a list, an entry that does not fit is dropped on its
// own, so one odd entry never hides its neighbours.

import { z } from "../../shared/schema";

const MAX_DIRS = 5000;
const MAX_MODELS = 1000;
const MAX_ACCOUNTS = 200;

/** A list of at most `max` entries, keeping those that fit `entry`; anything but a list is refused. */
const entries = <T extends z.ZodType>(entry: T, max: number) =>
  z
    .array(z.unknown())
    .max(max)
    .transform((list) =>
      list.flatMap((item): z.output<T>[] => {
        const parsed = entry.safeParse(item);
        return parsed.success ? [parsed.data] : [];
      }),
    );

export const folderListingSchema = z.object({
  path: z.string(),
  parent: z.string().nullable().optional().transform((p) => p ?? null),
  dirs: entries(z.object({ name: z.string(), path: z.string() }), MAX_DIRS),
});
export type FolderListing = z.infer<typeof folderListingSchema>;

export const worktreeChoiceSchema = z.object({ git: z.boolean(), mode: z.enum(["worktree", "folder"]) });
export type WorktreeChoice = z.infer<typeof worktreeChoiceSchema>;

const text = z.string();
const optionalText = z
  .string()
  .nullable()
  .optional()
  .transform((v) => v ?? null);

export const catalogueModelSchema = z.object({
  value: text,
  label: z.string().optional(),
  efforts: z
    .array(z.unknown())
    .optional()
    .transform((list) => (list ?? []).filter((e): e is string => typeof e === "string")),
  default_effort: optionalText,
});

export const catalogueSchema = z.object({
  models: entries(catalogueModelSchema, MAX_MODELS)
    .optional()
    .transform((list) => list ?? []),
  default_model: optionalText,
  default_effort: optionalText,
});
export type Catalogue = z.infer<typeof catalogueSchema>;
export type CatalogueModel = Catalogue["models"][number];

export const EMPTY_CATALOGUE: Catalogue = { models: [], default_model: null, default_effort: null };

// The Agents tab reads the same cached answer, so every field either screen uses is kept.
export const accountsSchema = z.object({
  accounts: entries(z.object({ id: z.string(), name: z.string().optional(), kind: z.string().optional(), method: optionalText }), MAX_ACCOUNTS)
    .optional()
    .transform((a) => a ?? []),
  default_account: optionalText,
  methods: z
    .array(z.unknown())
    .max(50)
    .optional()
    .transform((list) => (list ?? []).filter((m): m is string => typeof m === "string")),
  single_reason: optionalText,
  logout_command: optionalText,
});
export type AgentAccounts = z.infer<typeof accountsSchema>;

/** The gateway's answer as `schema` reads it, or an error the screen shows as text. */
export function decode<S extends z.ZodType>(schema: S, value: unknown, what: string): z.output<S> {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw new Error(`The gateway sent an unreadable ${what}.`);
  return parsed.data;
}
