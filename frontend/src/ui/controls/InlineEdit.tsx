// Editing a short text in place: the field takes the focus with its text selected; Enter or leaving
// the field commits once, Escape cancels. A validator's error blocks the commit and shows beside it.

import { useEffect, useRef, useState } from "react";

export type InlineEditProps = {
  value: string;
  onCommit: (value: string) => void;
  onCancel: () => void;
  validate?: (value: string) => string | null | undefined;
  label: string;
  className?: string;
};

export function InlineEdit({ value, onCommit, onCancel, validate, label, className = "" }: InlineEditProps) {
  const [text, setText] = useState(value);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const finished = useRef(false);

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);

  const commit = () => {
    if (finished.current) return;
    const problem = validate?.(text) ?? null;
    if (problem) {
      setError(problem);
      return;
    }
    finished.current = true;
    onCommit(text);
  };

  const cancel = () => {
    if (finished.current) return;
    finished.current = true;
    onCancel();
  };

  return (
    <span className={`inline-flex min-w-0 items-center gap-2 ${className}`}>
      <input
        ref={input}
        aria-label={label}
        aria-invalid={error !== null || undefined}
        value={text}
        onChange={(event) => {
          setText(event.target.value);
          setError(null);
        }}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            commit();
          } else if (event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();
            cancel();
          }
        }}
        onBlur={commit}
        className="h-6 min-w-0 flex-1 rounded border border-cx-border bg-cx-card px-1.5 text-[13px] text-cx-text outline-none focus:border-cx-blue"
      />
      {error !== null && (
        <span role="alert" className="shrink-0 text-[12px] text-cx-red">
          {error}
        </span>
      )}
    </span>
  );
}
