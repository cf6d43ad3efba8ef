// The app's own updates: a check that downloads and installs what the shell's updater offers, the
// six-hourly schedule, the dismissal of the restart banner, the restart, and the app's version.
//
//   const stop = watchAppUpdates((status) => setStatus(status));
//   const outcome = await checkForAppUpdate();

import { useEffect, useState } from "react";
import { appVersion, processRestart, resourcesClose, updaterCheck, updaterDownloadAndInstall } from "../../platform/bridge/commands";
import { Channel, inShell } from "../../platform/bridge/ipc";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import { isObject } from "../../shared/fields";

export type AppUpdateStatus = { status: "idle" } | { status: "downloading"; version: string } | { status: "ready"; version: string };
export type CheckOutcome = "ready" | "none" | "error";

export const APP_UPDATE_EVERY_MS = 21_600_000;

type Updater = {
  inFlight: Promise<CheckOutcome> | null;
  downloadedVersion: string | null;
  listener: ((status: AppUpdateStatus) => void) | null;
  dismissalSubscribers: Set<() => void>;
};

const updater: Updater = { inFlight: null, downloadedVersion: null, listener: null, dismissalSubscribers: new Set() };

let updatesAvailable = inShell && !isPhoneOrTablet;

/** For tests: forgets every check, download and listener; `available` says whether the updater runs. */
export function resetAppUpdater(available: boolean = inShell && !isPhoneOrTablet): void {
  updater.inFlight = null;
  updater.downloadedVersion = null;
  updater.listener = null;
  updater.dismissalSubscribers.clear();
  updatesAvailable = available;
}

const report = (status: AppUpdateStatus) => updater.listener?.(status);

/** The offer's version and resource id; undefined when the updater offers nothing. */
function decodeOffer(value: unknown): { version: string; rid: number | null } | undefined {
  if (value == null) return undefined;
  if (!isObject(value) || typeof value.version !== "string" || value.version.trim() === "") {
    throw new Error("the updater's offer could not be read");
  }
  const rid = typeof value.rid === "number" && Number.isInteger(value.rid) ? value.rid : null;
  return { version: value.version.slice(0, 128), rid };
}

async function runCheck(): Promise<CheckOutcome> {
  let rid: number | null = null;
  try {
    const offer = decodeOffer(await updaterCheck());
    if (offer === undefined) return "none";
    rid = offer.rid;
    if (rid === null) throw new Error("the updater's offer names no update to download");
    report({ status: "downloading", version: offer.version });
    const progress = new Channel<unknown>();
    try {
      await updaterDownloadAndInstall(rid, progress);
    } finally {
      progress.close();
    }
    updater.downloadedVersion = offer.version;
    report({ status: "ready", version: offer.version });
    return "ready";
  } catch (error) {
    console.warn("app update check failed", error);
    report({ status: "idle" });
    return "error";
  } finally {
    if (rid !== null) {
      await resourcesClose(rid).catch((error: unknown) => console.warn("closing update resource failed", error));
    }
  }
}

/** Checks for an app update and installs it; concurrent calls share one check. */
export function checkForAppUpdate(): Promise<CheckOutcome> {
  if (!updatesAvailable) return Promise.resolve("none");
  if (updater.downloadedVersion !== null) {
    report({ status: "ready", version: updater.downloadedVersion });
    return Promise.resolve("ready");
  }
  if (updater.inFlight !== null) return updater.inFlight;
  const running = runCheck().finally(() => {
    if (updater.inFlight === running) updater.inFlight = null;
  });
  updater.inFlight = running;
  return running;
}

/** Sets the one status listener, checks at once and then every six hours until an update is ready. */
export function watchAppUpdates(listener: (status: AppUpdateStatus) => void): () => void {
  updater.listener = listener;
  let timer: ReturnType<typeof setInterval> | undefined;
  const stopTimer = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };
  const check = () => {
    void checkForAppUpdate().then((outcome) => {
      if (outcome === "ready" || updater.downloadedVersion !== null) stopTimer();
    });
  };
  check();
  if (updater.downloadedVersion === null) timer = setInterval(check, APP_UPDATE_EVERY_MS);
  return () => {
    stopTimer();
    if (updater.listener === listener) updater.listener = null;
  };
}

/** A manual check found the update again: the banner the user dismissed may show again. */
export function resetUpdateDismissal(): void {
  for (const callback of [...updater.dismissalSubscribers]) callback();
}

export function onUpdateDismissalReset(callback: () => void): () => void {
  updater.dismissalSubscribers.add(callback);
  return () => updater.dismissalSubscribers.delete(callback);
}

/** Restarts the app to finish an update; rejects when the shell cannot. */
export async function restartApp(): Promise<void> {
  if (!inShell) return;
  await processRestart();
}

const DEV_VERSION = "dev";

/** The app's version: "dev" outside the shell, null until the shell has told it. */
export function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(inShell ? null : DEV_VERSION);
  useEffect(() => {
    if (!inShell) return;
    let live = true;
    appVersion().then(
      (value) => {
        if (live && typeof value === "string" && value.trim() !== "") setVersion(value.trim().slice(0, 128));
      },
      (error: unknown) => console.warn("could not read the app version", error),
    );
    return () => {
      live = false;
    };
  }, []);
  return version;
}
