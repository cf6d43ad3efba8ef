import { describe, expect, it } from "vitest";
import { checkForm, initialValues, readForm, withoutSecrets, type FormField, type FormValues } from "./form";

const object = (properties: Record<string, unknown>, required: string[] = []) => ({ type: "object", properties, required });

/** The one field of a form made of `property` alone (not required unless said). */
function fieldOf(property: unknown, required = false): FormField {
  const fields = readForm(object({ p: property }, required ? ["p"] : []));
  const [field] = fields ?? [];
  if (field === undefined) throw new Error("no field");
  return field;
}

describe("reading a form schema", () => {
  it.each([
    { name: "a string", property: { type: "string" }, kind: "text" },
    { name: "a number", property: { type: "number" }, kind: "number" },
    { name: "an integer", property: { type: "integer" }, kind: "integer" },
    { name: "a boolean", property: { type: "boolean" }, kind: "boolean" },
    { name: "no type", property: {}, kind: "json" },
    { name: "an object", property: { type: "object" }, kind: "json" },
    { name: "a type list picks its first non-null member", property: { type: ["null", "integer"], enum: [1, 2] }, kind: "select" },
    { name: "an enum", property: { type: "string", enum: ["a", "b"] }, kind: "select" },
    { name: "constants", property: { oneOf: [{ const: "a", title: "A" }, { const: 2 }] }, kind: "choice" },
    { name: "constants with one odd member are no options", property: { type: "string", oneOf: [{ const: "a" }, { type: "string" }] }, kind: "text" },
    { name: "anyOf when there is no oneOf", property: { anyOf: [{ const: true }, { const: null }] }, kind: "choice" },
    { name: "a nullable string", property: { type: ["string", "null"] }, kind: "json" },
    { name: "a nullable password stays a password", property: { type: ["string", "null"], format: "password" }, kind: "text" },
    { name: "a nullable enum keeps its options", property: { type: ["string", "null"], enum: ["x"] }, kind: "select" },
    { name: "an array of strings", property: { type: "array", items: { type: "string" } }, kind: "array" },
    { name: "an array with item options", property: { type: "array", items: { enum: ["r", "w"] } }, kind: "multi_select" },
    { name: "an array of objects", property: { type: "array", items: { type: "object" } }, kind: "json" },
    { name: "an array without items", property: { type: "array" }, kind: "json" },
    { name: "strings whose default holds a line break", property: { type: "array", items: { type: "string" }, default: ["a\nb"] }, kind: "json" },
    { name: "strings whose default holds an empty string", property: { type: "array", items: { type: "string" }, default: ["a", ""] }, kind: "json" },
    { name: "strings whose default holds a number", property: { type: "array", items: { type: "string" }, default: [1] }, kind: "json" },
    { name: "an empty default list", property: { type: "array", items: { type: "integer" }, default: [] }, kind: "json" },
    { name: "numbers with a default", property: { type: "array", items: { type: "number" }, default: [1, 2.5] }, kind: "array" },
  ])("$name", ({ property, kind }) => {
    expect(fieldOf(property).kind).toBe(kind);
  });

  it("reads labels, descriptions, requirement, secrecy and option labels", () => {
    const fields = readForm(
      object(
        {
          token: { type: "string", title: "API token", description: "From the site", format: "password" },
          level: { type: "string", enum: ["lo", "hi"], enumNames: ["Low", 7] },
          mode: { oneOf: [{ const: "a", title: "Auto", description: "No questions" }, { const: 3 }] },
        },
        ["token"],
      ),
    );
    expect(fields?.map((f) => [f.name, f.label, f.required, f.secret])).toEqual([
      ["token", "API token", true, true],
      ["level", "level", false, false],
      ["mode", "mode", false, false],
    ]);
    expect(fields?.[0]?.description).toBe("From the site");
    expect(fields?.[1]?.options).toEqual([
      { value: "lo", label: "Low" },
      { value: "hi", label: "hi" },
    ]);
    expect(fields?.[2]?.options).toEqual([
      { value: "a", label: "Auto", description: "No questions" },
      { value: 3, label: "3" },
    ]);
  });

  it("a schema that is not an object with properties is one required root field", () => {
    const fields = readForm({ type: "string", format: "password", title: "Passphrase" });
    expect(fields).toHaveLength(1);
    expect(fields?.[0]).toMatchObject({ name: "__root__", label: "Passphrase", kind: "text", required: true, secret: true, root: true });
  });

  it("no schema gives no form", () => {
    expect(readForm(null)).toBeNull();
    expect(readForm("text")).toBeNull();
  });
});

describe("starting values", () => {
  it.each([
    { name: "no default", property: { type: "string" }, value: "" },
    { name: "no default, multi-select", property: { type: "array", items: { enum: ["a"] } }, value: [] },
    { name: "no default, required boolean", property: { type: "boolean" }, required: true, value: false },
    { name: "no default, optional boolean", property: { type: "boolean" }, value: "" },
    { name: "a nulled nullable secret", property: { type: ["string", "null"], format: "password", default: null }, value: null },
    { name: "a boolean default", property: { type: "boolean", default: true }, value: true },
    { name: "a boolean field with a text default", property: { type: "boolean", default: "yes" }, value: "" },
    { name: "a select default by its JSON text", property: { enum: [1, "1"], default: "1" }, value: "enum:1" },
    { name: "a select default that is no option", property: { enum: ["a"], default: "z" }, value: "" },
    { name: "a multi-select default keeps the members that are options", property: { type: "array", items: { enum: ["a", "b", "c"] }, default: ["c", "zz", "a"] }, value: ["enum:2", "enum:0"] },
    { name: "a multi-select default that matches nothing", property: { type: "array", items: { enum: ["a"] }, default: ["q"] }, value: [] },
    { name: "a list default, one per line", property: { type: "array", items: { type: "integer" }, default: [3, 4] }, value: "3\n4" },
    { name: "a JSON default indented by 2", property: { type: "object", default: { a: 1 } }, value: '{\n  "a": 1\n}' },
    { name: "a number default as text", property: { type: "number", default: 2.5 }, value: "2.5" },
    { name: "a null text default", property: { type: "string", default: null }, value: "" },
  ])("$name", ({ property, required, value }) => {
    const field = fieldOf(property, required ?? false);
    expect(initialValues([field])[field.name]).toEqual(value);
  });
});

describe("checking a form", () => {
  const check = (property: unknown, value: FormValues[string], required = false) => {
    const field = fieldOf(property, required);
    return checkForm([field], { [field.name]: value });
  };

  it.each([
    { name: "an optional empty multi-select is left out", property: { type: "array", items: { enum: ["a"] } }, value: [], want: {} },
    { name: "a required empty multi-select is an empty list", property: { type: "array", items: { enum: ["a"] } }, value: [], required: true, want: { p: [] } },
    { name: "multi-select values", property: { type: "array", items: { enum: ["a", "b"] } }, value: ["enum:1"], want: { p: ["b"] } },
    { name: "a multi-select entry out of range", property: { type: "array", items: { enum: ["a"] } }, value: ["enum:4"], error: "Choose valid values for p." },
    { name: "null where it may be", property: { type: ["string", "null"], format: "password" }, value: null, want: { p: null } },
    { name: "null where it may not be", property: { type: "string" }, value: null, error: "p cannot be null." },
    { name: "an untouched boolean is left out", property: { type: "boolean" }, value: "", want: {} },
    { name: "a boolean", property: { type: "boolean" }, value: false, want: { p: false } },
    { name: "a required empty text is the empty string", property: { type: "string" }, value: "", required: true, want: { p: "" } },
    { name: "a defaulted empty text is the empty string", property: { type: "string", default: "x" }, value: "", want: { p: "" } },
    { name: "an optional empty text is left out", property: { type: "string" }, value: "", want: {} },
    { name: "text is sent as typed", property: { type: "string" }, value: "  spaced ", want: { p: "  spaced " } },
    { name: "a required empty list is an empty list", property: { type: "array", items: { type: "string" }, default: ["a"] }, value: "", required: true, want: { p: [] } },
    { name: "a required empty number", property: { type: "number" }, value: " ", required: true, error: "p is required." },
    { name: "a select", property: { enum: ["a", 2] }, value: "enum:1", want: { p: 2 } },
    { name: "a select on its placeholder, required", property: { enum: ["a"] }, value: "", required: true, error: "p is required." },
    { name: "a select with a forged value", property: { enum: ["a"] }, value: "a", error: "Choose a valid value for p." },
    { name: "a number accepts 2.5", property: { type: "number" }, value: "2.5", want: { p: 2.5 } },
    { name: "an integer refuses 2.5", property: { type: "integer" }, value: "2.5", error: "p must be a valid integer." },
    { name: "a number refuses words", property: { type: "number" }, value: "two", error: "p must be a valid number." },
    { name: "string lines keep blanks", property: { type: "array", items: { type: "string" }, default: ["x"] }, value: "a\r\n\n b", want: { p: ["a", "", " b"] } },
    { name: "integer lines are trimmed, blanks dropped", property: { type: "array", items: { type: "integer" }, default: [1] }, value: " 1\n\n2 ", want: { p: [1, 2] } },
    { name: "an integer line with a fraction", property: { type: "array", items: { type: "integer" }, default: [1] }, value: "1\n1.5", error: "p contains an invalid list value." },
    { name: "boolean lines", property: { type: "array", items: { type: "boolean" }, default: [true] }, value: "true\nfalse", want: { p: [true, false] } },
    { name: "a boolean line that is neither", property: { type: "array", items: { type: "boolean" }, default: [true] }, value: "yes", error: "p contains an invalid list value." },
    { name: "JSON", property: { type: "object" }, value: '{"message":"hi"}', want: { p: { message: "hi" } } },
    { name: "broken JSON", property: { type: "object" }, value: "{", error: "p must contain valid JSON." },
  ])("$name", ({ property, value, required, want, error }) => {
    const out = check(property, value as FormValues[string], required ?? false);
    if (error !== undefined) expect(out).toEqual({ ok: false, message: error });
    else expect(out).toEqual({ ok: true, value: want });
  });

  it("stops at the first failing field, in order", () => {
    const fields = readForm(object({ a: { type: "integer", title: "Count" }, b: { type: "string" } }, ["a", "b"])) ?? [];
    expect(checkForm(fields, { a: "x", b: "" })).toEqual({ ok: false, message: "Count must be a valid integer." });
  });

  it("a root password field gives the string itself, and nothing when left out", () => {
    const fields = readForm({ type: "string", format: "password" }) ?? [];
    expect(checkForm(fields, { __root__: "s3cret" })).toEqual({ ok: true, value: "s3cret" });
    const optional = readForm({ type: "boolean" }) ?? [];
    expect(checkForm(optional, { __root__: "" })).toEqual({ ok: true, value: undefined });
  });
});

describe("secrets leave the values", () => {
  it("empties typed secrets, keeps nulled ones and everything else", () => {
    const fields = readForm(
      object({
        key: { type: "string", format: "password" },
        maybe: { type: ["string", "null"], format: "password" },
        name: { type: "string" },
      }),
    ) ?? [];
    const values: FormValues = { key: "hunter2", maybe: null, name: "me" };
    expect(withoutSecrets(fields, values)).toEqual({ key: "", maybe: null, name: "me" });
    const clean: FormValues = { key: "", maybe: null, name: "me" };
    expect(withoutSecrets(fields, clean)).toBe(clean);
  });
});
