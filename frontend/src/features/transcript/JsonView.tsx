// A value an item carries (tool input, unknown payloads): a one-line-per-key summary of an object
// with a switch to its raw JSON, or the raw JSON alone for anything that is not an object.

import { useState, type ReactNode } from "react";
import { isObject } from "../../shared/fields";

const SUMMARY_KEYS = 8;
const VALUE_CHARS = 160;

function valueText(value: unknown): string {
  let text: string;
  if (typeof value === "string") text = value;
  else {
    try {
      text = JSON.stringify(value) ?? String(value);
    } catch {
      text = String(value);
    }
  }
  text = text.replace(/\s+/g, " ");
  return text.length > VALUE_CHARS ? `${text.slice(0, VALUE_CHARS - 1)}\u2026` : text;
}

export function rawJson(value: unknown): string {
  try {
    return JSON.stringify(value, null, 2) ?? String(value);
  } catch {
    return String(value);
  }
}

export function JsonView({ value, after }: { value: unknown; after?: ReactNode }) {
  const [raw, setRaw] = useState(false);
  const pre = "whitespace-pre-wrap break-words font-mono text-[12px] leading-5";
  if (!isObject(value)) {
    return (
      <div>
        <pre className={pre}>{rawJson(value)}</pre>
        {after}
      </div>
    );
  }
  const keys = Object.keys(value);
  return (
    <div className="text-[12.5px]">
      {raw ? (
        <pre className={pre}>{rawJson(value)}</pre>
      ) : (
        <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-0.5">
          {keys.slice(0, SUMMARY_KEYS).map((key) => (
            <div key={key} className="contents">
              <dt className="font-mono text-cx-text-3">{key}</dt>
              <dd className="min-w-0 break-words text-cx-text-2">{valueText(value[key])}</dd>
            </div>
          ))}
          {keys.length > SUMMARY_KEYS && <div className="col-span-2 text-cx-text-3">{keys.length - SUMMARY_KEYS} more</div>}
        </dl>
      )}
      {after}
      <button type="button" className="mt-1 text-[12px] text-cx-blue hover:underline" onClick={() => setRaw((r) => !r)}>
        {raw ? "Show summary" : "Show raw"}
      </button>
    </div>
  );
}
