// The container of the sidebar: a column of the stored width on wide windows (animated when it
// opens or closes, resizable), a drawer over the content on windows narrower than 640 px.

import { useEffect, type ReactNode } from "react";
import { isOverlayOpen, useBackClose } from "../../model/nav/overlay";
import { useStore } from "../../shared/store";
import { sidebarStore, sidebarWidthStore } from "../../platform/storage/stores";
import { useNarrow } from "../../ui/controls/media";
import { ResizeHandle } from "./ResizeHandle";

export function SidebarFrame({ children }: { children: ReactNode }) {
  const open = useStore(sidebarStore, (s) => s.open);
  const width = useStore(sidebarWidthStore, (s) => s.width);
  const narrow = useNarrow();
  // A drawer closes without changing what a reload shows.
  const close = () => sidebarStore.getState().close();
  useBackClose(narrow && open, close);
  useEffect(() => {
    if (!narrow || !open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !isOverlayOpen()) close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [narrow, open]);

  if (narrow) {
    return (
      <>
        <div
          aria-hidden="true"
          onClick={close}
          className={`fixed inset-0 z-30 bg-cx-scrim transition-opacity duration-200 motion-reduce:transition-none ${open ? "opacity-100" : "pointer-events-none opacity-0"}`}
        />
        <aside
          aria-label="Sidebar"
          aria-hidden={!open || undefined}
          inert={!open || undefined}
          data-drawer=""
          className={`fixed inset-y-0 left-0 z-40 flex w-[min(85vw,300px)] flex-col border-r border-cx-border-soft bg-cx-sidebar pt-[var(--cx-safe-top)] pb-[var(--cx-safe-bottom)] pl-[var(--cx-safe-left)] transition-transform duration-200 motion-reduce:transition-none ${
            open ? "translate-x-0" : "-translate-x-full"
          }`}
        >
          {children}
        </aside>
      </>
    );
  }
  return (
    <>
      <aside
        aria-label="Sidebar"
        aria-hidden={!open || undefined}
        inert={!open || undefined}
        className="flex shrink-0 flex-col overflow-hidden border-r border-cx-border-soft bg-cx-sidebar transition-[width] duration-200 motion-reduce:transition-none"
        style={{ width: open ? "var(--cx-sidebar-w)" : 0, ["--cx-sidebar-w" as string]: `${width}px` }}
      >
        <div className="flex h-full flex-col" style={{ width }}>
          {children}
        </div>
      </aside>
      {open && <ResizeHandle store={sidebarWidthStore} edge="right" label="Resize sidebar" />}
    </>
  );
}
