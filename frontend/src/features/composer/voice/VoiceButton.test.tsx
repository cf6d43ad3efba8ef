import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shell } from "../../../test/shellDouble";
import { Toaster } from "../../../platform/toast";
import { TooltipProvider } from "../../../ui/controls/Tooltip";
import { VoiceButton } from "./VoiceButton";

// The browser's audio, as far as the recorder uses it: a 48 kHz context whose processor the test
// feeds, and an offline context that renders silence of the asked length.
class FakeContext {
  static last: FakeContext | undefined;
  state = "running";
  sampleRate = 48000;
  destination = {};
  closed = false;
  processor: { onaudioprocess: ((event: unknown) => void) | null; connect(): void; disconnect(): void } = {
    onaudioprocess: null,
    connect() {},
    disconnect() {},
  };
  constructor() {
    FakeContext.last = this;
  }
  createMediaStreamSource() {
    return { connect() {}, disconnect() {} };
  }
  createScriptProcessor() {
    return this.processor;
  }
  resume() {
    return Promise.resolve();
  }
  close() {
    this.closed = true;
    return Promise.resolve();
  }
  feed(frames: number) {
    this.processor.onaudioprocess?.({ inputBuffer: { getChannelData: () => new Float32Array(frames).fill(0.25) } });
  }
}

class FakeOffline {
  destination = {};
  constructor(
    readonly channels: number,
    readonly length: number,
    readonly rate: number,
  ) {}
  createBuffer() {
    return { copyToChannel() {} };
  }
  createBufferSource() {
    return { buffer: null, connect() {}, start() {} };
  }
  startRendering() {
    return Promise.resolve({ getChannelData: () => new Float32Array(this.length) });
  }
}

const stopTrack = vi.fn();
const getUserMedia = vi.fn();
const RESETS = Date.UTC(2026, 2, 3);
const usage = (minutes_limit: number, used_ms: number) => ({ minutes_limit, used_ms, max_recording_ms: 120000, resets_at_ms: RESETS });

beforeEach(() => {
  vi.stubGlobal("AudioContext", FakeContext);
  vi.stubGlobal("OfflineAudioContext", FakeOffline);
  Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia }, configurable: true });
  getUserMedia.mockReset();
  getUserMedia.mockResolvedValue({ getTracks: () => [{ stop: stopTrack }] });
  stopTrack.mockReset();
  FakeContext.last = undefined;
});

afterEach(() => vi.unstubAllGlobals());

function mount(reply: unknown = { enabled: true, usage: usage(10, 0) }) {
  const double = shell();
  double.handle("account_status", () => ({ state: "signed_in", user: { id: "u", name: "A", email: "a@x", email_verified: true, image: null }, site_origin: "https://s", checked_at_ms: null, last_error: null }));
  double.handle("voice_usage", () => reply);
  const onText = vi.fn();
  const onActive = vi.fn();
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>
        {children}
        <Toaster />
      </TooltipProvider>
    </QueryClientProvider>
  );
  const view = render(<VoiceButton onText={onText} onActive={onActive} />, { wrapper });
  return { double, onText, onActive, client, view };
}

async function record(frames: number) {
  fireEvent.click(await screen.findByRole("button", { name: "Voice input" }));
  await waitFor(() => expect(FakeContext.last?.processor.onaudioprocess).toBeTruthy());
  act(() => FakeContext.last?.feed(frames));
}

describe("VoiceButton", () => {
  it("records at the device rate and sends a 16 kHz WAV, then inserts the text", async () => {
    const { double, onText, onActive } = mount();
    double.handle("voice_transcribe", () => ({ text: "hello there", usage: usage(10, 5000) }));
    await record(48001);
    expect(screen.getByRole("group", { name: "Recording" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Insert text" }));
    await waitFor(() => expect(onText).toHaveBeenCalledWith("hello there"));
    const sent = double.callsOf("voice_transcribe")[0]?.body as Uint8Array;
    expect(sent.length).toBe(44 + 2 * 16001);
    expect(new DataView(sent.buffer).getUint32(24, true)).toBe(16000);
    expect(stopTrack).toHaveBeenCalled();
    expect(FakeContext.last?.closed).toBe(true);
    expect(getUserMedia).toHaveBeenCalledWith({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
    });
    expect(onActive).toHaveBeenLastCalledWith(false);
    expect(onActive).toHaveBeenCalledWith(true);
    expect(await screen.findByRole("button", { name: "Voice input" })).toBeEnabled();
  });

  it.each([
    { name: "an empty transcript", answer: () => ({ text: "", usage: usage(10, 1) }), toast: "No speech heard", refetch: false },
    {
      name: "the native side's sentence",
      answer: () => {
        throw "Sign in to use voice input";
      },
      toast: "Sign in to use voice input",
      refetch: true,
    },
    { name: "an unreadable reply", answer: () => ({ words: 1 }), toast: null, refetch: true },
  ])("after $name the draft is unchanged", async ({ answer, toast, refetch }) => {
    const { double, onText } = mount();
    double.handle("voice_transcribe", answer);
    await record(48000);
    fireEvent.click(screen.getByRole("button", { name: "Insert text" }));
    await screen.findByRole("button", { name: "Voice input" });
    if (toast) expect(await screen.findByText(toast)).toBeInTheDocument();
    expect(onText).not.toHaveBeenCalled();
    if (refetch) await waitFor(() => expect(double.callsOf("voice_usage").length).toBe(2));
  });

  it("sends nothing for a recording under 300 ms", async () => {
    const { double } = mount();
    double.handle("voice_transcribe", () => ({ text: "x", usage: usage(10, 1) }));
    await record(9600); // 0.2 s at 48 kHz
    fireEvent.click(screen.getByRole("button", { name: "Insert text" }));
    await screen.findByRole("button", { name: "Voice input" });
    expect(double.callsOf("voice_transcribe")).toHaveLength(0);
  });

  it("discards on Escape", async () => {
    const { double } = mount();
    double.handle("voice_transcribe", () => ({ text: "x", usage: usage(10, 1) }));
    await record(48000);
    fireEvent.keyDown(window, { key: "Escape" });
    await screen.findByRole("button", { name: "Voice input" });
    expect(double.callsOf("voice_transcribe")).toHaveLength(0);
    expect(stopTrack).toHaveBeenCalled();
  });

  it("finishes by itself when the allowance runs out", async () => {
    const { double, onText } = mount({ enabled: true, usage: usage(1, 60000 - 200) });
    double.handle("voice_transcribe", () => ({ text: "just in time", usage: usage(1, 60000) }));
    await record(48000);
    await waitFor(() => expect(onText).toHaveBeenCalledWith("just in time"));
  });

  it.each([
    { name: "refused", error: new DOMException("no", "NotAllowedError"), text: "Microphone access is off for Kestrane. Turn it on in the system's privacy settings." },
    { name: "missing", error: new DOMException("no", "NotFoundError"), text: "No microphone found" },
  ])("a microphone that is $name returns to idle with its text", async ({ error, text }) => {
    mount();
    getUserMedia.mockRejectedValue(error);
    fireEvent.click(await screen.findByRole("button", { name: "Voice input" }));
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Voice input" })).toBeInTheDocument();
    expect(FakeContext.last?.closed).toBe(true);
  });

  it("refuses to record when nothing is left", async () => {
    mount({ enabled: true, usage: usage(1, 60000) });
    fireEvent.click(await screen.findByRole("button", { name: "Voice input" }));
    expect(await screen.findByText("Voice minutes used up. More on March 3.")).toBeInTheDocument();
    expect(getUserMedia).not.toHaveBeenCalled();
  });

  it("stays hidden while voice is not enabled or the reply does not read", async () => {
    for (const reply of [{ enabled: false, usage: usage(10, 0) }, "garbage"]) {
      const { double, view } = mount(reply);
      await waitFor(() => expect(double.callsOf("voice_usage").length).toBe(1));
      expect(screen.queryByRole("button", { name: "Voice input" })).toBeNull();
      view.unmount();
    }
  });
});
