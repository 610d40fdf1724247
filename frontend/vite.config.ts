/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import pkg from "./package.json" with { type: "json" };

// The version the page shows: the package's own, unless a build for another version says so.
const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
const version = env.PELNIRA_PAGE_VERSION || pkg.version;

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: { __PELNIRA_PAGE_VERSION__: JSON.stringify(version) },
  // The native build embeds dist/ in the program, which serves it from its loopback server.
  build: { outDir: "dist", emptyOutDir: true, target: "es2022" },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    setupFiles: ["./tests/setup.ts"],
    include: ["tests/**/*.test.{ts,tsx}"],
    css: false,
    // Above the waits' own limit, so a test with several waits fails on the wait that stalled.
    testTimeout: 30000,
  },
});
