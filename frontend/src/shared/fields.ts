// The one test for "a plain JSON object" that every decoder of outside data starts from.

export type Fields = Record<string, unknown>;

/** A JSON object: not null, not an array. */
export function isObject(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
