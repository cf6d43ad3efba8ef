// The inputs of a form's fields, one per field kind, bound to the edited values.

import type { FormField, FieldValue, FormValues } from "./form";

const inputClass =
  "h-7 min-w-0 rounded-md border border-cx-border bg-cx-card px-2 text-[13px] outline-none focus:border-cx-blue disabled:opacity-60";
const areaClass = "min-w-0 rounded-md border border-cx-border bg-cx-card px-2 py-1 font-mono text-[12.5px] outline-none focus:border-cx-blue";

function Label({ field, htmlFor }: { field: FormField; htmlFor?: string }) {
  const star = field.required && field.kind !== "boolean" ? " *" : "";
  return (
    <label htmlFor={htmlFor} className="font-medium">
      {field.label}
      {star}
    </label>
  );
}

function OptionGroup({
  field,
  value,
  disabled,
  set,
}: {
  field: FormField;
  value: FieldValue;
  disabled: boolean;
  set: (v: FieldValue) => void;
}) {
  const many = field.kind === "multi_select";
  const chosen = many ? (Array.isArray(value) ? value : []) : [typeof value === "string" ? value : ""];
  return (
    <fieldset className="flex flex-col gap-1">
      <legend className="mb-1 font-medium">
        {field.label}
        {field.required ? " *" : ""}
      </legend>
      {field.options.map((option, i) => {
        const id = `enum:${i}`;
        return (
          <label key={id} className="flex items-start gap-2">
            <input
              type={many ? "checkbox" : "radio"}
              name={`field-${field.name}`}
              className="mt-[3px]"
              disabled={disabled}
              checked={chosen.includes(id)}
              onChange={() => {
                if (!many) set(id);
                else set(chosen.includes(id) ? chosen.filter((c) => c !== id) : [...chosen, id]);
              }}
            />
            <span className="flex flex-col">
              <span>{option.label}</span>
              {option.description !== undefined && <span className="text-[12px] text-cx-text-3">{option.description}</span>}
            </span>
          </label>
        );
      })}
    </fieldset>
  );
}

function Field({ field, value, disabled, set }: { field: FormField; value: FieldValue; disabled: boolean; set: (v: FieldValue) => void }) {
  const id = `form-field-${field.name}`;
  const text = typeof value === "string" ? value : "";
  if (field.kind === "boolean") {
    return (
      <label className="flex items-center gap-2">
        <input id={id} type="checkbox" disabled={disabled} checked={value === true} onChange={(e) => set(e.target.checked)} />
        <span className="font-medium">{field.label}</span>
      </label>
    );
  }
  if (field.kind === "choice" || field.kind === "multi_select") return <OptionGroup field={field} value={value} disabled={disabled} set={set} />;
  let control;
  if (field.kind === "select") {
    control = (
      <select id={id} className={inputClass} disabled={disabled} required={field.required} value={text} onChange={(e) => set(e.target.value)}>
        <option value="">Choose…</option>
        {field.options.map((o, i) => (
          <option key={i} value={`enum:${i}`}>
            {o.label}
          </option>
        ))}
      </select>
    );
  } else if (field.kind === "array" || field.kind === "json") {
    control = (
      <textarea
        id={id}
        rows={field.kind === "json" ? 5 : 3}
        placeholder={field.kind === "json" ? "Enter JSON" : "One value per line"}
        required={field.kind === "json" && field.required}
        spellCheck={false}
        disabled={disabled}
        className={areaClass}
        value={text}
        onChange={(e) => set(e.target.value)}
      />
    );
  } else if (field.secret && field.nullable) {
    const nulled = value === null;
    control = (
      <span className="flex items-center gap-2">
        <input
          id={id}
          type="password"
          autoComplete="off"
          className={`${inputClass} flex-1`}
          disabled={disabled || nulled}
          required={field.required}
          value={nulled ? "" : text}
          onChange={(e) => set(e.target.value)}
        />
        <label className="flex shrink-0 items-center gap-1 text-[12.5px]">
          <input type="checkbox" name={`${field.name}-null`} disabled={disabled} checked={nulled} onChange={(e) => set(e.target.checked ? null : "")} />
          Use null
        </label>
      </span>
    );
  } else {
    const type = field.secret ? "password" : field.kind === "text" ? "text" : "number";
    control = (
      <input
        id={id}
        type={type}
        autoComplete="off"
        step={field.kind === "integer" ? "1" : field.kind === "number" ? "any" : undefined}
        required={field.required && field.kind !== "text"}
        disabled={disabled}
        className={inputClass}
        value={text}
        onChange={(e) => set(e.target.value)}
      />
    );
  }
  return (
    <div className="flex flex-col gap-1">
      <Label field={field} htmlFor={id} />
      {control}
    </div>
  );
}

export function FormFields({
  fields,
  values,
  disabled,
  onChange,
}: {
  fields: readonly FormField[];
  values: FormValues;
  disabled: boolean;
  onChange: (values: FormValues) => void;
}) {
  return (
    <div className="flex flex-col gap-2.5">
      {fields.map((field) => (
        <div key={field.name} className="flex flex-col gap-0.5">
          <Field field={field} value={field.name in values ? (values[field.name] as FieldValue) : ""} disabled={disabled} set={(v) => onChange({ ...values, [field.name]: v })} />
          {field.description !== undefined && field.kind !== "choice" && field.kind !== "multi_select" && (
            <span className="text-[12px] text-cx-text-3">{field.description}</span>
          )}
        </div>
      ))}
    </div>
  );
}
