import { describe, expect, it } from "vitest";
import { pickerGroups, type ListedChat, type OptionInputs } from "./options";

const listed = (hostId: string, id: string, over: Partial<ListedChat> = {}): ListedChat => ({
  hostId,
  id,
  title: `Chat ${id}`,
  agentId: "coder",
  agentName: "Coder",
  workspacePath: "/home/me/proj",
  workspaceLabel: null,
  archived: false,
  hidden: false,
  lastPromptMs: null,
  lastActivityMs: null,
  createdAtMs: 0,
  ...over,
});

const inputs = (over: Partial<OptionInputs> = {}): OptionInputs => ({
  query: "",
  chat: { hostId: "local", sessionId: "me" },
  agents: [],
  agentNames: new Map([["coder", "Coder"]]),
  tree: null,
  chats: [],
  collabChats: [],
  machineLabel: (h) => (h === "local" ? "This machine" : `Box ${h}`),
  ...over,
});

describe("the @ picker's groups", () => {
  it("an empty query in a chat with six local agents shows four and counts the rest", () => {
    const agents = Array.from({ length: 6 }, (_, i) => ({ agent_id: `a${i}`, display_name: `Agent ${i}`, local: true, installed: true, authed: true }));
    const [group] = pickerGroups(inputs({ agents }));
    expect(group?.heading).toBe("Start an agent");
    expect(group?.rows.map((r) => r.label)).toEqual(["Agent 0", "Agent 1", "Agent 2", "Agent 3"]);
    expect(group?.hidden).toBe(2);
  });

  it("agents of other machines show only once something is typed, and only when usable", () => {
    const agents = [
      { agent_id: "r", display_name: "Remote", machine: "m2", machine_name: "Box", local: false, installed: true, authed: true },
      { agent_id: "x", display_name: "Remote unsigned", machine: "m2", machine_name: "Box", local: false, installed: true, authed: false },
    ];
    expect(pickerGroups(inputs({ agents }))).toEqual([]);
    const [group] = pickerGroups(inputs({ agents, query: "rem" }));
    expect(group?.rows.map((r) => [r.label, r.reference])).toEqual([
      ["Remote on Box", { type: "agent_target", agent_id: "r", display_name: "Remote", machine: "m2", machine_name: "Box" }],
    ]);
  });

  it("a path-like query offers nothing here", () => {
    const agents = [{ agent_id: "a", display_name: "src", local: true }];
    expect(pickerGroups(inputs({ agents, query: "src/ma" }))).toEqual([]);
  });

  it("sends to the parent, the children and this machine's chats once each, never to this chat", () => {
    const tree = {
      root: { handle: "m/me", session_id: "me", title: "Me", machine_name: "Laptop", parent: { machine: "m0", session_id: "p", title: "Parent", agent_id: "coder", machine_name: "Desk" } },
      children: [{ handle: "m/c1", session_id: "c1", title: "Child", agent_id: "coder", machine_name: "Laptop" }],
    };
    const chats = [
      listed("local", "c1"),
      listed("local", "me"),
      listed("local", "old", { lastActivityMs: 5 }),
      listed("local", "new", { lastPromptMs: 50 }),
      listed("local", "gone", { archived: true }),
      listed("far", "elsewhere"),
    ];
    const collabChats = [
      { handle: "x/q", session_id: "q", title: "Quiet", ops: { message: false } },
      { handle: "x/z", session_id: "z", title: "Zed", agent_id: "coder", machine_name: "Other" },
    ];
    const send = pickerGroups(inputs({ tree, chats, collabChats, query: "" })).find((g) => g.id === "send");
    expect(send?.rows.map((r) => r.key)).toEqual(["dest:m0/p", "dest:m/c1", "dest:new", "dest:old"]);
    expect(send?.hidden).toBe(1);
    expect(send?.rows[0]?.detail).toBe("Coder on Desk");
    expect(send?.rows[0]?.destination).toEqual({ handle: "m0/p", title: "Parent", agent_id: "coder", machine_name: "Desk" });
    const typed = pickerGroups(inputs({ tree, chats, collabChats, query: "z" })).find((g) => g.id === "send");
    expect(typed?.rows.map((r) => r.key)).toEqual(["dest:x/z"]);
  });

  it("attaches chats of every machine except this one, naming other machines", () => {
    const chats = [listed("local", "me"), listed("far", "f1", { title: "", lastPromptMs: 9 }), listed("local", "l1", { workspaceLabel: "Site" })];
    const attach = pickerGroups(inputs({ chats })).find((g) => g.id === "attach");
    expect(attach?.rows.map((r) => [r.label, r.detail])).toEqual([
      ["Untitled chat", "Coder · proj · Box far"],
      ["Chat l1", "Coder · Site"],
    ]);
  });
});
