// GitHub per machine: whether its `gh` is installed and signed in, a way to sign in through the
// machine's terminal, and a fresh check.

import { useQuery } from "@tanstack/react-query";
import { errorText } from "../../../platform/bridge/errors";
import { queueTerminalInput } from "../../../model/nav/terminalInput";
import { Button } from "../../../ui/controls/Button";
import { SettingsButton, SettingsRow } from "../../../ui/controls/Settings";
import { ModalDialog } from "../../../ui/controls/ModalDialog";
import { issueStatusQuery } from "../../../model/issues/sources";
import { ghDialogHint } from "./sources";

export type GhHost = { id: string; label: string };

function GhMachineRow({ host, last, onSignIn }: { host: GhHost; last: boolean; onSignIn: () => void }) {
  const query = useQuery(issueStatusQuery(host.id));
  const status = query.data;
  const error = query.error === null ? null : errorText(query.error);
  let hint;
  if (status === undefined) {
    hint = error === null ? "Checking gh…" : <span className="text-cx-red">{error}</span>;
  } else {
    hint = (
      <>
        {ghDialogHint(status)}
        {error !== null && <span className="text-cx-red">{` · couldn't re-check: ${error}`}</span>}
      </>
    );
  }
  return (
    <SettingsRow label={host.label} hint={hint} last={last}>
      {status?.cli === "signed_out" && (
        <SettingsButton
          onClick={() => {
            queueTerminalInput(host.id, "gh auth login --web");
            onSignIn();
          }}
        >
          Sign in
        </SettingsButton>
      )}
      <SettingsButton quiet disabled={query.isFetching} onClick={() => void query.refetch()}>
        {query.isFetching && status !== undefined ? "Checking…" : "Check again"}
      </SettingsButton>
    </SettingsRow>
  );
}

export function GitHubDialog({ open, onClose, hosts }: { open: boolean; onClose: () => void; hosts: readonly GhHost[] }) {
  return (
    <ModalDialog
      closeButton
      open={open}
      onClose={onClose}
      title="GitHub"
      description="Issues come through gh on the chat's machine, signed in with that machine's own GitHub login."
    >
      <div>
        {hosts.map((host, i) => (
          <GhMachineRow key={host.id} host={host} last={i === hosts.length - 1} onSignIn={onClose} />
        ))}
      </div>
      <div className="flex justify-end">
        <Button size={28} variant="primary" onClick={onClose}>
          Done
        </Button>
      </div>
    </ModalDialog>
  );
}
