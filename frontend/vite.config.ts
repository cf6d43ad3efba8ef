import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  // The native shell's configuration points its development URL here, so the port must not drift.
  server: { port: 1420, strictPort: true },
  clearScreen: false,
  build: {
    outDir: "dist",
    assetsDir: "assets",
    // The content security policy allows fonts only from the page's own origin, so nothing may be
    // turned into a data: URL; every asset stays a hashed file under assets/.
    assetsInlineLimit: 0,
    // Built files are embedded into the program; maps would only make it bigger.
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "scripts/**/*.test.mjs"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // A bound for a test that hangs, not a measure of speed: on a loaded machine a screen's test with
    // many steps takes several times what it takes alone.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
