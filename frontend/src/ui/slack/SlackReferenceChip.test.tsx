import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { SlackReference } from "../../model/mentions/mentions";
import { shell } from "../../test/shellDouble";
import { SlackReferenceChip } from "./SlackReferenceChip";

const msg = (author: string, text: string) => `${author}, 2026-03-04 14:05 UTC:\n${text}`;

const reference = (text: string, message_count: number): SlackReference => ({
  type: "slack_reference",
  url: "https://acme.slack.com/archives/C01/p1712345678901234",
  channel: "#dev",
  title: "Deploy is red",
  text,
  message_count,
  fetched_at_ms: new Date(2026, 2, 4, 14, 5).getTime(),
});

describe("SlackReferenceChip", () => {
  it("opens what the agent received, and its link opens the thread", () => {
    shell().handle("plugin:opener|open_url", () => null);
    const text = ["Slack thread in #dev", "https://acme.slack.com/archives/C01/p1712345678901234", msg("Ann", "red again"), msg("Bob", "on it")].join("\n");
    render(<SlackReferenceChip reference={reference(text, 7)} now={new Date(2026, 2, 4, 18, 0).getTime()} />);
    fireEvent.click(screen.getByRole("button", { name: "Slack #dev: Deploy is red: what the agent received" }));
    const group = screen.getByRole("group", { name: "What the agent received" });
    expect(group).toHaveTextContent("Ann: red again Bob: on it");
    expect(group).toHaveTextContent(`What the agent received: 2 of 7 messages · ${(new TextEncoder().encode(text).length / 1024).toFixed(1)} KB · fetched 14:05`);
    fireEvent.click(screen.getByRole("button", { name: "Open in Slack" }));
    expect(shell().callsOf("plugin:opener|open_url")).toEqual([{ url: "https://acme.slack.com/archives/C01/p1712345678901234" }]);
  });

  it("shows the whole count and the day of an older fetch", () => {
    render(<SlackReferenceChip reference={reference(msg("Ann", "one"), 1)} now={new Date(2026, 2, 9, 9, 0).getTime()} />);
    fireEvent.click(screen.getByRole("button", { name: /what the agent received/ }));
    expect(screen.getByRole("group", { name: "What the agent received" })).toHaveTextContent(/1 message · 0\.0 KB · fetched \S+ \d+, 14:05$/);
  });
});
