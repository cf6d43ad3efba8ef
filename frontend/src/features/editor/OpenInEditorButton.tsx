// The "Open in {name}" control: an icon button, or a labelled bar with a menu of the other
// editors. What stopped an open shows in a popover under it, with the repair where there is one:
// adding the SSH hosts, or sending this app's gateway to a machine whose gateway is too old.

import { Code2 } from "lucide-react";
import { Button, IconButton } from "../../ui/controls/Button";
import { ActionMenu, type MenuItem } from "../../ui/controls/ActionMenu";
import { Popover } from "../../ui/controls/Popover";
import { Tooltip } from "../../ui/controls/Tooltip";
import type { EditorEntry, EditorOpenFlow, EditorProblem } from "../../model/editor/editor";
import { SSH_CONFIG_TEXT } from "../../model/editor/editor";
import { updateProgressText, useGatewayUpdate } from "../../model/updates/gatewayUpdates";
import { useCompat } from "../../platform/connection/store";
import { canSyncVersion, ErrorText, SyncVersionButton } from "../../ui/updates/SyncVersion";

export type OpenInEditorButtonProps = {
  editor: EditorEntry;
  hostId: string;
  path: string;
  flow: EditorOpenFlow;
  labelled?: boolean;
  others?: MenuItem[];
};

function ProblemBody({ problem, flow }: { problem: EditorProblem; flow: EditorOpenFlow }) {
  if (problem.kind === "needs_ssh_config") {
    return (
      <div className="flex flex-col gap-2">
        <p className="text-[13px] text-cx-text">{SSH_CONFIG_TEXT}</p>
        <Button variant="primary" size={26} disabled={flow.busy} onClick={() => void flow.installAndOpen()}>
          {flow.busy ? "Opening…" : "Add and open"}
        </Button>
      </div>
    );
  }
  if (problem.kind === "update_gw") return <UpdateGatewayBody problem={problem} />;
  return (
    <p className="truncate text-[13px] text-cx-red" title={problem.message}>
      {problem.message}
    </p>
  );
}

const SETTINGS_POINTER = " (Options › Machines)";

/** The message of an old gateway's refusal, less the pointer to the settings when the fix is right here. */
export function updateGatewayMessage(message: string, canSync: boolean): string {
  return canSync && message.endsWith(SETTINGS_POINTER) ? message.slice(0, -SETTINGS_POINTER.length) : message;
}

function UpdateGatewayBody({ problem }: { problem: EditorProblem }) {
  const compat = useCompat(problem.hostId);
  const update = useGatewayUpdate(problem.hostId);
  const canSync = canSyncVersion(compat);
  const progress = updateProgressText(update);
  return (
    <div className="flex flex-col gap-2">
      <p className="text-[13px] text-cx-text">{updateGatewayMessage(problem.message, canSync)}</p>
      {canSync && (
        <div>
          <SyncVersionButton hostId={problem.hostId} compat={compat} />
        </div>
      )}
      {progress !== undefined ? <p className="text-[12.5px] text-cx-text-2" data-update-progress>{progress}</p> : <ErrorText text={update.syncNote} />}
    </div>
  );
}

export function OpenInEditorButton({ editor, hostId, path, flow, labelled = false, others = [] }: OpenInEditorButtonProps) {
  const label = `Open in ${editor.name}`;
  const problem = flow.problem;
  // A problem belongs to the control of the attempt that met it.
  const shown = problem !== null && problem.hostId === hostId && problem.path === path ? problem : null;
  const run = () => void flow.open(editor.id, hostId, path);

  const anchor = labelled ? (
    <div className="inline-flex items-center gap-1">
      <Button size={26} disabled={flow.busy} title={path} onClick={run}>
        <Code2 size={14} aria-hidden="true" />
        {flow.busy ? "Opening…" : label}
      </Button>
      {others.length > 0 && (
        <ActionMenu
          label="Open in another editor"
          items={others}
          trigger={
            <Button size={26} disabled={flow.busy}>
              Open in another editor
            </Button>
          }
        />
      )}
    </div>
  ) : (
    <span className="inline-flex">
      <Tooltip content={label} disabled={flow.busy}>
        <IconButton label={label} disabled={flow.busy} onClick={run} className={shown !== null ? "bg-cx-chip text-cx-text" : undefined}>
          <Code2 size={14} aria-hidden="true" />
        </IconButton>
      </Tooltip>
    </span>
  );

  return (
    <Popover
      open={shown !== null}
      onOpenChange={(open) => {
        if (!open) flow.dismiss();
      }}
      anchor={anchor}
      label={label}
      className="w-72 p-3"
    >
      {shown !== null && <ProblemBody problem={shown} flow={flow} />}
    </Popover>
  );
}
