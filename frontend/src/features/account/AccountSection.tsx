// The account section (the Options tab "Account" and the Account screen): sign-in with a device
// code, the signed-in user and sign-out, the account's machines, and the Server row. Inside the
// native shell only; elsewhere it renders nothing.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { accountSignOut } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import { inShell } from "../../platform/bridge/ipc";
import { openExternal } from "../../platform/bridge/links";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import type { AccountStatus } from "../../platform/bridge/types";
import { accountQuery } from "../../platform/gateway/queries";
import { accountSiteOrigin, useAccountStatus } from "../../model/machines/account";
import { useNow } from "../../shared/time/clocks";
import { timeAgo } from "../../shared/time/words";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";
import { SettingsButton, SettingsRow, SettingsSection } from "../../ui/controls/Settings";
import { toastError } from "../../platform/toast";
import { AccountMachineRows } from "./AccountMachines";
import { ACCOUNT_MUTATION, openVerificationPage, refreshAccountThrottled, useRelayAccount } from "../../model/account/hooks";
import { decodeAccountStatus, hostOf, shownCode } from "../../model/account/model";
import { ServerRow } from "./ServerDialog";
import { CodeCountdown } from "../../ui/account/SignIn";

/** Asks for a session check on mount, on focus and when the page becomes visible (throttled page-wide). */
function useSessionChecks() {
  useEffect(() => {
    refreshAccountThrottled();
    const check = () => {
      if (document.visibilityState === "visible") refreshAccountThrottled();
    };
    window.addEventListener("focus", check);
    document.addEventListener("visibilitychange", check);
    return () => {
      window.removeEventListener("focus", check);
      document.removeEventListener("visibilitychange", check);
    };
  }, []);
}

export function AccountSection() {
  if (!inShell) return null;
  return <AccountSectionInShell />;
}

function AccountSectionInShell() {
  useSessionChecks();
  const account = useRelayAccount();
  const { error } = useAccountStatus();
  const { status, busy } = account;
  return (
    <SettingsSection title="Account">
      {status === undefined && error != null && <SettingsRow label="Account unavailable" hint={errorText(error)} />}
      {status?.state === "signed_out" && (
        <SettingsRow label="Not signed in" hint={status.reason ?? "Signing in lets this app reach machines over the Kestrane relay."}>
          <SettingsButton variant="primary" disabled={busy} onClick={account.signIn}>
            {busy ? "Asking for a code…" : "Sign in"}
          </SettingsButton>
        </SettingsRow>
      )}
      {status?.state === "signing_in" && <SigningInRow status={status} busy={busy} onCancel={account.cancel} />}
      {!busy && account.error !== null && status?.state !== "signed_in" && (
        <p role="alert" className="pb-2 text-[12.5px] text-cx-red">
          {account.error}
        </p>
      )}
      {status?.state === "signed_in" && <SignedIn status={status} busy={busy} />}
      <ServerRow status={status} />
    </SettingsSection>
  );
}

function SigningInRow({ status, busy, onCancel }: { status: Extract<AccountStatus, { state: "signing_in" }>; busy: boolean; onCancel: () => void }) {
  const site = accountSiteOrigin(status);
  const host = hostOf(site ?? status.verification_url);
  return (
    <SettingsRow
      label={
        <code className="block truncate font-mono text-[22px] tracking-wider" data-testid="account-code">
          {shownCode(status.user_code)}
        </code>
      }
      hint={`Confirm this code at ${host}/device`}
    >
      <CodeCountdown atMs={status.expires_at_ms} />
      <SettingsButton onClick={() => openVerificationPage(status)}>Open browser</SettingsButton>
      <SettingsButton quiet disabled={busy} onClick={onCancel}>
        Cancel
      </SettingsButton>
    </SettingsRow>
  );
}

function SignedIn({ status, busy }: { status: Extract<AccountStatus, { state: "signed_in" }>; busy: boolean }) {
  const client = useQueryClient();
  const [confirming, setConfirming] = useState(false);
  const now = useNow(30_000);
  const signOut = useMutation({
    mutationKey: ACCOUNT_MUTATION,
    mutationFn: async () => {
      const answer = decodeAccountStatus(await accountSignOut());
      client.setQueryData(accountQuery().queryKey, answer);
      return answer;
    },
    onError: (error) => toastError(errorText(error)),
  });
  const { user } = status;
  const name = (user.name ?? "").trim();
  const email = user.email ?? "";
  const label = name !== "" ? name : email;
  const host = hostOf(status.site_origin);
  return (
    <>
      <SettingsRow
        label={label}
        hint={
          name !== "" || !user.email_verified ? (
            <>
              {name !== "" && email}
              {!user.email_verified && (
                <span className="ml-1 rounded-[4px] border border-cx-border px-1 text-[11px] text-cx-text-3">unconfirmed</span>
              )}
            </>
          ) : undefined
        }
      >
        <SettingsButton onClick={() => void openExternal(`${status.site_origin}/account`)}>Manage account</SettingsButton>
        <SettingsButton quiet disabled={busy} onClick={() => setConfirming(true)}>
          Sign out
        </SettingsButton>
      </SettingsRow>
      {status.last_error !== null && (
        <p className="py-1 text-[12px] text-cx-text-3" title={status.last_error}>
          {`Couldn't reach ${host}. `}
          {status.checked_at_ms === null ? "Not checked yet." : `Last checked ${timeAgo(status.checked_at_ms, now)}.`}
        </p>
      )}
      <AccountMachineRows />
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title="Sign out of Kestrane on this device?"
        body={`This device loses the machines it reaches through your account or the Kestrane relay. ${
          isPhoneOrTablet ? "Machines" : "This computer and machines"
        } paired over a self-hosted relay keep working.`}
        confirmLabel={signOut.isPending ? "Signing out…" : "Sign out"}
        danger
        onConfirm={() => signOut.mutateAsync()}
      />
    </>
  );
}
