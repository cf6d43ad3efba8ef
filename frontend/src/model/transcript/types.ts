// The transcript of one chat as the page holds it: the timeline with its entries, the item payloads
// as the page reads them, and the display blocks derived from the entries. Entry and payload field
// names are also the storage form of the transcript caches, so they do not change lightly.

/** Any JSON value the gateway sent; read only through the checks of the module that uses it. */
export type Json = unknown;

type Fields = { [field: string]: unknown };

/** A part of a message's `content`, tagged by `type` (text, image, file, issue, Slack, chat references). */
export type ContentPart =
  | { type: "text"; text: string }
  | { type: "image"; media_type: string; base64: string }
  | { type: "file_reference"; path: string; workspace_path: string }
  | IssueReferencePart
  | { type: "slack_reference"; url: string; channel: string; title: string; text: string; message_count: number; fetched_at_ms: number }
  | {
      type: "chat_reference";
      handle: string;
      session_id: string;
      title: string;
      agent_id: string;
      machine_name: string;
      text: string;
      fetched_at_ms: number;
    }
  | ({ type: string } & Fields);

export type IssueReferencePart = {
  type: "issue_reference";
  provider: "github" | "linear" | string;
  key: string;
  url: string;
  title: string;
  text: string;
  fetched_at_ms: number;
};

/** An item's payload, tagged by `type`; unknown types are kept as they came. */
export type ItemPayload = { type?: unknown } & Fields;

/** A peer of an agent-to-agent message. */
export type Peer = { handle?: string; title?: string; agent_id?: string; machine_name?: string } & Fields;

/** A delivery receipt of an agent-to-agent message. */
export type Receipt = { message_id: string; state: string } & Fields;

/** A pending approval as the gateway describes it. */
export type ApprovalRequest = { id: string; subject?: unknown; reason?: unknown } & Fields;

export type ItemEntry = {
  kind: "item";
  key: string;
  itemId: string;
  turn: string | null;
  payload: ItemPayload;
  streaming: boolean;
  startedAtMs?: number;
  endedAtMs?: number;
};

export type TurnStatus = "started" | "completed" | "failed";

export type TurnEntry = {
  kind: "turn";
  key: string;
  turnId: string;
  status: TurnStatus;
  usage?: Json;
  error?: string;
  startedAtMs?: number;
  endedAtMs?: number;
};

export type ApprovalEntry = {
  kind: "approval";
  key: string;
  request: ApprovalRequest;
  /** The decision summary; absent while the approval is pending. */
  resolution?: string;
  requestedAtMs?: number;
  resolvedAtMs?: number;
};

export type NoticeEntry = { kind: "notice"; key: string; level: string; message: string; atMs?: number };

export type AgentMessageEntry = {
  kind: "agent_message";
  key: string;
  from: Peer;
  to: Peer;
  text: string;
  direction: "in" | "out";
  hops: number;
  report: boolean;
  atMs?: number;
  messageId?: string;
  delivery?: Receipt;
  replyTo?: string;
  /** A person wrote it. */
  human?: boolean;
};

export type UnknownEntry = { kind: "unknown"; key: string; method: string; raw: Json };

export type TimelineEntry = ItemEntry | TurnEntry | ApprovalEntry | NoticeEntry | AgentMessageEntry | UnknownEntry;

/** The session goal, passed through beyond the fields named here. */
export type Goal = {
  objective: string;
  status?: string;
  iterations?: number;
  tokens_used?: number;
  token_budget?: number;
  time_used_seconds?: number;
  last_reason?: string | null;
} & Fields;

/**
 * One chat's transcript. Immutable: every change makes a new value. `effort`, `goal`, `limitWait`,
 * `issue` and `receptionPaused` are absent until the timeline has a report of them; callers then
 * fall back to the session record's values.
 */
export type Timeline = {
  entries: readonly TimelineEntry[];
  itemPos: ReadonlyMap<string, number>;
  turnPos: ReadonlyMap<string, number>;
  approvalPos: ReadonlyMap<string, number>;
  sessionState: string | null;
  title: string | null;
  model: string | null;
  effort?: string | null;
  usage: Json | null;
  goal?: Goal | null;
  limitWait?: Json | null;
  issue?: Json | null;
  stopped: string | null;
  deliveries: ReadonlyMap<string, Receipt>;
  receptionPaused?: boolean;
  /** Items of the session before the first loaded one (0: the start is loaded). */
  itemsBefore: number;
  /** Entries at the front that came from earlier pages rather than the live stream. */
  pagedEntries: number;
  nextKey: number;
};

/** A sequenced event record of a session. */
export type EventRecord = { seq?: number; at_ms?: number; payload: Json };

/** A page of earlier items, as `session.items` answers for one `before`. */
export type OlderPage = { before: number; start: number; items: Json; messages: Json };

/** The reducer's state: the timeline and the last applied event sequence number. */
export type TimelineState = { timeline: Timeline; seq: number | null };

export type TimelineAction =
  | { type: "snapshot"; session: Json; seq?: number | null }
  | { type: "replay"; events: readonly EventRecord[]; seq?: number | null }
  | { type: "event"; event: EventRecord; seq?: number | null }
  | { type: "hydrate"; state: Timeline; seq?: number | null }
  | { type: "older"; page: OlderPage; seq?: number | null };

/** The cached form of a timeline (storage format of the transcript caches). */
export type CachedTimeline = {
  entries: TimelineEntry[];
  sessionState: string | null;
  title: string | null;
  model: string | null;
  usage: Json | null;
  nextKey: number;
  effort?: string | null;
  goal?: Goal | null;
  itemsBefore?: number;
};

// Display blocks.

export type EditsFile = {
  path: string;
  added: number;
  removed: number;
  applied: boolean;
  /** Still proposed: the change waits (for an approval) and may yet be applied or refused. */
  pending: boolean;
  diff: string;
  syntheticHunks: boolean;
};

export type Span = { startMs: number; endMs: number };

export type UserBlock = { kind: "user"; key: string; content: readonly ContentPart[]; sentAtMs?: number };
export type AgentBlock = { kind: "agent"; key: string; content: readonly ContentPart[]; streaming: boolean; startedAtMs?: number };
export type EditsBlock = {
  kind: "edits";
  key: string;
  files: readonly EditsFile[];
  added: number;
  removed: number;
  turn: string | null;
  timing: Span | null;
};
/**
 * The mark that closes a turn: how long it worked, and for a turn that did not finish, how it ended
 * (`failure` is the machine's reason, "interrupted" when the user stopped it). `seconds` is null
 * only for such a turn whose start this transcript never saw.
 */
export type WorkedBlock = { kind: "worked"; key: string; seconds: number | null; endedAtMs: number; failure?: string };
export type AgentMessageBlock = { kind: "agent_message"; key: string; entry: AgentMessageEntry };
export type ChildBlock = { kind: "child"; key: string; entry: ItemEntry };
export type DetailBlock = { kind: "detail"; key: string; entry: TimelineEntry };
export type ActivityBlock = { kind: "activity"; key: string; label: string; details: readonly DetailBlock[] };

export type TranscriptBlock =
  | UserBlock
  | AgentBlock
  | EditsBlock
  | WorkedBlock
  | AgentMessageBlock
  | ChildBlock
  | DetailBlock
  | ActivityBlock;

// Rows of the transcript view: blocks after grouping, plus two kinds of the view's own.

export type ElapsedRow = { kind: "elapsed"; key: string; startMs: number; endMs: number | null };
export type WorkingRow = { kind: "working"; key: "__working__"; label: string };
export type TranscriptRowData = TranscriptBlock | ElapsedRow | WorkingRow;

/** The earlier-page state of a live transcript. */
export type OlderStatus = "idle" | "loading" | "ready" | "failed";
