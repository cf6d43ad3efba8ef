// What an agent asks while a turn runs, as the page reads it, and the decisions the page sends
// back with `approval.respond`.

export type ApprovalSuggestion = { rule: unknown; label: string };

export type Question = {
  id: string;
  prompt: string;
  required: boolean;
  multiple: boolean;
  allow_custom: boolean;
  secret: boolean;
  options: Array<{ id: string; label: string; description?: string }>;
};

type QuestionOption = Question["options"][number];

const isFields = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

function decodeOption(value: unknown): QuestionOption[] {
  if (!isFields(value) || typeof value.id !== "string") return [];
  const option: QuestionOption = { id: value.id, label: typeof value.label === "string" ? value.label : value.id };
  if (typeof value.description === "string") option.description = value.description;
  return [option];
}

/**
 * The questions of an interaction request as the agent sent them, checked field by field: one
 * without an id is dropped, a prompt that is not text reads "Unreadable question", options without
 * an id are dropped and flags are true only when they are `true`.
 */
export function decodeQuestions(value: unknown): Question[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((q): Question[] =>
    isFields(q) && typeof q.id === "string"
      ? [
          {
            id: q.id,
            prompt: typeof q.prompt === "string" ? q.prompt : "Unreadable question",
            required: q.required === true,
            multiple: q.multiple === true,
            allow_custom: q.allow_custom === true,
            secret: q.secret === true,
            options: Array.isArray(q.options) ? q.options.flatMap(decodeOption) : [],
          },
        ]
      : [],
  );
}

export type InteractionRequest = {
  kind: "questions" | "plan" | "form" | "authorization" | string;
  title: string;
  message?: string;
  /** As sent: read through `decodeQuestions`. */
  questions?: unknown;
  schema?: unknown;
  url?: string;
};

export type ApprovalSubject =
  | { type: "command"; argv: string[]; cwd?: string }
  | { type: "file_write"; path: string; diff?: { unified?: string; synthetic_hunks?: boolean } }
  | { type: "tool"; name: string; input?: unknown }
  | { type: "question"; prompt: string; options?: string[] }
  | { type: "interaction"; request: InteractionRequest }
  | { type: string; [field: string]: unknown };

export type ApprovalRequest = {
  id: string;
  subject: ApprovalSubject;
  reason?: string;
  suggestions?: ApprovalSuggestion[];
};

export type Answer = { selected: string[]; text?: string };
export type InteractionInput = { answers: Record<string, Answer>; fields: unknown; feedback?: string };

export type Decision =
  | { type: "allow"; scope: { type: "once" }; updated_input?: unknown }
  | { type: "allow"; scope: { type: "session" } }
  | { type: "allow"; scope: { type: "persist"; rule: unknown } }
  | { type: "deny"; message?: string }
  | { type: "cancel_turn" };

export const allowOnce = (updatedInput?: unknown): Decision =>
  updatedInput === undefined ? { type: "allow", scope: { type: "once" } } : { type: "allow", scope: { type: "once" }, updated_input: updatedInput };
export const allowSession = (): Decision => ({ type: "allow", scope: { type: "session" } });
export const allowPersist = (rule: unknown): Decision => ({ type: "allow", scope: { type: "persist", rule } });
export const deny = (message?: string): Decision => (message === undefined ? { type: "deny" } : { type: "deny", message });
export const cancelTurn = (): Decision => ({ type: "cancel_turn" });

/** The approval state of one request in the chat. */
export type RequestState = { busy?: boolean; error?: string };

/** What the cards read of the chat's capabilities; null while unknown. */
export type ApprovalCapabilities = { persist_rules?: unknown; cancel_turn?: unknown } | null | undefined;
