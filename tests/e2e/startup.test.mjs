// Start-up of the real program on its own Xvfb: the first log line, how the start-up variables
// are read, and the exit codes.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startProgram } from "./lib/shell.mjs";

const FIRST_LINE = /^\S+\s+INFO Vorlan unified app starting log_path=(Some\("(.*)"\)|None) platform="linux" host_available=true$/;
const ELEVATION_LINES = /not running elevated|auto-elevate failed/;
const NOBODY = 65534;

/** Runs `fn(app)` with a started program and always stops it. */
async function withProgram(options, fn) {
  const app = await startProgram(options);
  try {
    return await fn(app);
  } finally {
    await app.stop();
  }
}

describe("start-up", () => {
  test("logs its first line first, runs both windows, and exits 0 when the main window is closed", async () => {
    await withProgram({ env: { VORLAN_SENTRY_DSN: "" } }, async (app) => {
      const lines = app.lines();
      const m = lines[0]?.match(FIRST_LINE);
      assert.ok(m, `first line: ${lines[0]}`);
      assert.equal(m[2], join(app.home, ".config/Vorlan/logs"));
      // An empty DSN is no DSN; as root there is nothing to elevate.
      assert.ok(!lines.some((l) => /sentry|crash reporting/i.test(l)), lines.join("\n"));
      assert.ok(!lines.some((l) => ELEVATION_LINES.test(l)), lines.join("\n"));

      await app.closeWindow("Vorlan overlay").catch(() => {});
      await app.closeWindow("Vorlan");
      const exit = await app.exitPromise;
      assert.deepEqual(exit, { code: 0, signal: null });
    });
  });

  // Xvfb's only OpenGL is llvmpipe, as on a machine without a GPU: there the windows draw in
  // software, and a renderer the environment names is left to it. Either way the pages run.
  for (const { env, line } of [
    { env: {}, line: /INFO windows draw in software opengl="llvmpipe/ },
    { env: { QSG_RHI_BACKEND: "opengl" }, line: /INFO the windows' renderer is left to the environment variable="QSG_RHI_BACKEND"/ },
    { env: { QT_QUICK_BACKEND: "software" }, line: /INFO the windows' renderer is left to the environment variable="QT_QUICK_BACKEND"/ },
  ]) {
    test(`chooses how the windows draw: ${JSON.stringify(env)}`, async () => {
      await withProgram({ env }, async (app) => {
        assert.ok(app.lines().some((l) => line.test(l)), app.lines().join("\n"));
        for (const label of ["main", "overlay"]) {
          assert.equal(await app.page(label).evaluate(() => typeof window.__VORLAN_NATIVE__.invoke), "function");
        }
      });
    });
  }

  test("starts crash reporting when VORLAN_SENTRY_DSN is given and not empty", async () => {
    await withProgram({ env: { VORLAN_SENTRY_DSN: "http://publickey@127.0.0.1:9/42" } }, async (app) => {
      const lines = app.lines();
      assert.match(lines[0], FIRST_LINE);
      const at = lines.findIndex((l) => l.includes("sentry initialized release=0.6.1"));
      assert.ok(at > 0, lines.join("\n"));
    });
  });

  test("a user who is not root: the relaunch is tried unless VORLAN_SKIP_ELEVATE is present, even empty", { skip: process.getuid() !== 0 && "needs root to switch users" }, async () => {
    const common = { uid: NOBODY, env: { QTWEBENGINE_DISABLE_SANDBOX: "1" } };
    await withProgram({ ...common, env: { ...common.env, VORLAN_SKIP_ELEVATE: "" } }, async (app) => {
      const lines = app.lines();
      assert.match(lines[0], FIRST_LINE);
      assert.ok(!lines.some((l) => ELEVATION_LINES.test(l)), lines.join("\n"));
    });
    await withProgram({ ...common, env: { ...common.env, VORLAN_SKIP_ELEVATE: undefined } }, async (app) => {
      const lines = app.lines();
      assert.match(lines[0], FIRST_LINE);
      const tried = lines.findIndex((l) => l.includes("not running elevated"));
      const failed = lines.findIndex((l) =>
        l.includes("auto-elevate failed; continuing as standard user (capture + input may fail against elevated windows)"),
      );
      assert.ok(tried > 0 && failed > tried, lines.join("\n"));
      // It carried on: both windows' pages are up (startProgram waited for them).
    });
  });

  test("a fatal start-up error ends the program with a non-zero code after its first line", async () => {
    const app = await startProgram({ attach: false, env: { DISPLAY: ":65000", QT_QPA_PLATFORM: "xcb" } });
    try {
      const exit = await app.exitPromise;
      assert.equal(exit.signal, null);
      assert.notEqual(exit.code, 0);
      assert.match(app.lines()[0], FIRST_LINE);
      assert.match(app.stderr(), /the desktop shell failed to start: /);
    } finally {
      await app.stop();
    }
  });
});
