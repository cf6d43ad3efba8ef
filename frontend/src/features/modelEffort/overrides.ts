// The model and effort a chat shows while a change the user made is on its way: the chosen value
// stands in for the reported one as long as the report has not moved away from what it was when
// the choice was made.

export type Override = { key: string; id: number; value: string; base: string | null };

/** The value to show: the override's when it is this chat's and its base is still the report. */
export function shownValue(override: Override | null, key: string, reported: string | null): string | null {
  if (override !== null && override.key === key && override.base === reported) return override.value;
  return reported;
}

/** The override that survives a new report: dropped when its base is no longer what is reported. */
export function keepOverride(override: Override | null, reported: string | null): Override | null {
  if (override === null || override.base === reported) return override;
  return null;
}

export type ModelOption = { value: string; label?: string; provider?: string | null; default_effort?: unknown };

/** The option list of the capabilities, each with a string value. */
export function modelOptionsOf(capabilities: object | null | undefined): ModelOption[] {
  const list = (capabilities as { model_options?: unknown } | null | undefined)?.model_options;
  if (!Array.isArray(list)) return [];
  return list.filter((o): o is ModelOption => typeof o === "object" && o !== null && typeof (o as ModelOption).value === "string");
}
