// Links in agent text: only http(s) addresses become links, and they open in the system browser,
// never inside the app's own web view. Anything else is drawn as plain text with a tooltip.

import type { MouseEvent, ReactNode } from "react";
import { openExternal } from "../../platform/bridge/links";
import { isWebUrl } from "./urls";

export const NOT_A_LINK = "Not an http(s) link \u2014 rendered as text";

export function SafeLink({ href, children, className }: { href: unknown; children?: ReactNode; className?: string }) {
  if (!isWebUrl(href)) {
    return (
      <span title={NOT_A_LINK} className={className}>
        {children}
      </span>
    );
  }
  const open = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    event.stopPropagation();
    void openExternal(href).catch(() => {});
  };
  return (
    <a
      href={href}
      target="_blank"
      rel="noopener noreferrer"
      referrerPolicy="no-referrer"
      onClick={open}
      className={className ?? "text-cx-blue underline-offset-2 hover:underline"}
    >
      {children}
    </a>
  );
}
