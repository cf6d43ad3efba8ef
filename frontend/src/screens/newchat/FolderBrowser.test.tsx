import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { shell } from "../../test/shellDouble";
import { FolderBrowser } from "./FolderBrowser";

type Request = { method: string; params: Record<string, unknown> };

const listing = (path: string, dirs: string[], parent: string | null = "/home/me") => ({
  path,
  parent,
  dirs: dirs.map((name) => ({ name, path: `${path}/${name}` })),
});

function gateway(answer: (r: Request) => unknown) {
  const sent: Request[] = [];
  shell().handle("gw_request", (args) => {
    const r = { method: String(args.method), params: args.params as Record<string, unknown> };
    sent.push(r);
    return answer(r);
  });
  return sent;
}

function Harness({ initialPath, picked }: { initialPath: string | null; picked: string[] }) {
  const [open, setOpen] = useState(true);
  return (
    <FolderBrowser hostId="local" initialPath={initialPath} open={open} onOpenChange={setOpen} onPick={(p) => picked.push(p)} anchor={<button type="button">Browse</button>} />
  );
}

function mount(initialPath: string | null) {
  const picked: string[] = [];
  const client = new QueryClient();
  render(
    <QueryClientProvider client={client}>
      <Harness initialPath={initialPath} picked={picked} />
    </QueryClientProvider>,
  );
  return { picked, client };
}

const shownPath = () => document.querySelector("[data-browser-path]")?.textContent;

describe("the folder browser", () => {
  it("opens on the home folder when the folder text does not exist there", async () => {
    const sent = gateway(({ params }) => {
      if (params.path === "/nowhere") throw { type: "rpc", code: -32002, message: "No folder at /nowhere." };
      return listing("/home/me", ["src", "docs"], null);
    });
    const { picked } = mount("/nowhere");
    await waitFor(() => expect(shownPath()).toBe("/home/me"));
    expect(sent.map((r) => r.params)).toEqual([{ path: "/nowhere" }, {}]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("button", { name: ".." })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Use this folder" }));
    expect(picked).toEqual(["/home/me"]);
  });

  it("moves into a folder and back up, keeping the old listing while the next loads", async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((done) => (release = done));
    gateway(async ({ params }) => {
      if (params.path === "/home/me/src") {
        await held;
        return listing("/home/me/src", []);
      }
      return listing("/home/me", ["src"], null);
    });
    mount(null);
    fireEvent.click(await screen.findByRole("button", { name: "src" }));
    // The previous listing stays until the next one is in.
    expect(shownPath()).toBe("/home/me");
    expect(screen.getByRole("button", { name: "src" })).toBeInTheDocument();
    release();
    await waitFor(() => expect(shownPath()).toBe("/home/me/src"));
    expect(screen.getByText("No subfolders.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: ".." }));
    await waitFor(() => expect(shownPath()).toBe("/home/me"));
  });

  it("refuses a folder name with a slash or dots before asking the machine, and keeps the form", async () => {
    const sent = gateway(() => listing("/home/me", [], null));
    mount(null);
    await waitFor(() => expect(shownPath()).toBe("/home/me"));
    fireEvent.click(screen.getByRole("button", { name: "New folder" }));
    const name = screen.getByRole("textbox", { name: "New folder name" });
    for (const [text, error] of [
      ["../etc", "A folder name can’t hold “/”."],
      ["..", "A folder name can’t hold “..”."],
    ] as const) {
      fireEvent.change(name, { target: { value: text } });
      fireEvent.submit(name.closest("form") as HTMLFormElement);
      expect(await screen.findByRole("alert")).toHaveTextContent(error);
    }
    expect(sent.filter((r) => r.method === "fs.mkdir")).toEqual([]);
    expect(screen.getByRole("textbox", { name: "New folder name" })).toBeInTheDocument();
  });

  it("moves into a new folder, unless the user moved elsewhere before it was made", async () => {
    let holdMkdir = false;
    let finishMkdir: () => void = () => {};
    const mkdirHeld = new Promise<void>((done) => (finishMkdir = done));
    const sent = gateway(async ({ method, params }) => {
      if (method === "fs.mkdir") {
        if (holdMkdir) await mkdirHeld;
        return listing(`${String(params.parent)}/${String(params.name)}`, [], String(params.parent));
      }
      if (typeof params.path === "string" && params.path !== "/home/me") return listing(params.path, [], "/home/me");
      return listing("/home/me", ["docs"], null);
    });
    const { client } = mount(null);
    await waitFor(() => expect(shownPath()).toBe("/home/me"));

    const make = (text: string) => {
      fireEvent.click(screen.getByRole("button", { name: "New folder" }));
      const name = screen.getByRole("textbox", { name: "New folder name" });
      fireEvent.change(name, { target: { value: text } });
      fireEvent.submit(name.closest("form") as HTMLFormElement);
    };

    make("  drafts ");
    await waitFor(() => expect(shownPath()).toBe("/home/me/drafts"));
    expect(sent.find((r) => r.method === "fs.mkdir")?.params).toEqual({ parent: "/home/me", name: "drafts" });
    expect(screen.queryByRole("textbox", { name: "New folder name" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: ".." }));
    await waitFor(() => expect(shownPath()).toBe("/home/me"));
    holdMkdir = true;
    make("notes");
    await waitFor(() => expect(sent.filter((r) => r.method === "fs.mkdir")).toHaveLength(2));
    // The user moves on before the answer: the browser stays where they went.
    fireEvent.click(screen.getByRole("button", { name: "docs" }));
    await waitFor(() => expect(shownPath()).toBe("/home/me/docs"));
    finishMkdir();
    await waitFor(() => expect(client.getQueryData(["fs.list", "local", "/home/me/notes"])).toBeDefined());
    expect(shownPath()).toBe("/home/me/docs");
  });
});
