// Records of the gateway daemon as the page reads them. Daemons add fields freely; the page reads
// only the ones each screen names.

export type AgentInfo = {
  id: string;
  display_name?: string;
  description?: string | null;
  notes?: string | null;
  icon_light?: string | null;
  icon_dark?: string | null;
  subscription_url?: string | null;
  [field: string]: unknown;
};

/** A chat as `session.list` gives it. */
export type SessionRecord = {
  id: string;
  workspace_path: string;
  agent_info: AgentInfo;
  created_at_ms: number;
  state?: string;
  title?: string | null;
  last_seq?: number;
  last_prompt_ms?: number;
  [field: string]: unknown;
};

/** The cached value of ["sessions", host]. */
export type SessionList = { hostId: string; sessions: SessionRecord[] };
