import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { RecentProject } from "../../model/chatlist/groups";
import { currentProject, filterProjects, FolderField } from "./FolderField";

const project = (hostId: string, workspacePath: string, label: string): RecentProject => ({
  hostId,
  hostLabel: hostId,
  workspacePath,
  label,
  vozozor: "scripted",
  lastUsedMs: 0,
});
const PROJECTS = [project("local", "/srv/app", "app"), project("local", "/srv/site", "Website"), project("p2p:box", "/srv/app", "app on box")];

function mount(value = "") {
  const onPick = vi.fn();
  const onChange = vi.fn();
  render(<FolderField value={value} onChange={onChange} projects={PROJECTS} selectedHostId={null} showMachine onPick={onPick} />);
  return { onPick, onChange, input: screen.getByRole("combobox", { name: "Folder" }) };
}

describe("the folder field's list", () => {
  it.each([
    ["ArrowDown opens, the next goes to the first row", ["ArrowDown", "ArrowDown"], "/srv/app"],
    ["from no active row ArrowUp goes to the last", ["ArrowDown", "ArrowUp"], "/srv/app on p2p:box"],
    ["moving down wraps to the first", ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowDown", "ArrowDown"], "/srv/app"],
    ["moving up from the first wraps to the last", ["ArrowUp", "ArrowDown", "ArrowUp"], "/srv/app on p2p:box"],
    ["the second row", ["ArrowUp", "ArrowDown", "ArrowDown"], "/srv/site"],
  ])("%s", (_name, keys, expected) => {
    const { onPick, input } = mount();
    for (const key of keys) fireEvent.keyDown(input, { key });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onPick).toHaveBeenCalledTimes(1);
    const picked = onPick.mock.calls[0]?.[0] as RecentProject;
    expect(picked.hostId === "local" ? picked.workspacePath : `${picked.workspacePath} on ${picked.hostId}`).toBe(expected);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("Enter without an active row picks nothing, and typing filters by path or label", () => {
    const { onPick, onChange, input } = mount();
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onPick).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: "WEB" } });
    expect(onChange).toHaveBeenCalledWith("WEB");
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Website/srv/sitelocal"]);
  });

  it("matches projects by machine when one is chosen, else by path", () => {
    expect(filterProjects(PROJECTS, " site ").map((p) => p.label)).toEqual(["Website"]);
    expect(currentProject(PROJECTS, "/srv/app", "p2p:box")?.label).toBe("app on box");
    expect(currentProject(PROJECTS, "/srv/app ", null)?.label).toBe("app");
    expect(currentProject(PROJECTS, "/srv/other", "local")).toBeUndefined();
  });
});
