// How the model picker names and finds models: labels that tell apart two providers' models of the
// same name, the search over label, value and provider, and the grouping by provider.

import type { ModelOption } from "./overrides";

const words = (text: string) => text.split(/\s+/).filter((w) => w !== "");

/** The option's label, with the distinguishing part of its provider when another provider's option shares it. */
export function modelLabel(option: ModelOption, options: readonly ModelOption[]): string {
  const label = option.label !== undefined && option.label !== "" ? option.label : option.value;
  const provider = option.provider ?? "";
  const rivals = options
    .filter((o) => o !== option && (o.label !== undefined && o.label !== "" ? o.label : o.value) === label && (o.provider ?? "") !== provider)
    .map((o) => words(o.provider ?? ""));
  if (rivals.length === 0 || provider === "") return label;
  const own = words(provider);
  let shared = 0;
  while (shared < own.length && rivals.every((r) => r[shared] === own[shared])) shared++;
  const rest = own.slice(shared).join(" ");
  return `${label} · ${rest === "" ? provider : rest}`;
}

/** The options holding every word of the search (case-insensitive) in "label value provider". */
export function searchModels(options: readonly ModelOption[], search: string): ModelOption[] {
  const needles = words(search.toLowerCase());
  if (needles.length === 0) return [...options];
  return options.filter((o) => {
    const hay = `${o.label ?? ""} ${o.value} ${o.provider ?? ""}`.toLowerCase();
    return needles.every((n) => hay.includes(n));
  });
}

export type ProviderGroup = { provider: string | null; options: ModelOption[] };

/** Groups in order of first appearance; a single group (or none) when there is one provider. */
export function groupByProvider(options: readonly ModelOption[]): ProviderGroup[] {
  const groups: ProviderGroup[] = [];
  for (const option of options) {
    const provider = option.provider ?? null;
    const group = groups.find((g) => g.provider === provider);
    if (group === undefined) groups.push({ provider, options: [option] });
    else group.options.push(option);
  }
  return groups;
}

export function capitalise(text: string): string {
  return text === "" ? text : text.charAt(0).toUpperCase() + text.slice(1);
}
