// One other machine under "Linked machines": whether agents on the chosen machine may dispatch to
// and message it, switched both ways with the native link command.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { collabLink } from "../../../platform/bridge/commands";
import { errorText } from "../../../platform/bridge/errors";
import { collabIdentityQuery, collabLinksQuery } from "../../../platform/gateway/queries";
import { SettingsRow } from "../../../ui/controls/Settings";
import { Switch } from "../../../ui/controls/Switch";
import { toast, toastError } from "../../../platform/toast";
import { identityMachine, linkHint, linkTo, type CollabLink } from "./collab";

export type LinkedMachineRowProps = {
  chosenId: string;
  otherId: string;
  name: string;
  connected: boolean;
  links: readonly CollabLink[];
  last?: boolean;
};

/** Both machines' links are read again after a change; resolves once the shown ones have answered. */
export async function refetchLinks(client: ReturnType<typeof useQueryClient>, a: string, b: string): Promise<void> {
  await Promise.all([a, b].map((host) => client.invalidateQueries({ queryKey: collabLinksQuery(host).queryKey, exact: true })));
}

export function LinkedMachineRow({ chosenId, otherId, name, connected, links, last = false }: LinkedMachineRowProps) {
  const client = useQueryClient();
  const identity = useQuery({ ...collabIdentityQuery(otherId), enabled: connected });
  const machine = identityMachine(identity.data);
  const identityKnown = connected && machine !== null;
  const link = linkTo(links, identityKnown ? machine : null, name);
  const [pendingOn, setPendingOn] = useState<boolean | null>(null);
  const busy = pendingOn !== null;

  const toggle = async (on: boolean) => {
    if (busy) return;
    setPendingOn(on);
    try {
      await collabLink(chosenId, otherId, on);
      if (on) {
        toast(`Linked ${name} both ways`);
      } else {
        toast(`Unlinked ${name}`, {
          label: "Undo",
          onClick: () => {
            collabLink(chosenId, otherId, true).then(
              () => void refetchLinks(client, chosenId, otherId),
              (error: unknown) => toastError(`Couldn’t link ${name}: ${errorText(error)}`),
            );
          },
        });
      }
      // Until the links say so, the switch would show the change undone.
      await refetchLinks(client, chosenId, otherId);
    } catch (error) {
      toastError(`Couldn’t ${on ? "link" : "unlink"} ${name}: ${errorText(error)}`);
    } finally {
      setPendingOn(null);
    }
  };

  return (
    <SettingsRow label={name} hint={linkHint({ connected, identityKnown, link })} last={last}>
      <Switch
        label={`Agents here can use ${name}`}
        on={pendingOn === true || link !== undefined}
        disabled={busy || !connected || !identityKnown}
        onToggle={(on) => void toggle(on)}
      />
    </SettingsRow>
  );
}
