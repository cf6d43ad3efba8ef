import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { shell } from "../../test/shellDouble";
import { SlackTokenForm, type SlackTokenFormProps } from "./SlackTokenForm";
import { SLACK_STATUS_KEY, slackAppManifestUrl } from "../../model/slack/status";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function mount(props: Partial<SlackTokenFormProps> = {}) {
  const client = new QueryClient();
  const onConnected = vi.fn();
  render(
    <QueryClientProvider client={client}>
      <SlackTokenForm kind="user" onConnected={onConnected} {...props} />
    </QueryClientProvider>,
  );
  return { client, onConnected };
}

const button = () => screen.getByRole("button", { name: /Connect|Checking…/ });

describe("SlackTokenForm", () => {
  it.each([
    { kind: "user", label: "Slack user token", placeholder: "xoxp-…" },
    { kind: "bot", label: "Slack bot token", placeholder: "xoxb-…" },
  ] as const)("asks for the $kind token in a password field", ({ kind, label, placeholder }) => {
    mount({ kind });
    const field = screen.getByLabelText(label) as HTMLInputElement;
    expect(field.type).toBe("password");
    expect(field.placeholder).toBe(placeholder);
    expect(field).toHaveAttribute("autocomplete", "off");
    expect(field).toHaveAttribute("spellcheck", "false");
  });

  it("connects the trimmed token once, then empties the field and writes the status", async () => {
    const answer = deferred<unknown>();
    shell().handle("slack_connect", () => answer.promise);
    const { client, onConnected } = mount();
    const field = screen.getByLabelText("Slack user token") as HTMLInputElement;
    expect(button()).toBeDisabled();
    fireEvent.change(field, { target: { value: "  xoxp-1-2  " } });
    expect(button()).toBeEnabled();
    fireEvent.submit(field);
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.submit(field);
    await waitFor(() => expect(button()).toHaveTextContent("Checking…"));
    expect(button()).toBeDisabled();
    expect(shell().callsOf("slack_connect")).toEqual([{ token: "xoxp-1-2" }]);
    answer.resolve({ user: { name: "ann", team_name: "Acme", team_domain: "acme" }, bot: null });
    await waitFor(() => expect(onConnected).toHaveBeenCalledWith({ user: { name: "ann", team_name: "Acme", team_domain: "acme" }, bot: null }));
    expect(field.value).toBe("");
    expect(button()).toHaveTextContent("Connect");
    expect(button()).toBeDisabled();
    expect(client.getQueryData(SLACK_STATUS_KEY)).toEqual({ user: { name: "ann", team_name: "Acme", team_domain: "acme" }, bot: null });
  });

  it.each([
    { name: "a coded Slack failure shows its message", failure: { code: "unauthorized", message: "Slack refused this token." }, text: "Slack refused this token." },
    { name: "a sentence shows as it is", failure: "This is not a Slack user or bot token.", text: "This is not a Slack user or bot token." },
  ])("$name; the field stays filled and typing clears the error", async ({ failure, text }) => {
    shell().handle("slack_connect", () => {
      throw failure;
    });
    const { onConnected } = mount();
    const field = screen.getByLabelText("Slack user token") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "xoxp-bad" } });
    fireEvent.click(button());
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
    expect(field).toHaveAttribute("aria-invalid", "true");
    expect(field.value).toBe("xoxp-bad");
    expect(onConnected).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: "xoxp-good" } });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(field).toHaveAttribute("aria-invalid", "false");
  });

  it("opens the app's creation page", () => {
    shell().handle("plugin:opener|open_url", () => null);
    mount();
    fireEvent.click(screen.getByRole("button", { name: "Create the Slack app" }));
    expect(shell().callsOf("plugin:opener|open_url")).toEqual([{ url: slackAppManifestUrl }]);
  });

  it("leaves the app link out with showCreateApp off", () => {
    mount({ showCreateApp: false });
    expect(screen.queryByRole("button", { name: "Create the Slack app" })).toBeNull();
  });
});
