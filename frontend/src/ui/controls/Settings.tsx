// The row and section layout of the settings screens.

import type { ReactNode } from "react";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import { Button, LinkButton, LargeButton, type ButtonProps } from "./Button";
import { Tooltip } from "./Tooltip";

/** The look of a select on a settings row. */
export const SETTINGS_SELECT = "h-7 rounded-md border border-cx-card-border bg-cx-card px-1.5 text-[13px] text-cx-text disabled:opacity-50";

export function SettingsSection({
  title,
  subtitle,
  action,
  children,
}: {
  title: ReactNode;
  subtitle?: ReactNode;
  action?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <section className="mb-6">
      <div className="flex min-h-[30px] flex-wrap items-center gap-x-2">
        <h2 className="text-[14px] font-semibold text-cx-text">{title}</h2>
        {subtitle !== undefined && <span className="basis-full text-[12.5px] text-cx-text-3 sm:basis-auto">{subtitle}</span>}
        {action !== undefined && <div className="ml-auto">{action}</div>}
      </div>
      {children}
    </section>
  );
}

export function SettingsRow({
  label,
  hint,
  last = false,
  stack = false,
  children,
}: {
  label: ReactNode;
  hint?: ReactNode;
  last?: boolean;
  /** The control goes under the label on narrow screens. */
  stack?: boolean;
  children?: ReactNode;
}) {
  return (
    <div
      className={`flex min-h-12 items-center gap-3 border-t border-cx-border-soft py-2 ${last ? "border-b" : ""} ${
        stack ? "max-sm:flex-col max-sm:items-stretch" : ""
      }`}
    >
      <div className="min-w-0 flex-1">
        <div className="text-[13px] text-cx-text">{label}</div>
        {hint !== undefined && <div className="text-[12px] text-cx-text-3">{hint}</div>}
      </div>
      {children !== undefined && <div className="flex shrink-0 items-center gap-2">{children}</div>}
    </div>
  );
}

/** On phones the full-width button; `quiet` a text link; otherwise the small button. */
export function SettingsButton({ quiet = false, ...props }: ButtonProps & { quiet?: boolean }) {
  const { variant, size, disabledLook, ...plain } = props;
  if (isPhoneOrTablet) return <LargeButton variant={variant === "primary" ? "primary" : "secondary"} {...plain} />;
  if (quiet) return <LinkButton {...plain} />;
  return <Button size={size ?? 28} variant={variant} disabledLook={disabledLook} {...plain} />;
}

/** A label that shows its hint as a tooltip above it. */
export function HintLabel({ label, hint }: { label: ReactNode; hint: ReactNode }) {
  return (
    <Tooltip content={hint} side="top" align="start" maxWidth={300}>
      <span tabIndex={0} className="cursor-help underline decoration-dotted decoration-cx-text-3 underline-offset-2">
        {label}
      </span>
    </Tooltip>
  );
}
