import { beforeEach, describe, expect, it, vi } from "vitest";
import type { TelemetryState } from "../bridge/types";
import { shell } from "../../test/shellDouble";

let reports: typeof import("./errorReports");
let store: typeof import("./store");

const status = (crashReports: boolean, available: boolean): TelemetryState => ({
  crash_reports: crashReports,
  usage: false,
  crash_reports_available: available,
  usage_config: null,
  install_id: "0b5d6c1e-7f4a-4b2c-8d9e-1a2b3c4d5e6f",
});

beforeEach(async () => {
  vi.resetModules();
  reports = await import("./errorReports");
  store = await import("./store");
  shell().handle("telemetry_report_error", () => null);
});

const sent = () => shell().callsOf("telemetry_report_error");

describe("shortening quotations", () => {
  const path60 = "/home/someone/projects/kestrane/src/deeply/nested/file.tsx";
  it.each([
    ["a quoted path of 60 characters", `Cannot open "${path60}" now`, `Cannot open "…" now`],
    ["41 characters are too long", `'${"a".repeat(41)}'`, "'…'"],
    ["40 characters stay", `'${"a".repeat(40)}'`, `'${"a".repeat(40)}'`],
    ["backticks count", `read \`${path60}\``, "read `…`"],
    ["a stretch with another quote inside is no quotation", `"it's ${"x".repeat(50)}"`, `"it's ${"x".repeat(50)}"`],
    ["quotes must match", `"${"x".repeat(50)}'`, `"${"x".repeat(50)}'`],
    ["each quotation on its own", `"${"x".repeat(45)}" and '${"y".repeat(45)}'`, `"…" and '…'`],
    ["characters, not code units", `"${"😀".repeat(30)}"`, `"${"😀".repeat(30)}"`],
  ])("%s", (_name, message, expected) => {
    expect(reports.shortenQuotations(message)).toBe(expected);
  });
});

describe("reporting an error", () => {
  it("sends a script error with its name, shortened message and stack", () => {
    const error = new TypeError(`Cannot read "${"p".repeat(60)}" ` + "z".repeat(500));
    error.stack = "TypeError: boom\n" + "    at f (app.js:1:2)\n".repeat(500);
    reports.reportError(error);
    const [report] = sent();
    expect(report?.name).toBe("TypeError");
    expect(report?.message).toBe(`Cannot read "…" ` + "z".repeat(400 - 16));
    expect(report?.stack).toBe(error.stack.slice(0, 8000));
    expect(report?.handled).toBe(false);
  });

  it("cuts long texts without splitting a character", () => {
    reports.reportError(new Error("😀".repeat(500)));
    const message = sent()[0]?.message as string;
    expect(Array.from(message)).toHaveLength(400);
    expect(message).toBe("😀".repeat(400));
  });

  it.each([
    ["a string", "oops", "a string was thrown"],
    ["an object", { code: 1 }, "a object was thrown"],
    ["nothing", undefined, "a undefined was thrown"],
  ])("anything but an error becomes NonError: %s", (_name, value, message) => {
    reports.reportError(value);
    expect(sent()).toEqual([{ name: "NonError", message, stack: null, handled: false }]);
  });

  it("reports the same error once and at most ten per page load", () => {
    reports.reportError(new Error("same"));
    reports.reportError(new Error("same"));
    for (let i = 0; i < 12; i++) reports.reportError(new Error(`distinct ${i}`));
    expect(sent().map((r) => r.message)).toEqual(["same", ...Array.from({ length: 9 }, (_, i) => `distinct ${i}`)]);
  });

  it("leaves out the browser's own noise", () => {
    reports.reportError(new Error("Script error."));
    reports.reportError(new Error("ResizeObserver loop completed with undelivered notifications."));
    expect(sent()).toEqual([]);
  });

  it.each([
    ["crash reports off", status(false, true), false],
    ["no crash-report address in the program", status(true, false), false],
    ["allowed and available", status(true, true), true],
  ])("follows the status once it is known: %s", (_name, known, reported) => {
    store.telemetryStore.setState({ state: known });
    reports.reportError(new Error("boom"));
    expect(sent()).toHaveLength(reported ? 1 : 0);
  });

  it("a failed report is ignored", async () => {
    shell().handle("telemetry_report_error", () => {
      throw "no";
    });
    expect(() => reports.reportError(new Error("boom"))).not.toThrow();
    await Promise.resolve();
  });
});

describe("the window's errors", () => {
  it("uncaught errors and unhandled rejections are reported", () => {
    reports.installErrorReports(window);
    window.dispatchEvent(new ErrorEvent("error", { error: new RangeError("too far"), message: "too far" }));
    window.dispatchEvent(new ErrorEvent("error", { message: "only a message" }));
    const rejection = new Event("unhandledrejection") as Event & { reason?: unknown };
    rejection.reason = "rejected with a text";
    window.dispatchEvent(rejection);
    expect(sent().map((r) => [r.name, r.message])).toEqual([
      ["RangeError", "too far"],
      ["Error", "only a message"],
      ["NonError", "a string was thrown"],
    ]);
  });
});
