import { describe, expect, it } from "vitest";
import { DOWNLOAD_HOST } from "../../shared/config";
import {
  compatBadge,
  compatFix,
  installerUrl,
  isBlocked,
  remoteFix,
  updateFailureText,
  updateSuggestion,
  versionsText,
  type CompatRecord,
} from "./compat";

const LINUX = "linux-x86_64";
const MAC = "macos-aarch64";
const rec = (fields: Partial<CompatRecord>): CompatRecord => ({ status: "compatible", expected_gw_version: "0.1.1+b3", ...fields });

describe("compatBadge", () => {
  const rows: Array<{ name: string; compat: CompatRecord | undefined; showAll?: boolean; badge: unknown }> = [
    { name: "no record", compat: undefined, badge: undefined },
    {
      name: "incompatible is blocked, with the cores",
      compat: rec({ status: "incompatible", gateway_version: "0.0.9" }),
      badge: { label: "Gateway incompatible", detail: "0.0.9 → 0.1.1", blocked: true },
    },
    {
      name: "too old is blocked, with the builds when the cores match",
      compat: rec({ status: "too_old", gateway_version: "0.1.1+b1" }),
      badge: { label: "Gateway incompatible", detail: "build 1 → 3", blocked: true },
    },
    { name: "without platform facts, nothing", compat: rec({ status: "outdated", gateway_version: "0.1.0" }), badge: undefined },
    {
      name: "without platform facts but asked for all",
      compat: rec({ status: "outdated", gateway_version: "0.1.0" }),
      showAll: true,
      badge: { label: "Gateway out of date", detail: "0.1.0 → 0.1.1", blocked: false },
    },
    {
      name: "an older build",
      compat: rec({ gateway_version: "0.1.1+b2", local_platform: LINUX }),
      badge: { label: "Gateway out of date", detail: "build 2 → 3", blocked: false },
    },
    {
      name: "newer than the app",
      compat: rec({ gateway_version: "0.2.0", local_platform: LINUX }),
      badge: { label: "Gateway newer than this app", detail: "0.2.0 → 0.1.1", blocked: false },
    },
    {
      name: "versions that differ only in text",
      compat: rec({ gateway_version: "0.1.1+b3.abc1234", local_platform: LINUX }),
      badge: { label: "Gateway on a different build", blocked: false },
    },
    { name: "the same version", compat: rec({ gateway_version: "0.1.1+b3", local_platform: LINUX }), badge: undefined },
  ];
  it.each(rows)("$name", ({ compat, showAll, badge }) => {
    expect(compatBadge(compat, showAll)).toEqual(badge);
  });
});

describe("compatFix", () => {
  const installer = installerUrl("0.1.1");
  const reviewable = {
    kind: "remote-install",
    commands: [
      `curl --proto '=https' --tlsv1.2 -LsSf -o gw-daemon-installer.sh ${installer}`,
      "less gw-daemon-installer.sh",
      "sh gw-daemon-installer.sh",
      "gw self-update",
    ],
    installerUrl: installer,
  };
  const rows: Array<{ name: string; compat: CompatRecord; local?: boolean; remote?: boolean; fix: unknown }> = [
    { name: "a newer gateway on this computer asks for a newer app", compat: rec({ gateway_version: "0.3.0", status: "outdated" }), local: true, fix: { kind: "update-app" } },
    { name: "this computer updates its own gateway", compat: rec({ gateway_version: "0.1.0", status: "outdated" }), local: true, fix: { kind: "update-gateway" } },
    {
      name: "a newer gateway rated too old is still a gateway to update",
      compat: rec({ gateway_version: "0.3.0", status: "too_old" }),
      local: true,
      fix: { kind: "update-gateway" },
    },
    {
      name: "the same platform gets the app's own gw",
      compat: rec({ gateway_version: "0.1.1+b1", status: "outdated", local_platform: LINUX, gateway_platform: LINUX }),
      fix: { kind: "push-gw", version: "0.1.1+b3", fallback: { kind: "remote-cmd", commands: ["gw self-update"] } },
    },
    {
      name: "a gateway too old to update itself gets the installer, not the app's own gw, on the same platform too",
      compat: rec({ gateway_version: "0.0.9", status: "too_old", local_platform: LINUX }),
      fix: expect.objectContaining(reviewable),
    },
    {
      name: "an unreadable version on the same platform is not sent the app's own gw",
      compat: rec({ gateway_version: "garbage", status: "incompatible", local_platform: LINUX, gateway_platform: LINUX }),
      fix: expect.objectContaining(reviewable),
    },
    {
      name: "a gateway below the self-update floor, rated only outdated, is not sent the app's own gw",
      compat: rec({ gateway_version: "0.1.0", status: "outdated", local_platform: LINUX, gateway_platform: LINUX }),
      fix: expect.objectContaining(reviewable),
    },
    {
      name: "an older build on another platform is built there",
      compat: rec({ gateway_version: "0.1.1+b1", status: "outdated", local_platform: LINUX, gateway_platform: MAC }),
      fix: {
        kind: "remote-manual",
        note: "That machine runs an older build of this release on another platform — build gw from this commit there.",
      },
    },
    {
      name: "another platform asks the gateway to update itself",
      compat: rec({ gateway_version: "0.1.1", expected_gw_version: "v0.1.4+b3", status: "outdated", local_platform: LINUX, gateway_platform: MAC }),
      fix: { kind: "update-remote", version: "0.1.4", fallback: { kind: "remote-cmd", commands: ["gw self-update"] } },
    },
    {
      name: "where remote updates are not allowed, the commands",
      compat: rec({ gateway_version: "0.1.1", expected_gw_version: "0.1.4", status: "outdated", local_platform: LINUX, gateway_platform: MAC }),
      remote: false,
      fix: { kind: "remote-cmd", commands: ["gw self-update"] },
    },
    {
      name: "too old on another platform: the installer, to read before running",
      compat: rec({ gateway_version: "0.0.9", status: "too_old", local_platform: LINUX, gateway_platform: MAC }),
      fix: expect.objectContaining(reviewable),
    },
    {
      name: "an unreadable version without an expected one: by hand",
      compat: { status: "incompatible", gateway_version: "garbage" },
      fix: { kind: "remote-manual", note: "Update this gateway's gw binary, then run gw self-update." },
    },
  ];
  it.each(rows)("$name", ({ compat, local = false, remote = true, fix }) => {
    expect(compatFix(compat, local, remote)).toEqual(fix);
  });

  it("never pipes a download into a shell", () => {
    const fix = remoteFix(rec({ gateway_version: "0.0.1", status: "too_old" }));
    expect(fix.kind).toBe("remote-install");
    const commands = "commands" in fix ? fix.commands : [];
    expect(commands.some((c) => /\|\s*(sh|bash)\b/.test(c))).toBe(false);
    expect(installer).toBe(`${DOWNLOAD_HOST}/gw/v0.1.1/gw-daemon-installer.sh`);
    expect(installerUrl("v0.2.0+b7")).toBe(`${DOWNLOAD_HOST}/gw/v0.2.0/gw-daemon-installer.sh`);
  });
});

describe("updateSuggestion", () => {
  const rows: Array<{ name: string; compat: CompatRecord; suggestion: unknown }> = [
    { name: "compatible", compat: rec({ gateway_version: "0.1.0" }), suggestion: undefined },
    { name: "too old", compat: rec({ status: "too_old", gateway_version: "0.0.1" }), suggestion: undefined },
    { name: "below the self-update floor", compat: rec({ status: "outdated", gateway_version: "0.1.0" }), suggestion: undefined },
    { name: "not older", compat: rec({ status: "outdated", gateway_version: "0.1.1+b3" }), suggestion: undefined },
    { name: "a dev build", compat: rec({ status: "outdated", gateway_version: "0.1.1+dev", expected_gw_version: "0.1.2" }), suggestion: undefined },
    {
      name: "same named platform: push",
      compat: rec({ status: "outdated", gateway_version: "0.1.1+b2", local_platform: LINUX, gateway_platform: LINUX }),
      suggestion: { kind: "push", version: "0.1.1+b3" },
    },
    {
      name: "a gateway that does not name its platform, only an older build: nothing",
      compat: rec({ status: "outdated", gateway_version: "0.1.1+b2", local_platform: LINUX }),
      suggestion: undefined,
    },
    {
      name: "an older release elsewhere: the release",
      compat: rec({ status: "outdated", gateway_version: "0.1.1", expected_gw_version: "v0.1.4+b9", local_platform: LINUX, gateway_platform: MAC }),
      suggestion: { kind: "release", version: "0.1.4" },
    },
  ];
  it.each(rows)("$name", ({ compat, suggestion }) => {
    expect(updateSuggestion(compat)).toEqual(suggestion);
  });
});

describe("texts", () => {
  it("say what the versions and failures are", () => {
    expect(versionsText(rec({ gateway_version: "" }))).toBe("gateway unknown · app expects 0.1.1 build 3");
    expect(updateFailureText({ trigger: "provision" })).toBe("Starting the local gateway failed.");
    expect(updateFailureText({ trigger: "upgrade" })).toBe("Gateway update failed — Kestrane kept the previous version.");
    expect(isBlocked(rec({ status: "outdated" }))).toBe(false);
  });
});
