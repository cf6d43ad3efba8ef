import { describe, expect, it } from "vitest";
import { branchNameError, folderNameError } from "./gitNames";

describe("branchNameError", () => {
  it.each([
    ["kest/fix-the-login-bug-1a2b", null],
    ["feature", null],
    ["a.b/c_d-e", null],
    ["x@y", null],
    ["", "Branch names can’t be empty."],
    ["-x", "Branch names can’t begin with “-”."],
    ["--upload-pack=evil", "Branch names can’t begin with “-”."],
    ["..", "Branch names can’t hold “..”."],
    ["a/../b", "Branch names can’t hold “..”."],
    ["@", "“@” can’t be a branch name."],
    ["HEAD", "“HEAD” can’t be a branch name."],
    ["kest/HEAD", null],
    ["a@{1}", "Branch names can’t hold “@{”."],
    ["a b", "Branch names can’t hold spaces."],
    ["a~1", "Branch names can’t hold “~”."],
    ["a^", "Branch names can’t hold “^”."],
    ["a:b", "Branch names can’t hold “:”."],
    ["a?", "Branch names can’t hold “?”."],
    ["a*", "Branch names can’t hold “*”."],
    ["a[b", "Branch names can’t hold “[”."],
    ["a\\b", "Branch names can’t hold “\\”."],
    ["a\tb", "Branch names can’t hold control characters."],
    ["a\u0000b", "Branch names can’t hold control characters."],
    ["a\u007f", "Branch names can’t hold control characters."],
    ["/a", "Branch names can’t begin or end with “/”."],
    ["a/", "Branch names can’t begin or end with “/”."],
    ["a//b", "Branch names can’t hold “//”."],
    ["a.", "Branch names can’t end with “.”."],
    [".a", "No part of a branch name can begin with “.”."],
    ["a/.b", "No part of a branch name can begin with “.”."],
    ["a.lock", "No part of a branch name can end with “.lock”."],
    ["a.lock/b", "No part of a branch name can end with “.lock”."],
    ["a".repeat(255), null],
    ["a".repeat(256), "Branch names can’t be longer than 255 bytes."],
    ["é".repeat(128), "Branch names can’t be longer than 255 bytes."],
  ])("%j", (name, error) => {
    expect(branchNameError(name)).toBe(error);
  });
});

describe("folderNameError", () => {
  it.each([
    ["notes", null],
    [".config", null],
    ["", "Give the folder a name."],
    ["a/b", "A folder name can’t hold “/”."],
    ["../x", "A folder name can’t hold “/”."],
    ["..", "A folder name can’t hold “..”."],
    ["x..", "A folder name can’t hold “..”."],
    [".", "“.” can’t be a folder name."],
    ["a\u0000b", "A folder name can’t hold a NUL character."],
    ["n".repeat(256), "A folder name can’t be longer than 255 bytes."],
  ])("%j", (name, error) => {
    expect(folderNameError(name)).toBe(error);
  });
});
