// An agent's icon in the colour theme of the page, or its initial when the agent brings none.

import type { AgentInfo } from "../../platform/gateway/types";
import { useTheme } from "../theme";

export function AgentIcon({ info, label, size = 14 }: { info: AgentInfo | null | undefined; label?: string; size?: number }) {
  const theme = useTheme();
  const name = label ?? info?.display_name ?? "Agent";
  const light = info?.icon_light ?? null;
  const dark = info?.icon_dark ?? null;
  const src = theme === "dark" ? (dark ?? light) : (light ?? dark);
  if (src !== null) {
    return <img src={src} alt={name} width={size} height={size} className="shrink-0 rounded-[3px]" draggable={false} />;
  }
  return (
    <span
      role="img"
      aria-label={name}
      className="inline-flex shrink-0 items-center justify-center rounded-[3px] bg-cx-chip font-medium text-cx-text-3"
      style={{ width: size, height: size, fontSize: Math.max(8, Math.round(size * 0.62)) }}
    >
      {(name.trim()[0] ?? "A").toUpperCase()}
    </span>
  );
}
