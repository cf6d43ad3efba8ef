// The page's lint: TypeScript's recommended rules and React's hooks rules over the page's sources,
// its browser tests and its scripts. Warnings fail the run too (`--max-warnings 0`), so a missing
// effect dependency cannot slip in as a warning nobody reads.

import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";
import { crossingPlugin } from "./scripts/crossingCasts.mjs";
import { layerRules } from "./scripts/layers.mjs";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...reactHooks.configs.flat["recommended-latest"].rules,
      "react-hooks/exhaustive-deps": "error",
      // These rules judge code for the React compiler, which the page does not use: they flag
      // sound patterns (a state reset in an effect, a clock read while drawing) as errors.
      "react-hooks/set-state-in-effect": "off",
      "react-hooks/purity": "off",
      "react-hooks/immutability": "off",
      "react-hooks/preserve-manual-memoization": "off",
      "react-hooks/incompatible-library": "off",
    },
  },
  {
    // The schema library builds functions from strings unless it is told not to, which the page's
    // content security policy refuses: every schema comes through the one module that tells it.
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/shared/schema.ts"],
    rules: {
      "no-restricted-imports": ["error", { paths: [{ name: "zod", message: "Import { z } from shared/schema instead." }] }],
    },
  },
  {
    // What the native side hands over is decoded at the door, never cast. See scripts/crossingCasts.mjs.
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/**/*.test.{ts,tsx}", "src/test/**"],
    plugins: { kest: crossingPlugin },
    rules: { "kest/no-crossing-casts": "error" },
  },
  {
    // A request's answer takes its type from its decoder, in tests too. See scripts/typedRequests.mjs.
    files: ["src/**/*.{ts,tsx}"],
    plugins: { kest: crossingPlugin },
    rules: { "kest/no-typed-requests": "error" },
  },
  // The page's layers run one way (shared → platform → model → ui → features → screens → app); a
  // feature or a screen never imports a sibling, and screens and the app reach a feature only
  // through its entry file. See scripts/layers.mjs.
  ...layerRules(),
  {
    // Variables and arguments named with a leading underscore are unused on purpose.
    rules: {
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrors: "none" }],
    },
  },
  {
    files: ["e2e/**/*.mjs", "scripts/**/*.mjs", "*.config.{js,ts}"],
    languageOptions: {
      globals: {
        process: "readonly", console: "readonly", URL: "readonly", Buffer: "readonly", setTimeout: "readonly",
        clearTimeout: "readonly", setInterval: "readonly", clearInterval: "readonly", fetch: "readonly",
        TextEncoder: "readonly", TextDecoder: "readonly",
        // Functions passed to the browser's evaluate run in the page, with its globals.
        window: "readonly", document: "readonly", getComputedStyle: "readonly", localStorage: "readonly",
        sessionStorage: "readonly", DOMParser: "readonly", Image: "readonly", atob: "readonly",
        requestAnimationFrame: "readonly",
      },
    },
  },
);
