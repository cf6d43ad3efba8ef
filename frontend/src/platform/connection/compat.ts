// What a gateway's version rating means for the page: whether its chats are blocked, which badge
// its machine shows, and which fix the page offers.
//
// Fixes prefer the paths whose payload is verified before it runs: sending the app's own signed
// gw (push-gw) or the gateway's own self-update. The installer command is offered only as a
// download to a file that the user can read before running it, never piped into a shell.

import { DOWNLOAD_HOST } from "../../shared/config";
import type { CompatRecord } from "../gateway/events";
import { buildInfo, compareVersions, coreText, displayVersion, parseCore, SELF_UPDATE_FLOOR } from "./versions";

export type { CompatRecord };

export function isBlocked(compat: CompatRecord | null | undefined): boolean {
  return compat?.status === "incompatible" || compat?.status === "too_old";
}

export function gatewayIsNewer(compat: CompatRecord): boolean {
  return compareVersions(compat.gateway_version, compat.expected_gw_version) > 0;
}

/** The gateway cannot update itself: too old, unreadable, or rated too old. */
export function needsReinstall(compat: CompatRecord): boolean {
  if (compat.status === "too_old") return true;
  if (parseCore(compat.gateway_version) === null) return true;
  return compareVersions(coreText(compat.gateway_version), SELF_UPDATE_FLOOR) < 0;
}

export function hasLocalPlatform(compat: CompatRecord): boolean {
  return typeof compat.local_platform === "string" && compat.local_platform !== "";
}

export function samePlatform(compat: CompatRecord): boolean {
  if (!hasLocalPlatform(compat)) return false;
  return compat.gateway_platform == null || compat.gateway_platform === compat.local_platform;
}

function sameCore(a: string | null | undefined, b: string | null | undefined): boolean {
  const ca = parseCore(a);
  const cb = parseCore(b);
  if (ca === null || cb === null) return coreText(a) === coreText(b);
  return ca.every((n, i) => n === cb[i]);
}

/** "0.0.9 → 0.1.1" when the cores differ, "build 3 → 5" when only the builds do. */
export function compatDetail(compat: CompatRecord): string | undefined {
  const gateway = compat.gateway_version;
  const expected = compat.expected_gw_version;
  if (!sameCore(gateway, expected)) return `${coreText(gateway)} → ${coreText(expected)}`;
  const from = buildInfo(gateway).number;
  const to = buildInfo(expected).number;
  if (from !== null && to !== null) return `build ${from} → ${to}`;
  return undefined;
}

export type CompatBadge = { label: string; detail?: string; blocked: boolean };

export function compatBadge(compat: CompatRecord | null | undefined, showAll = false): CompatBadge | undefined {
  if (compat == null) return undefined;
  if (isBlocked(compat)) return { label: "Gateway incompatible", detail: compatDetail(compat), blocked: true };
  if (!showAll && !hasLocalPlatform(compat)) return undefined;
  const order = compareVersions(compat.gateway_version, compat.expected_gw_version);
  if (order < 0 || compat.status === "outdated") return { label: "Gateway out of date", detail: compatDetail(compat), blocked: false };
  if (order > 0) return { label: "Gateway newer than this app", detail: compatDetail(compat), blocked: false };
  if ((compat.gateway_version ?? "") !== (compat.expected_gw_version ?? "")) {
    return { label: "Gateway on a different build", blocked: false };
  }
  return undefined;
}

export function versionsText(compat: CompatRecord): string {
  return `gateway ${displayVersion(compat.gateway_version)} · app expects ${displayVersion(compat.expected_gw_version)}`;
}

export type RemoteFix =
  | { kind: "remote-cmd"; commands: string[] }
  | { kind: "remote-install"; commands: string[]; installerUrl: string; note: string }
  | { kind: "remote-manual"; note: string };

export const INSTALLER_FILE = "gw-daemon-installer.sh";

/** Where the installer of `version` lies on the download host. */
export function installerUrl(version: string): string {
  return `${DOWNLOAD_HOST}/gw/v${coreText(version).replace(/^[vV]/, "")}/${INSTALLER_FILE}`;
}

/**
 * The installer for `version`, fetched into a file, shown, and only then run: the user sees what
 * will run before it runs.
 */
export function installCommands(version: string): string[] {
  return [
    `curl --proto '=https' --tlsv1.2 -LsSf -o ${INSTALLER_FILE} ${installerUrl(version)}`,
    `less ${INSTALLER_FILE}`,
    `sh ${INSTALLER_FILE}`,
  ];
}

const hasExpected = (compat: CompatRecord) => typeof compat.expected_gw_version === "string" && compat.expected_gw_version.trim() !== "";

/** The commands the user runs on the machine itself. */
export function remoteFix(compat: CompatRecord): RemoteFix {
  if (!needsReinstall(compat)) return { kind: "remote-cmd", commands: ["gw self-update"] };
  if (hasExpected(compat)) {
    const version = compat.expected_gw_version as string;
    return {
      kind: "remote-install",
      commands: [...installCommands(version), "gw self-update"],
      installerUrl: installerUrl(version),
      note: "Read the installer before you run it; it downloads and installs gw from the Kestrane download host.",
    };
  }
  return { kind: "remote-manual", note: "Update this gateway's gw binary, then run gw self-update." };
}

export type CompatFix =
  | { kind: "update-app" }
  | { kind: "update-gateway" }
  | { kind: "push-gw"; version: string | null; fallback: RemoteFix }
  | { kind: "update-remote"; version: string; fallback: RemoteFix }
  | RemoteFix;

/** The fix the page offers for a machine's gateway, first match wins. */
export function compatFix(compat: CompatRecord, isLocal: boolean, canUpdateRemote = true): CompatFix {
  if (gatewayIsNewer(compat) && compat.status !== "too_old") return { kind: "update-app" };
  if (isLocal) return { kind: "update-gateway" };
  // The app's own gw, signed, is handed to the machine's gateway, which swaps itself for it the way
  // it updates itself; a gateway below the self-update floor cannot, so it gets the commands instead.
  if (samePlatform(compat) && !needsReinstall(compat)) return { kind: "push-gw", version: compat.expected_gw_version ?? null, fallback: remoteFix(compat) };
  if (sameCore(compat.gateway_version, compat.expected_gw_version)) {
    return {
      kind: "remote-manual",
      note: "That machine runs an older build of this release on another platform — build gw from this commit there.",
    };
  }
  if (!canUpdateRemote || !hasExpected(compat) || needsReinstall(compat)) return remoteFix(compat);
  return {
    kind: "update-remote",
    version: coreText(compat.expected_gw_version).replace(/^[vV]/, ""),
    fallback: remoteFix(compat),
  };
}

export type UpdateSuggestion = { kind: "push"; version: string } | { kind: "release"; version: string };

/** What the automatic update check may do for a machine, if anything. */
export function updateSuggestion(compat: CompatRecord): UpdateSuggestion | undefined {
  if (compat.status === "compatible" || compat.status === "too_old") return undefined;
  if (needsReinstall(compat)) return undefined;
  if (compareVersions(compat.gateway_version, compat.expected_gw_version) >= 0) return undefined;
  if (buildInfo(compat.gateway_version).dev || buildInfo(compat.expected_gw_version).dev) return undefined;
  if (!hasExpected(compat)) return undefined;
  const expected = compat.expected_gw_version as string;
  if (samePlatform(compat) && compat.gateway_platform != null) return { kind: "push", version: expected };
  const gatewayCore = parseCore(compat.gateway_version);
  const expectedCore = parseCore(expected);
  if (gatewayCore === null || expectedCore === null) return undefined;
  if (compareVersions(coreText(compat.gateway_version), coreText(expected)) >= 0) return undefined;
  return { kind: "release", version: coreText(expected).replace(/^[vV]/, "") };
}

export function updateFailureText(failure: { trigger: string }): string {
  return failure.trigger === "provision"
    ? "Starting the local gateway failed."
    : "Gateway update failed — Kestrane kept the previous version.";
}

export function newerAppNeededText(kind: string): string {
  return `This item needs a newer app to display (kind: ${kind}).`;
}
