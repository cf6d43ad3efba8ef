// Connecting a service with a pasted token or key. The secret lives only in the field itself: it
// never enters the page's state, it is trimmed when sent, sent once however often the user submits,
// and the field empties once the service has taken it.

import { useId, useRef, useState, type ReactNode, type RefObject } from "react";
import { errorText } from "../../platform/bridge/errors";
import { Button } from "./Button";

export type TokenConnect<T> = {
  /** Hands the trimmed token to the service; a rejection is shown through `failureText`. */
  connect: (token: string) => Promise<T>;
  /** After the service took the token and the field was emptied. */
  onConnected?: (result: T) => void;
  failureText?: (error: unknown) => string;
};

export type TokenField = {
  field: RefObject<HTMLInputElement | null>;
  /** Nothing but spaces in the field. */
  empty: boolean;
  pending: boolean;
  error: string | null;
  submit: () => Promise<void>;
  /** Tells the hook what the field now holds (only whether it is empty is kept). */
  noteInput: (value: string) => void;
  clearError: () => void;
};

export function useTokenField<T>({ connect, onConnected, failureText = errorText }: TokenConnect<T>): TokenField {
  const field = useRef<HTMLInputElement>(null);
  const inFlight = useRef(false);
  const [empty, setEmpty] = useState(true);
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async () => {
    const token = field.current?.value.trim() ?? "";
    if (token === "" || inFlight.current) return;
    inFlight.current = true;
    setPending(true);
    setError(null);
    try {
      const result = await connect(token);
      if (field.current !== null) field.current.value = "";
      setEmpty(true);
      onConnected?.(result);
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      inFlight.current = false;
      setPending(false);
    }
  };

  return {
    field,
    empty,
    pending,
    error,
    submit,
    noteInput: (value) => setEmpty(value.trim() === ""),
    clearError: () => setError(null),
  };
}

const FIELD =
  "h-7 min-w-0 flex-1 rounded-[6px] border border-cx-border bg-cx-canvas px-2 font-mono text-[12.5px] text-cx-text outline-none focus:border-cx-blue aria-[invalid=true]:border-cx-red";

export type TokenFormProps<T> = TokenConnect<T> & {
  /** The field's accessible name. */
  label: string;
  placeholder: string;
  /** Below the error line, inside the form. */
  children?: ReactNode;
};

/** A password field and "Connect" ("Checking…" while the service looks at the token), and the error line. */
export function TokenForm<T>({ label, placeholder, children, ...connection }: TokenFormProps<T>) {
  const { field, empty, pending, error, submit, noteInput, clearError } = useTokenField(connection);
  const errorId = useId();
  return (
    <form
      className="flex flex-col gap-1.5"
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      <div className="flex items-center gap-2">
        <input
          ref={field}
          type="password"
          aria-label={label}
          aria-invalid={error !== null}
          aria-describedby={error !== null ? errorId : undefined}
          placeholder={placeholder}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          data-1p-ignore=""
          className={FIELD}
          onChange={(event) => {
            noteInput(event.target.value);
            clearError();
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
      {children}
    </form>
  );
}
