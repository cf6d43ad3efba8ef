// Small indicators the lists share: dots, the health dot, the chat mark, a spinner, a usage bar.

import type { Health } from "../../platform/connection/store";
import { HEALTH_WORDS } from "../../platform/connection/store";
import { MARK_LABELS, type ChatMark } from "../../model/attention/marks";

export function Dot({ className = "", label }: { className?: string; label?: string }) {
  return (
    <span
      role={label === undefined ? undefined : "img"}
      aria-label={label}
      aria-hidden={label === undefined ? true : undefined}
      className={`inline-block size-1.5 shrink-0 rounded-full ${className}`}
    />
  );
}

const HEALTH_COLOURS: Record<Health, string> = { up: "bg-cx-green", unhealthy: "bg-cx-orange", offline: "bg-cx-muted", connecting: "bg-cx-muted" };

export function HealthDot({ health, label }: { health: Health; label?: string }) {
  return <Dot className={HEALTH_COLOURS[health]} label={label ?? HEALTH_WORDS[health]} />;
}

export function Spinner({ className = "size-3", label }: { className?: string; label?: string }) {
  return (
    <span
      role={label === undefined ? undefined : "img"}
      aria-label={label}
      aria-hidden={label === undefined ? true : undefined}
      className={`cx-spin inline-block shrink-0 rounded-full border-[1.5px] border-current border-t-transparent ${className}`}
    />
  );
}

export function MarkIndicator({ mark, labelled = false }: { mark: ChatMark; labelled?: boolean }) {
  const label = labelled && mark !== "none" ? MARK_LABELS[mark] : undefined;
  if (mark === "starting" || mark === "running") return <Spinner className="size-2.5 text-cx-text-3" label={label} />;
  if (mark === "needs_action") return <Dot className="bg-cx-orange" label={label} />;
  if (mark === "unread" || mark === "review") {
    return (
      <span
        role={label === undefined ? undefined : "img"}
        aria-label={label}
        aria-hidden={label === undefined ? true : undefined}
        className="inline-block size-2 shrink-0 rounded-full border-[1.5px] border-cx-green"
      />
    );
  }
  return <Dot className="bg-transparent" />;
}

/** A bar filled to `pct` (clamped to 0..100), red from 90 %. */
export function UsageBar({ pct, fluid = false }: { pct: number; fluid?: boolean }) {
  const filled = Math.min(100, Math.max(0, Number.isFinite(pct) ? pct : 0));
  return (
    <span
      role="meter"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(filled)}
      className={`inline-block h-1 overflow-hidden rounded-full bg-cx-chip ${fluid ? "w-full max-w-[44px] lg:max-w-[52px]" : "w-[72px]"}`}
    >
      <span
        className={`block h-full rounded-full ${filled >= 90 ? "bg-cx-red" : "bg-cx-blue"}`}
        style={{ width: `${filled}%` }}
      />
    </span>
  );
}
