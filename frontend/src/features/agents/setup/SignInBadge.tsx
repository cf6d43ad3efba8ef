// Whether an agent is signed in on a machine: a coloured dot and a few words.

import { Dot } from "../../../ui/controls/indicators";
import { Tooltip } from "../../../ui/controls/Tooltip";
import type { SignInState } from "../../../model/agents/setup/model";

const LOOKS: Record<SignInState, { words: string; dot: string; text: string }> = {
  yes: { words: "signed in", dot: "bg-cx-green", text: "text-cx-text-2" },
  no: { words: "needs sign-in", dot: "bg-cx-orange", text: "text-cx-orange" },
  unknown: { words: "sign-in unknown", dot: "bg-cx-muted", text: "text-cx-text-3" },
};

export function SignInBadge({ auth, tooltip }: { auth: SignInState | string | null | undefined; tooltip?: string | null }) {
  const look = LOOKS[auth === "yes" || auth === "no" ? auth : "unknown"];
  const badge = (
    <span className={`inline-flex items-center gap-1.5 text-[12px] whitespace-nowrap ${look.text}`} tabIndex={tooltip ? 0 : undefined}>
      <Dot className={look.dot} />
      {look.words}
    </span>
  );
  if (!tooltip) return badge;
  return <Tooltip content={tooltip}>{badge}</Tooltip>;
}
