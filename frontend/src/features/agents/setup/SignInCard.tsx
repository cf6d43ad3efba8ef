// Signing an agent in on a machine: each of its sign-in methods, either as a form that stores a
// pasted secret on the machine or as the agent's own login flow, which the gateway runs as a job
// whose live output tells the user where to confirm.

import { Check } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { errorText } from "../../../platform/bridge/errors";
import * as gw from "../../../platform/gateway/request";
import { isObject } from "../../../shared/fields";
import { Button } from "../../../ui/controls/Button";
import { Dot } from "../../../ui/controls/indicators";
import { agentJobs, announceAgentsChanged, isActive, jobKey, resumeAgentJobs, startSignIn, useAgentJobs } from "../../../model/agents/jobs";
import { JobFailure } from "./JobViews";
import { jobText, orderedMethods, type SignInMethod, type VozozorSetupRow } from "../../../model/agents/setup/model";
import { SignInBadge } from "./SignInBadge";

export type SignInCardProps = {
  hostId: string;
  row: VozozorSetupRow;
  onRecheck: () => void;
  rechecking: boolean;
  variant?: "card" | "inline";
  /** Starts the first login flow as soon as the card shows. */
  autoStart?: boolean;
};

export const LIVE_OUTPUT_TEXT =
  "The output above is live — open the URL it prints (and enter the one-time code) on any device with a browser.";

function answerDetail(status: unknown): string | null {
  if (typeof status === "string" && status.trim() !== "") return status;
  return isObject(status) && typeof status.detail === "string" && status.detail.trim() !== "" ? status.detail : null;
}

function SecretForm({ hostId, vozozor, method, autoFocus }: { hostId: string; vozozor: string; method: SignInMethod; autoFocus: boolean }) {
  const [secret, setSecret] = useState("");
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const value = secret.trim();
    if (value === "" || saving) return;
    // The secret leaves the form's state before it travels; a refused one must be pasted again.
    setSecret("");
    setSaving(true);
    setError(null);
    setSaved(null);
    try {
      const status = await gw.vozozorAuthSet(hostId, { vozozor, method: method.id, secret: value });
      setSaved(answerDetail(status) ?? "Saved.");
      announceAgentsChanged(hostId);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="mt-2">
      {method.hint !== null && <p className="mb-1 text-[12px] text-cx-text-3">{method.hint}</p>}
      <form className="flex flex-wrap items-center gap-2" onSubmit={(e) => void submit(e)}>
        <label className="flex min-w-0 flex-1 items-center gap-2 text-[12.5px] text-cx-text-2">
          <span className="shrink-0">{method.label}</span>
          <input
            type="password"
            value={secret}
            onChange={(e) => setSecret(e.target.value)}
            placeholder={method.secret_label ?? method.label}
            spellCheck={false}
            autoComplete="off"
            autoFocus={autoFocus}
            aria-label={method.label}
            className="h-7 min-w-0 flex-1 rounded-md border border-cx-card-border bg-cx-card px-2 font-mono text-[12px] text-cx-text outline-none focus:border-cx-blue"
          />
        </label>
        <Button type="submit" size={26} variant="primary" disabled={saving || secret.trim() === ""}>
          {saving ? "Saving…" : "Save to machine"}
        </Button>
      </form>
      {saved !== null && (
        <p className="mt-1 inline-flex items-center gap-1 text-[12px] text-cx-green">
          <Check aria-hidden className="size-3.5" />
          {saved}
        </p>
      )}
      {error !== null && (
        <p role="alert" className="mt-1 text-[12px] break-words text-cx-red">
          {error}
        </p>
      )}
    </div>
  );
}

function LiveLog({ text }: { text: string }) {
  const box = useRef<HTMLPreElement>(null);
  useEffect(() => {
    const el = box.current;
    if (el !== null) el.scrollTop = el.scrollHeight;
  }, [text]);
  return (
    <pre
      ref={box}
      data-testid="sign-in-log"
      className="mt-1 max-h-40 overflow-auto rounded-md bg-cx-console p-2 font-mono text-[11px] leading-4 break-all whitespace-pre-wrap text-cx-console-text"
    >
      {text}
    </pre>
  );
}

function LoginFlow({ hostId, vozozor, method, autoStart }: { hostId: string; vozozor: string; method: SignInMethod; autoStart: boolean }) {
  const track = useAgentJobs(hostId)[jobKey("login", vozozor)];
  const started = useRef(false);
  useEffect(() => {
    if (!autoStart) {
      void resumeAgentJobs(hostId);
      return;
    }
    // Once per showing, and never over a sign-in that already runs.
    if (started.current) return;
    started.current = true;
    if (!isActive(agentJobs(hostId)[jobKey("login", vozozor)])) void startSignIn(hostId, vozozor);
  }, [autoStart, hostId, vozozor]);

  const command = track?.phase === "running" ? jobText(track.job, "command") : null;
  const log = track?.phase === "running" ? jobText(track.job, "log_tail") : null;
  return (
    <div className="mt-2 text-[12.5px]">
      {isActive(track) ? (
        <>
          <div className="flex items-center gap-2">
            <span className="text-cx-text">{method.label}</span>
            <span className="inline-flex items-center gap-1.5 text-cx-text-2">
              <Dot className="bg-cx-blue" />
              {track?.phase === "starting" ? "Starting…" : "Waiting for sign-in…"}
            </span>
          </div>
          {track?.phase === "running" && (
            <>
              {command !== null && <p className="mt-1 font-mono text-[11px] break-all text-cx-text-3">{command}</p>}
              <LiveLog text={log ?? ""} />
              <p className="mt-1 text-[12px] text-cx-text-3">{LIVE_OUTPUT_TEXT}</p>
            </>
          )}
        </>
      ) : (
        <div className="flex flex-wrap items-center gap-2">
          <span className="text-cx-text">{method.label}</span>
          <Button size={26} variant="primary" onClick={() => void startSignIn(hostId, vozozor)}>
            {track?.phase === "failed" ? "Retry sign-in" : "Sign in"}
          </Button>
          {method.command !== null && <code className="font-mono text-[11px] break-all text-cx-text-3">{method.command}</code>}
        </div>
      )}
      <JobFailure entry={track} noun="sign-in" />
    </div>
  );
}

export function SignInCard({ hostId, row, onRecheck, rechecking, variant = "card", autoStart = false }: SignInCardProps) {
  const methods = orderedMethods(row.auth_methods, autoStart);
  const firstLogin = methods.find((m) => m.kind === "login");
  const firstPaste = methods.find((m) => m.kind === "paste");
  const body = (
    <div className="min-w-0">
      {row.detail !== "" && <p className="text-[12px] break-words text-cx-text-3">{row.detail}</p>}
      {methods.length === 0 ? (
        <p className="mt-2 text-[12.5px] text-cx-text-3">No sign-in methods are available from this gateway.</p>
      ) : (
        methods.map((method) =>
          method.kind === "paste" ? (
            <SecretForm
              key={method.id}
              hostId={hostId}
              vozozor={row.vozozor}
              method={method}
              autoFocus={method === firstPaste && !(autoStart && firstLogin !== undefined)}
            />
          ) : (
            <LoginFlow key={method.id} hostId={hostId} vozozor={row.vozozor} method={method} autoStart={autoStart && method === firstLogin} />
          ),
        )
      )}
      <div className="mt-2">
        <Button size={24} disabled={rechecking} onClick={onRecheck}>
          {rechecking ? "Re-checking…" : "Re-check"}
        </Button>
      </div>
    </div>
  );
  if (variant === "inline") return body;
  return (
    <section aria-label={`Sign in ${row.label}`} className="rounded-[10px] border border-cx-orange-border bg-cx-card p-3">
      <header className="mb-1 flex flex-wrap items-center gap-2">
        <span className="text-[13px] font-semibold text-cx-text">{row.label}</span>
        {row.version !== null && <span className="font-mono text-[11px] text-cx-text-3">{row.version}</span>}
        <SignInBadge auth={row.auth} />
      </header>
      {body}
    </section>
  );
}
