// The composer's microphone: shows what voice time is left, records, and puts the transcript
// into the draft. Only inside the desktop shell and while signed in.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Check, Mic, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { voiceTranscribe, voiceUsage } from "../../../platform/bridge/commands";
import { inShell } from "../../../platform/bridge/ipc";
import { useAccountStatus } from "../../../model/machines/account";
import { useLatest } from "../../../shared/latest";
import { IconButton } from "../../../ui/controls/Button";
import { Spinner } from "../../../ui/controls/indicators";
import { Tooltip } from "../../../ui/controls/Tooltip";
import { toastError } from "../../../platform/toast";
import {
  allowance, decodeTranscription, decodeVoiceUsageReply, formatElapsed, micErrorText, tooShort, transcribeErrorText, usedUpMessage,
  type VoiceUsageReply,
} from "./audio";
import { startRecording, type Recording } from "./recorder";

export const VOICE_USAGE_KEY = ["voice-usage"] as const;

type ButtonState = { kind: "idle" } | { kind: "recording"; startedAt: number } | { kind: "sending" };

export type VoiceButtonProps = {
  onText: (text: string) => void;
  onActive?: (active: boolean) => void;
  disabled?: boolean;
};

export function useVoiceUsage(): VoiceUsageReply | undefined {
  const { status } = useAccountStatus();
  const signedIn = status?.state === "signed_in";
  const query = useQuery({
    queryKey: VOICE_USAGE_KEY,
    queryFn: async () => decodeVoiceUsageReply(await voiceUsage()),
    staleTime: 60_000,
    enabled: inShell && signedIn,
  });
  return signedIn ? query.data : undefined;
}

export function VoiceButton({ onText, onActive, disabled = false }: VoiceButtonProps) {
  const client = useQueryClient();
  const reply = useVoiceUsage();
  const [state, setState] = useState<ButtonState>({ kind: "idle" });
  const [now, setNow] = useState(() => Date.now());
  const recording = useRef<Recording | null>(null);
  // Which recording is current: a start that resolves after a discard is dropped.
  const attempt = useRef(0);
  const onTextRef = useLatest(onText);

  const active = state.kind !== "idle";
  useEffect(() => onActive?.(active), [active, onActive]);

  const discard = useCallback(() => {
    attempt.current += 1;
    recording.current?.cancel();
    recording.current = null;
    setState({ kind: "idle" });
  }, []);

  const finish = useCallback(async () => {
    const handle = recording.current;
    if (!handle) {
      discard();
      return;
    }
    recording.current = null;
    attempt.current += 1;
    setState({ kind: "sending" });
    try {
      const wav = await handle.stop();
      if (tooShort(wav.length)) return;
      const result = decodeTranscription(await voiceTranscribe(wav));
      client.setQueryData(VOICE_USAGE_KEY, { enabled: true, usage: result.usage });
      if (result.text !== "") onTextRef.current(result.text);
      else toastError("No speech heard");
    } catch (error) {
      toastError(transcribeErrorText(error));
      void client.invalidateQueries({ queryKey: VOICE_USAGE_KEY });
    } finally {
      setState({ kind: "idle" });
    }
  }, [client, discard, onTextRef]);

  const start = useCallback(async () => {
    if (!reply) return;
    const allowed = allowance(reply.usage);
    if (!allowed.canRecord) {
      toastError(usedUpMessage(reply.usage.resets_at_ms));
      return;
    }
    const mine = ++attempt.current;
    setState({ kind: "recording", startedAt: Date.now() });
    setNow(Date.now());
    try {
      const handle = await startRecording();
      if (attempt.current !== mine) {
        handle.cancel();
        return;
      }
      recording.current = handle;
    } catch (error) {
      if (attempt.current !== mine) return;
      setState({ kind: "idle" });
      toastError(micErrorText(error));
    }
  }, [reply]);

  // While recording: the clock, the time limit, and Escape before anything else hears it.
  const longestMs = reply ? allowance(reply.usage).longestMs : 0;
  useEffect(() => {
    if (state.kind !== "recording") return;
    const tick = window.setInterval(() => setNow(Date.now()), 250);
    const limit = window.setTimeout(() => void finish(), Math.max(0, state.startedAt + longestMs - Date.now()));
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      discard();
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.clearInterval(tick);
      window.clearTimeout(limit);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [state, longestMs, finish, discard]);

  // Leaving cancels a recording in progress.
  useEffect(
    () => () => {
      attempt.current += 1;
      recording.current?.cancel();
    },
    [],
  );

  if (!reply?.enabled) return null;

  if (state.kind === "recording") {
    return (
      <div role="group" aria-label="Recording" className="flex items-center gap-1.5 text-[12px] text-cx-text-2">
        <span className="size-2 animate-pulse rounded-full bg-red-500" aria-hidden />
        <span className="tabular-nums">{formatElapsed(now - state.startedAt)}</span>
        <Tooltip content="Discard · Esc">
          <IconButton label="Discard recording" onClick={discard}>
            <X className="size-4" />
          </IconButton>
        </Tooltip>
        <IconButton label="Insert text" onClick={() => void finish()}>
          <Check className="size-4" />
        </IconButton>
      </div>
    );
  }
  if (state.kind === "sending") {
    return (
      <IconButton label="Transcribing…" disabled>
        <Spinner label="Transcribing…" />
      </IconButton>
    );
  }
  const allowed = allowance(reply.usage);
  return (
    <Tooltip content={`Voice input · ${allowed.canRecord ? allowed.label : "none left this month"}`}>
      <IconButton label="Voice input" disabled={disabled} onClick={() => void start()}>
        <Mic className="size-4" />
      </IconButton>
    </Tooltip>
  );
}
