import { describe, expect, it } from "vitest";
import { commandLine, kindLabel, subjectSummary, unknownSubjectText, validAuthorizationUrl } from "./subjects";

describe("a command as the user reads it", () => {
  it.each([
    { argv: ["ls", "-la", "src/"], line: "ls -la src/" },
    { argv: ["rm", "-rf", "my dir"], line: "rm -rf 'my dir'" },
    { argv: ["echo", ""], line: "echo ''" },
    { argv: ["sh", "-c", "echo hi; rm x"], line: "sh -c 'echo hi; rm x'" },
    { argv: ["printf", "it's"], line: "printf 'it'\\''s'" },
    { argv: ["cat", "a\nb"], line: "cat 'a\nb'" },
    // Two arguments that would read as one line without quotes stay apart.
    { argv: ["git", "commit", "-m", "fix bug"], line: "git commit -m 'fix bug'" },
  ])("$line", ({ argv, line }) => {
    expect(commandLine(argv)).toBe(line);
  });

  it("the one-line summary of a command shows the same bounds", () => {
    expect(subjectSummary({ type: "command", argv: ["touch", "a b"] })).toBe("touch 'a b'");
  });
});

describe("kinds", () => {
  it.each([
    { subject: { type: "command", argv: [] }, label: "Wants to run a command", summary: "" },
    { subject: { type: "file_write", path: "a.md" }, label: "Wants to write a file", summary: "a.md" },
    { subject: { type: "tool", name: "web" }, label: "Wants to use a tool", summary: "web" },
    { subject: { type: "question", prompt: "Go?" }, label: "Needs an answer", summary: "Go?" },
    { subject: { type: "interaction", request: { kind: "plan", title: "t" } }, label: "Needs your input", summary: "approval" },
    { subject: { type: "hologram" }, label: "Needs a decision", summary: "approval" },
  ])("$subject.type", ({ subject, label, summary }) => {
    expect(kindLabel(subject)).toBe(label);
    expect(subjectSummary(subject)).toBe(summary);
  });

  it("names an unknown kind, or says unknown", () => {
    expect(unknownSubjectText({ type: "hologram" })).toBe("This item needs a newer app to display (kind: hologram).");
    expect(unknownSubjectText({ type: "" })).toBe("This item needs a newer app to display (kind: unknown).");
  });
});

describe("authorization addresses", () => {
  it.each([
    { url: "https://auth.example.test/grant", ok: true },
    { url: "http://localhost:8080/cb", ok: true },
    { url: "javascript:alert(1)", ok: false },
    { url: "file:///etc/passwd", ok: false },
    { url: "not a url", ok: false },
    { url: 42, ok: false },
  ])("$url", ({ url, ok }) => {
    expect(validAuthorizationUrl(url)).toBe(ok);
  });
});
