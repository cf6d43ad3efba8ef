import { act, render, renderHook, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";

let session: FakeStorage;
let local: FakeStorage;

/** matchMedia for the two conditions navigation asks about. */
function media({ narrow = false, reduced = false }) {
  const previous = window.matchMedia;
  window.matchMedia = ((query: string) =>
    ({
      matches: query.includes("max-width") ? narrow : query.includes("reduced-motion") ? reduced : false,
      media: query,
      addEventListener() {},
      removeEventListener() {},
    }) as unknown as MediaQueryList) as typeof window.matchMedia;
  return () => {
    window.matchMedia = previous;
  };
}

let restoreMedia = () => {};
beforeEach(() => {
  ({ session, local } = installFakeStorage());
  vi.resetModules();
});
afterEach(() => {
  restoreMedia();
  delete (document as { startViewTransition?: unknown }).startViewTransition;
  document.documentElement.removeAttribute("data-screen-motion");
});

async function mount() {
  const { useNavigation } = await import("./useNavigation");
  return renderHook(() => useNavigation());
}

const stored = () => JSON.parse(session.data.get("gw.viewHistory.v1") ?? "null");

describe("useNavigation", () => {
  it("starts on a new chat and keeps the history in session storage", async () => {
    restoreMedia = media({});
    const nav = await mount();
    expect(nav.result.current.view).toEqual({ kind: "new" });
    act(() => nav.result.current.navigate({ kind: "chat", hostId: "local", sessionId: "s1" }));
    act(() => nav.result.current.navigate({ kind: "options" }));
    act(() => nav.result.current.goBack());
    expect(nav.result.current.view).toEqual({ kind: "chat", hostId: "local", sessionId: "s1" });
    expect(stored()).toEqual({
      stack: [{ kind: "new" }, { kind: "chat", hostId: "local", sessionId: "s1" }, { kind: "options" }],
      index: 1,
    });
    act(() => nav.result.current.goForward());
    expect(nav.result.current.view).toEqual({ kind: "options" });

    // A reload of the window comes back to the same place.
    nav.unmount();
    vi.resetModules();
    const again = await mount();
    expect(again.result.current.view).toEqual({ kind: "options" });
  });

  it("goes on in memory when session storage fails", async () => {
    restoreMedia = media({});
    session.failReads = true;
    session.failWrites = true;
    const nav = await mount();
    act(() => nav.result.current.navigate({ kind: "account" }));
    expect(nav.result.current.view).toEqual({ kind: "account" });
  });

  it("a new chat twice keeps one entry but a fresh form each time", async () => {
    restoreMedia = media({});
    const nav = await mount();
    act(() => nav.result.current.goNewChat());
    act(() => nav.result.current.goNewChat());
    expect(nav.result.current.history.stack).toEqual([{ kind: "new" }]);
    expect(nav.result.current.newChatNonce).toBe(2);
  });

  it("asking for an options tab twice is seen twice", async () => {
    restoreMedia = media({});
    const nav = await mount();
    act(() => nav.result.current.openOptions("sandboxes", "add"));
    act(() => nav.result.current.openOptions("sandboxes", "add"));
    expect(nav.result.current.optionsTarget).toEqual({ tab: "sandboxes", intent: "add", nonce: 2 });
    expect(nav.result.current.history.stack).toEqual([{ kind: "new" }, { kind: "options" }]);
  });

  it.each([
    { narrow: true, sidebar: "true" },
    { narrow: false, sidebar: "false" },
  ])("back at the first entry opens the sidebar only on a narrow screen ($narrow)", async ({ narrow, sidebar }) => {
    restoreMedia = media({ narrow });
    local.data.set("gw.sidebarOpen", "false");
    const nav = await mount();
    const { sidebarStore } = await import("../../platform/storage/stores");
    act(() => nav.result.current.goBack());
    expect(String(sidebarStore.getState().open)).toBe(sidebar);
    expect(nav.result.current.view).toEqual({ kind: "new" });
  });

  it("a change of view closes the sidebar on a narrow screen", async () => {
    restoreMedia = media({ narrow: true });
    local.data.set("gw.sidebarOpen", "true");
    const nav = await mount();
    const { sidebarStore } = await import("../../platform/storage/stores");
    expect(sidebarStore.getState().open).toBe(true);
    act(() => nav.result.current.navigate({ kind: "account" }));
    expect(sidebarStore.getState().open).toBe(false);
    // Closing does not write: a reload would show what was stored.
    expect(local.data.get("gw.sidebarOpen")).toBe("true");
  });

  it("uses a view transition unless the user asked for reduced motion", async () => {
    const updates: string[] = [];
    (document as { startViewTransition?: unknown }).startViewTransition = (update: () => void) => {
      updates.push(document.documentElement.getAttribute("data-screen-motion") ?? "none");
      update();
      return { ready: Promise.resolve(), finished: Promise.resolve(), skipTransition() {} };
    };
    restoreMedia = media({ reduced: true });
    const nav = await mount();
    act(() => nav.result.current.navigate({ kind: "account" }));
    expect(updates).toEqual([]);
    expect(document.documentElement.hasAttribute("data-screen-motion")).toBe(false);
    restoreMedia();

    restoreMedia = media({});
    await act(async () => nav.result.current.navigate({ kind: "options" }));
    await act(async () => nav.result.current.goBack());
    expect(updates).toEqual(["forward", "back"]);
    expect(nav.result.current.view).toEqual({ kind: "account" });
    expect(document.documentElement.hasAttribute("data-screen-motion")).toBe(false);
    // The current view again plays nothing.
    act(() => nav.result.current.navigate({ kind: "account" }));
    expect(updates).toHaveLength(2);
  });
});

describe("the back button", () => {
  it("closes the newest overlay first, then walks the history", async () => {
    restoreMedia = media({});
    const { useBackClose, handleBack } = await import("./overlay");
    const { useNavigation } = await import("./useNavigation");
    function Page() {
      const nav = useNavigation();
      const [menu, setMenu] = useState(true);
      useBackClose(menu, () => setMenu(false));
      return (
        <>
          <p>{nav.view.kind}</p>
          {menu && <div role="menu">menu</div>}
          <button onClick={() => nav.navigate({ kind: "account" })}>go</button>
        </>
      );
    }
    render(<Page />);
    act(() => screen.getByText("go").click());
    const { isOverlayOpen } = await import("./overlay");
    expect(isOverlayOpen()).toBe(true);

    act(() => void handleBack());
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.getByText("account")).toBeInTheDocument();
    expect(isOverlayOpen()).toBe(false);

    let handled = false;
    act(() => void (handled = handleBack()));
    expect(handled).toBe(true);
    expect(screen.getByText("new")).toBeInTheDocument();
    act(() => void (handled = handleBack()));
    expect(handled).toBe(false);
  });
});
