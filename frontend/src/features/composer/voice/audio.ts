// Voice input's pure parts: the site's usage record read at the door, what it allows, the WAV
// file the site transcribes, and the texts the microphone button shows.
import { decodeWith } from "../../../shared/decode";
import { z } from "../../../shared/schema";

export const SAMPLE_RATE = 16000;
/** Recordings shorter than this are dropped without a word. */
export const MIN_RECORDING_MS = 300;
const WAV_HEADER_BYTES = 44;
// A recording is minutes long at most; its text stays far below this.
const MAX_TRANSCRIPT = 100_000;

export const voiceUsageSchema = z.object({
  minutes_limit: z.number(),
  used_ms: z.number(),
  max_recording_ms: z.number(),
  resets_at_ms: z.number(),
});
export type VoiceUsage = z.infer<typeof voiceUsageSchema>;

/** The `voice_usage` reply. */
export const voiceUsageReplySchema = z.object({ enabled: z.boolean(), usage: voiceUsageSchema });
export type VoiceUsageReply = z.infer<typeof voiceUsageReplySchema>;

/** The `voice_transcribe` reply. */
export const transcriptionSchema = z.object({ text: z.string().max(MAX_TRANSCRIPT), usage: voiceUsageSchema });

/** The site's allowance as the native side relays it, or a sentence saying where to act. */
export function decodeVoiceUsageReply(value: unknown): VoiceUsageReply {
  return decodeWith(voiceUsageReplySchema, value, "The app sent an unreadable voice allowance; open the composer again.");
}

/** The site's transcription as the native side relays it, or a sentence saying where to act. */
export function decodeTranscription(value: unknown): z.output<typeof transcriptionSchema> {
  return decodeWith(transcriptionSchema, value, "The app sent an unreadable transcription; record again.");
}

export type Allowance = {
  remainingMs: number;
  canRecord: boolean;
  /** The longest recording allowed now, in ms. */
  longestMs: number;
  label: string;
};

export function allowance(usage: VoiceUsage): Allowance {
  const remainingMs = Math.max(0, usage.minutes_limit * 60000 - usage.used_ms);
  return {
    remainingMs,
    canRecord: remainingMs > 0,
    longestMs: Math.min(usage.max_recording_ms, remainingMs),
    label: `${Math.ceil(remainingMs / 60000)} min left`,
  };
}

const MONTHS = [
  "January", "February", "March", "April", "May", "June",
  "July", "August", "September", "October", "November", "December",
];

/** "Voice minutes used up. More on March 3." — the reset day in UTC. */
export function usedUpMessage(resetsAtMs: number): string {
  const day = new Date(resetsAtMs);
  return `Voice minutes used up. More on ${MONTHS[day.getUTCMonth()]} ${day.getUTCDate()}.`;
}

/** Minutes, a colon and two-digit seconds: 65 000 ms is "1:05". */
export function formatElapsed(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

function errorName(error: unknown): string | undefined {
  if (typeof error === "object" && error !== null && "name" in error && typeof error.name === "string") return error.name;
  return undefined;
}

/** What the user reads when the microphone could not be used. */
export function micErrorText(error: unknown): string {
  const name = errorName(error);
  if (name === "NotAllowedError" || name === "SecurityError")
    return "Microphone access is off for Kestrane. Turn it on in the system's privacy settings.";
  if (name === "NotFoundError" || name === "OverconstrainedError") return "No microphone found";
  if (typeof error === "object" && error !== null && "message" in error && typeof error.message === "string" && error.message !== "")
    return error.message;
  return String(error);
}

/** A failed transcription: the native side's sentence as it came, anything else as a microphone error. */
export function transcribeErrorText(error: unknown): string {
  return typeof error === "string" ? error : micErrorText(error);
}

/** Samples after resampling `count` samples taken at `rate` to 16 kHz. */
export function resampledLength(count: number, rate: number): number {
  return Math.ceil((count * SAMPLE_RATE) / rate);
}

/** A 16 kHz mono 16-bit PCM WAV file of `samples` (each clamped to [-1, 1]). */
export function encodeWav(samples: Float32Array): Uint8Array {
  const bytes = new Uint8Array(WAV_HEADER_BYTES + 2 * samples.length);
  const view = new DataView(bytes.buffer);
  const text = (at: number, value: string) => {
    for (let i = 0; i < value.length; i++) view.setUint8(at + i, value.charCodeAt(i));
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + 2 * samples.length, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, SAMPLE_RATE, true);
  view.setUint32(28, SAMPLE_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, 2 * samples.length, true);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i] ?? 0));
    view.setInt16(WAV_HEADER_BYTES + 2 * i, s < 0 ? Math.round(s * 32768) : Math.round(s * 32767), true);
  }
  return bytes;
}

/** Whether a WAV file of `byteLength` bytes holds less audio than is worth sending. */
export function tooShort(byteLength: number): boolean {
  return (byteLength - WAV_HEADER_BYTES) / 32 < MIN_RECORDING_MS;
}
