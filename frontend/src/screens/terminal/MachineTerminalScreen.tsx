// The machine terminal screen: a full screen whose shell belongs to the machine, optionally started
// in a project folder. Its header names the project or the machine, offers "End shell" in its menu
// and closes with the close chord.

import { MoreHorizontal, X } from "lucide-react";
import { useMemo } from "react";
import { closeTerminalLabel } from "../../model/shortcuts/keys";
import { ActionMenu } from "../../ui/controls/ActionMenu";
import { IconButton } from "../../ui/controls/Button";
import { ScreenBar } from "../../ui/controls/ScreenBar";
import { Tooltip } from "../../ui/controls/Tooltip";
import { TerminalPane, type EndSlot } from "../../features/terminal";

/** The screen's title: the project's label, else its folder's last element, else the machine's label. */
export function terminalTitle(cwd: string | undefined, projectLabel: string | undefined, machineLabel: string): string {
  if (cwd === undefined || cwd === "") return machineLabel;
  if (projectLabel !== undefined && projectLabel !== "") return projectLabel;
  const parts = cwd.split("/").filter((p) => p !== "");
  return parts.at(-1) ?? cwd;
}

export function MachineTerminalScreen({ hostId, cwd, title, onClose }: { hostId: string; cwd?: string; title: string; onClose: () => void }) {
  // A fresh slot per shell: the pane fills it while "End shell" can run.
  const endRef = useMemo<EndSlot>(() => ({ current: null }), []);
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-terminal-screen={hostId}>
      <ScreenBar
        title={title}
        right={
          <>
            <ActionMenu
              align="end"
              label="Terminal actions"
              trigger={
                <IconButton label="Terminal actions" variant="square" size={28} tone="icon">
                  <MoreHorizontal aria-hidden="true" className="size-4" />
                </IconButton>
              }
              items={[{ label: "End shell", danger: true, onSelect: () => endRef.current?.() }]}
            />
            <Tooltip content={`Close terminal (${closeTerminalLabel()})`}>
              <IconButton label="Close terminal" variant="square" size={28} tone="icon" onClick={onClose}>
                <X aria-hidden="true" className="size-4" />
              </IconButton>
            </Tooltip>
          </>
        }
      >
        <span className="shrink-0 border-l border-cx-border-soft pl-2 text-[12.5px] text-cx-text-2">Terminal</span>
      </ScreenBar>
      <TerminalPane key={`${hostId}\u0000${cwd ?? ""}`} hostId={hostId} chat={null} cwd={cwd ?? null} onClose={onClose} endRef={endRef} />
    </div>
  );
}
