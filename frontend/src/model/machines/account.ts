// The account as the page holds it: the status (kept current by "account-changed"), the account's
// machines (kept current by "account-machines-changed" and a poll), the site the account lives on,
// and the approval codes that a machine shows for `gw login`.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { decodeAccountMachines, decodeAccountStatus } from "../../platform/bridge/accountDecode";
import { accountMachines, accountStatus } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import { onAccountChanged, onAccountMachinesChanged } from "../../platform/bridge/events";
import { inShell } from "../../platform/bridge/ipc";
import type { AccountMachine, AccountMachines, AccountStatus } from "../../platform/bridge/types";
import { accountMachinesQuery, accountQuery } from "../../platform/gateway/queries";

export function useAccountStatus(): { status: AccountStatus | undefined; error: unknown } {
  const client = useQueryClient();
  const query = useQuery({
    ...accountQuery(),
    queryFn: async () => decodeAccountStatus(await accountStatus()),
    enabled: inShell,
  });
  useEffect(
    () =>
      onAccountChanged(
        (status) => client.setQueryData(accountQuery().queryKey, status),
        () => void client.invalidateQueries({ queryKey: accountQuery().queryKey, exact: true }),
      ),
    [client],
  );
  return { status: inShell ? query.data : undefined, error: query.error };
}

export { decodeAccountMachines } from "../../platform/bridge/accountDecode";

const MACHINES_EVERY_MS = 60_000;
const NO_MACHINES: AccountMachine[] = [];

export type AccountMachinesView = {
  signedIn: boolean;
  machines: AccountMachine[];
  localEndpointId: string | null;
  loaded: boolean;
  error: string | null;
  linkError: string | null;
  refresh: () => void;
};

export function useAccountMachines(): AccountMachinesView {
  const client = useQueryClient();
  const { status } = useAccountStatus();
  const signedIn = status?.state === "signed_in";
  const query = useQuery({
    ...accountMachinesQuery(),
    queryFn: async () => decodeAccountMachines(await accountMachines()),
    enabled: inShell && signedIn,
    refetchInterval: MACHINES_EVERY_MS,
    refetchOnWindowFocus: true,
  });
  useEffect(
    () =>
      onAccountMachinesChanged(
        (machines) => client.setQueryData(accountMachinesQuery().queryKey, machines),
        // An unreadable event says only that the list changed: ask for it.
        () => void client.invalidateQueries({ queryKey: accountMachinesQuery().queryKey, exact: true }),
      ),
    [client],
  );
  // The machines of an account that is gone must not linger.
  const known = status !== undefined;
  useEffect(() => {
    if (known && !signedIn) client.removeQueries({ queryKey: accountMachinesQuery().queryKey, exact: true });
  }, [client, known, signedIn]);

  const data: AccountMachines | undefined = signedIn ? query.data : undefined;
  let error: string | null = null;
  if (signedIn) error = query.error != null ? errorText(query.error) : (data?.error ?? null);
  return {
    signedIn,
    machines: data?.machines ?? NO_MACHINES,
    localEndpointId: data?.local_endpoint_id ?? null,
    loaded: data !== undefined,
    error,
    linkError: data?.link_error ?? null,
    refresh: () => void query.refetch(),
  };
}

/** The origin of the site the account signs in to, when the status names one. */
export function accountSiteOrigin(status: AccountStatus | undefined): string | undefined {
  if (status?.state === "signed_in") return status.site_origin;
  if (status?.state === "signing_in") {
    try {
      return new URL(status.verification_url).origin;
    } catch {
      return undefined;
    }
  }
  return undefined;
}

// The alphabet of approval codes: no vowels, no look-alikes (no 0, 1, O, I).
const CODE_ALPHABET = /^[BCDFGHJKLMNPQRSTVWXZ2-9]{8}$/;

/** The code as it is typed: upper case, letters and 2-9 only, at most 8, a hyphen after the fourth. */
export function formatApprovalCodeInput(text: string): string {
  const kept = text.toUpperCase().replace(/[^A-Z2-9]/g, "").slice(0, 8);
  return kept.length > 4 ? `${kept.slice(0, 4)}-${kept.slice(4)}` : kept;
}

/** "XXXX-XXXX" for a text that holds exactly a code; undefined otherwise. */
export function normalizeApprovalCode(text: string): string | undefined {
  const kept = text.toUpperCase().replace(/[^A-Z0-9]/g, "");
  return CODE_ALPHABET.test(kept) ? `${kept.slice(0, 4)}-${kept.slice(4)}` : undefined;
}
