// The page's own script errors, sent to the native side as crash reports: at most ten distinct ones
// per page load, with long quotations (paths, URLs, the user's text) shortened before they leave.

import { telemetryReportError } from "../bridge/commands";
import { telemetryStore } from "./store";

const MAX_REPORTS = 10;
const MAX_MESSAGE_CHARS = 400;
const MAX_STACK_CHARS = 8000;
const IGNORED = new Set(["Script error.", "ResizeObserver loop completed with undelivered notifications."]);
// A stretch between two equal quotes, without a quote inside, longer than 40 characters.
const LONG_QUOTATION = /(["'`])[^"'`]{41,}\1/gu;

let sent = 0;
const seen = new Set<string>();

/** Each quotation longer than 40 characters becomes its quotes around "…". */
export function shortenQuotations(message: string): string {
  return message.replace(LONG_QUOTATION, (_match, quote: string) => `${quote}…${quote}`);
}

/** The first `n` characters, never cutting a character in two. */
function firstChars(text: string, n: number): string {
  if (text.length <= n) return text;
  return Array.from(text).slice(0, n).join("");
}

type Report = { name: string; message: string; stack: string | null };

function asReport(value: unknown): Report {
  if (value instanceof Error) {
    return { name: value.name, message: value.message, stack: typeof value.stack === "string" ? value.stack : null };
  }
  return { name: "NonError", message: `a ${typeof value} was thrown`, stack: null };
}

export function reportError(value: unknown): void {
  const status = telemetryStore.getState().state;
  if (status !== null && (!status.crash_reports || !status.crash_reports_available)) return;
  if (sent >= MAX_REPORTS) return;
  const report = asReport(value);
  if (IGNORED.has(report.message)) return;
  const key = `${report.name}\u0000${report.message}`;
  if (seen.has(key)) return;
  seen.add(key);
  sent += 1;
  telemetryReportError({
    name: report.name,
    message: firstChars(shortenQuotations(report.message), MAX_MESSAGE_CHARS),
    stack: report.stack === null ? null : firstChars(report.stack, MAX_STACK_CHARS),
    handled: false,
  }).catch(() => {});
}

/** Inside the shell: the window's uncaught errors and unhandled rejections are reported. */
export function installErrorReports(win: Window = window): void {
  win.addEventListener("error", (event: ErrorEvent) => {
    reportError(event.error ?? new Error(event.message));
  });
  win.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    reportError(event.reason);
  });
}
