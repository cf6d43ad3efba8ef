// The telemetry status as the page holds it, the user's choices, and what follows from them: the
// analytics client started or stopped, and this computer's gateway kept to the app's crash-report
// choice.
//
//   await setTelemetry({ usage: true });      // the options' switch; a failure reaches the caller

import { appVersion, telemetrySet, telemetryStatus } from "../bridge/commands";
import { inShell } from "../bridge/ipc";
import type { TelemetryState } from "../bridge/types";
import { connectionStore, isUp } from "../connection/store";
import { systemSetTelemetry, systemStatus } from "../gateway/request";
import { createStore } from "../../shared/store";
import { startAnalytics, stopAnalytics, trackEvent } from "./analytics";

export const telemetryStore = createStore<{ state: TelemetryState | null }>()(() => ({ state: null }));

// Each consent decision gets a number; one that waited for the version and was overtaken by a
// later decision does nothing.
let decision = 0;

async function readAppVersion(): Promise<string> {
  if (!inShell) return "dev";
  try {
    return await appVersion();
  } catch {
    return "";
  }
}

export async function applyUsageConsent(status: TelemetryState, launch: boolean): Promise<void> {
  const mine = ++decision;
  if (!status.usage || status.usage_config === null) {
    stopAnalytics();
    return;
  }
  const version = await readAppVersion();
  if (mine !== decision) return;
  if (launch) trackEvent({ name: "app_opened" });
  startAnalytics(status.usage_config, status.install_id, version);
}

let loaded: Promise<void> | null = null;

/** Once per page load: the status into the store, and the usage consent applied as at launch. */
export function loadTelemetryStatus(): Promise<void> {
  loaded ??= telemetryStatus().then(
    (status) => {
      telemetryStore.setState({ state: status });
      return applyUsageConsent(status, true);
    },
    (error: unknown) => {
      ++decision;
      stopAnalytics();
      console.warn("telemetry: could not read the settings", error);
    },
  );
  return loaded;
}

export async function setTelemetry(patch: { crashReports?: boolean; usage?: boolean }): Promise<TelemetryState> {
  const status = await telemetrySet(patch);
  telemetryStore.setState({ state: status });
  if (patch.usage !== undefined) void applyUsageConsent(status, false);
  if (patch.crashReports !== undefined) void syncGatewayCrashReports(status.crash_reports);
  return status;
}

/** Inside the shell, while this computer's gateway is up: its crash-report switch follows the app's. */
export async function syncGatewayCrashReports(on: boolean): Promise<void> {
  if (!inShell || !isUp(connectionStore.getState().conn.local)) return;
  try {
    const { telemetry } = await systemStatus("local");
    if (telemetry !== undefined && telemetry.crash_reports !== on) {
      await systemSetTelemetry("local", { crash_reports: on });
    }
  } catch (error) {
    console.warn("telemetry: could not update this machine's gateway", error);
  }
}
