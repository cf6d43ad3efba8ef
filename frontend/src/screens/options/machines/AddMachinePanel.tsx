// The area under the machine cards that adds a machine: closed, a dashed button with the ways
// offered; open, a card with the chosen way (the account, an install over SSH, a pairing string).

import { X } from "lucide-react";
import { useRelayAccount } from "../../../model/account/hooks";
import { CodeCountdown, RelaySignInButton } from "../../../ui/account/SignIn";
import { MachineInstallForm } from "../../../features/install";
import { ApproveCodeForm } from "../../../ui/account/addMachine";
import { PairingForm } from "../../../features/pairing";
import type { SavedGateway } from "../../../model/machines/savedGateways";
import { IconButton } from "../../../ui/controls/Button";
import { Tooltip } from "../../../ui/controls/Tooltip";
import type { MachinesTabState } from "../MachinesTab";
import { ADD_MODE_LABELS, addModeHint, type AddMode } from "./model";

export type AddMachinePanelProps = {
  state: MachinesTabState;
  connectGateway: (gateway: SavedGateway) => void;
  onSavedMachinesChanged: () => void;
};

function AccountWay({ onDone }: { onDone: () => void }) {
  const account = useRelayAccount();
  const status = account.status;
  if (status === undefined) return null;
  if (status.state === "signed_in") {
    return (
      <div className="flex flex-col gap-2">
        <Tooltip content={`Signed in as ${status.user.email ?? status.user.name ?? ""}`}>
          <p tabIndex={0} className="self-start text-[12.5px] text-cx-text-2">
            Machines signed in to your account appear above.
          </p>
        </Tooltip>
        <ApproveCodeForm variant="options" inCard onDone={onDone} onCancel={onDone} />
      </div>
    );
  }
  return (
    <div className="flex flex-wrap items-center gap-2 text-[12.5px] text-cx-text-2">
      {status.state === "signing_in" ? (
        <span>
          Confirm the code in the browser <CodeCountdown atMs={status.expires_at_ms} />
        </span>
      ) : (
        <span>Sign in to add your account&apos;s machines</span>
      )}
      <RelaySignInButton account={account} />
    </div>
  );
}

export function AddMachinePanel({ state, connectGateway, onSavedMachinesChanged }: AddMachinePanelProps) {
  const { addOpen, addMode, availableModes, openAdd, closeAdd, setAddMode } = state;
  if (!addOpen) {
    return (
      <div id="options-add-machine" className="flex flex-col gap-1">
        <button
          type="button"
          onClick={openAdd}
          className="h-9 w-full rounded-lg border border-dashed border-cx-border text-[13px] text-cx-text-2 hover:bg-cx-chip hover:text-cx-text"
        >
          Add a machine
        </button>
        <p className="text-[12px] text-cx-text-3">{addModeHint(availableModes)}</p>
      </div>
    );
  }
  const added = () => {
    closeAdd();
    onSavedMachinesChanged();
  };
  return (
    <div id="options-add-machine" className="flex flex-col gap-3 rounded-lg border border-cx-card-border bg-cx-card p-3">
      <div className="flex items-center gap-2">
        <h3 className="flex-1 text-[13.5px] font-medium text-cx-text">Add a machine</h3>
        <IconButton label="Close" onClick={closeAdd}>
          <X aria-hidden className="size-4" />
        </IconButton>
      </div>
      {availableModes.length > 1 && (
        <label className="flex items-center gap-2 text-[12.5px] text-cx-text-2">
          How to add it
          <select
            value={addMode}
            onChange={(event) => {
              const mode = availableModes.find((m) => m === event.target.value);
              if (mode !== undefined) setAddMode(mode);
            }}
            className="h-7 rounded-md border border-cx-card-border bg-cx-card px-1.5 text-[13px] text-cx-text"
          >
            {availableModes.map((mode: AddMode) => (
              <option key={mode} value={mode}>
                {ADD_MODE_LABELS[mode]}
              </option>
            ))}
          </select>
        </label>
      )}
      {addMode === "account" && <AccountWay onDone={closeAdd} />}
      {addMode === "ssh" && <MachineInstallForm variant="settings" autoFocus connectGateway={connectGateway} onInstalled={added} />}
      {addMode === "pairing" && (
        <PairingForm
          variant="options"
          autoFocus
          onAdd={(gateway) => {
            connectGateway(gateway);
            added();
          }}
        />
      )}
    </div>
  );
}
