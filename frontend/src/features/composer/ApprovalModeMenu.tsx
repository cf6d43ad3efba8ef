// How the agent's actions are approved in this chat: "Ask for approval" or "Full access".

import * as Menu from "@radix-ui/react-dropdown-menu";
import { ChevronDown, ShieldAlert, ShieldCheck } from "lucide-react";
import { useState } from "react";
import { useBackClose } from "../../model/nav/overlay";

export type ApprovalMode = "ask" | "auto";

const ITEMS: Array<{ mode: ApprovalMode; label: string; detail: string }> = [
  { mode: "ask", label: "Ask for approval", detail: "Ask before actions your agent doesn’t already allow" },
  { mode: "auto", label: "Full access", detail: "Approve every action without asking" },
];

export function approvalModeLabel(mode: ApprovalMode): string {
  return mode === "auto" ? "Full access" : "Ask for approval";
}

export function ApprovalModeMenu({
  mode,
  onSetMode,
  detail,
  disabled = false,
}: {
  mode: ApprovalMode;
  onSetMode?: (mode: ApprovalMode) => void;
  detail?: string;
  disabled?: boolean;
}) {
  const [open, setOpen] = useState(false);
  useBackClose(open, () => setOpen(false));
  const trigger = (
    <span className="inline-flex h-7 items-center gap-1 rounded-md px-2 text-[12.5px] text-cx-text-2">
      {mode === "auto" ? <ShieldAlert aria-hidden="true" className="size-3.5 text-cx-orange" /> : <ShieldCheck aria-hidden="true" className="size-3.5" />}
      {approvalModeLabel(mode)}
    </span>
  );
  if (onSetMode === undefined) return trigger;
  return (
    <Menu.Root open={open} onOpenChange={setOpen} modal={false}>
      <Menu.Trigger asChild disabled={disabled}>
        <button type="button" className="inline-flex h-7 items-center gap-1 rounded-md px-2 text-[12.5px] text-cx-text-2 hover:bg-cx-chip disabled:opacity-50">
          {mode === "auto" ? <ShieldAlert aria-hidden="true" className="size-3.5 text-cx-orange" /> : <ShieldCheck aria-hidden="true" className="size-3.5" />}
          {approvalModeLabel(mode)}
          <ChevronDown aria-hidden="true" className="size-3" />
        </button>
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content
          side="top"
          align="start"
          sideOffset={4}
          collisionPadding={8}
          aria-label="Approval mode"
          className="z-50 w-[280px] rounded-[10px] border border-cx-card-border bg-cx-card p-1 text-cx-text shadow-cx-pop"
        >
          <Menu.Label className="px-2 pt-1.5 pb-1 text-[12px] font-medium text-cx-text-3">How should agent actions be approved?</Menu.Label>
          <Menu.RadioGroup
            value={mode}
            onValueChange={(value) => {
              if (value !== mode && (value === "ask" || value === "auto")) onSetMode(value);
            }}
          >
            {ITEMS.map((item) => (
              <Menu.RadioItem
                key={item.mode}
                value={item.mode}
                className="flex cursor-default flex-col rounded-md px-2 py-1.5 outline-none data-[highlighted]:bg-cx-chip"
              >
                <span className="flex items-center gap-1.5 text-[13px]">
                  {item.mode === "auto" && <ShieldAlert aria-hidden="true" className="size-3.5 text-cx-orange" />}
                  {item.label}
                  <Menu.ItemIndicator className="ml-auto text-cx-blue">✓</Menu.ItemIndicator>
                </span>
                <span className="text-[12px] text-cx-text-3">{item.detail}</span>
              </Menu.RadioItem>
            ))}
          </Menu.RadioGroup>
          {detail !== undefined && detail !== "" && <p className="px-2 pt-1 pb-1.5 text-[12px] text-cx-orange">{detail}</p>}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
