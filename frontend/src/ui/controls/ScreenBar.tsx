// The bar above a utility screen: its title, and Back.

import { ChevronLeft } from "lucide-react";
import type { ReactNode } from "react";
import { IconButton } from "./Button";

export function ScreenBar({ title, onBack, children }: { title: string; onBack: () => void; children?: ReactNode }) {
  return (
    <header className="cx-screen-bar cx-drag flex h-[38px] shrink-0 items-center gap-2 border-b border-cx-border-soft px-3">
      <IconButton className="cx-no-drag" label="Back" onClick={onBack}>
        <ChevronLeft aria-hidden="true" className="size-4" />
      </IconButton>
      <h1 className="text-[13px] font-semibold">{title}</h1>
      {children}
    </header>
  );
}
