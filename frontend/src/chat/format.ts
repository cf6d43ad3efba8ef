// Token and money figures as the chat header, the side panel and the options screen write them.

/** 999 → "999", 1500 → "1.5k", 150 000 → "150k", 2 500 000 → "2.50M", 25 000 000 → "25.0M". */
export function formatTokens(n: number): string {
  const abs = Math.abs(n);
  if (abs >= 1e9) return `${(n / 1e9).toFixed(abs >= 1e10 ? 1 : 2)}B`;
  if (abs >= 1e6) return `${(n / 1e6).toFixed(abs >= 1e7 ? 1 : 2)}M`;
  if (abs >= 1e3) return `${(n / 1e3).toFixed(abs >= 1e5 ? 0 : 1)}k`;
  return String(Math.round(n));
}

/** "$" and two decimals, or four below one cent. */
export function formatDollars(x: number): string {
  return `$${x.toFixed(x > 0 && x < 0.01 ? 4 : 2)}`;
}
