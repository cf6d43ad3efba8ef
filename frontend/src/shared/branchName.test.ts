import { describe, expect, it } from "vitest";
import { branchNameError } from "./gitNames";
import { branchFromIssue, branchFromMessage, slug } from "./branchName";


describe("branch names made for a chat", () => {
  it.each([
    ["a sentence", ["Fix the login bug!"], 0x1a2b, "kest/fix-the-login-bug-1a2b"],
    ["no letters or digits", ["!!! ???"], 0x0003, "kest/chat-0003"],
    ["seven words keep five", ["one two three four five six seven"], 0xffff, "kest/one-two-three-four-five-ffff"],
    ["parts joined by spaces", ["Add", "tests"], 0x00a0, "kest/add-tests-00a0"],
    ["long words cut to 40", ["abcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstuvwxyz"], 0x1234, "kest/abcdefghijklmnopqrstuvwxyz-abcdefghijklm-1234"],
    ["a cut that ends on a dash", ["abcdefghijklmnopqrstuvwxyzabcdefghijklm x"], 0x1234, "kest/abcdefghijklmnopqrstuvwxyzabcdefghijklm-1234"],
  ])("from the first message: %s", (_name, parts, random, branch) => {
    expect(branchFromMessage(parts, random)).toBe(branch);
    expect(branchNameError(branch)).toBeNull();
  });

  it.each([
    ["a GitHub issue", { key: "#42", number: 42, title: "Crash when saving files" }, "kest/42-crash-when-saving-files"],
    ["the key without its #", { key: "#7", title: "Dark mode" }, "kest/7-dark-mode"],
    ["a Linear issue's own branch", { key: "ENG-5", title: "x", branch_name: "eng-5-make-it-fast" }, "eng-5-make-it-fast"],
    ["accents dropped", { key: "#1", number: 1, title: "Café crème brûlée" }, "kest/1-cafe-creme-brulee"],
    ["a long title cut back to a word end", { key: "#9", number: 9, title: "Saving a document twice loses the first version" }, "kest/9-saving-a-document-twice-loses"],
  ])("from an issue: %s", (_name, issue, branch) => {
    expect(branchFromIssue(issue)).toBe(branch);
  });

  it.each([
    ["short", "fits", "fits"],
    ["no dash past half: cut at the limit", "a-bcdefghijklmnopqrstuvwxyzabcdefghij", "a-bcdefghijklmnopqrstuvwxyzabcde"],
    ["a dash past half: back to it", "abcdefghijklmnopqr-stuvwxyzabcdefghij", "abcdefghijklmnopqr"],
  ])("slug: %s", (_name, text, out) => {
    expect(slug(text)).toBe(out);
  });
});
