// The banner at the top of the main column once an app update is installed: restart now, or
// later (this version stays quiet until a manual check finds it ready again). Mounted once: it
// also runs the six-hourly update check.

import { useEffect, useState } from "react";
import { Button } from "../ui/controls/Button";
import { toastError } from "../platform/toast";
import { onUpdateDismissalReset, restartApp, watchAppUpdates, type AppUpdateStatus } from "../model/updates/appUpdate";

export function useAppUpdateStatus(): AppUpdateStatus {
  const [status, setStatus] = useState<AppUpdateStatus>({ status: "idle" });
  useEffect(() => watchAppUpdates(setStatus), []);
  return status;
}

export function AppUpdateBanner() {
  const status = useAppUpdateStatus();
  const [dismissed, setDismissed] = useState<string | null>(null);
  useEffect(() => onUpdateDismissalReset(() => setDismissed(null)), []);
  if (status.status !== "ready" || dismissed === status.version) return null;
  const restart = () => {
    restartApp().catch((error: unknown) => {
      console.warn("relaunch failed", error);
      toastError("Couldn't restart — quit and reopen Kestrane to finish updating");
    });
  };
  return (
    <div role="status" className="flex items-center gap-2 border-b border-cx-border-soft bg-cx-blue-tint px-4 py-1.5 text-[12.5px] text-cx-text">
      <span className="flex-1">Update ready (v{status.version})</span>
      <Button size={24} variant="primary" onClick={restart}>
        Restart to update
      </Button>
      <Button size={24} onClick={() => setDismissed(status.version)}>
        Later
      </Button>
    </div>
  );
}
