import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { composerDrafts } from "../../model/drafts/store";
import { installFakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { Composer, type ComposerProps } from "./Composer";

const LINK = "https://acme.slack.com/archives/C01/p1712345678901234";
const THREAD = { url: LINK, channel: "#dev", title: "Deploy is red", text: "Ann, 2026-03-04 14:05 UTC:\nred", message_count: 1, fetched_at_ms: 5 };
const TOKEN = "Slack #dev: Deploy is red";
const NOT_CONNECTED = { code: "not_connected", message: "Slack is not connected." };

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function wrap(children: ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return (
    <QueryClientProvider client={client}>
      <TooltipProvider>{children}</TooltipProvider>
    </QueryClientProvider>
  );
}

const message = () => screen.getByLabelText("Message") as HTMLTextAreaElement;

function type(text: string, caret = text.length) {
  fireEvent.change(message(), { target: { value: text, selectionStart: caret, selectionEnd: caret } });
}

/** A paste as the browser does it: the event, then the text it inserts at the caret. */
function paste(pasted: string, before = message().value) {
  fireEvent.paste(message(), { clipboardData: { files: [], getData: (kind: string) => (kind === "text/plain" ? pasted : "") } });
  type(before + pasted);
}

function mount(props: Partial<ComposerProps> = {}) {
  const onSend = vi.fn<ComposerProps["onSend"]>(async () => true);
  render(wrap(<Composer running={false} onSend={onSend} mentionScope={{ hostId: "local", sessionId: "s1" }} {...props} />));
  return { onSend };
}

const card = () => screen.queryByRole("group", { name: "Slack link" });

beforeEach(() => {
  installFakeStorage();
  composerDrafts.setState({ drafts: {}, mentions: {}, attachments: {}, destinations: {} });
  shell().handle("gw_request", () => ({}));
});

describe("a pasted Slack link", () => {
  it("becomes the thread's reference token, sent with the message", async () => {
    const read = deferred<unknown>();
    shell().handle("slack_thread", () => read.promise);
    const { onSend } = mount();
    paste(LINK, "see ");
    expect(message().value).toBe(`see ${LINK}`);
    expect(shell().callsOf("slack_thread")).toEqual([{ url: LINK }]);
    await act(async () => read.resolve(THREAD));
    expect(message().value).toBe(`see ${TOKEN}`);
    await act(async () => {
      fireEvent.keyDown(message(), { key: "Enter" });
    });
    expect(onSend.mock.calls[0]?.[0]).toEqual([
      { type: "text", text: `see ${TOKEN}` },
      { type: "slack_reference", ...THREAD },
    ]);
  });

  it("asks for a token when Slack is not connected, and reads the thread once it is", async () => {
    let connected = false;
    shell().handle("slack_thread", () => {
      if (!connected) throw NOT_CONNECTED;
      return THREAD;
    });
    shell().handle("slack_connect", () => {
      connected = true;
      return { user: { name: "ann", team_name: "Acme", team_domain: "acme" }, bot: null };
    });
    mount();
    paste(LINK);
    const group = await screen.findByRole("group", { name: "Slack link" });
    expect(group).toHaveTextContent("Connect Slack to read this thread.");
    fireEvent.change(within(group).getByLabelText("Slack user token"), { target: { value: "xoxp-1" } });
    fireEvent.click(within(group).getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(message().value).toBe(TOKEN));
    expect(shell().callsOf("slack_thread")).toHaveLength(2);
    await waitFor(() => expect(card()).toBeNull());
  });

  it("shows another failure's message until it is dismissed", async () => {
    shell().handle("slack_thread", () => {
      throw { code: "not_found", message: "That message is gone." };
    });
    mount();
    paste(LINK);
    const group = await screen.findByRole("group", { name: "Slack link" });
    expect(group).toHaveTextContent("That message is gone.");
    expect(within(group).queryByLabelText("Slack user token")).toBeNull();
    fireEvent.click(within(group).getByRole("button", { name: "Dismiss" }));
    expect(card()).toBeNull();
    expect(message().value).toBe(LINK);
  });

  it("takes the card away once the link is deleted", async () => {
    shell().handle("slack_thread", () => {
      throw NOT_CONNECTED;
    });
    mount();
    paste(LINK);
    await screen.findByRole("group", { name: "Slack link" });
    type("never mind");
    expect(card()).toBeNull();
    // Typing the link again does not bring back a problem that was cleared.
    type(LINK);
    expect(card()).toBeNull();
  });

  it("leaves no card when the link was edited away before the read failed", async () => {
    const read = deferred<unknown>();
    shell().handle("slack_thread", () => read.promise);
    mount();
    paste(LINK);
    type("");
    await act(async () => read.reject(NOT_CONNECTED));
    expect(card()).toBeNull();
    expect(message().value).toBe("");
  });

  it.each([
    { name: "a locked composer", props: { disabled: true }, pasted: LINK },
    { name: "text that is more than a link", props: {}, pasted: `see ${LINK}` },
  ])("is left alone in $name", ({ props, pasted }) => {
    shell().handle("slack_thread", () => THREAD);
    mount(props);
    fireEvent.paste(message(), { clipboardData: { files: [], getData: () => pasted } });
    expect(shell().callsOf("slack_thread")).toEqual([]);
  });
});
