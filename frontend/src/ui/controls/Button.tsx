// Buttons of every screen: the two variants at four heights, link-like buttons, large phone
// buttons, icon buttons and the chip style for small labelled tokens.

import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";

const cx = (...parts: Array<string | false | null | undefined>) => parts.filter(Boolean).join(" ");

type Base = ButtonHTMLAttributes<HTMLButtonElement>;

/** `danger` is the primary button of a destructive confirmation. */
export type ButtonVariant = "primary" | "secondary" | "danger";
export type ButtonSize = 24 | 26 | 28 | 30;
/** How a disabled button is dimmed when the variant's own dimming does not fit. */
export type DisabledLook = 40 | 50 | 60 | "muted";

const HEIGHTS: Record<ButtonSize, string> = {
  24: "h-6 px-2 text-[12px]",
  26: "h-[26px] px-2.5 text-[12.5px]",
  // The two larger heights grow to a finger's size on touch screens.
  28: "h-7 px-3 text-[13px] [@media(pointer:coarse)]:h-10",
  30: "h-[30px] px-3 text-[13px] [@media(pointer:coarse)]:h-10",
};

const VARIANTS: Record<ButtonVariant, string> = {
  primary: "bg-cx-inverse text-cx-on-inverse hover:opacity-90",
  secondary: "border border-cx-card-border bg-cx-card text-cx-text hover:bg-cx-chip",
  danger: "bg-cx-red text-white hover:opacity-90",
};

const DISABLED: Record<ButtonVariant | `${DisabledLook}`, string> = {
  primary: "disabled:opacity-40",
  secondary: "disabled:opacity-50",
  danger: "disabled:opacity-40",
  "40": "disabled:opacity-40",
  "50": "disabled:opacity-50",
  "60": "disabled:opacity-60",
  muted: "disabled:bg-cx-chip disabled:text-cx-text-3 disabled:border-transparent",
};

export type ButtonProps = Base & { variant?: ButtonVariant; size?: ButtonSize; disabledLook?: DisabledLook };

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "secondary", size = 28, disabledLook, className, type = "button", ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      className={cx(
        "inline-flex shrink-0 items-center justify-center gap-1.5 rounded-md font-medium whitespace-nowrap transition-colors disabled:cursor-default",
        HEIGHTS[size],
        VARIANTS[variant],
        DISABLED[disabledLook === undefined ? variant : (String(disabledLook) as `${DisabledLook}`)],
        className,
      )}
      {...rest}
    />
  );
});

export const LinkButton = forwardRef<HTMLButtonElement, Base & { muted?: boolean }>(function LinkButton(
  { muted = false, className, type = "button", ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      className={cx(
        "inline text-[12.5px] underline-offset-2 hover:underline disabled:opacity-50",
        muted ? "text-cx-text-3 hover:text-cx-text-2" : "text-cx-blue hover:text-cx-blue-hover",
        className,
      )}
      {...rest}
    />
  );
});

export type LargeButtonVariant = "secondary" | "primary" | "pending";

/** The 44 px buttons of phone screens. */
export const LargeButton = forwardRef<HTMLButtonElement, Base & { variant?: LargeButtonVariant }>(function LargeButton(
  { variant = "secondary", className, type = "button", ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      aria-busy={variant === "pending" || undefined}
      className={cx(
        "flex h-11 w-full items-center justify-center gap-2 rounded-[10px] text-[15px] font-medium disabled:opacity-50",
        variant === "primary" && "bg-cx-inverse text-cx-on-inverse",
        variant === "secondary" && "border border-cx-card-border bg-cx-card text-cx-text",
        variant === "pending" && "bg-cx-chip text-cx-text-3",
        className,
      )}
      {...rest}
    />
  );
});

export type IconButtonVariant = "chrome" | "rail" | "square" | "glyph";
export type IconTone = "text-2" | "text-3" | "icon" | "inverse" | "float";

const TONES: Record<IconTone, string> = {
  "text-2": "text-cx-text-2 hover:bg-cx-chip",
  "text-3": "text-cx-text-3 hover:bg-cx-chip hover:text-cx-text-2",
  icon: "text-cx-icon hover:bg-cx-chip hover:text-cx-text",
  inverse: "bg-cx-inverse text-cx-on-inverse hover:opacity-90",
  float: "rounded-full border border-cx-card-border bg-cx-card text-cx-text-2 shadow-cx-pop hover:text-cx-text",
};

const SQUARES = { 22: "size-[22px]", 24: "size-6", 28: "size-7", 32: "size-8" } as const;

export type IconButtonProps = Base & {
  label: string;
  children: ReactNode;
  variant?: IconButtonVariant;
  /** square: the side in pixels. */
  size?: keyof typeof SQUARES;
  tone?: IconTone;
  /** rail: shown always, not only with its row's hover or focus. */
  held?: boolean;
  /** rail: only on devices that hover, or only on touch devices. */
  only?: "pointer" | "touch";
};

/** An icon with an accessible label. */
export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, variant = "chrome", size = 24, tone = "icon", held = false, only, className, type = "button", children, ...rest },
  ref,
) {
  const look =
    variant === "chrome"
      ? "size-6 rounded-md text-cx-icon hover:bg-cx-chip hover:text-cx-text"
      : variant === "rail"
        ? cx(
            "size-5 rounded text-cx-text-3 hover:bg-cx-chip-hover hover:text-cx-text",
            !held && "cx-row-reveal",
            only === "pointer" && "[@media(hover:none)]:hidden",
            only === "touch" && "[@media(hover:hover)]:hidden",
          )
        : variant === "square"
          ? cx(SQUARES[size], "rounded-md", TONES[tone])
          : "text-cx-icon hover:text-cx-text";
  return (
    <button
      ref={ref}
      type={type}
      aria-label={label}
      className={cx("inline-flex shrink-0 items-center justify-center transition-colors disabled:opacity-40", look, className)}
      {...rest}
    >
      {children}
    </button>
  );
});

/** The style of small labelled tokens. */
export const chipClass =
  "inline-flex h-6 items-center gap-1 rounded-md bg-cx-chip px-2 text-[12px] text-cx-text-2 hover:bg-cx-chip-hover";
