// How each kind of request reads: its kind label, its one-line summary, and the command line the
// user allows. A command is shown with each argument's bounds visible (an argument that holds a
// blank or a shell character is quoted), because what the user reads is what they allow.

import { newerAppNeededText } from "../../platform/connection/compat";
import type { ApprovalSubject, InteractionRequest } from "./types";

type Fields = Record<string, unknown>;

const SAFE_ARGUMENT = /^[A-Za-z0-9_@%+=:,./-]+$/;

/** One argument as a POSIX shell would need it: as it is when plain, else single-quoted. */
export function quoteArgument(argument: string): string {
  if (SAFE_ARGUMENT.test(argument)) return argument;
  return `'${argument.replace(/'/g, `'\\''`)}'`;
}

/** The argument list as one line whose argument bounds can be read. */
export function commandLine(argv: readonly unknown[]): string {
  return argv.map((a) => quoteArgument(typeof a === "string" ? a : JSON.stringify(a) ?? String(a))).join(" ");
}

export function argvOf(subject: ApprovalSubject): string[] {
  const argv = (subject as Fields).argv;
  return Array.isArray(argv) ? argv.map((a) => (typeof a === "string" ? a : JSON.stringify(a) ?? String(a))) : [];
}

const KIND_LABELS: Record<string, string> = {
  command: "Wants to run a command",
  file_write: "Wants to write a file",
  tool: "Wants to use a tool",
  question: "Needs an answer",
  interaction: "Needs your input",
};

export function kindLabel(subject: ApprovalSubject): string {
  return KIND_LABELS[subject.type] ?? "Needs a decision";
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

/** The one-line summary of a request inside a collapsed activity group. */
export function subjectSummary(subject: ApprovalSubject): string {
  const s = subject as Fields;
  switch (subject.type) {
    case "command":
      return commandLine(argvOf(subject));
    case "file_write":
      return text(s.path);
    case "tool":
      return text(s.name);
    case "question":
      return text(s.prompt);
    default:
      return "approval";
  }
}

export function unknownSubjectText(subject: ApprovalSubject): string {
  return newerAppNeededText(typeof subject.type === "string" && subject.type !== "" ? subject.type : "unknown");
}

export const INTERACTION_KINDS: Record<string, { label: string; submit: string; second: string }> = {
  questions: { label: "Needs your answers", submit: "Submit answers", second: "Skip" },
  plan: { label: "Plan review", submit: "Approve plan", second: "Reject" },
  form: { label: "Needs information", submit: "Submit", second: "Skip" },
  authorization: { label: "Needs authorization", submit: "Continue", second: "Skip" },
};

export function interactionOf(subject: ApprovalSubject): InteractionRequest | null {
  if (subject.type !== "interaction") return null;
  const request = (subject as Fields).request;
  return typeof request === "object" && request !== null ? (request as InteractionRequest) : null;
}

/** An address the authorization button may open: http(s) with a host name. */
export function validAuthorizationUrl(url: unknown): boolean {
  if (typeof url !== "string") return false;
  try {
    const parsed = new URL(url);
    return (parsed.protocol === "http:" || parsed.protocol === "https:") && parsed.hostname !== "";
  } catch {
    return false;
  }
}
