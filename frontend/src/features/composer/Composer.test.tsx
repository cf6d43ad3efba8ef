import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { composerDrafts } from "../../model/drafts/store";
import { installFakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";
import { Toaster } from "../../platform/toast";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { Composer, type ComposerProps } from "./Composer";
import type { ContentBlock } from "../../model/drafts/content";

function wrap(children: ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return (
    <QueryClientProvider client={client}>
      <TooltipProvider>{children}</TooltipProvider>
      <Toaster />
    </QueryClientProvider>
  );
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const message = () => screen.getByLabelText("Message") as HTMLTextAreaElement;

function type(text: string) {
  const area = message();
  fireEvent.change(area, { target: { value: text, selectionStart: text.length, selectionEnd: text.length } });
}

function mount(props: Partial<ComposerProps> = {}) {
  const onSend = vi.fn<ComposerProps["onSend"]>(async () => true);
  const view = render(wrap(<Composer running={false} onSend={onSend} {...props} />));
  return { onSend: (props.onSend as typeof onSend | undefined) ?? onSend, ...view };
}

beforeEach(() => {
  installFakeStorage();
  composerDrafts.setState({ drafts: {}, mentions: {}, attachments: {}, destinations: {} });
  shell().handle("gw_request", () => ({}));
});
afterEach(() => vi.useRealTimers());

describe("the composer's Enter key", () => {
  const mac = navigator.userAgent.includes("Mac");
  const mod = mac ? { metaKey: true } : { ctrlKey: true };
  it.each([
    { name: "Enter sends with send-on-Enter on", sendOnEnter: true, keys: {}, sends: true },
    { name: "Shift+Enter does not", sendOnEnter: true, keys: { shiftKey: true }, sends: false },
    { name: "Mod+Enter does not with it on", sendOnEnter: true, keys: mod, sends: false },
    { name: "Enter does not with it off", sendOnEnter: false, keys: {}, sends: false },
    { name: "Mod+Enter sends with it off", sendOnEnter: false, keys: mod, sends: true },
  ])("$name", async ({ sendOnEnter, keys, sends }) => {
    const { onSend } = mount({ sendOnEnter });
    type("hello");
    await act(async () => {
      fireEvent.keyDown(message(), { key: "Enter", ...keys });
    });
    expect(onSend).toHaveBeenCalledTimes(sends ? 1 : 0);
    if (sends) expect(onSend.mock.calls[0]?.[0]).toEqual([{ type: "text", text: "hello" }]);
  });

  it("leaves Enter alone while an input method composes", async () => {
    const { onSend } = mount();
    type("にほん");
    await act(async () => {
      fireEvent.keyDown(message(), { key: "Enter", keyCode: 229 });
    });
    expect(onSend).not.toHaveBeenCalled();
  });
});

describe("sending", () => {
  it("clears at once, and a refused message comes back before what was typed meanwhile", async () => {
    const answer = deferred<boolean>();
    const onSend = vi.fn(() => answer.promise);
    mount({ onSend, draftKey: "local:s1" });
    type("first try");
    await act(async () => {
      fireEvent.keyDown(message(), { key: "Enter" });
    });
    expect(message().value).toBe("");
    // A second send while one is in flight is ignored.
    type("more");
    await act(async () => {
      fireEvent.keyDown(message(), { key: "Enter" });
    });
    expect(onSend).toHaveBeenCalledTimes(1);
    await act(async () => answer.resolve(false));
    expect(message().value).toBe("first try\nmore");
    expect(composerDrafts.getState().drafts["local:s1"]).toBe("first try\nmore");
  });

  it("an accepted send hands what was typed meanwhile to the owner", async () => {
    const answer = deferred<boolean>();
    const onAccepted = vi.fn();
    mount({ onSend: () => answer.promise, onAccepted });
    type("go");
    await act(async () => {
      fireEvent.keyDown(message(), { key: "Enter" });
    });
    type("next");
    await act(async () => answer.resolve(true));
    expect(onAccepted).toHaveBeenCalledWith({ text: "next", attachments: [] });
  });

  it("refuses images while steering, and a file of another machine", async () => {
    const { onSend } = mount({ running: true, canSteer: true, draftKey: "local:s2", mentionScope: { hostId: "local", sessionId: "s2" } });
    act(() => {
      composerDrafts.getState().updateAttachments("local:s2", () => [{ id: 1, media_type: "image/png", base64: "AA==", name: "a.png" }]);
      composerDrafts.getState().setDraft("local:s2", "@x.ts look", [
        { start: 0, end: 5, token: "@x.ts", hostId: "far", reference: { type: "file_reference", workspace_path: "/w", path: "x.ts" } },
      ]);
    });
    await act(async () => {
      fireEvent.keyDown(message(), { key: "Enter" });
    });
    expect(onSend).not.toHaveBeenCalled();
    expect(message().value).toBe("@x.ts look");
    expect(await screen.findByText("A referenced file belongs to another machine. Remove it and select it again.")).toBeInTheDocument();
  });

  it("shows the mode in its labels", () => {
    const { rerender } = mount({ running: true, canSteer: true, agentName: "Coder" });
    expect(message().placeholder).toBe("Steer Coder…");
    expect(screen.getByRole("button", { name: "Steer" })).toBeInTheDocument();
    rerender(wrap(<Composer running canSteer={false} onSend={async () => true} agentName="Coder" />));
    expect(message().placeholder).toBe("Queue a message…");
    expect(screen.getByRole("button", { name: "Queue for the next turn" })).toBeInTheDocument();
  });
});

describe("editing", () => {
  it("undo and redo restore the text", () => {
    mount();
    type("a");
    type("ab");
    const mod = navigator.userAgent.includes("Mac") ? { metaKey: true } : { ctrlKey: true };
    fireEvent.keyDown(message(), { key: "z", ...mod });
    expect(message().value).toBe("a");
    fireEvent.keyDown(message(), { key: "z", shiftKey: true, ...mod });
    expect(message().value).toBe("ab");
  });

  it("the text area points a screen reader at the picker and its highlighted command", async () => {
    mount({ commands: [{ name: "review" }, { name: "compact" }] });
    const area = message();
    act(() => area.focus());
    expect(area).not.toHaveAttribute("aria-controls");
    type("/");
    const list = screen.getByRole("listbox", { name: "Commands" });
    expect(area).toHaveAttribute("aria-controls", list.id);
    expect(area).toHaveAttribute("aria-autocomplete", "list");
    const options = screen.getAllByRole("option");
    expect(area).toHaveAttribute("aria-activedescendant", options[0]?.id);
    await act(async () => {
      fireEvent.keyDown(area, { key: "ArrowDown" });
    });
    expect(area).toHaveAttribute("aria-activedescendant", options[1]?.id);
    expect(options[1]).toHaveAttribute("aria-selected", "true");
    type("hello");
    expect(area).not.toHaveAttribute("aria-activedescendant");
  });

  it("chooses a slash command with Enter, and sends when no command matches", async () => {
    const { onSend } = mount({ commands: [{ name: "review" }, { name: "compact" }] });
    const area = message();
    act(() => area.focus());
    type("/rev");
    expect(screen.getByRole("listbox", { name: "Commands" })).toBeInTheDocument();
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter" });
    });
    expect(area.value).toBe("/review ");
    expect(onSend).not.toHaveBeenCalled();
    type("/zzz");
    expect(screen.getByText("Nothing matches /zzz")).toBeInTheDocument();
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter" });
    });
    expect(onSend).toHaveBeenCalledWith([{ type: "text", text: "/zzz" } satisfies ContentBlock], [], undefined);
  });
});

describe("what a choice in the composer keeps", () => {
  const file = (start: number, path: string) => ({ start, end: start + path.length + 1, token: `@${path}`, hostId: "local", reference: { type: "file_reference" as const, workspace_path: "/w", path } });

  it("a slash command keeps the mentions after it, moved with the text", async () => {
    mount({ commands: [{ name: "review" }], draftKey: "local:s3" });
    act(() => composerDrafts.getState().setDraft("local:s3", "/rev  @a.ts and @b.ts", [file(6, "a.ts"), file(16, "b.ts")]));
    const area = message();
    act(() => area.focus());
    area.setSelectionRange(4, 4);
    fireEvent.select(area);
    expect(screen.getByRole("listbox", { name: "Commands" })).toBeInTheDocument();
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter" });
    });
    expect(area.value).toBe("/review @a.ts and @b.ts");
    expect(composerDrafts.getState().mentions["local:s3"]?.map((m) => [m.start, m.token])).toEqual([
      [8, "@a.ts"],
      [18, "@b.ts"],
    ]);
  });

  it("a message sent to a destination clears it only when the user has not chosen another meanwhile", async () => {
    const answer = deferred<boolean>();
    mount({ onSend: () => answer.promise, draftKey: "local:s4" });
    const docs = { handle: "m/docs", title: "Docs", agent_id: "a", machine_name: null };
    const api = { handle: "m/api", title: "API", agent_id: "a", machine_name: null };
    act(() => composerDrafts.getState().setDestination("local:s4", docs));
    type("hello docs");
    await act(async () => {
      fireEvent.keyDown(message(), { key: "Enter" });
    });
    act(() => composerDrafts.getState().setDestination("local:s4", api));
    await act(async () => answer.resolve(true));
    expect(composerDrafts.getState().destinations["local:s4"]?.handle).toBe("m/api");
  });
});
