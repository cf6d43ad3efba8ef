import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { ISSUE_ANSWERS } from "../../../e2e/tables.mjs";
import { shell } from "../../test/shellDouble";
import type { ChatIssue } from "../../ui/issueLinks";
import { decodeChatIssue, decodeLiveIssueState, githubIssueNumber, useLiveIssueState } from "./issueState";

describe("the chat's issue link", () => {
  it.each([
    {
      name: "as the gateway stores it",
      value: { provider: "github", key: "#7", url: "https://github.com/acme/app/issues/7", title: "Ports vanish" },
      issue: { provider: "github", key: "#7", url: "https://github.com/acme/app/issues/7", title: "Ports vanish" },
    },
    {
      name: "with its pull request, whose state word is lower-cased",
      value: { provider: "linear", key: "ENG-4", url: "u", title: "t", pr: { number: 12, state: "MERGED", url: "https://x/pull/12" } },
      issue: { provider: "linear", key: "ENG-4", url: "u", title: "t", pr: { number: 12, state: "merged", url: "https://x/pull/12" } },
    },
    {
      name: "a pull request without a number is left out, the issue stays",
      value: { provider: "github", key: "#7", url: "u", title: "t", pr: { number: "12", state: "open", url: "u" } },
      issue: { provider: "github", key: "#7", url: "u", title: "t" },
    },
    { name: "missing title and address read as empty", value: { provider: "github", key: "#7" }, issue: { provider: "github", key: "#7", url: "", title: "" } },
    { name: "an unknown provider", value: { provider: "jira", key: "X-1", url: "u", title: "t" }, issue: null },
    { name: "a blank key", value: { provider: "github", key: " ", url: "u", title: "t" }, issue: null },
    { name: "null (unlinked)", value: null, issue: null },
    { name: "a text", value: "#7", issue: null },
  ])("$name", ({ value, issue }) => {
    expect(decodeChatIssue(value)).toEqual(issue);
  });
});

describe("the live state of an answer", () => {
  it.each([
    { name: "the stand-in's issue.get answer", value: ISSUE_ANSWERS.githubClosed, state: { state: "closed", label: "Closed" } },
    { name: "the native side's linear_issue answer", value: ISSUE_ANSWERS.linearTriage, state: { state: "triage", label: "Triage" } },
    { name: "an answer wrapped in `issue`", value: { issue: { state: "open", state_label: "Open" } }, state: { state: "open", label: "Open" } },
    { name: "a state without a label", value: { state: "started" }, state: { state: "started", label: "" } },
    { name: "no state", value: { state_label: "Open" }, state: null },
    { name: "not an object", value: [], state: null },
  ])("$name", ({ value, state }) => {
    expect(decodeLiveIssueState(value)).toEqual(state);
  });

  it.each([
    ["#12", 12],
    ["#0", null],
    ["12", null],
    ["#12a", null],
    ["ENG-12", null],
  ] as const)("the key %s names GitHub issue %s", (key, number) => {
    expect(githubIssueNumber(key)).toBe(number);
  });
});

describe("asking for the live state", () => {
  const GITHUB: ChatIssue = { provider: "github", key: "#7", url: "https://github.com/acme/app/issues/7", title: "Ports vanish" };
  const LINEAR: ChatIssue = { provider: "linear", key: "ENG-4", url: "https://linear.app/acme/issue/ENG-4", title: "Login" };

  function wrapper() {
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    return ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  }

  function answerGateway() {
    shell().handle("gw_request", (args) => (args.method === "issue.get" ? ISSUE_ANSWERS.githubClosed : {}));
  }

  it("asks the chat's machine for a GitHub issue with the chat's folder and shows its state", async () => {
    answerGateway();
    const { result } = renderHook(() => useLiveIssueState("local", "/home/me/app", GITHUB, true), { wrapper: wrapper() });
    await waitFor(() => expect(result.current).toEqual({ state: "closed", label: "Closed" }));
    expect(shell().callsOf("gw_request")).toEqual([{ hostId: "local", method: "issue.get", params: { path: "/home/me/app", number: 7 }, page: expect.any(String) }]);
  });

  it("asks when the machine connects, not before", async () => {
    answerGateway();
    const { result, rerender } = renderHook(({ up }) => useLiveIssueState("local", "/home/me/app", GITHUB, up), { wrapper: wrapper(), initialProps: { up: false } });
    // Give the query a turn to start if it wrongly would.
    await new Promise((done) => setTimeout(done, 0));
    expect(shell().callsOf("gw_request")).toEqual([]);
    expect(result.current).toBeNull();
    rerender({ up: true });
    await waitFor(() => expect(result.current).toEqual({ state: "closed", label: "Closed" }));
  });

  it.each([
    { name: "a key that is not # and digits", issue: { ...GITHUB, key: "acme/app#7" }, path: "/home/me/app" },
    { name: "a chat without a folder", issue: GITHUB, path: null },
  ])("never asks for $name", async ({ issue, path }) => {
    answerGateway();
    const { result } = renderHook(() => useLiveIssueState("local", path, issue, true), { wrapper: wrapper() });
    await new Promise((done) => setTimeout(done, 0));
    expect(shell().callsOf("gw_request")).toEqual([]);
    expect(result.current).toBeNull();
  });

  it.each([
    { name: "while Linear is connected", connected: true, asked: [{ key: "ENG-4" }], state: { state: "triage", label: "Triage" } },
    { name: "not while Linear is disconnected", connected: false, asked: [], state: null },
  ])("asks this device for a Linear issue $name", async ({ connected, asked, state }) => {
    shell().handle("linear_status", () => ({ connected, user_name: connected ? "Ana" : null, org_name: null }));
    shell().handle("linear_issue", () => ISSUE_ANSWERS.linearTriage);
    const { result } = renderHook(() => useLiveIssueState("p2p:dev", "/w", LINEAR, false), { wrapper: wrapper() });
    await waitFor(() => expect(shell().callsOf("linear_status")).toHaveLength(1));
    if (connected) await waitFor(() => expect(result.current).toEqual(state));
    else await new Promise((done) => setTimeout(done, 0));
    expect(shell().callsOf("linear_issue")).toEqual(asked);
    expect(result.current).toEqual(state);
  });

  it("shows no state when the source refuses", async () => {
    shell().handle("gw_request", () => {
      throw { type: "rpc", code: -32020, message: "gh isn't signed in on this machine: run `gh auth login` there." };
    });
    const { result } = renderHook(() => useLiveIssueState("local", "/home/me/app", GITHUB, true), { wrapper: wrapper() });
    await waitFor(() => expect(shell().callsOf("gw_request")).toHaveLength(1));
    expect(result.current).toBeNull();
  });
});
