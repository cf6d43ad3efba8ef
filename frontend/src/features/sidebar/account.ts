// The account as the sidebar's account button needs it: the status, whether an account action
// runs, and starting the device sign-in (whose verification page opens in the browser).

import { useIsMutating, useMutation, useQueryClient } from "@tanstack/react-query";
import { decodeAccountStatus } from "../../model/account/model";
import { accountSignInBegin } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import { openExternal } from "../../platform/bridge/links";
import type { AccountStatus } from "../../platform/bridge/types";
import { accountQuery } from "../../platform/gateway/queries";
import { useAccountStatus } from "../../model/machines/account";
import { toastError } from "../../platform/toast";

export function useSidebarAccount(): { status: AccountStatus | undefined; busy: boolean; signIn: () => void } {
  const client = useQueryClient();
  const { status } = useAccountStatus();
  const busy = useIsMutating({ mutationKey: ["account"] }) > 0;
  const begin = useMutation({
    mutationKey: ["account"],
    mutationFn: async () => decodeAccountStatus(await accountSignInBegin()),
    onSuccess: (next) => {
      client.setQueryData(accountQuery().queryKey, next);
      if (next.state === "signing_in") openExternal(next.verification_url).catch((e: unknown) => toastError(errorText(e)));
    },
    onError: (error) => toastError(errorText(error)),
  });
  return { status, busy, signIn: () => begin.mutate() };
}
