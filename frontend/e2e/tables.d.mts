// The types of tables.mjs for the unit test that reads it.
type Item = { host_id: string; method: string; params: unknown };
export declare const compatEvent: (host: string, status: string, fields?: Record<string, unknown>) => Item;
export declare const COMPAT_EVENTS: Readonly<Record<"outdated" | "blocked" | "compatibleAgain" | "tooOld", Item>>;
export declare const CONNECTION_EVENTS: Readonly<Record<"connected" | "unhealthy" | "healthy" | "lost", Item>>;
type Host = { id: string; alias: string; label: string; kind: string };
export declare const REMOTE_HOST: Readonly<Host>;
export declare const HOST_LISTS: Readonly<Record<"local" | "localAndRemote", readonly Host[]>>;
export declare const UPDATE_FAILURE: Readonly<Record<string, unknown>>;
export declare const SIGNED_OUT: Readonly<Record<string, unknown>>;
