// The account section (the Options tab "Account" and the Account screen): sign-in with a device
// code, the signed-in user and sign-out, the account's machines, and the Server row. Inside the
// native shell only; elsewhere it renders nothing.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { accountMachineApprove, accountMachineRemove, accountSignOut } from "../bridge/commands";
import { errorText } from "../bridge/errors";
import { inShell } from "../bridge/ipc";
import { openExternal } from "../bridge/links";
import { isPhoneOrTablet } from "../bridge/platform";
import type { AccountMachines, AccountStatus } from "../bridge/types";
import { accountMachinesQuery, accountQuery } from "../gateway/queries";
import {
  accountSiteOrigin,
  formatApprovalCodeInput,
  normalizeApprovalCode,
  useAccountMachines,
  useAccountStatus,
} from "../machines/account";
import { useNow } from "../time/clocks";
import { timeAgo } from "../time/words";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { SettingsButton, SettingsRow, SettingsSection } from "../ui/Settings";
import { toast, toastError } from "../ui/toast";
import { ACCOUNT_MUTATION, openVerificationPage, refreshAccountThrottled, useRelayAccount } from "./hooks";
import { decodeAccountStatus, hostOf } from "./model";
import { ServerRow } from "./ServerDialog";
import { CodeCountdown } from "./SignIn";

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
        <code className="font-mono text-[22px] tracking-wider" data-testid="account-code">
          {status.user_code}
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

/** Removing a machine from the account; a success brings the new list. */
function useRemoveMachine() {
  const client = useQueryClient();
  const [failure, setFailure] = useState<string | null>(null);
  const remove = useMutation({
    mutationFn: accountMachineRemove,
    onMutate: () => setFailure(null),
    onSuccess: (next: AccountMachines | null) => {
      if (next !== null) client.setQueryData(accountMachinesQuery().queryKey, next);
    },
    onError: (error: unknown) => setFailure(errorText(error)),
    onSettled: () => client.invalidateQueries({ queryKey: accountMachinesQuery().queryKey, exact: true }),
  });
  return { remove, failure };
}

/** The code a machine shows for `gw login`, approved at the site with this session. */
function ApproveCodeForm({ onDone, onCancel }: { onDone: () => void; onCancel: () => void }) {
  const client = useQueryClient();
  const [code, setCode] = useState("");
  const [failure, setFailure] = useState<string | null>(null);
  const approve = useMutation({
    mutationFn: accountMachineApprove,
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: accountMachinesQuery().queryKey, exact: true });
      toast("Machine added");
      onDone();
    },
    onError: (error: unknown) => setFailure(errorText(error)),
  });
  const valid = normalizeApprovalCode(code);
  return (
    <form
      className="py-1"
      onSubmit={(event) => {
        event.preventDefault();
        if (valid !== undefined && !approve.isPending) approve.mutate(valid);
      }}
    >
      <div className="flex items-center justify-between text-[12px] text-cx-text-3">
        <span>Code shown on the machine</span>
        <span title="Run gw login on the machine to get one">
          {"from\u00a0"}
          <code className="font-mono">gw login</code>
        </span>
      </div>
      <div className="flex items-center gap-2 py-1">
        <input
          aria-label="Code shown on the machine"
          className="w-28 rounded border border-cx-border bg-transparent px-2 py-0.5 font-mono text-[13px]"
          placeholder="XXXX-XXXX"
          autoCapitalize="characters"
          autoCorrect="off"
          autoComplete="off"
          spellCheck={false}
          disabled={approve.isPending}
          value={code}
          onChange={(event) => {
            setCode(formatApprovalCodeInput(event.target.value));
            setFailure(null);
          }}
          autoFocus
        />
        <SettingsButton quiet type="button" onClick={onCancel}>
          Cancel
        </SettingsButton>
        <SettingsButton variant="primary" type="submit" disabled={valid === undefined || approve.isPending}>
          {approve.isPending ? "Approving…" : "Approve"}
        </SettingsButton>
      </div>
      {failure !== null && (
        <p role="alert" className="text-[12px] text-cx-red">
          {failure}
        </p>
      )}
    </form>
  );
}

function AccountMachineRows() {
  const view = useAccountMachines();
  const changes = useRemoveMachine();
  const [entering, setEntering] = useState(false);
  return (
    <div className="border-t border-cx-border-soft py-2">
      <div className="text-[12.5px] font-semibold text-cx-text-2">Machines</div>
      {view.machines.map((machine) => (
        <div key={machine.id} className="flex items-center gap-2 py-1 text-[13px]" title={machine.label}>
          <span
            role="img"
            aria-label={machine.online ? "Online" : "Offline"}
            className={`inline-block size-2 rounded-full ${machine.online ? "bg-cx-green" : "bg-cx-text-3"}`}
          />
          <span className="min-w-0 truncate">{machine.label}</span>
          <span className="text-[12px] text-cx-text-3">
            {machine.id === view.localEndpointId ? "This computer" : machine.online ? "Online" : "Offline"}
          </span>
          <button
            type="button"
            className="ml-auto text-[12px] text-cx-text-3 hover:text-cx-red disabled:opacity-50"
            aria-label={`Remove ${machine.label}`}
            disabled={changes.remove.isPending}
            onClick={() => changes.remove.mutate(machine.host_id)}
          >
            Remove
          </button>
        </div>
      ))}
      {view.loaded && view.machines.length === 0 && (
        <p className="py-1 text-[12.5px] text-cx-text-3">
          {"None yet.\u00a0Run\u00a0"}
          <code className="font-mono">gw login</code>
          {"\u00a0on a server to add one."}
        </p>
      )}
      {view.error !== null && (
        <p className="py-1 text-[12px] text-cx-red" title={view.error}>{`Couldn't refresh machines: ${view.error}`}</p>
      )}
      {entering ? (
        <ApproveCodeForm onDone={() => setEntering(false)} onCancel={() => setEntering(false)} />
      ) : (
        <SettingsButton quiet onClick={() => setEntering(true)}>
          Enter a code
        </SettingsButton>
      )}
      {changes.failure !== null && (
        <p role="alert" className="py-1 text-[12px] text-cx-red" title={changes.failure}>
          {changes.failure}
        </p>
      )}
      {view.linkError !== null && (
        <p className="py-1 text-[12px] text-cx-red" title={view.linkError}>{`Couldn't link a machine: ${view.linkError}`}</p>
      )}
    </div>
  );
}
