// The small sign-in pieces shown wherever a relay is involved: the countdown of a code, the
// button with the code while signing in, and the one-line prompt.

import { useEffect, useState } from "react";
import { useDocumentVisible } from "../../shared/time/clocks";
import { LinkButton } from "../controls/Button";
import { SettingsButton } from "../controls/Settings";
import { Tooltip } from "../controls/Tooltip";
import { openVerificationPage, useRelayAccount, type RelayAccount } from "../../model/account/hooks";
import { countdownText, shownCode } from "../../model/account/model";

export const RELAY_TOOLTIP =
  "The Kestrane relay carries traffic for signed-in accounts only. Machines on a self-hosted relay work signed out.";

/** "Expires in m:ss", ticking every second while the document is visible. */
export function CodeCountdown({ atMs }: { atMs: number }) {
  const visible = useDocumentVisible();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!visible) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [visible]);
  return (
    <span className="text-[12px] text-cx-text-3 tabular-nums" data-testid="code-countdown">
      {countdownText(atMs, now)}
    </span>
  );
}

export function RelaySignInButton({ account }: { account: RelayAccount }) {
  const { status, busy } = account;
  if (status?.state === "signed_out") {
    return (
      <Tooltip content={RELAY_TOOLTIP}>
        <span>
          <SettingsButton onClick={account.signIn} disabled={busy}>
            {busy ? "Signing in…" : "Sign in"}
          </SettingsButton>
        </span>
      </Tooltip>
    );
  }
  if (status?.state === "signing_in") {
    return (
      <span className="inline-flex items-center gap-2">
        <Tooltip content="Confirm this code in the browser">
          <code className="max-w-[16ch] truncate font-mono text-[13px]" data-testid="sign-in-code">
            {shownCode(status.user_code)}
          </code>
        </Tooltip>
        <LinkButton onClick={() => openVerificationPage(status)}>Open browser</LinkButton>
        <LinkButton onClick={account.cancel} disabled={busy}>
          Cancel
        </LinkButton>
      </span>
    );
  }
  return null;
}

export function RelaySignInPrompt({ show = true }: { show?: boolean }) {
  const account = useRelayAccount();
  const { status } = account;
  if (!show || status === undefined || status.state === "signed_in") return null;
  return (
    <div className="flex flex-wrap items-center gap-2 text-[12.5px] text-cx-text-2">
      <Tooltip content={RELAY_TOOLTIP}>
        <span>
          {status.state === "signing_in" ? (
            <>
              Confirm the code in the browser <CodeCountdown atMs={status.expires_at_ms} />
            </>
          ) : (
            "Sign in to reach machines over the Kestrane relay"
          )}
        </span>
      </Tooltip>
      <RelaySignInButton account={account} />
    </div>
  );
}
