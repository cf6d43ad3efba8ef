// The strip shown while the chat's agent waits out a usage limit: when it resets, whether a
// "continue" is scheduled, and the buttons that schedule, cancel or move the chat to another
// account of the agent with room left.

import { Clock } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { useNow } from "../../shared/time/clocks";
import { Button } from "../../ui/controls/Button";
import { Popover } from "../../ui/controls/Popover";
import { Tooltip } from "../../ui/controls/Tooltip";
import { toastError } from "../../platform/toast";
import { alternativeTooltip, limitTexts, type LimitWait } from "./limit";

export type UsageLimitNoticeProps = {
  wait: LimitWait;
  onSetContinue: (enabled: boolean) => Promise<unknown>;
  onContinueOn?: (account: string) => Promise<unknown>;
  compact?: boolean;
};

const CLEAR_AFTER_MS = 3000;

export function UsageLimitNotice({ wait, onSetContinue, onContinueOn, compact = false }: UsageLimitNoticeProps) {
  const now = useNow(60_000);
  const texts = limitTexts(wait, now);
  const [interim, setInterim] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
  const clearLater = () => {
    timer.current = setTimeout(() => setInterim(null), CLEAR_AFTER_MS);
  };

  const main = () => {
    setOpen(false);
    const cancelling = texts.scheduled;
    setInterim(cancelling ? "cancelling…" : "scheduling…");
    onSetContinue(!cancelling).then(clearLater, (error: unknown) => {
      setInterim(null);
      toastError(`Couldn't ${cancelling ? "cancel" : "schedule"} the continue: ${errorText(error)}`);
    });
  };

  const alternative = onContinueOn !== undefined ? wait.alternatives?.[0] : undefined;
  const moveOn = () => {
    if (alternative === undefined || onContinueOn === undefined) return;
    setOpen(false);
    setInterim(`moving to ${alternative.name}…`);
    onContinueOn(alternative.account).then(clearLater, (error: unknown) => {
      setInterim(null);
      toastError(`Couldn't continue on ${alternative.name}: ${errorText(error)}`);
    });
  };

  const status = interim ?? texts.status;
  const busy = interim !== null;
  const buttons = (
    <>
      <Button size={24} disabled={busy} onClick={main}>
        {texts.button}
      </Button>
      {alternative !== undefined && (
        <Tooltip content={alternativeTooltip(wait.alternatives ?? [])}>
          <Button size={24} disabled={busy} onClick={moveOn}>
            Continue on {alternative.name}
          </Button>
        </Tooltip>
      )}
    </>
  );

  if (compact) {
    const word = status.charAt(0).toUpperCase() + status.slice(1);
    return (
      <Popover
        open={open}
        onOpenChange={setOpen}
        className="w-[300px] p-3"
        anchor={
          <button
            type="button"
            aria-label={`Limit reached, ${status}`}
            onClick={() => setOpen((o) => !o)}
            className="inline-flex h-5 items-center rounded bg-cx-orange-tint px-1.5 text-[11.5px] text-cx-orange"
          >
            {word}
          </button>
        }
      >
        <p className="text-[13px] font-medium">Limit reached · {status}</p>
        <p className="mt-1 text-[12.5px] text-cx-text-2">{texts.explanation}</p>
        <div className="mt-2 flex flex-wrap gap-1.5">{buttons}</div>
      </Popover>
    );
  }
  return (
    <div data-limit-notice="" className="flex h-7 shrink-0 items-center gap-1.5 rounded-md bg-cx-orange-tint px-2 text-[12px] text-cx-orange">
      <Tooltip content={texts.explanation} maxWidth={300}>
        <span tabIndex={0} className="flex items-center gap-1">
          <Clock aria-hidden="true" className="size-3.5" />
          <span className="max-sm:hidden">Limit reached · </span>
          <span>{status}</span>
        </span>
      </Tooltip>
      {buttons}
    </div>
  );
}
