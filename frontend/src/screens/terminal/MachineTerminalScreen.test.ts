import { describe, expect, it } from "vitest";
import { terminalTitle } from "./MachineTerminalScreen";

describe("the machine terminal screen's title", () => {
  it.each([
    { name: "no folder: the machine", cwd: undefined, label: undefined, title: "Build box" },
    { name: "an empty folder: the machine", cwd: "", label: undefined, title: "Build box" },
    { name: "a project's label", cwd: "/src/app", label: "The App", title: "The App" },
    { name: "else the folder's last element", cwd: "/src/app/", label: undefined, title: "app" },
    { name: "the root folder", cwd: "/", label: undefined, title: "/" },
  ])("$name", ({ cwd, label, title }) => {
    expect(terminalTitle(cwd, label, "Build box")).toBe(title);
  });
});
