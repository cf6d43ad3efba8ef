// Version texts of gateways and of this app: a dotted core, optionally followed by "+" and build
// parts separated by dots ("0.1.1+b12.3f9a2c1", "0.2.0+dev").

export type BuildInfo = { number: number | null; commit: string | null; dev: boolean };

/** The build parts after the first "+": a build number "b<digits>", a commit, the word "dev". */
export function buildInfo(version: string | null | undefined): BuildInfo {
  const text = version ?? "";
  const plus = text.indexOf("+");
  if (plus < 0) return { number: null, commit: null, dev: false };
  const parts = text.slice(plus + 1).split(".");
  let number: number | null = null;
  let commit: string | null = null;
  for (const part of parts) {
    const build = /^b(\d+)$/.exec(part.trim());
    if (build !== null) {
      if (number === null) number = Number(build[1]);
      continue;
    }
    if (commit === null && /^[0-9a-f]{7,}$/.test(part.trim())) commit = part.trim();
  }
  return { number, commit, dev: parts.some((p) => p.trim() === "dev") };
}

/** The text before "+", trimmed. */
export function coreText(version: string | null | undefined): string {
  const text = (version ?? "").trim();
  const plus = text.indexOf("+");
  return (plus < 0 ? text : text.slice(0, plus)).trim();
}

/** The three numbers of the core, or null when the version cannot be read. */
export function parseCore(version: string | null | undefined): [number, number, number] | null {
  const core = coreText(version).replace(/^[vV]/, "");
  const parts = core.split(".").slice(0, 3);
  const numbers: number[] = [];
  for (let i = 0; i < 3; i++) {
    const part = parts[i];
    if (part === undefined) {
      numbers.push(0);
      continue;
    }
    const digits = /^\d+/.exec(part);
    if (digits === null) return null;
    numbers.push(Number(digits[0]));
  }
  return numbers as [number, number, number];
}

function compareCores(a: [number, number, number], b: [number, number, number]): number {
  for (let i = 0; i < 3; i++) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

/** Negative when a is older, positive when newer, 0 when equal or when either cannot be read. */
export function compareVersions(a: string | null | undefined, b: string | null | undefined): number {
  const ca = parseCore(a);
  const cb = parseCore(b);
  if (ca === null || cb === null) return 0;
  const byCore = compareCores(ca, cb);
  if (byCore !== 0) return byCore;
  const na = buildInfo(a).number;
  const nb = buildInfo(b).number;
  if (na !== null && nb !== null) return na - nb;
  if (na === null && nb === null) return 0;
  return na === null ? -1 : 1;
}

/** "0.1.1 build 12", or "unknown" for no version. */
export function displayVersion(version: string | null | undefined): string {
  if (version == null || version.trim() === "") return "unknown";
  const { number } = buildInfo(version);
  return number === null ? coreText(version) : `${coreText(version)} build ${number}`;
}

/** The oldest gateway that can update itself. */
export const SELF_UPDATE_FLOOR = "0.1.1";
