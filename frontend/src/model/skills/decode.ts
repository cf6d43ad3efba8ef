// The gateway answers about skills and MCP servers, decoded where they arrive. Lists are bounded;
// an item that does not fit is dropped on its own, so one odd entry never hides its neighbours.

import { isObject } from "../../shared/fields";
import { z } from "../../shared/schema";

const MAX_ITEMS = 2000;
const MAX_FILES = 20_000;

/** The items of a list that fit `item`, at most `max` of them; anything but a list is empty. */
function listOf<T extends z.ZodType>(item: T, max = MAX_ITEMS) {
  return z.unknown().optional().transform((value): z.infer<T>[] => {
    if (!Array.isArray(value)) return [];
    const out: z.infer<T>[] = [];
    for (const entry of value.slice(0, max)) {
      const parsed = item.safeParse(entry);
      if (parsed.success) out.push(parsed.data);
    }
    return out;
  });
}

const text = z.unknown().optional().transform((v) => (typeof v === "string" ? v : ""));
const maybeText = z.unknown().optional().transform((v) => (typeof v === "string" ? v : null));
const time = z.unknown().optional().transform((v) => (typeof v === "number" && Number.isFinite(v) ? v : 0));
const words = listOf(z.string());

const skillLinkSchema = z.object({ dir: z.string(), state: text });

export const managedSkillSchema = z.object({
  name: z.string().min(1),
  description: text,
  source: maybeText,
  hash: text,
  updated_at: time,
  links: listOf(skillLinkSchema),
});
export type ManagedSkill = z.infer<typeof managedSkillSchema>;

const foundSkillSchema = z.object({ dir: z.string(), name: z.string().min(1), description: text });
export type FoundSkill = z.infer<typeof foundSkillSchema>;

const agentSkillSchema = z.object({
  dir: text,
  name: z.string().min(1),
  description: text,
  agents: words,
  from: text,
  plugin: maybeText,
});
export type AgentSkill = z.infer<typeof agentSkillSchema>;

export const skillsListSchema = z.object({
  skills: listOf(managedSkillSchema),
  removed: listOf(z.object({ name: z.string().min(1), deleted_at: time })),
  targets: listOf(z.object({ dir: z.string(), agents: words })),
  unmanaged: listOf(foundSkillSchema),
  agent_skills: listOf(agentSkillSchema),
  unsupported: words,
});
export type SkillsList = z.infer<typeof skillsListSchema>;

export class UnreadableAnswer extends Error {
  constructor(what: string) {
    super(`The gateway's ${what} could not be read.`);
  }
}

function decodeWith<T extends z.ZodType>(schema: T, what: string, value: unknown): z.infer<T> {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw new UnreadableAnswer(what);
  return parsed.data;
}

export const decodeSkillsList = (value: unknown): SkillsList => decodeWith(skillsListSchema, "skills list", value);

const foundEntrySchema = z.object({ path: z.string(), name: text, description: text, problem: maybeText });
export type FoundEntry = z.infer<typeof foundEntrySchema>;

export const fetchJobSchema = z.object({
  id: z.string().min(1),
  state: text,
  error: maybeText,
  found: listOf(foundEntrySchema),
});
export type FetchJob = z.infer<typeof fetchJobSchema>;

export const decodeFetchJob = (value: unknown): FetchJob => decodeWith(fetchJobSchema, "fetch job", value);
export const decodeFetchJobs = (value: unknown): FetchJob[] => decodeWith(listOf(fetchJobSchema, 500), "fetch jobs", value);

const stringMap = z.unknown().optional().transform((value): Record<string, string> => {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return {};
  const out: Record<string, string> = {};
  for (const [key, v] of Object.entries(value).slice(0, 500)) if (typeof v === "string") out[key] = v;
  return out;
});

export const mcpServerSchema = z.object({
  transport: text,
  command: maybeText,
  args: words,
  env: stringMap,
  url: maybeText,
  headers: stringMap,
});
export type McpServer = z.infer<typeof mcpServerSchema>;

const mcpEntrySchema = z.object({
  name: z.string().min(1),
  server: mcpServerSchema,
  links: listOf(z.object({ agent: z.string(), state: text })),
});
export type McpEntry = z.infer<typeof mcpEntrySchema>;

export const mcpListSchema = z.object({
  agents: listOf(z.object({ id: z.string().min(1), present: z.unknown().optional().transform((v) => v === true) })),
  servers: listOf(mcpEntrySchema),
  unsupported: words,
});
export type McpList = z.infer<typeof mcpListSchema>;

export const decodeMcpList = (value: unknown): McpList => decodeWith(mcpListSchema, "MCP list", value);

// A skill as `skills.export` hands it over: its record and its files, which travel on untouched
// (one unreadable file refuses the whole export: half a skill is never copied).
export type ExportedFile = { data: string; [field: string]: unknown };
const exportedFileSchema = z.custom<ExportedFile>((file) => isObject(file) && typeof file.data === "string");
export const exportedSkillSchema = z.object({
  name: z.string().min(1),
  hash: z.string(),
  updated_at: time,
  source: maybeText,
  files: z.array(exportedFileSchema).max(MAX_FILES),
});
export type ExportedSkill = z.infer<typeof exportedSkillSchema>;

export const decodeExportedSkill = (value: unknown): ExportedSkill => decodeWith(exportedSkillSchema, "exported skill", value);
