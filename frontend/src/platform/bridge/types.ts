// The records the native commands answer, as far as the page reads them. Fields the page does not
// read are left to the index signature or to `unknown`; the native side may add fields freely.

/** An entry of the host list this computer provides. */
export type HostRecord = { id: string; alias: string; label: string; kind: "local" | "p2p" };

export type AccountUser = {
  id: string;
  name: string | null;
  email: string | null;
  email_verified: boolean;
  image: string | null;
};

export type AccountStatus =
  | { state: "signed_out"; reason?: string | null }
  | { state: "signing_in"; user_code: string; verification_url: string; expires_at_ms: number }
  | {
      state: "signed_in";
      user: AccountUser;
      site_origin: string;
      checked_at_ms: number | null;
      last_error: string | null;
    };

export type BackendSetting = { value: string; source: string; fallback: string };
export type BackendConfig = { site_origin: BackendSetting; relay_url: BackendSetting };

export type AccountMachine = {
  id: string;
  host_id: string;
  label: string;
  relays: string[];
  online: boolean;
  last_seen_at_ms: number | null;
};

export type AccountMachines = {
  machines: AccountMachine[];
  fetched_at_ms: number | null;
  error: string | null;
  local_endpoint_id: string | null;
  link_error: string | null;
};

export type TelemetryState = {
  crash_reports: boolean;
  usage: boolean;
  crash_reports_available: boolean;
  usage_config: { key: string; host: string } | null;
  install_id: string;
};

/** A machine the port forwarder or the editor bridge may reach. */
export type NetMachine = { host_id: string; name: string };

export type PortOpened = { id: string; local: number };
export type PortForward = {
  id: string;
  host_id: string;
  remote: number;
  local: number;
  connections: number;
  bytes_up: number;
  bytes_down: number;
  last_error: string | null;
};
export type PortHolder = { port: number; pid: number; process: string; command: string };

export type EditorId = "vscode" | "cursor" | "windsurf" | "zed";
export type EditorInfo = { id: EditorId; name: string; installed: boolean };
export type EditorSshStatus = { supported: boolean; include_present: boolean };
export type EditorOpenError = {
  kind: "needs_ssh_config" | "update_gw" | "unavailable" | "not_installed" | "failed";
  message: string;
};

export type Rect = { x: number; y: number; width: number; height: number };
export type Capture = { media_type: "image/png"; base64: string; width: number; height: number };

export type UpdateFailureReport = {
  trigger: "provision" | "upgrade";
  command: string;
  exit_code: number | null;
  log_path: string;
  log_tail: string[];
  at_ms: number;
};

/** What an install by SSH made: the paired machine's address and what the machine was found to run. */
export type InstallResult = {
  host_id: string;
  addr: string;
  probe: { reachable: boolean; uname_sm: string | null; gw_version: string | null; gw_live: boolean };
  installed_binary: boolean;
};

/** "started", or the gateway's own answer to the install, which names its state. */
export type PushGwResult = { state: string; [field: string]: unknown };

export type HistoryStatus = { enabled: boolean; chats: number; bytes: number };
export type HistoryCopy = {
  meta: unknown;
  events: Array<{ seq: number; at_ms?: number; payload: unknown }>;
  last_seq: number;
  synced_at_ms: number;
  unlisted_ms: number | null;
};

export type TerminalOpened = { id: number; shell: string };

export type SlackToken = { name?: string; team_name?: string; team_domain?: string; [field: string]: unknown };
export type SlackStatus = { user: SlackToken | null; bot: SlackToken | null };
export type SlackThread = {
  url: string;
  channel: string;
  title: string;
  text: string;
  message_count: number;
  fetched_at_ms: number;
};

export type LinearStatus = { connected: boolean; user_name: string | null; org_name: string | null };
export type LinearIssueState = "backlog" | "unstarted" | "started" | "completed" | "canceled" | "triage";
export type LinearIssueSummary = {
  provider: "linear";
  key: string;
  /** Linear's keys carry their number; none comes apart from it. */
  number: null;
  title: string;
  url: string;
  state: LinearIssueState;
  state_label: string;
  labels: string[];
  updated_at_ms: number;
  assigned_to_me: boolean;
};
export type LinearIssueDetail = LinearIssueSummary & {
  body: string;
  comments: Array<{ author: string; body: string; created_at_ms: number }>;
  branch_name: string | null;
};

export type PushDeviceInfo = {
  platform: string;
  device_token: string;
  sandbox: boolean;
  device_pubkey: string;
  device_id: string;
  label: string;
};
export type PushTap = { host_id: string; session_id: string; kind: string };
export type PushGrant = { grant: string; expires_at: number };

export type NotificationOptions = { title: string; body: string; sound?: string | null };
export type AppIconState = "idle" | "running";

/** The updater's offer; null when no update is offered. */
export type UpdateOffer = { rid: number; version: string; currentVersion: string; date: string | null; body: string | null };

export type Insets = { top: number; right: number; bottom: number; left: number; ime?: number };
