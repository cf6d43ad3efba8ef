// The types of tables.mjs for the unit test that reads it.
type Item = { host_id: string; method: string; params: unknown };
export declare const compatEvent: (host: string, status: string, fields?: Record<string, unknown>) => Item;
export declare const COMPAT_EVENTS: Readonly<Record<"outdated" | "blocked" | "compatibleAgain" | "tooOld", Item>>;
export declare const CONNECTION_EVENTS: Readonly<Record<"connected" | "unhealthy" | "healthy" | "lost", Item>>;
export declare const ISSUE_ANSWERS: Readonly<Record<"githubClosed" | "linearTriage", Record<string, unknown>>>;
