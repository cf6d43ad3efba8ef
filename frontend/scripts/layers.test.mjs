// @vitest-environment node
// The page's own lint configuration, run on small sources placed (by name only) in the layer
// folders: the imports that run up a layer, across to a sibling, or past a feature's entry are
// refused with the layer rule's own words; the imports the layers allow pass.
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";

const FRONTEND = join(dirname(fileURLToPath(import.meta.url)), "..");
const UP = (/** @type {string} */ layer) => `${layer}/ imports only from the layers below it (shared → platform → model → ui → features → screens → app): move what both need down a layer.`;
const ACROSS_FEATURE = "A feature never imports another feature: move what both need down a layer.";
const ACROSS_SCREEN = "A screen never imports another screen: move what both need down a layer.";
const ENTRY = "Import a feature through its entry file (features/NAME), not its inner files.";

const rows = [
  { name: "the chat list's model reaching up into a feature", file: "src/model/chatlist/fixture.ts", code: 'import { Composer } from "../../features/composer";', error: UP("model") },
  { name: "a type from a control is still an upward import", file: "src/model/chatlist/fixture.ts", code: 'import type { ButtonProps } from "../../ui/controls/Button";', error: UP("model") },
  { name: "a platform file at the layer's top reaching into the model", file: "src/platform/fixture.ts", code: 'export { useBackClose } from "../model/nav/overlay";', error: UP("platform") },
  { name: "a helper two folders down reaching into the platform", file: "src/shared/time/fixture.ts", code: 'import { inShell } from "../../platform/bridge/ipc";', error: UP("shared") },
  { name: "a screen reaching up into the app", file: "src/screens/chat/fixture.tsx", code: 'import { Root } from "../../app/Root";', error: UP("screens") },
  { name: "a feature importing a sibling feature", file: "src/features/composer/fixture.ts", code: 'import { PortsSection } from "../ports";', error: ACROSS_FEATURE },
  { name: "a feature's subfolder importing a sibling feature", file: "src/features/composer/issues/fixture.ts", code: 'import { rowsOf } from "../../ports/model";', error: ACROSS_FEATURE },
  { name: "a feature reaching a sibling by way of src/", file: "src/features/composer/fixture.ts", code: 'import { PortsSection } from "../../features/ports";', error: ACROSS_FEATURE },
  { name: "a screen importing another screen", file: "src/screens/chat/fixture.tsx", code: 'import { FolderField } from "../newchat/FolderField";', error: ACROSS_SCREEN },
  { name: "a screen reaching past a feature's entry", file: "src/screens/chat/sidePanel/fixture.tsx", code: 'import { rowsOf } from "../../../features/ports/model";', error: ENTRY },
  { name: "the app reaching past a feature's entry", file: "src/app/fixture.tsx", code: 'import { Sidebar } from "../features/sidebar/Sidebar";', error: ENTRY },
  { name: "the model importing the platform and a neighbour", file: "src/model/chatlist/fixture.ts", code: 'import { toast } from "../../platform/toast";\nimport { attentionStore } from "../attention/store";', error: null },
  { name: "a feature's own files, and its own folder named from above", file: "src/features/composer/issues/fixture.ts", code: 'import { Composer } from "../Composer";\nimport { content } from "../../composer/content";', error: null },
  { name: "a feature file named like a layer", file: "src/features/push/fixture.ts", code: 'export { pushPlatform } from "./platform";', error: null },
  { name: "a screen importing a feature through its entry", file: "src/screens/chat/fixture.tsx", code: 'import { PortsSection } from "../../features/ports";', error: null },
  { name: "the app importing a screen", file: "src/app/fixture.tsx", code: 'import { ChatScreen } from "../screens/chat/ChatScreen";', error: null },
];

describe("the layer rule of the page's lint", () => {
  const eslint = new ESLint({ cwd: FRONTEND });
  it.each(rows)("$name", async ({ file, code, error }) => {
    // Every import is used, so that only the layer rule can speak.
    const used = `${code}\nexport const used = [${[...code.matchAll(/\{ (?:type )?(\w+)/g)].map((m) => m[1]).join(", ")}];\n`;
    const [result] = await eslint.lintText(code.startsWith("export") ? code + "\n" : used, { filePath: join(FRONTEND, file) });
    const layerErrors = result.messages.filter((m) => m.ruleId === "@typescript-eslint/no-restricted-imports").map((m) => m.message);
    const others = result.messages.filter((m) => m.ruleId !== "@typescript-eslint/no-restricted-imports");
    expect(others).toEqual([]);
    if (error === null) expect(layerErrors).toEqual([]);
    else expect(layerErrors).toEqual([expect.stringContaining(error)]);
    // The first lint loads the whole configuration, which on a loaded machine takes a while.
  }, 120_000);
});
