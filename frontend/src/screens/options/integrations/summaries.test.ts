import { describe, expect, it } from "vitest";
import type { SlackStatus } from "../../../platform/bridge/types";
import type { SlackHostState } from "../../../features/slack";
import { machineDmDetail, slackRowText } from "./slackSummary";
import { ghDialogHint, githubSummary, linearHint, type GhMachine, } from "./sources";
import type { IssueSourceStatus as IssueStatus } from "../../../model/issues/model";

const ready = (login: string | null): IssueStatus => ({ cli: "ready", login, repo: null, detail: null });
const gh = (label: string, status: IssueStatus | undefined, error: string | null = null): GhMachine => ({ label, status, error });

describe("githubSummary", () => {
  it.each([
    ["no machine", [], "No machine connected", "Connect"],
    ["one still checking", [gh("a", ready("ana")), gh("b", undefined)], "Checking gh…", "Connect"],
    ["one signed in", [gh("a", ready("ana"))], "Signed in as ana", "Manage"],
    ["the same login twice", [gh("a", ready("ana")), gh("b", ready("ana"))], "Signed in as ana on 2 machines", "Manage"],
    ["two logins and one without", [gh("a", ready("ana")), gh("b", ready("bo")), gh("c", ready(null))], "Signed in as ana, bo on 3 machines", "Manage"],
    ["no logins known", [gh("a", ready(null))], "Signed in", "Manage"],
    [
      "mixed states",
      [
        gh("a", ready("ana")),
        gh("b", { cli: "signed_out", login: null, repo: null, detail: null }),
        gh("c", { cli: "missing", login: null, repo: null, detail: null }),
        gh("d", undefined, "timed out"),
      ],
      "a: signed in as ana · b: gh not signed in · c: gh not installed · d: couldn't check",
      "Connect",
    ],
  ])("%s", (_name, machines, hint, button) => {
    const summary = githubSummary(machines);
    expect(summary.hint).toBe(hint);
    expect(summary.allReady ? "Manage" : "Connect").toBe(button);
  });

  it("lists every machine on its own line in the tooltip", () => {
    expect(githubSummary([gh("a", ready("ana")), gh("b", undefined)]).tooltip).toBe("a: signed in as ana\nb: checking…");
  });
});

describe("ghDialogHint", () => {
  it.each([
    ["signed in with a detail", { cli: "ready", login: "ana", repo: null, detail: "all good" }, "Signed in as ana"],
    ["signed out with a detail that adds", { cli: "signed_out", login: null, repo: null, detail: "token expired" }, "gh isn't signed in. token expired"],
    ["signed out repeating itself", { cli: "signed_out", login: null, repo: null, detail: "gh isn't signed in on this machine" }, "gh isn't signed in"],
    ["missing repeating itself", { cli: "missing", login: null, repo: null, detail: "gh isn't installed" }, "gh isn't installed"],
    ["missing with a blank detail", { cli: "missing", login: null, repo: null, detail: " " }, "gh isn't installed"],
  ])("%s", (_name, status, hint) => {
    expect(ghDialogHint(status)).toBe(hint);
  });
});

describe("linearHint", () => {
  it.each([
    [{ connected: false, user_name: "ana", org_name: "acme" }, "Not connected"],
    [{ connected: true, user_name: "ana", org_name: "acme" }, "Connected as ana (acme)"],
    [{ connected: true, user_name: "ana", org_name: null }, "Connected as ana"],
    [{ connected: true, user_name: null, org_name: "acme" }, "Connected to acme"],
    [{ connected: true, user_name: null, org_name: null }, "Connected"],
  ])("%j", (status, hint) => {
    expect(linearHint(status)).toBe(hint);
  });
});

describe("the Slack row", () => {
  const user = { name: "ana", team_name: "acme" };
  const bot = { name: "kest", team_name: "acme" };
  const machines = [
    { id: "a", label: "Alpha" },
    { id: "b", label: "Beta" },
    { id: "c", label: "Gamma" },
  ];

  it.each<[string, SlackStatus, Record<string, SlackHostState>, string, string | null]>([
    ["nothing connected", { user: null, bot: null }, {}, "Not connected", null],
    ["the user token only", { user, bot: null }, {}, "Connected as ana (acme). DMs aren't set up.", null],
    ["the bot token only", { user: null, bot }, {}, "DMs from kest (acme). Threads aren't set up.", null],
    ["both, no machine sends its own", { user, bot }, { a: { configured: false } }, "Connected as ana (acme)", null],
    [
      "both, one machine sends and two are too old",
      { user, bot },
      { a: { configured: true }, b: "unsupported", c: "unsupported" },
      "Connected as ana (acme). DMs from Alpha",
      "Alpha sends its own DMs, even with this device closed. Beta, Gamma need a gateway update; this device sends those while Kestrane runs.",
    ],
  ])("%s", (_name, status, states, hint, tooltip) => {
    const text = slackRowText(status, machines, states);
    expect(text.hint).toBe(hint);
    expect(text.tooltip).toBe(tooltip);
  });

  it("words the machine sentences for several senders and one outdated machine", () => {
    expect(machineDmDetail(machines, { a: { configured: true }, b: { configured: true }, c: "unsupported" }).detail).toBe(
      "Alpha, Beta send their own DMs, even with this device closed. Gamma needs a gateway update; this device sends those while Kestrane runs.",
    );
  });
});
