// The types of tables.mjs for the unit test that reads it.
type Item = { host_id: string; method: string; params: unknown };
export declare const compatEvent: (host: string, status: string, fields?: Record<string, unknown>) => Item;
export declare const COMPAT_EVENTS: Readonly<Record<"outdated" | "blocked" | "compatibleAgain" | "tooOld", Item>>;
export declare const CONNECTION_EVENTS: Readonly<Record<"connected" | "unhealthy" | "healthy" | "lost", Item>>;
export declare const ISSUE_ANSWERS: Readonly<Record<"githubClosed" | "linearTriage", Record<string, unknown>>>;
type Peer = { handle: string; title: string; agent_id: string; machine_name: string };
export declare const collabPeer: (handle: string, title: string, machine?: string, agent?: string) => Peer;
export declare const COLLAB_EVENTS: Readonly<Record<"failed" | "failedReceipt" | "queued" | "queuedReceipt" | "uncertain" | "uncertainReceipt" | "received" | "paused", Record<string, unknown>>>;
export declare const agentMessage: (m: { id: string; from: object; to: object; text: string; direction: "in" | "out"; report?: boolean; human?: boolean }) => Record<string, unknown>;
export declare const deliveryReceipt: (messageId: string, state: string, fields?: Record<string, string>) => { type: "agent_message_delivery"; receipt: Record<string, string> };
export declare const receptionChanged: (paused: boolean) => { type: "reception_changed"; paused: boolean };
type Host = { id: string; alias: string; label: string; kind: string };
export declare const REMOTE_HOST: Readonly<Host>;
export declare const HOST_LISTS: Readonly<Record<"local" | "localAndRemote", readonly Host[]>>;
export declare const UPDATE_FAILURE: Readonly<Record<string, unknown>>;
export declare const SIGNED_OUT: Readonly<Record<string, unknown>>;
