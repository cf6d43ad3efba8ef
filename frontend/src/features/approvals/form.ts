// A form's JSON Schema read into fields, their starting values, and the check of what the user
// entered, which builds the value sent back. Edited values are kept per field name: a string for
// text-like inputs (an option as "enum:" and its index), true/false or "" for booleans, a list of
// "enum:" strings for multi-selects, and null for a secret the user set to null.

import { isObject } from "../../shared/fields";

export type FieldKind = "choice" | "select" | "multi_select" | "text" | "number" | "integer" | "boolean" | "array" | "json";
export type ItemType = "string" | "number" | "integer" | "boolean";
export type FormOption = { value: unknown; label: string; description?: string };

export type FormField = {
  name: string;
  label: string;
  description?: string;
  kind: FieldKind;
  required: boolean;
  secret: boolean;
  nullable: boolean;
  root: boolean;
  hasDefault: boolean;
  defaultValue: unknown;
  options: FormOption[];
  itemType?: ItemType;
};

export type FieldValue = string | boolean | string[] | null;
export type FormValues = Record<string, FieldValue>;

export const ROOT_FIELD = "__root__";

type Schema = Record<string, unknown>;

const isPrimitive = (value: unknown) =>
  value === null || typeof value === "string" || typeof value === "boolean" || (typeof value === "number" && Number.isFinite(value));
const asText = (value: unknown) => (typeof value === "string" ? value : String(value));

function primaryType(schema: Schema): string | undefined {
  const type = schema.type;
  if (typeof type === "string") return type;
  if (Array.isArray(type)) return type.find((t): t is string => typeof t === "string" && t !== "null");
  return undefined;
}

function constOptions(schema: Schema): FormOption[] | null {
  const list = Array.isArray(schema.oneOf) ? schema.oneOf : Array.isArray(schema.anyOf) ? schema.anyOf : null;
  if (list === null || list.length === 0) return null;
  const options: FormOption[] = [];
  for (const member of list) {
    if (!isObject(member) || !("const" in member) || !isPrimitive(member.const)) return null;
    const option: FormOption = { value: member.const, label: typeof member.title === "string" ? member.title : asText(member.const) };
    if (typeof member.description === "string") option.description = member.description;
    options.push(option);
  }
  return options;
}

function enumOptions(schema: Schema): FormOption[] | null {
  if (!Array.isArray(schema.enum) || schema.enum.length === 0 || !schema.enum.every(isPrimitive)) return null;
  const names = Array.isArray(schema.enumNames) ? schema.enumNames : [];
  return schema.enum.map((value, i) => ({ value, label: typeof names[i] === "string" ? (names[i] as string) : asText(value) }));
}

const ITEM_TYPES: readonly string[] = ["string", "number", "integer", "boolean"];

function readField(name: string, schema: Schema, required: boolean, root: boolean): FormField {
  const type = primaryType(schema);
  const nullable = Array.isArray(schema.type) && schema.type.includes("null");
  const secret = schema.format === "password";
  const hasDefault = Object.prototype.hasOwnProperty.call(schema, "default");
  const defaultValue = hasDefault ? schema.default : undefined;
  const field: FormField = {
    name,
    label: typeof schema.title === "string" && schema.title !== "" ? schema.title : name,
    kind: "json",
    required,
    secret,
    nullable,
    root,
    hasDefault,
    defaultValue,
    options: [],
  };
  if (typeof schema.description === "string") field.description = schema.description;

  const consts = constOptions(schema);
  const enums = consts === null ? enumOptions(schema) : null;
  if (consts !== null) {
    field.kind = "choice";
    field.options = consts;
  } else if (enums !== null) {
    field.kind = "select";
    field.options = enums;
  } else if (type === "string") field.kind = "text";
  else if (type === "number") field.kind = "number";
  else if (type === "integer") field.kind = "integer";
  else if (type === "boolean") field.kind = "boolean";
  else if (type === "array") field.kind = "array";

  if (consts === null && enums === null && nullable && !secret) field.kind = "json";

  if (field.kind === "array") {
    const items = isObject(schema.items) ? schema.items : {};
    const itemOptions = constOptions(items) ?? enumOptions(items);
    const itemType = primaryType(items);
    if (itemType !== undefined && ITEM_TYPES.includes(itemType)) field.itemType = itemType as ItemType;
    if (itemOptions !== null) {
      field.kind = "multi_select";
      field.options = itemOptions;
    } else if (field.itemType === undefined) {
      field.kind = "json";
    } else if (Array.isArray(defaultValue)) {
      const awkward =
        field.itemType === "string" && defaultValue.some((v) => typeof v !== "string" || v === "" || /[\r\n]/.test(v));
      // A list that one value per line cannot hold is edited as JSON.
      if (awkward || defaultValue.length === 0) field.kind = "json";
    }
  }
  return field;
}

/** The fields of a form schema; null when the form has no schema the page can read. */
export function readForm(schema: unknown): FormField[] | null {
  if (!isObject(schema)) return null;
  if (primaryType(schema) !== "object" || !isObject(schema.properties)) return [readField(ROOT_FIELD, schema, true, true)];
  const required = Array.isArray(schema.required) ? schema.required.filter((r): r is string => typeof r === "string") : [];
  return Object.entries(schema.properties).map(([name, property]) =>
    readField(name, isObject(property) ? property : {}, required.includes(name), false),
  );
}

const jsonText = (value: unknown) => JSON.stringify(value);

function optionIndex(field: FormField, value: unknown): number {
  const text = jsonText(value);
  return field.options.findIndex((o) => jsonText(o.value) === text);
}

/** The value a field starts with. */
export function initialValue(field: FormField): FieldValue {
  const d = field.defaultValue;
  if (!field.hasDefault) {
    if (field.kind === "multi_select") return [];
    if (field.kind === "boolean" && field.required) return false;
    return "";
  }
  if (field.secret && field.nullable && d === null) return null;
  switch (field.kind) {
    case "boolean":
      return typeof d === "boolean" ? d : "";
    case "select":
    case "choice": {
      const at = optionIndex(field, d);
      return at < 0 ? "" : `enum:${at}`;
    }
    case "multi_select":
      if (!Array.isArray(d)) return [];
      return d.map((member) => optionIndex(field, member)).filter((at) => at >= 0).map((at) => `enum:${at}`);
    case "array":
      return Array.isArray(d) ? d.map((member) => asText(member)).join("\n") : d === null || d === undefined ? "" : asText(d);
    case "json": {
      let text: string | undefined;
      try {
        text = JSON.stringify(d, null, 2);
      } catch {
        text = undefined;
      }
      return text ?? "";
    }
    default:
      return d === null || d === undefined ? "" : asText(d);
  }
}

export function initialValues(fields: readonly FormField[]): FormValues {
  return Object.fromEntries(fields.map((f) => [f.name, initialValue(f)]));
}

export type FormCheck = { ok: true; value: unknown } | { ok: false; message: string };

function chosenOption(field: FormField, value: unknown): { value: unknown } | null {
  if (typeof value !== "string") return null;
  const match = /^enum:(\d+)$/.exec(value);
  if (match === null) return null;
  const option = field.options[Number(match[1])];
  return option === undefined ? null : { value: option.value };
}

type Checked = { kind: "omit" } | { kind: "value"; value: unknown } | { kind: "error"; message: string };

const OMIT: Checked = { kind: "omit" };
const ok = (value: unknown): Checked => ({ kind: "value", value });
const fail = (message: string): Checked => ({ kind: "error", message });

function checkField(field: FormField, value: FieldValue | undefined): Checked {
  const { label } = field;
  if (field.kind === "multi_select") {
    const list = Array.isArray(value) ? value : [];
    if (list.length === 0 && !field.required && !field.hasDefault) return OMIT;
    const picked: unknown[] = [];
    for (const entry of list) {
      const chosen = chosenOption(field, entry);
      if (chosen === null) return fail(`Choose valid values for ${label}.`);
      picked.push(chosen.value);
    }
    return ok(picked);
  }
  if (value === null) return field.nullable ? ok(null) : fail(`${label} cannot be null.`);
  if (field.kind === "boolean") {
    if (value === "" || value === undefined) return OMIT;
    return ok(value === true);
  }
  const text = typeof value === "string" ? value : "";
  // Text and lists keep blanks as typed; a blank number or choice is no answer.
  const blank = field.kind === "text" || field.kind === "array" ? text === "" : text.trim() === "";
  if (blank) {
    if (field.kind === "text" && (field.required || field.hasDefault)) return ok("");
    if (field.kind === "array" && field.required) return ok([]);
    if (field.required) return fail(`${label} is required.`);
    return OMIT;
  }
  switch (field.kind) {
    case "select":
    case "choice": {
      const chosen = chosenOption(field, text);
      return chosen === null ? fail(`Choose a valid value for ${label}.`) : ok(chosen.value);
    }
    case "number":
    case "integer": {
      const n = Number(text.trim());
      if (!Number.isFinite(n) || (field.kind === "integer" && !Number.isInteger(n))) {
        return fail(field.kind === "integer" ? `${label} must be a valid integer.` : `${label} must be a valid number.`);
      }
      return ok(n);
    }
    case "array": {
      const lines = text.split(/\r?\n/);
      if (field.itemType === "string") return ok(lines);
      const values: unknown[] = [];
      for (const line of lines.map((l) => l.trim()).filter((l) => l !== "")) {
        if (field.itemType === "boolean") {
          if (line !== "true" && line !== "false") return fail(`${label} contains an invalid list value.`);
          values.push(line === "true");
        } else {
          const n = Number(line);
          if (!Number.isFinite(n) || (field.itemType === "integer" && !Number.isInteger(n))) {
            return fail(`${label} contains an invalid list value.`);
          }
          values.push(n);
        }
      }
      return ok(values);
    }
    case "json":
      try {
        return ok(JSON.parse(text) as unknown);
      } catch {
        return fail(`${label} must contain valid JSON.`);
      }
    default:
      return ok(text);
  }
}

/**
 * Checks the fields in order and builds the form's value: an object of field values, or the root
 * field's own value for a schema that is not an object (undefined when it was left out).
 */
export function checkForm(fields: readonly FormField[], values: FormValues): FormCheck {
  const out: Record<string, unknown> = {};
  for (const field of fields) {
    const result = checkField(field, values[field.name]);
    if (result.kind === "error") return { ok: false, message: result.message };
    if (result.kind === "value") out[field.name] = result.value;
  }
  const root = fields.length === 1 && fields[0]?.root === true ? fields[0] : undefined;
  return { ok: true, value: root === undefined ? out : out[root.name] };
}

/** The values with every secret emptied (a secret set to null stays null). */
export function withoutSecrets(fields: readonly FormField[], values: FormValues): FormValues {
  let changed = false;
  const out: FormValues = { ...values };
  for (const field of fields) {
    if (!field.secret) continue;
    const value = values[field.name];
    if (value === null || value === "" || value === undefined) continue;
    out[field.name] = "";
    changed = true;
  }
  return changed ? out : values;
}
