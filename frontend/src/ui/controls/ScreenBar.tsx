// The bar every screen of the main column opens with (44 px, the window's drag region): the
// show-sidebar control while the sidebar is hidden, Back with its label, the title, what the screen
// adds, and a slot pushed to the right end.
//
//   <ScreenBar back={{ onClick: goBack }} title="Archived" />
//   <ScreenBar back={{ label: "Options", onClick: goBack }} title="Account" right={<Button …/>} />

import { ArrowLeft, PanelLeft } from "lucide-react";
import type { ReactNode } from "react";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import { sidebarStore } from "../../platform/storage/stores";
import { useStore } from "../../shared/store";
import { IconButton } from "./Button";
import { useNarrow } from "./media";
import { Tooltip } from "./Tooltip";

/** The bar's height in CSS pixels. */
export const SCREEN_BAR_HEIGHT = 44;

/** Reopens the sidebar; nothing while the sidebar is open. */
export function ShowSidebarButton() {
  const open = useStore(sidebarStore, (s) => s.open);
  if (open) return null;
  return (
    <Tooltip content="Show sidebar">
      <IconButton label="Show sidebar" variant="square" size={28} tone="icon" className="cx-no-drag shrink-0" onClick={() => sidebarStore.getState().toggle()}>
        <PanelLeft aria-hidden="true" className="size-4" />
      </IconButton>
    </Tooltip>
  );
}

export type ScreenBarProps = {
  back?: { label?: string; size?: 13 | 14; onClick: () => void };
  title?: ReactNode;
  hideTitleOnPhone?: boolean;
  right?: ReactNode;
  children?: ReactNode;
};

export function ScreenBar({ back, title, hideTitleOnPhone = false, right, children }: ScreenBarProps) {
  const narrow = useNarrow();
  // On a narrow screen Back is the way out, and the sidebar is reached from the screen it leads to.
  const sidebarControl = !(narrow && back !== undefined);
  return (
    <header
      data-screen-bar=""
      className="cx-screen-bar cx-drag flex shrink-0 items-center gap-2 border-b border-cx-border-soft px-3"
      style={{ height: SCREEN_BAR_HEIGHT }}
    >
      {sidebarControl && <ShowSidebarButton />}
      {back !== undefined && (
        <button
          type="button"
          onClick={back.onClick}
          className={`cx-no-drag inline-flex h-7 shrink-0 items-center gap-1 rounded-md px-1.5 text-cx-text-2 hover:bg-cx-chip hover:text-cx-text ${back.size === 14 ? "text-[14px]" : "text-[13px]"}`}
        >
          <ArrowLeft aria-hidden="true" className="size-4" />
          {back.label ?? "Back"}
        </button>
      )}
      {title !== undefined && title !== "" && (
        <h1 className={`min-w-0 truncate text-[14px] font-semibold text-cx-text ${hideTitleOnPhone && isPhoneOrTablet ? "hidden" : ""}`}>{title}</h1>
      )}
      {children}
      {right !== undefined && <div className="cx-no-drag ml-auto flex shrink-0 items-center gap-1">{right}</div>}
    </header>
  );
}
