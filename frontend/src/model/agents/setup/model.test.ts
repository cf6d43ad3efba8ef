import { describe, expect, it } from "vitest";
import { decodeSetupRow, decodeSetupRows, orderedMethods } from "./model";

describe("agent rows at the door", () => {
  it.each([
    ["a bare row", { vozozor: "a" }, { vozozor: "a", label: "a", installed: false, version: null, auth: "unknown", detail: "", undetermined: false, auth_methods: [], can_uninstall: true, subscription_url: null }],
    ["fields of the wrong type", { vozozor: "a", label: 7, installed: "yes", auth: "YES", can_uninstall: 0, version: "  " }, { label: "a", installed: false, auth: "unknown", can_uninstall: true, version: null }],
    ["uninstall refused", { vozozor: "a", can_uninstall: false, auth: "no" }, { can_uninstall: false, auth: "no" }],
    [
      "methods: unknown kinds log in, unreadable ones are dropped",
      { vozozor: "a", auth_methods: [{ id: "x", kind: "device" }, { kind: "paste" }, null, { id: "k", kind: "paste", label: "Key", secret_label: "sk-" }] },
      {
        auth_methods: [
          { id: "x", kind: "login", label: "x", hint: null, command: null, secret_label: null },
          { id: "k", kind: "paste", label: "Key", hint: null, command: null, secret_label: "sk-" },
        ],
      },
    ],
  ])("%s", (_, raw, decoded) => {
    expect(decodeSetupRow(raw)).toMatchObject(decoded);
  });

  it("refuses rows without an id and caps the list", () => {
    expect(decodeSetupRows("rows")).toEqual([]);
    expect(decodeSetupRows([{ vozozor: "" }, { label: "x" }, [], { vozozor: "a" }]).map((r) => r.vozozor)).toEqual(["a"]);
    expect(decodeSetupRows(Array.from({ length: 500 }, (_, i) => ({ vozozor: `a${i}` })))).toHaveLength(200);
  });

  it("puts login flows first only with auto-start", () => {
    const methods = decodeSetupRow({ vozozor: "a", auth_methods: [{ id: "p", kind: "paste" }, { id: "l", kind: "login" }] })?.auth_methods ?? [];
    expect([orderedMethods(methods, true).map((m) => m.id), orderedMethods(methods, false).map((m) => m.id)]).toEqual([
      ["l", "p"],
      ["p", "l"],
    ]);
  });
});
