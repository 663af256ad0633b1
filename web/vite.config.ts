/// <reference types="vitest" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import { readAccountConfig } from "./build/account-config";
import { scriptIntegrity } from "./build/script-integrity";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// Modules both documents need go into one shared chunk: the component library,
// the translation library, the settings store and the translation tables.
const SHARED = [
  "/node_modules/react/",
  "/node_modules/react-dom/",
  "/node_modules/scheduler/",
  "/node_modules/i18next/",
  "/node_modules/react-i18next/",
  "/node_modules/use-sync-external-store/",
  "/node_modules/html-parse-stringify/",
  "/node_modules/void-elements/",
  "/src/shared/",
];

export default defineConfig(() => {
  const account = readAccountConfig(process.env);
  return {
    // Relative asset URLs: the documents load the same way from the program's
    // own scheme, from a static server and from the file system.
    base: "./",
    plugins: [react(), scriptIntegrity()],
    define: {
      __VORLAN_ACCOUNT_URL__: JSON.stringify(account?.url ?? ""),
      __VORLAN_ACCOUNT_KEY__: JSON.stringify(account?.key ?? ""),
    },
    build: {
      // The desktop shell embeds Chromium 102.
      target: "chrome102",
      cssTarget: "chrome102",
      outDir: "dist",
      emptyOutDir: true,
      sourcemap: false,
      // Each document preloads the modules it can reach itself, with their digests
      // (build/script-integrity.ts); the build adds no preloads of its own.
      modulePreload: false,
      rollupOptions: {
        input: { main: here("./index.html"), overlay: here("./overlay.html") },
        output: {
          manualChunks(id: string) {
            const path = id.replace(/\\/g, "/");
            return SHARED.some((s) => path.includes(s)) ? "index" : undefined;
          },
        },
      },
    },
    test: {
      environment: "jsdom",
      include: ["test/**/*.test.{ts,tsx}"],
      setupFiles: ["test/setup.ts"],
      restoreMocks: true,
    },
  };
});
