// Microphone capture for voice input: one channel through a script processor, kept as float
// buffers, then resampled to 16 kHz and written as the WAV file the site transcribes.
import { encodeWav, resampledLength, SAMPLE_RATE } from "./audio";

export type Recording = {
  /** Ends the capture and gives the WAV bytes. */
  stop(): Promise<Uint8Array>;
  /** Ends the capture and drops what was heard. */
  cancel(): void;
};

const BUFFER_FRAMES = 4096;

function noMicrophone(): Error {
  const error = new Error("No microphone found");
  error.name = "NotFoundError";
  return error;
}

function join(chunks: Float32Array[]): Float32Array<ArrayBuffer> {
  const out = new Float32Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

async function resample(samples: Float32Array<ArrayBuffer>, rate: number): Promise<Float32Array> {
  if (rate === SAMPLE_RATE || samples.length === 0) return samples;
  const offline = new OfflineAudioContext(1, resampledLength(samples.length, rate), SAMPLE_RATE);
  const buffer = offline.createBuffer(1, samples.length, rate);
  buffer.copyToChannel(samples, 0);
  const source = offline.createBufferSource();
  source.buffer = buffer;
  source.connect(offline.destination);
  source.start();
  const rendered = await offline.startRendering();
  return rendered.getChannelData(0).slice();
}

/** Asks for the microphone and starts capturing; fails with the browser's error when it cannot. */
export async function startRecording(): Promise<Recording> {
  if (typeof AudioContext === "undefined" || !navigator.mediaDevices?.getUserMedia) throw noMicrophone();
  const context = new AudioContext();
  let stream: MediaStream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
    });
  } catch (error) {
    void context.close();
    throw error;
  }
  if (context.state !== "running") await context.resume();
  const source = context.createMediaStreamSource(stream);
  const processor = context.createScriptProcessor(BUFFER_FRAMES, 1, 1);
  const chunks: Float32Array[] = [];
  processor.onaudioprocess = (event) => {
    chunks.push(event.inputBuffer.getChannelData(0).slice());
  };
  source.connect(processor);
  processor.connect(context.destination);

  let ended = false;
  const teardown = () => {
    if (ended) return false;
    ended = true;
    processor.onaudioprocess = null;
    source.disconnect();
    processor.disconnect();
    for (const track of stream.getTracks()) track.stop();
    void context.close();
    return true;
  };
  return {
    async stop() {
      const rate = context.sampleRate;
      teardown();
      return encodeWav(await resample(join(chunks), rate));
    },
    cancel() {
      teardown();
    },
  };
}
