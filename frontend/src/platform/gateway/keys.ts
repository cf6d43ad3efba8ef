// Keys the page's stores share. Host ids never hold NUL or blanks, so these joins can be cut apart
// again at the first separator.

export function conversationKey({ hostId, sessionId }: { hostId: string; sessionId: string }): string {
  return `${hostId}\u0000${sessionId}`;
}

export function splitConversationKey(key: string): { hostId: string; sessionId: string } {
  const at = key.indexOf("\u0000");
  return at < 0 ? { hostId: key, sessionId: "" } : { hostId: key.slice(0, at), sessionId: key.slice(at + 1) };
}

export function projectKey(hostId: string, workspacePath: string): string {
  return `${hostId}\u0000${workspacePath}`;
}

export function pairKey(a: string, b: string): string {
  return `${a} ${b}`;
}

export function splitPairKey(key: string): [string, string] {
  const at = key.indexOf(" ");
  return at < 0 ? [key, ""] : [key.slice(0, at), key.slice(at + 1)];
}

export function colonKey(a: string, b: string): string {
  return `${a}:${b}`;
}

/** A copy without `key`, or the very same object when it has no such key. */
export function withoutKey<T extends object, K extends PropertyKey>(object: T, key: K): Omit<T, K> {
  if (!Object.prototype.hasOwnProperty.call(object, key)) return object;
  const copy = { ...object } as Record<PropertyKey, unknown>;
  delete copy[key];
  return copy as Omit<T, K>;
}
