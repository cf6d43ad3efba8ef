// Seeded generators of hostile input for the page's decoders and its Markdown path: values of the
// gateway's shape with fields of the wrong type, missing, nested too deep or too long. The same
// seed gives the same values, so a failure found once is found again.
//
//   const gen = hostile(7);
//   const event = gen.event();       // { type: "item_completed", payload: { content: [42, …] } }
//   const md = gen.markdown(4000);   // "> > - [*`…"

/** A small, fast PRNG (mulberry32): numbers in [0, 1). */
export function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const FIELD_NAMES = [
  "type", "id", "item_id", "payload", "content", "text", "session", "items", "meta", "state", "request", "subject", "questions",
  "options", "prompt", "label", "key", "title", "provider", "url", "seq", "event_seq", "event", "delta", "turn", "argv", "command",
  "output", "path", "diff", "unified", "files", "kind", "name", "input", "presentation", "steps", "results", "message", "level",
  "approval_id", "decision_summary", "usage", "pending", "messages", "items_before", "subscription_id", "sessions", "status", "branch",
  "agent_info", "display_name", "image", "data", "media_type", "workspace_path", "schema", "required", "multiple", "__proto__",
  "constructor", "toString",
];

const TYPES = [
  "user_message", "agent_message", "command_exec", "tool_call", "file_change", "reasoning", "todo_list", "plan", "web_search", "error",
  "notice", "image", "text", "issue_reference", "file_reference", "slack_reference", "chat_reference", "interaction", "question",
  "command", "file_write", "tool", "questions", "form", "authorization", "hologram",
];

const CONTENT_TYPES = ["text", "image", "issue_reference", "file_reference", "slack_reference", "chat_reference", "hologram"];

const EVENT_TYPES = [
  "item_started", "item_delta", "item_completed", "turn_started", "turn_completed", "turn_failed", "state_changed", "approval_requested",
  "approval_resolved", "agent_message", "notice", "session_title", "session_usage", "session_model", "session_goal", "session_issue",
  "session_limit", "session_commands", "agent_stopped", "agent_started",
];

const STRINGS = ["", " ", "\u0000", "\u202e", "😀", "<script>", "javascript:alert(1)", "NaN", "-1", "a\nb", "__proto__", "\ud800"];

export type Hostile = ReturnType<typeof hostile>;

export function hostile(seed: number) {
  const random = seeded(seed);
  const int = (n: number) => Math.floor(random() * n);
  const pick = <T>(list: readonly T[]): T => list[int(list.length)] as T;

  const string = (): string => {
    switch (int(4)) {
      case 0:
        return pick(STRINGS);
      case 1:
        return pick(TYPES);
      case 2:
        return "x".repeat(int(3) === 0 ? 20_000 : int(40));
      default:
        return Array.from({ length: int(12) }, () => String.fromCharCode(int(0x3000))).join("");
    }
  };

  const number = (): number => pick([0, -1, 1, 1.5, 2 ** 53, -(2 ** 53), Number.MAX_VALUE, 1e-300, int(1000)]);

  /** Any JSON value, at most `depth` deep. */
  const value = (depth = 4): unknown => {
    const leaf = depth <= 0 || int(3) === 0;
    if (leaf) {
      switch (int(5)) {
        case 0:
          return null;
        case 1:
          return random() < 0.5;
        case 2:
          return number();
        default:
          return string();
      }
    }
    if (int(3) === 0) return Array.from({ length: int(5) }, () => value(depth - 1));
    return object(depth);
  };

  /** An object with the gateway's field names and values of any type, often the right one. */
  const object = (depth = 4): Record<string, unknown> => {
    const out: Record<string, unknown> = {};
    const count = 1 + int(6);
    for (let i = 0; i < count; i++) {
      const name = pick(FIELD_NAMES);
      const v = name === "type" && int(4) > 0 ? pick(TYPES) : value(depth - 1);
      Object.defineProperty(out, name, { value: v, enumerable: true, writable: true, configurable: true });
    }
    return out;
  };

  /** A part of a message's content: a known kind with hostile fields. */
  const part = (depth: number): Record<string, unknown> => ({ ...object(depth), type: pick(CONTENT_TYPES) });

  /** A transcript item: a known item type (often a message) with hostile fields. */
  const item = (depth = 4): Record<string, unknown> => ({
    ...(int(6) === 0 ? {} : { item_id: int(5) === 0 ? value(1) : `i${int(40)}` }),
    payload:
      int(8) === 0
        ? value(depth)
        : {
            ...object(depth),
            type: int(2) === 0 ? pick(["user_message", "agent_message"]) : pick(TYPES),
            content: int(4) === 0 ? value(depth) : Array.from({ length: 1 + int(4) }, () => part(depth - 1)),
          },
    ...(int(2) === 0 ? { streaming: value(0) } : {}),
    ...(int(2) === 0 ? { started_at_ms: value(0) } : {}),
  });

  /** A session event record. */
  const event = (depth = 4): Record<string, unknown> => {
    const type = pick(EVENT_TYPES);
    const base: Record<string, unknown> = { ...object(depth - 1), type };
    if (int(2) === 0) base.item_id = `i${int(8)}`;
    if (int(2) === 0) base.payload = item(depth - 1).payload;
    if (type === "approval_requested") base.request = { id: int(4) === 0 ? value(0) : `a${int(4)}`, subject: object(depth - 1), ...object(depth - 1) };
    return { seq: int(6) === 0 ? value(0) : int(1000), at_ms: number(), payload: base };
  };

  const MD = ["> ", ">", "- ", "* ", "1. ", "  ", "\n", "\n\n", "[", "](", ")", "*", "_", "**", "`", "```", "~~~", "#", "|", "---", "<", "!", "\\", "a", "word "];

  /** Markdown-ish text of about `length` characters, heavy on nesting and unclosed marks. */
  const markdown = (length: number): string => {
    let out = "";
    while (out.length < length) {
      const piece = pick(MD);
      out += int(5) === 0 ? piece.repeat(1 + int(200)) : piece;
    }
    return out;
  };

  return { random, int, pick, value, object, item, event, markdown, string };
}
