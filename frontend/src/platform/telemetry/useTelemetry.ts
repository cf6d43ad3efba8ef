// The telemetry hook that lives for the page's whole life: the status loaded once, the sign-in and
// first-local-machine usage events, and this computer's gateway kept to the crash-report choice.

import { useEffect } from "react";
import { onAccountChanged } from "../bridge/events";
import type { AccountStatus } from "../bridge/types";
import { connectionStore, isUp } from "../connection/store";
import { useStore } from "../../shared/store";
import { trackEvent } from "./analytics";
import { loadTelemetryStatus, syncGatewayCrashReports, telemetryStore } from "./store";

// Whether this page's storage had ever seen this computer's gateway when the page loaded.
const localSeenBeforeLoad = connectionStore.getState().lastSeen.local !== undefined;
let localAddedRecorded = false;

export function useTelemetry(): void {
  useEffect(() => {
    void loadTelemetryStatus();
  }, []);

  useEffect(() => {
    let previous: AccountStatus["state"] | null = null;
    return onAccountChanged((status) => {
      if (previous === "signing_in" && status.state === "signed_in") trackEvent({ name: "sign_in_completed" });
      previous = status.state;
    });
  }, []);

  const localUp = useStore(connectionStore, (s) => isUp(s.conn.local));
  const crashReports = useStore(telemetryStore, (s) => s.state?.crash_reports ?? null);

  useEffect(() => {
    if (localUp && crashReports !== null) void syncGatewayCrashReports(crashReports);
  }, [localUp, crashReports]);

  useEffect(() => {
    if (!localUp || localSeenBeforeLoad || localAddedRecorded) return;
    localAddedRecorded = true;
    trackEvent({ name: "machine_added", kind: "local" });
  }, [localUp]);
}
