// Connecting Linear with a personal API key. The key lives only in the field: it never enters the
// page's state, and the field empties once Linear has taken it.

import { useQueryClient } from "@tanstack/react-query";
import { useId, useRef, useState, type FormEvent } from "react";
import { linearConnect } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { openExternal } from "../../bridge/links";
import { Button, LinkButton } from "../../ui/Button";
import { IntegrationDialog, IntegrationStep } from "./IntegrationDialog";
import { LINEAR_API_KEYS_URL, linearChanged } from "../../issues/sources";

const FIELD =
  "h-7 min-w-0 flex-1 rounded-[6px] border border-cx-border bg-cx-canvas px-2 font-mono text-[12.5px] text-cx-text outline-none focus:border-cx-blue aria-[invalid=true]:border-cx-red";

export function LinearDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const client = useQueryClient();
  const field = useRef<HTMLInputElement>(null);
  const inFlight = useRef(false);
  const [empty, setEmpty] = useState(true);
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const errorId = useId();

  const close = () => {
    setError(null);
    onClose();
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const key = field.current?.value.trim() ?? "";
    if (key === "" || inFlight.current) return;
    inFlight.current = true;
    setPending(true);
    setError(null);
    try {
      const answer = await linearConnect(key);
      if (field.current !== null) field.current.value = "";
      setEmpty(true);
      linearChanged(client, answer);
      close();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      inFlight.current = false;
      setPending(false);
    }
  };

  return (
    <IntegrationDialog open={open} onClose={close} title="Connect Linear" description="Use your Linear issues in chats. The key stays on this device.">
      <IntegrationStep n={1} title="Create a personal API key in Linear.">
        <div>
          <LinkButton onClick={() => void openExternal(LINEAR_API_KEYS_URL).catch(() => {})}>Open Linear's API keys</LinkButton>
        </div>
      </IntegrationStep>
      <IntegrationStep n={2} title="Paste it here.">
        <form className="flex flex-col gap-1.5" onSubmit={(event) => void submit(event)}>
          <div className="flex items-center gap-2">
            <input
              ref={field}
              type="password"
              aria-label="Linear API key"
              aria-invalid={error !== null}
              aria-describedby={error !== null ? errorId : undefined}
              placeholder="lin_api_…"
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
        </form>
      </IntegrationStep>
    </IntegrationDialog>
  );
}
