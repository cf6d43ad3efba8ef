import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ComposerApi } from "../../features/composer";
import { composerDrafts, draftKey } from "../../model/drafts/store";
import type { ShellDouble } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { addressToOpen, decodePick, pickText, PreviewPane } from "./PreviewPane";
import { previewTarget } from "../../model/preview/store";

const shell = window.__KEST_IPC__ as ShellDouble;
const H = "p2p:dev";
const S = "chat1";
const KEY = draftKey(H, S);

describe("addresses and picks", () => {
  it.each([
    ["localhost:5173", "http://localhost:5173"],
    ["  127.0.0.1:8080/app ", "http://127.0.0.1:8080/app"],
    ["http://localhost:3000", "http://localhost:3000"],
    ["https://localhost:3000", "https://localhost:3000"],
    ["", null],
    ["   ", null],
  ])("the field %j opens %j", (input, expected) => expect(addressToOpen(input)).toBe(expected));

  it.each([
    ["with text", { selector: "#save", tag: "button", text: "Save" }, 'Element `#save` ("Save"): '],
    ["without text", { selector: "div.card > img", tag: "img", text: "" }, "Element `div.card > img`: "],
  ])("describes a pick %s", (_name, payload, expected) => {
    const pick = decodePick(payload);
    expect(pick).not.toBeNull();
    expect(pickText(pick!)).toBe(expected);
  });

  it.each([
    ["not an object", "x", null],
    ["no selector", { tag: "div" }, null],
    ["cancelled", { cancelled: true }, { cancelled: true }],
    ["an image that is not one", { selector: "a", image: { media_type: "text/html", base64: "x" } }, { image: null }],
  ])("reads a pick that is %s", (_name, payload, expected) => {
    const pick = decodePick(payload);
    if (expected === null) expect(pick).toBeNull();
    else expect(pick).toMatchObject(expected);
  });
});

describe("PreviewPane", () => {
  let box = { left: 10, top: 40, width: 600, height: 400 };
  let insertText: ReturnType<typeof vi.fn<(text: string) => void>>;

  beforeEach(() => {
    box = { left: 10, top: 40, width: 600, height: 400 };
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(() => ({ ...box, x: box.left, y: box.top, right: 0, bottom: 0, toJSON: () => ({}) }) as DOMRect);
    for (const cmd of ["preview_open", "preview_set_bounds", "preview_close", "preview_pick", "preview_navigate"]) shell.handle(cmd, () => null);
    composerDrafts.setState({ drafts: {}, mentions: {}, attachments: {}, destinations: {} });
    previewTarget.getState().open({ hostId: H, sessionId: S, url: "http://localhost:5173" });
    insertText = vi.fn<(text: string) => void>();
  });
  afterEach(() => vi.restoreAllMocks());

  const mount = () => {
    const composer = { current: { insertText, attachIssue: () => {}, setDestination: () => {} } as ComposerApi };
    return render(
      <TooltipProvider>
        <PreviewPane hostId={H} sessionId={S} url="http://localhost:5173" composer={composer} />
      </TooltipProvider>,
    );
  };

  it("opens the target over the content area, follows the area's moves, and closes on unmount", async () => {
    const view = mount();
    await waitFor(() => expect(shell.callsOf("preview_open")).toEqual([{ url: "http://localhost:5173", rect: { x: 10, y: 40, width: 600, height: 400 } }]));
    await waitFor(() => expect(shell.callsOf("preview_set_bounds")).toHaveLength(1));
    // Checks keep running (timer, one per frame); an unchanged rectangle sends nothing.
    const frames = vi.spyOn(window, "requestAnimationFrame");
    await waitFor(() => expect(frames.mock.calls.length).toBeGreaterThanOrEqual(3));
    expect(shell.callsOf("preview_set_bounds")).toHaveLength(1);
    box = { left: 10, top: 40, width: 420, height: 400 };
    act(() => void window.dispatchEvent(new Event("resize")));
    await waitFor(() => expect(shell.callsOf("preview_set_bounds")).toHaveLength(2));
    expect(shell.callsOf("preview_set_bounds")).toEqual([
      { rect: { x: 10, y: 40, width: 600, height: 400 } },
      { rect: { x: 10, y: 40, width: 420, height: 400 } },
    ]);
    view.unmount();
    expect(shell.callsOf("preview_close")).toHaveLength(1);
  });

  it("closes a preview that finished opening after the pane went away", async () => {
    let finish: () => void = () => {};
    shell.handle("preview_open", () => new Promise<null>((resolve) => (finish = () => resolve(null))));
    const view = mount();
    await waitFor(() => expect(shell.callsOf("preview_open")).toHaveLength(1));
    view.unmount();
    expect(shell.callsOf("preview_close")).toHaveLength(1);
    finish();
    await waitFor(() => expect(shell.callsOf("preview_close")).toHaveLength(2));
    expect(shell.calls.filter((c) => c.cmd.startsWith("preview_")).map((c) => c.cmd).at(-1)).toBe("preview_close");
  });

  it("shows a refusal of the first address inside the pane and opens a typed address with http://", async () => {
    shell.handle("preview_open", (args) => {
      if (args.url === "http://localhost:5173") throw "Preview opens localhost addresses only";
      return null;
    });
    mount();
    expect(await screen.findByRole("alert")).toHaveTextContent("Preview opens localhost addresses only");
    const field = screen.getByLabelText("Preview address");
    fireEvent.change(field, { target: { value: "localhost:3000" } });
    fireEvent.submit(field);
    await waitFor(() => expect(shell.callsOf("preview_open").at(-1)).toMatchObject({ url: "http://localhost:3000" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(field).toHaveValue("http://localhost:3000");
  });

  it("puts a picked element into the draft: the image as element.png and its description", async () => {
    mount();
    fireEvent.click(screen.getByRole("button", { name: "Pick element" }));
    await waitFor(() => expect(shell.callsOf("preview_pick")).toEqual([{ on: true }]));
    expect(screen.getByRole("button", { name: "Pick element" })).toHaveAttribute("aria-pressed", "true");
    act(() => shell.emit("preview-pick", { selector: "#save", tag: "button", text: "Save", image: { media_type: "image/png", base64: "iVBO" } }));
    expect(insertText).toHaveBeenCalledWith('Element `#save` ("Save"): ');
    expect(composerDrafts.getState().attachments[KEY]).toMatchObject([{ name: "element.png", media_type: "image/png", base64: "iVBO" }]);
    expect(screen.getByRole("button", { name: "Pick element" })).toHaveAttribute("aria-pressed", "false");
  });

  it("still describes an element whose image failed, and inserts nothing for a cancelled pick", async () => {
    mount();
    act(() => shell.emit("preview-pick", { cancelled: true }));
    expect(insertText).not.toHaveBeenCalled();
    act(() => shell.emit("preview-pick", { selector: "footer", tag: "footer", text: "", error: "the element is outside the visible page" }));
    expect(insertText).toHaveBeenCalledWith("Element `footer`: ");
    expect(composerDrafts.getState().attachments[KEY]).toBeUndefined();
  });

  it("stops picking on Escape without inserting anything", async () => {
    mount();
    fireEvent.click(screen.getByRole("button", { name: "Pick element" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Pick element" })).toHaveAttribute("aria-pressed", "true"));
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(shell.callsOf("preview_pick")).toEqual([{ on: true }, { on: false }]));
    expect(screen.getByRole("button", { name: "Pick element" })).toHaveAttribute("aria-pressed", "false");
    expect(insertText).not.toHaveBeenCalled();
  });

  it("attaches a screenshot as preview.png, takes the address the preview reports, and closes", async () => {
    shell.handle("preview_capture", () => ({ media_type: "image/png", base64: "SHOT", width: 800, height: 600 }));
    mount();
    fireEvent.click(screen.getByRole("button", { name: "Screenshot to chat" }));
    await waitFor(() => expect(composerDrafts.getState().attachments[KEY]).toMatchObject([{ name: "preview.png", base64: "SHOT" }]));
    act(() => shell.emit("preview-url", { url: "http://localhost:5173/login" }));
    expect(screen.getByLabelText("Preview address")).toHaveValue("http://localhost:5173/login");
    fireEvent.click(screen.getByRole("button", { name: "Close preview" }));
    expect(previewTarget.getState().target).toBeNull();
  });
});
