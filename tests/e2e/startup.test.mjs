// Start-up of the real program on its own Xvfb: the first log line, how the start-up variables
// are read (the signaling URL as the host the page starts sees it), the exit codes, and the crash
// report of a fatal start sent to a loopback HTTPS endpoint.
import { execFile } from "node:child_process";
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import https from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { makeCertificates } from "./lib/certs.mjs";
import { waitFor, withTimeout } from "./lib/harness.mjs";
import { startProgram } from "./lib/shell.mjs";

const FIRST_LINE = /^\S+\s+INFO Vorlan unified app starting log_path=(Some\("(.*)"\)|None) platform="linux" host_available=true$/;
const ELEVATION_LINES = /not running elevated|auto-elevate failed/;
const execFileP = promisify(execFile);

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
      // An empty DSN is no DSN; nothing asks for root.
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

  // The program runs as the desktop's user. As root it stops before any window or engine exists:
  // its first line, one line saying why, exit code 1. Only VORLAN_ALLOW_ROOT=1 lets it go on, its
  // engine without a sandbox, and it says so.
  test("started as root without VORLAN_ALLOW_ROOT=1: one line and exit 1, no window", { skip: process.getuid() !== 0 && "needs root" }, async () => {
    for (const allow of [undefined, "", "0", "yes"]) {
      const app = await startProgram({ attach: false, env: { VORLAN_ALLOW_ROOT: allow } });
      try {
        const exit = await withTimeout(app.exitPromise, 20_000, "the refused start's exit");
        assert.deepEqual(exit, { code: 1, signal: null }, `VORLAN_ALLOW_ROOT=${allow}`);
        const lines = app.lines();
        assert.equal(lines.length, 2, lines.join("\n"));
        assert.match(lines[0], FIRST_LINE);
        assert.match(
          lines[1],
          /^\S+ ERROR vorlan runs as the desktop's user, not as root; start it as that user \(VORLAN_ALLOW_ROOT=1 allows root in containers and CI\)$/,
        );
        // Nothing of the toolkit or its engine started: no window, no engine message.
        assert.equal(app.stderr(), "");
        const windows = await execFileP("xwininfo", ["-root", "-children"], { env: { ...process.env, DISPLAY: app.display } });
        assert.match(windows.stdout, /has no children|0 children/, windows.stdout);
      } finally {
        await app.stop();
      }
    }
  });

  test("started as root with VORLAN_ALLOW_ROOT=1: it says the engine runs without its sandbox", { skip: process.getuid() !== 0 && "needs root" }, async () => {
    await withProgram({}, async (app) => {
      const lines = app.lines();
      assert.match(lines[0], FIRST_LINE);
      assert.match(lines[1], /^\S+\s+WARN running as root \(VORLAN_ALLOW_ROOT=1\): the web engine runs without its sandbox$/);
    });
  });

  // The value of VORLAN_SIGNALING_URL is taken as it stands, the empty one too: the host the page
  // starts uses it (no fallback to the built-in endpoint), and so does the viewer's configuration.
  for (const { name, value, url } of [
    { name: "present but empty", value: "", url: (u) => u === "" },
    { name: "absent", value: undefined, url: (u) => /^wss:\/\/[^/]+\/ws$/.test(u) },
  ]) {
    test(`VORLAN_SIGNALING_URL ${name}: the host started through the page uses what start-up settled`, async () => {
      const data = await mkdtemp(join(tmpdir(), "vorlan-startup-"));
      try {
        const env = { VORLAN_SIGNALING_URL: value, ProgramData: join(data, "machine"), APPDATA: join(data, "roaming") };
        await withProgram({ env }, async (app) => {
          const main = app.page("main");
          const invoke = (cmd) =>
            withTimeout(main.evaluate((c) => window.__VORLAN_NATIVE__.invoke(c, {}), cmd), 20_000, `the page's ${cmd}`);
          // The pairing page starts the host when it opens.
          const snap = await waitFor(() => invoke("get_host_snapshot"), { timeout: 30_000, what: "the pairing page's host" });
          assert.ok(url(snap.signalingUrl), `snapshot's signalingUrl: ${JSON.stringify(snap.signalingUrl)}`);
          assert.equal((await invoke("get_viewer_config")).signalingUrl, snap.signalingUrl);
          if (value === "") {
            // The empty URL is tried, fails, and the page hears it; it is never the built-in one.
            const failed = await waitFor(
              async () => {
                const s = await invoke("get_host_snapshot");
                return s?.status?.kind === "signaling_error" ? s : null;
              },
              { timeout: 20_000, what: "the host's signaling error" },
            );
            assert.match(failed.status.message, /^signaling bağlanamadı: /);
            assert.equal(failed.signalingUrl, "");
          }
        });
      } finally {
        await rm(data, { recursive: true, force: true });
      }
    });
  }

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

  test("a fatal start-up error of the program is reported to the crash-report endpoint before the process ends", async () => {
    const work = await mkdtemp(join(tmpdir(), "vorlan-crash-"));
    const requests = []; // { url, auth, body }
    const certs = await makeCertificates(work);
    const server = https.createServer({ key: certs.key, cert: certs.cert }, (req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        requests.push({ url: req.url, auth: req.headers["x-sentry-auth"] ?? "", body: Buffer.concat(chunks).toString("utf8") });
        res.writeHead(200, { "content-type": "application/json" });
        res.end("{}");
      });
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const { port } = server.address();
    let app;
    try {
      app = await startProgram({
        attach: false,
        env: {
          // No X server there: the shell cannot start.
          DISPLAY: ":65000",
          QT_QPA_PLATFORM: "xcb",
          VORLAN_SENTRY_DSN: `https://publickey@127.0.0.1:${port}/42`,
          VORLAN_TLS_CA_FILE: certs.ca,
        },
      });
      const exit = await withTimeout(app.exitPromise, 60_000, "the program's end");
      assert.equal(exit.signal, null);
      assert.notEqual(exit.code, 0);
      const lines = app.lines();
      assert.ok(lines.some((l) => l.includes("sentry initialized release=0.6.1")), lines.join("\n"));
      assert.match(app.stderr(), /^the desktop shell failed to start: /m);

      // An envelope is: its header line, then an item header line and the item's payload line.
      const items = (type) =>
        requests.flatMap((r) => {
          const l = r.body.split("\n").filter(Boolean);
          const out = [];
          for (let i = 1; i + 1 < l.length; i += 2) if (JSON.parse(l[i]).type === type) out.push({ request: r, payload: JSON.parse(l[i + 1]) });
          return out;
        });
      // The process sent the report before it ended; the server may still be reading its body.
      const [event] = await waitFor(() => (items("event").length ? items("event") : null), { timeout: 5_000, what: "the crash report" });
      assert.equal(event.request.url, "/api/42/envelope/");
      assert.match(event.request.auth, /sentry_key=publickey/);
      assert.equal(event.payload.level, "fatal");
      assert.equal(event.payload.release, "vorlan-app@0.6.1");
      // The error text is the one written to standard error (the framework's own may run over
      // several lines), whole.
      const text = event.payload.message.formatted;
      assert.ok(text.startsWith("the desktop shell failed to start: ") && text.length > 35, text);
      assert.ok(app.stderr().includes(`${text}\n`), `${JSON.stringify(text)}\nnot in:\n${app.stderr()}`);
      assert.ok(event.payload.threads.values[0].stacktrace.frames.length > 0, JSON.stringify(event.payload.threads));
      assert.equal(items("event").length, 1);
      // The run's session ends as a crash.
      const sessions = items("session").map((s) => s.payload.status);
      assert.equal(sessions.at(-1), "crashed", JSON.stringify(sessions));
    } finally {
      await app?.stop();
      await new Promise((r) => server.close(r));
      await rm(work, { recursive: true, force: true });
    }
  });
});
