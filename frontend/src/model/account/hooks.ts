// The account's hooks: the status with device-code sign-in (`useRelayAccount`), the site settings
// (`useBackendConfig`), the relay test for pairings, and the page-wide throttle of session checks.

import { useIsMutating, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useState } from "react";
import { accountRefresh, accountSignInBegin, accountSignInCancel, backendConfig } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import { onBackendChanged } from "../../platform/bridge/events";
import { inShell } from "../../platform/bridge/ipc";
import { openExternal } from "../../platform/bridge/links";
import type { AccountStatus, BackendConfig } from "../../platform/bridge/types";
import { accountQuery, backendQuery } from "../../platform/gateway/queries";
import { useAccountStatus } from "../machines/account";
import { toastError } from "../../platform/toast";
import { decodeAccountStatus, decodeBackendConfig, isOpenablePage, sameUrl, splitRelayList } from "./model";

export const ACCOUNT_MUTATION = ["account"] as const;

/** Opens the verification page of a signing-in status, when it is one the page may open. */
export function openVerificationPage(status: AccountStatus): void {
  if (status.state !== "signing_in") return;
  if (!isOpenablePage(status.verification_url)) {
    toastError("The site sent a sign-in page that is not an https address; it was not opened.");
    return;
  }
  void openExternal(status.verification_url);
}

export type RelayAccount = {
  status: AccountStatus | undefined;
  busy: boolean;
  signIn: () => void;
  cancel: () => void;
  beginError: string | null;
  /** The last failure of starting or cancelling a sign-in, until the next attempt. */
  error: string | null;
};

export function useRelayAccount(): RelayAccount {
  const client = useQueryClient();
  const { status } = useAccountStatus();
  const busy = useIsMutating({ mutationKey: ACCOUNT_MUTATION }) > 0;
  const [beginError, setBeginError] = useState<string | null>(null);
  const [cancelError, setCancelError] = useState<string | null>(null);
  const store = useCallback((value: unknown) => {
    const decoded = decodeAccountStatus(value);
    client.setQueryData(accountQuery().queryKey, decoded);
    return decoded;
  }, [client]);

  const begin = useMutation({
    mutationKey: ACCOUNT_MUTATION,
    mutationFn: async () => store(await accountSignInBegin()),
    onMutate: () => {
      setBeginError(null);
      setCancelError(null);
    },
    onSuccess: (answer) => openVerificationPage(answer),
    onError: (error) => {
      setBeginError(errorText(error));
      toastError(errorText(error));
    },
  });
  const cancelling = useMutation({
    mutationKey: ACCOUNT_MUTATION,
    mutationFn: async () => store(await accountSignInCancel()),
    onMutate: () => setCancelError(null),
    onError: (error) => {
      setCancelError(errorText(error));
      toastError(errorText(error));
    },
  });
  return {
    status,
    busy,
    signIn: () => begin.mutate(),
    cancel: () => cancelling.mutate(),
    beginError,
    error: beginError ?? cancelError,
  };
}

export function useBackendConfig(): { config: BackendConfig | undefined; error: unknown } {
  const client = useQueryClient();
  const query = useQuery({
    ...backendQuery(),
    queryFn: async () => decodeBackendConfig(await backendConfig()),
    enabled: inShell,
  });
  useEffect(
    () =>
      onBackendChanged(
        (config) => client.setQueryData(backendQuery().queryKey, config),
        () => void client.invalidateQueries({ queryKey: backendQuery().queryKey }),
      ),
    [client],
  );
  return { config: inShell ? query.data : undefined, error: query.error };
}

/** Whether relay URLs use one of the configured relays; null while the configuration is unknown. */
export function useConfiguredRelayTest(): ((relays: string[]) => boolean) | null {
  const { config } = useBackendConfig();
  if (config === undefined) return null;
  const configured = splitRelayList(config.relay_url.value);
  return (relays) => relays.some((url) => configured.some((mine) => sameUrl(url, mine)));
}

const REFRESH_EVERY_MS = 600_000;
let lastRefreshAt = -Infinity;

/** Asks for a session check, at most once every 10 minutes for the whole page; failures are ignored. */
export function refreshAccountThrottled(now = Date.now()): boolean {
  if (now - lastRefreshAt < REFRESH_EVERY_MS) return false;
  lastRefreshAt = now;
  accountRefresh().catch(() => undefined);
  return true;
}

/** For tests: forget the last check. */
export function resetRefreshThrottle(): void {
  lastRefreshAt = -Infinity;
}
