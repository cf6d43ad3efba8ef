// Token and money figures as the chat header, the side panel and the options screen write them.
//
//   formatTokens(1500)       // "1.5k"
//   formatTokens(999_950)    // "1.00M": rounded first, then given its unit
//   formatDollars(0.004)     // "$0.0040"

const UNITS = [
  { size: 1e3, unit: "k" },
  { size: 1e6, unit: "M" },
  { size: 1e9, unit: "B" },
] as const;

// Thousands: one decimal below 100k. Millions and billions: two decimals below 10, one above.
const decimals = (unit: string, value: number) => (unit === "k" ? (value >= 100 ? 0 : 1) : value >= 10 ? 1 : 2);

/** 999 → "999", 1500 → "1.5k", 150 000 → "150k", 2 500 000 → "2.50M", 25 000 000 → "25.0M". */
export function formatTokens(n: number): string {
  if (!Number.isFinite(n)) return "—";
  const sign = n < 0 ? "-" : "";
  const abs = Math.abs(n);
  if (Math.round(abs) < 1000) return `${sign}${Math.round(abs)}`;
  for (const [i, { size, unit }] of UNITS.entries()) {
    const value = abs / size;
    // The decimals follow the rounded figure: 99.96k is "100k", not "100.0k".
    let places = decimals(unit, value);
    places = decimals(unit, Number(value.toFixed(places)));
    const text = value.toFixed(places);
    // A figure that rounds up to the next unit is written in it: 999 950 is "1.00M", not "1000k".
    if (Number(text) >= 1000 && i < UNITS.length - 1) continue;
    return `${sign}${text}${unit}`;
  }
  return `${sign}${abs}`;
}

/** "$" and two decimals, or four below one cent. */
export function formatDollars(x: number): string {
  return `$${x.toFixed(x > 0 && x < 0.01 ? 4 : 2)}`;
}
