import { describe, expect, it } from "vitest";
import {
  allowance, encodeWav, formatElapsed, micErrorText, resampledLength, tooShort, transcribeErrorText, usedUpMessage,
  voiceUsageReplySchema,
} from "./audio";

const usage = (minutes_limit: number, used_ms: number, max_recording_ms = 120000) =>
  ({ minutes_limit, used_ms, max_recording_ms, resets_at_ms: Date.UTC(2026, 2, 3) });

describe("allowance", () => {
  it.each([
    { name: "plenty left", u: usage(10, 0), remaining: 600000, can: true, longest: 120000, label: "10 min left" },
    { name: "30 s left caps the recording", u: usage(1, 30000), remaining: 30000, can: true, longest: 30000, label: "1 min left" },
    { name: "overdrawn", u: usage(1, 90000), remaining: 0, can: false, longest: 0, label: "0 min left" },
  ])("$name", ({ u, remaining, can, longest, label }) => {
    expect(allowance(u)).toEqual({ remainingMs: remaining, canRecord: can, longestMs: longest, label });
  });
});

describe("texts", () => {
  it("names the reset day in UTC", () => {
    expect(usedUpMessage(Date.UTC(2026, 2, 3, 23, 30))).toBe("Voice minutes used up. More on March 3.");
  });

  it.each([
    [65000, "1:05"],
    [999, "0:00"],
    [600000, "10:00"],
  ])("%i ms reads %s", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });

  it.each([
    { error: new DOMException("denied", "NotAllowedError"), text: "Microphone access is off for Kestrane. Turn it on in the system's privacy settings." },
    { error: new DOMException("x", "SecurityError"), text: "Microphone access is off for Kestrane. Turn it on in the system's privacy settings." },
    { error: new DOMException("none", "NotFoundError"), text: "No microphone found" },
    { error: new DOMException("none", "OverconstrainedError"), text: "No microphone found" },
    { error: new Error("device busy"), text: "device busy" },
    { error: 42, text: "42" },
  ])("microphone error $text", ({ error, text }) => {
    expect(micErrorText(error)).toBe(text);
  });

  it("passes the native side's sentences through", () => {
    expect(transcribeErrorText("Sign in to use voice input")).toBe("Sign in to use voice input");
    expect(transcribeErrorText(new DOMException("no", "NotFoundError"))).toBe("No microphone found");
  });
});

describe("the WAV file", () => {
  it("has the 44-byte header and clamped, scaled samples", () => {
    const wav = encodeWav(new Float32Array([0, 1, -1, 2, -2, 0.5]));
    const view = new DataView(wav.buffer);
    const text = (at: number) => String.fromCharCode(...wav.slice(at, at + 4));
    expect(wav.length).toBe(44 + 12);
    expect([text(0), text(8), text(12), text(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(view.getUint32(4, true)).toBe(36 + 12);
    expect([view.getUint32(16, true), view.getUint16(20, true), view.getUint16(22, true)]).toEqual([16, 1, 1]);
    expect([view.getUint32(24, true), view.getUint32(28, true), view.getUint16(32, true), view.getUint16(34, true)])
      .toEqual([16000, 32000, 2, 16]);
    expect(view.getUint32(40, true)).toBe(12);
    const samples = [0, 1, 2, 3, 4, 5].map((i) => view.getInt16(44 + 2 * i, true));
    expect(samples).toEqual([0, 32767, -32768, 32767, -32768, 16384]);
  });

  it("drops recordings under 300 ms", () => {
    expect(tooShort(encodeWav(new Float32Array(3200)).length)).toBe(true); // 0.2 s
    expect(tooShort(encodeWav(new Float32Array(4800)).length)).toBe(false); // 0.3 s
  });

  it("resamples 48 kHz to a third of the samples, rounded up", () => {
    expect(resampledLength(48001, 48000)).toBe(16001);
    expect(resampledLength(4096 * 3, 48000)).toBe(4096);
  });
});

describe("the usage reply", () => {
  it("is read at the door", () => {
    expect(voiceUsageReplySchema.safeParse({ enabled: true, usage: usage(5, 0) }).success).toBe(true);
    expect(voiceUsageReplySchema.safeParse({ enabled: true, usage: { minutes_limit: "5" } }).success).toBe(false);
    expect(voiceUsageReplySchema.safeParse("Sign in to use voice input").success).toBe(false);
  });
});
