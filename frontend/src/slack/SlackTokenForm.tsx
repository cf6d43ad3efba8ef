// The form that connects one Slack token, shared by the composer's Slack card and the integration
// settings. The token lives only in the field itself: it never enters the page's state, and the
// field empties once Slack has taken it.

import { useQueryClient } from "@tanstack/react-query";
import { useId, useRef, useState, type FormEvent } from "react";
import { slackConnect } from "../bridge/commands";
import { errorText, slackError } from "../bridge/errors";
import { openExternal } from "../bridge/links";
import type { SlackStatus } from "../bridge/types";
import { Button, LinkButton } from "../ui/Button";
import { setSlackStatus, slackAppManifestUrl } from "./status";

export type SlackTokenKind = "user" | "bot";

export type SlackTokenFormProps = {
  kind: SlackTokenKind;
  onConnected?: (status: SlackStatus) => void;
  showCreateApp?: boolean;
};

const LABELS: Record<SlackTokenKind, string> = { user: "Slack user token", bot: "Slack bot token" };
const PLACEHOLDERS: Record<SlackTokenKind, string> = { user: "xoxp-…", bot: "xoxb-…" };

const FIELD =
  "h-7 min-w-0 flex-1 rounded-[6px] border border-cx-border bg-cx-canvas px-2 font-mono text-[12.5px] text-cx-text outline-none focus:border-cx-blue aria-[invalid=true]:border-cx-red";

/** The sentence for a refused token: Slack's coded message, else the failure's text. */
export function slackFailureText(error: unknown): string {
  return slackError(error)?.message ?? errorText(error);
}

export function SlackTokenForm({ kind, onConnected, showCreateApp = true }: SlackTokenFormProps) {
  const client = useQueryClient();
  const field = useRef<HTMLInputElement>(null);
  const inFlight = useRef(false);
  const [empty, setEmpty] = useState(true);
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const errorId = useId();

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    const token = field.current?.value.trim() ?? "";
    if (token === "" || inFlight.current) return;
    inFlight.current = true;
    setPending(true);
    setError(null);
    try {
      const status = setSlackStatus(client, await slackConnect(token));
      if (field.current !== null) field.current.value = "";
      setEmpty(true);
      onConnected?.(status);
    } catch (failure) {
      setError(slackFailureText(failure));
    } finally {
      inFlight.current = false;
      setPending(false);
    }
  };

  return (
    <form className="flex flex-col gap-1.5" onSubmit={(event) => void submit(event)} data-slack-token-form={kind}>
      <div className="flex items-center gap-2">
        <input
          ref={field}
          type="password"
          aria-label={LABELS[kind]}
          aria-invalid={error !== null}
          aria-describedby={error !== null ? errorId : undefined}
          placeholder={PLACEHOLDERS[kind]}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          data-1p-ignore=""
          className={FIELD}
          onChange={(event) => {
            setEmpty(event.target.value.trim() === "");
            setError(null);
          }}
        />
        <Button type="submit" size={28} variant="primary" disabled={empty || pending}>
          {pending ? "Checking…" : "Connect"}
        </Button>
      </div>
      {error !== null && (
        <p id={errorId} role="alert" className="text-[12px] text-cx-red">
          {error}
        </p>
      )}
      {showCreateApp && (
        <div>
          <LinkButton onClick={() => void openExternal(slackAppManifestUrl).catch(() => {})}>Create the Slack app</LinkButton>
        </div>
      )}
    </form>
  );
}
