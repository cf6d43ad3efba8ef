// The form that adds a machine from the pairing string `gw p2p` prints on it: a compact variant for
// Options and the setup wizard, and a large-touch one for phones.
//
//   <PairingForm variant="options" onAdd={(gateway) => connectGateway(gateway)} />

import { unnamedMachine } from "../../platform/connection/labels";
import { useState } from "react";
import { useConfiguredRelayTest } from "../../model/account/hooks";
import { RelaySignInPrompt } from "../../ui/account/SignIn";
import { errorText } from "../../platform/bridge/errors";
import { Button, LargeButton } from "../../ui/controls/Button";
import { checkPairingInput, parsePairing, type SavedGateway } from "../../model/machines/pairing";
import { addSavedGateway } from "../../model/machines/savedGateways";

export type PairingFormProps = {
  variant: "phone" | "options";
  onAdd: (gateway: SavedGateway) => void;
  onCancel?: () => void;
  /** Offer the relay sign-in when the pairing needs it. */
  offerSignIn?: boolean;
  autoFocus?: boolean;
};

export const INCOMPLETE_PAIRING = "That doesn’t look like a complete pairing string yet.";

/** What the phone variant says under the fields about the text so far; null while it is blank. */
export function pairingPreview(text: string): string | null {
  if (text.trim() === "") return null;
  const pairing = parsePairing(text);
  if (pairing === undefined) return INCOMPLETE_PAIRING;
  return `Machine ${pairing.id.slice(0, 16)}… via ${pairing.relays[0] ?? "relay"}`;
}

/** The label field's placeholder: the name a machine gets when the user leaves it empty. */
export function labelPlaceholder(text: string): string {
  const pairing = parsePairing(text);
  return pairing === undefined ? "Defaults to the machine's ID" : unnamedMachine(pairing.id);
}

export function PairingForm({ variant, onAdd, onCancel, offerSignIn = true, autoFocus = false }: PairingFormProps) {
  const [text, setText] = useState("");
  const [label, setLabel] = useState("");
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const relayTest = useConfiguredRelayTest();
  const phone = variant === "phone";
  const decoded = parsePairing(text);
  const blank = text.trim() === "";
  // Signed-out accounts reach only self-hosted relays, so the prompt shows unless the pairing is
  // known to use one of those.
  const needsAccount = decoded === undefined || relayTest === null || relayTest(decoded.relays);

  const submit = async () => {
    if (blank || busy) return;
    const check = checkPairingInput(text, label);
    if (!check.ok) {
      setFailure(check.error);
      return;
    }
    setBusy(true);
    try {
      await addSavedGateway(check.gateway, check.pairing);
    } catch (error) {
      setFailure(errorText(error));
      return;
    } finally {
      setBusy(false);
    }
    setText("");
    setLabel("");
    onAdd(check.gateway);
  };

  const pairingField = (
    <label className="flex flex-col gap-1">
      <span className="text-[12px] text-cx-text-2">Pairing string</span>
      <textarea
        className={`resize-none rounded-[6px] border border-cx-border bg-cx-canvas px-2 py-1.5 font-mono text-cx-text ${
          phone ? "min-h-24 text-[15px]" : "min-h-16 text-[12px]"
        }`}
        placeholder="kestranep2p1:…"
        autoCapitalize="off"
        autoCorrect="off"
        autoComplete="off"
        spellCheck={false}
        autoFocus={autoFocus && !phone}
        value={text}
        onChange={(event) => {
          setText(event.target.value);
          setFailure(null);
        }}
      />
    </label>
  );
  const labelField = (
    <label className="flex flex-col gap-1">
      <span className="text-[12px] text-cx-text-2">
        Label <span className="text-cx-text-3">optional</span>
      </span>
      <input
        className={`rounded-[6px] border border-cx-border bg-cx-canvas px-2 text-cx-text ${phone ? "h-11 text-[15px]" : "h-7 text-[13px]"}`}
        placeholder={labelPlaceholder(text)}
        autoFocus={autoFocus && phone}
        value={label}
        onChange={(event) => {
          setLabel(event.target.value);
          setFailure(null);
        }}
      />
    </label>
  );
  const preview = phone ? pairingPreview(text) : null;

  return (
    <form
      className={phone ? "flex flex-col gap-3" : "flex flex-col gap-2"}
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      {phone && <h2 className="text-[20px] font-semibold text-cx-text">Connect a machine</h2>}
      {phone ? labelField : pairingField}
      {phone ? pairingField : labelField}
      {preview !== null && (
        <p className="text-[13px] text-cx-text-3" data-testid="pairing-preview">
          {preview}
        </p>
      )}
      {offerSignIn && <RelaySignInPrompt show={needsAccount} />}
      {failure !== null && (
        <p role="alert" className="text-[12px] text-cx-red">
          {failure}
        </p>
      )}
      {phone ? (
        <div className="flex flex-col gap-2">
          <LargeButton type="submit" variant={decoded !== undefined ? "primary" : "secondary"} disabled={blank || busy}>
            Connect
          </LargeButton>
          {onCancel !== undefined && (
            <LargeButton type="button" onClick={onCancel}>
              Cancel
            </LargeButton>
          )}
        </div>
      ) : (
        <div className="flex justify-end">
          <Button type="submit" variant="primary" size={28} disabled={blank || busy}>
            Connect
          </Button>
        </div>
      )}
    </form>
  );
}
