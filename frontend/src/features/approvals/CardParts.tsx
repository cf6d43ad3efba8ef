// The pieces both approval cards are made of: the frame, the proposed diff of a write, the
// "Cancel turn" button and the status line under the buttons.

import { TriangleAlert } from "lucide-react";
import type { ReactNode } from "react";
import { Tooltip } from "../../ui/controls/Tooltip";
import type { ApprovalCapabilities } from "./types";

const cx = (...parts: Array<string | false | undefined>) => parts.filter(Boolean).join(" ");

/** The frame both cards share: orange while pending, neutral once resolved. */
export function CardFrame({
  title,
  kind,
  resolution,
  children,
  label,
}: {
  title: string;
  kind: string;
  resolution?: string;
  children: ReactNode;
  label: string;
}) {
  const pending = resolution === undefined;
  return (
    <section
      aria-label={label}
      data-approval-state={pending ? "pending" : "resolved"}
      className={cx(
        "overflow-hidden rounded-[10px] border text-[13px]",
        pending ? "border-cx-orange-border bg-cx-orange-tint/40" : "border-cx-card-border bg-cx-card",
      )}
    >
      <header
        className={cx(
          "flex min-w-0 items-center gap-2 border-b px-3 py-2",
          pending ? "border-cx-orange-border bg-cx-orange-tint text-cx-orange" : "border-cx-border-soft text-cx-text-2",
        )}
      >
        <TriangleAlert aria-hidden="true" className="size-3.5 shrink-0" />
        <span className="min-w-0 truncate font-semibold">{title}</span>
        <span className="shrink-0 text-[12px] opacity-80">{kind}</span>
        {!pending && <span className="ml-auto min-w-0 truncate font-mono text-[11px] text-cx-text-3">{resolution}</span>}
      </header>
      <div className="flex flex-col gap-2 px-3 py-2.5 text-cx-text">{children}</div>
    </section>
  );
}

/** The unified diff of a proposed write, each line tinted by what it does. */
export function PlainDiff({ unified }: { unified: string }) {
  const lines = unified.replace(/\n$/, "").split("\n");
  return (
    <pre aria-label="Proposed change" className="max-h-[320px] overflow-auto rounded-md border border-cx-border-soft bg-cx-card font-mono text-[12px] leading-[18px]">
      {lines.map((line, i) => {
        const tone =
          line.startsWith("+++") || line.startsWith("---")
            ? "text-cx-text-3"
            : line.startsWith("+")
              ? "bg-cx-diff-add-bg text-cx-diff-add-text"
              : line.startsWith("-")
                ? "bg-cx-diff-del-bg text-cx-diff-del-text"
                : line.startsWith("@@")
                  ? "bg-cx-diff-hunk-bg text-cx-text-3"
                  : "";
        return (
          <div key={i} className={cx("px-2 whitespace-pre", tone)}>
            {line === "" ? " " : line}
          </div>
        );
      })}
    </pre>
  );
}

/** "Cancel turn", which a chat may not support. */
export function CancelTurnButton({ disabled, capabilities, onPress }: { disabled: boolean; capabilities: ApprovalCapabilities; onPress: () => void }) {
  const unsupported = capabilities != null && capabilities.cancel_turn === false;
  const button = (
    <button
      type="button"
      className="ml-auto inline-flex h-[26px] items-center rounded-md px-2.5 text-[12.5px] font-medium text-cx-red hover:bg-cx-red-tint disabled:opacity-50 disabled:hover:bg-transparent"
      disabled={disabled || unsupported}
      onClick={onPress}
    >
      Cancel turn
    </button>
  );
  return unsupported ? (
    <Tooltip content="This chat doesn't support cancelling a turn" disabled>
      {button}
    </Tooltip>
  ) : (
    button
  );
}

export function CardStatus({ error, busy }: { error?: string | null; busy: boolean }) {
  return (
    <>
      {error != null && error !== "" && (
        <p role="alert" className="text-[12.5px] text-cx-red">
          {error}
        </p>
      )}
      {busy && <p className="text-[12px] text-cx-text-3">sending…</p>}
    </>
  );
}

