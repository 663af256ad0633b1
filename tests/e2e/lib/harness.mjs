// The end-to-end harness: the loopback signaling server, a host program, headless Chromium
// and the test viewer page, each as a small handle with bounded waits.
//
// Typical use:
//   const server = await startSignalingServer();
//   const host = await startHost({ signalingUrl: server.wsUrl, autoAccept: true });
//   const { hostId } = await host.waitForRegistered();
//   const browser = await launchBrowser();
//   const viewer = await openViewer(browser);
//   await viewer.connect({ signalingUrl: server.wsUrl, hostId });
//   await viewer.waitForConnected();
//   ...
//   await Promise.all([viewer.close(), host.stop(), server.stop(), browser.close()]);
//
// Every process a test starts is ended by its handle's stop(); `cleanup()` collects stops so a
// failing test still ends what it started.
import { spawn, execFile } from "node:child_process";
import crypto, { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readdir, readFile, rm, stat } from "node:fs/promises";
import http from "node:http";
import { homedir, tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

export const E2E_DIR = fileURLToPath(new URL("..", import.meta.url));
export const SOURCE_DIR = resolve(E2E_DIR, "../..");
export const BUILD_DIR = process.env.VORLAN_BUILD_DIR ? resolve(process.env.VORLAN_BUILD_DIR) : join(SOURCE_DIR, "build");
export const VIEWER_DIR = join(E2E_DIR, "viewer");
export const WEB_DIST_DIR = join(SOURCE_DIR, "web/dist");

export const SIGNALING_PROGRAM = join(BUILD_DIR, "tests/support/vorlan-test-signaling");
export const HEADLESS_HOST_PROGRAM = join(BUILD_DIR, "tests/support/vorlan-headless-host");
export const STUB_HOST_PROGRAM = join(BUILD_DIR, "tests/support/vorlan-e2e-stub-host");
export const PROOF_PROGRAM = join(BUILD_DIR, "tests/support/vorlan-e2e-proof");
export const XTOOL_PROGRAM = join(BUILD_DIR, "tests/support/vorlan-e2e-xtool");

/** The host program the suite drives: VORLAN_E2E_HOST, else the headless host when built, else the stub. */
export function hostProgram() {
  if (process.env.VORLAN_E2E_HOST) return resolve(process.env.VORLAN_E2E_HOST);
  if (existsSync(HEADLESS_HOST_PROGRAM)) return HEADLESS_HOST_PROGRAM;
  return STUB_HOST_PROGRAM;
}

/** Whether the host the suite drives is the stub (its "stub:*" events and commands exist). */
export function hostIsStub(program = hostProgram()) {
  return program.endsWith("vorlan-e2e-stub-host");
}

// ---- Waiting ------------------------------------------------------------------------------------

export class TimeoutError extends Error {}

/** Polls `check` (sync or async) until it returns a truthy value, which is returned; fails after `timeout` ms. */
export async function waitFor(check, { timeout = 10_000, interval = 25, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    // The check itself is bounded too: a page or a program that stops answering must not hold
    // the wait past its deadline.
    last = await withTimeout(Promise.resolve().then(check), Math.max(deadline - Date.now(), 1), what);
    if (last) return last;
    if (Date.now() >= deadline) throw new TimeoutError(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

/** Runs `fn` with a bound: rejects with a TimeoutError naming `what` when it takes longer. */
export function withTimeout(promise, timeout, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new TimeoutError(`timed out after ${timeout} ms: ${what}`)), timeout);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

/** A list of clean-ups run in reverse order; each failure is collected, not thrown early. */
export function cleanup() {
  const steps = [];
  return {
    add(fn) {
      steps.push(fn);
      return fn;
    },
    async run() {
      const errors = [];
      while (steps.length) {
        const fn = steps.pop();
        try {
          await fn();
        } catch (e) {
          errors.push(e);
        }
      }
      if (errors.length) throw errors[0];
    },
  };
}

// ---- Processes ------------------------------------------------------------------------------------

function requireProgram(path, what) {
  if (!existsSync(path)) throw new Error(`${what} not built: ${path} (build the C++ tree first: ninja -C build)`);
}

/** A child process with its stdout split in lines; stderr is kept (last 256 KiB) for failure reports. */
function startProcess(program, args, { env, name }) {
  const child = spawn(program, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  const proc = {
    name,
    child,
    stderr: "",
    exited: null, // {code, signal} once it ended
    exitPromise: null,
  };
  proc.exitPromise = new Promise((resolveExit) => {
    child.once("exit", (code, signal) => {
      proc.exited = { code, signal };
      resolveExit(proc.exited);
    });
    child.once("error", (err) => {
      proc.exited = { code: null, signal: null, error: err.message };
      resolveExit(proc.exited);
    });
  });
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => {
    proc.stderr += d;
    if (proc.stderr.length > 512 * 1024) proc.stderr = proc.stderr.slice(-256 * 1024);
    if (process.env.VORLAN_E2E_VERBOSE) process.stderr.write(`[${name}] ${d}`);
  });
  child.stdin.on("error", () => {}); // a program that already ended
  proc.lines = createInterface({ input: child.stdout, crlfDelay: Infinity });
  proc.write = (line) => {
    if (proc.exited || child.stdin.destroyed) throw new Error(`${name} has ended (${JSON.stringify(proc.exited)}); cannot send: ${line}`);
    child.stdin.write(`${line}\n`);
  };
  // Closes stdin, waits up to `grace` ms for the exit, then kills.
  proc.stop = async (grace = 5_000) => {
    if (!proc.exited) {
      child.stdin.end();
      const ended = await Promise.race([proc.exitPromise, new Promise((r) => setTimeout(() => r(null), grace))]);
      if (!ended) {
        child.kill("SIGKILL");
        await proc.exitPromise;
      }
    }
    return proc.exited;
  };
  return proc;
}

/** The end of a process's stderr, for failure messages. */
function tail(text, lines = 40) {
  return text.split("\n").slice(-lines).join("\n");
}

// ---- Signaling server ----------------------------------------------------------------------------

/**
 * Starts build/tests/support/vorlan-test-signaling on a free port of 127.0.0.1.
 * Returns { port, wsUrl, iceServersUrl, command(line), clients(), waitRegistered(), stop() }.
 * `command` sends one stdin command and resolves with its answer line ("ok ..."), rejecting on
 * "error ...".
 */
export async function startSignalingServer({ args = [], env = process.env, timeout = 10_000 } = {}) {
  requireProgram(SIGNALING_PROGRAM, "the test signaling server");
  const proc = startProcess(SIGNALING_PROGRAM, ["--port", "0", "--exit-on-stdin-eof", ...args], { env, name: "signaling" });
  const waiting = []; // {resolve, reject, extra: lines still to collect, lines, countsLines}
  let onListening;
  const listening = new Promise((r) => (onListening = r));
  proc.lines.on("line", (line) => {
    const m = /^listening (\d+)$/.exec(line);
    if (m) {
      onListening(Number(m[1]));
      return;
    }
    const head = waiting[0];
    if (!head) return;
    if (head.extra > 0) {
      head.lines.push(line);
      if (--head.extra === 0) waiting.shift().resolve(head.lines);
      return;
    }
    if (line.startsWith("ok")) {
      head.lines.push(line);
      const n = head.countsLines ? Number(line.split(" ")[1] || 0) : 0;
      if (n > 0) head.extra = n;
      else waiting.shift().resolve(head.lines);
    } else if (line.startsWith("error")) {
      waiting.shift().reject(new Error(`signaling server: ${line}`));
    }
  });
  proc.exitPromise.then(() => {
    for (const w of waiting.splice(0)) w.reject(new Error(`signaling server ended: ${JSON.stringify(proc.exited)}`));
  });
  let port;
  try {
    port = await withTimeout(
      Promise.race([
        listening,
        proc.exitPromise.then((e) => {
          throw new Error(`signaling server ended before listening: ${JSON.stringify(e)}\n${tail(proc.stderr)}`);
        }),
      ]),
      timeout,
      "the signaling server's 'listening' line",
    );
  } catch (e) {
    await proc.stop(1_000);
    throw e;
  }

  function command(line, { countsLines = false, timeout: limit = 10_000 } = {}) {
    const answer = new Promise((resolveAnswer, reject) => waiting.push({ resolve: resolveAnswer, reject, extra: 0, lines: [], countsLines }));
    proc.write(line);
    return withTimeout(answer, limit, `signaling server command "${line}"`);
  }

  return {
    port,
    wsUrl: `ws://127.0.0.1:${port}/ws`,
    iceServersUrl: `http://127.0.0.1:${port}/ice-servers`,
    process: proc,
    /** One stdin command; resolves with its "ok ..." line. */
    async command(line, options) {
      const lines = await command(line, options);
      return lines[0];
    },
    /** The clients the server has seen: [{index, peerId, role, hostId, state}]. */
    async clients() {
      const lines = await command("clients", { countsLines: true });
      return lines.slice(1).map((l) => {
        const [, index, peerId, role, hostId, state] = l.split(" ");
        return { index: Number(index), peerId, role, hostId, state };
      });
    },
    /** Waits until host `hostId` (any form) is registered; resolves with its peer ID. */
    async waitRegistered(hostId, timeout = 10_000) {
      const digits = String(hostId).replace(/\D/g, "");
      const lines = await command(`wait-registered ${digits} ${timeout}`, { timeout: timeout + 2_000 });
      return lines[0].split(" ")[1];
    },
    stderr: () => proc.stderr,
    stop: () => proc.stop(),
  };
}

// ---- Host program ---------------------------------------------------------------------------------

/**
 * Starts the host program (see hostProgram()) against `signalingUrl`, with its stores in a fresh
 * temporary folder. Options: autoAccept (VORLAN_AUTO_ACCEPT=1), env (more variables; a value of
 * undefined removes one), program, args (more arguments), display (DISPLAY for a host that
 * captures a screen).
 *
 * The handle records every JSON event line the host prints: events(), snapshot(), and the waits
 * waitForEvent(pred), waitForStatus(kind), waitForRegistered(). command(line) writes one line to
 * its stdin ("accept host", "reject", ...). stop() closes stdin and waits for the exit.
 */
export async function startHost({ signalingUrl, autoAccept = false, env = {}, program = hostProgram(), args = [], display } = {}) {
  requireProgram(program, "the host program");
  const dataDir = await mkdtemp(join(tmpdir(), "vorlan-e2e-host-"));
  await mkdir(join(dataDir, "incoming"));
  const fullEnv = {
    ...process.env,
    ProgramData: join(dataDir, "ProgramData"),
    APPDATA: join(dataDir, "AppData"),
    HOME: dataDir,
    XDG_CONFIG_HOME: join(dataDir, "config"),
    XDG_DATA_HOME: join(dataDir, "data"),
    // the user's own cache, so GStreamer's plugin registry is not rebuilt for every host
    XDG_CACHE_HOME: process.env.XDG_CACHE_HOME || join(homedir(), ".cache"),
    VORLAN_FALLBACK_STUN_URL: "stun:127.0.0.1:3478",
    VORLAN_ICE_LOCAL_ADDRESSES: "127.0.0.1",
    VORLAN_INPUT_DRY_RUN: "1",
    VORLAN_INCOMING_DIR: join(dataDir, "incoming"),
  };
  delete fullEnv.VORLAN_AUTO_ACCEPT;
  if (autoAccept) fullEnv.VORLAN_AUTO_ACCEPT = "1";
  if (display) fullEnv.DISPLAY = display;
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete fullEnv[k];
    else fullEnv[k] = String(v);
  }
  const proc = startProcess(program, ["--signaling-url", signalingUrl, ...args], { env: fullEnv, name: "host" });
  const events = [];
  const other = []; // stdout lines that are no event
  const listeners = new Set();
  proc.lines.on("line", (line) => {
    let ev = null;
    try {
      ev = JSON.parse(line);
    } catch {
      // not an event line
    }
    if (!ev || typeof ev !== "object" || typeof ev.event !== "string") {
      other.push(line);
      return;
    }
    ev.at = Date.now();
    events.push(ev);
    for (const l of listeners) l(ev);
  });

  const handle = {
    program,
    isStub: hostIsStub(program),
    dataDir,
    process: proc,
    /** Every event so far, or those named `name`. */
    events: (name) => (name ? events.filter((e) => e.event === name) : events.slice()),
    otherLines: () => other.slice(),
    stderr: () => proc.stderr,
    /** The payload of the latest "app:snapshot", or null. */
    snapshot() {
      for (let i = events.length - 1; i >= 0; i--) if (events[i].event === "app:snapshot") return events[i].payload;
      return null;
    },
    /** The calls on the window labelled "main" so far ("show", "unminimize", ...), in order, from index `since`. */
    windowCalls: (since = 0) => events.slice(since).filter((e) => e.event === "window:main").map((e) => e.payload),
    /** The status kinds of every snapshot so far (from event index `since` on), in order. */
    statuses: (since = 0) =>
      events
        .slice(since)
        .filter((e) => e.event === "app:snapshot")
        .map((e) => e.payload?.status?.kind),
    /** Index of the next event: pass it as `since` to wait only for later events. */
    mark: () => events.length,
    /**
     * Waits for an event (from index `since` on, default 0) that `pred(ev)` accepts; resolves
     * with it. `pred` may be an event name.
     */
    waitForEvent(pred, { timeout = 15_000, since = 0, what } = {}) {
      const match = typeof pred === "string" ? (e) => e.event === pred : pred;
      const label = what ?? (typeof pred === "string" ? pred : "an event matching the test");
      for (let i = since; i < events.length; i++) if (match(events[i])) return Promise.resolve(events[i]);
      return new Promise((resolveEvent, reject) => {
        const done = () => {
          clearTimeout(timer);
          listeners.delete(listener);
        };
        const listener = (ev) => {
          if (match(ev)) {
            done();
            resolveEvent(ev);
          }
        };
        const timer = setTimeout(() => {
          done();
          reject(
            new TimeoutError(
              `timed out after ${timeout} ms waiting for host event ${label}; statuses so far: ` +
                `${JSON.stringify(handle.statuses())}; exit: ${JSON.stringify(proc.exited)}\n${tail(proc.stderr)}`,
            ),
          );
        }, timeout);
        listeners.add(listener);
        proc.exitPromise.then(() => {
          if (!listeners.has(listener)) return;
          done();
          reject(new Error(`host ended (${JSON.stringify(proc.exited)}) while waiting for ${label}\n${tail(proc.stderr)}`));
        });
      });
    },
    /** Waits for a snapshot whose status kind is `kind` (from event index `since`); resolves with the snapshot. */
    async waitForStatus(kind, { timeout = 15_000, since = 0 } = {}) {
      const ev = await handle.waitForEvent((e) => e.event === "app:snapshot" && e.payload?.status?.kind === kind, {
        timeout,
        since,
        what: `status "${kind}"`,
      });
      return ev.payload;
    },
    /** Waits until the host is registered (status idle); resolves with { hostId, password, snapshot }. */
    async waitForRegistered({ timeout = 15_000, since = 0 } = {}) {
      const snap = await handle.waitForStatus("idle", { timeout, since });
      return { hostId: snap.hostId, password: snap.password, snapshot: snap };
    },
    /**
     * The host process's threads, open descriptors and resident memory (KiB), from /proc, for
     * checks that repeated sessions leave nothing behind.
     */
    async resources() {
      const pid = proc.child.pid;
      const status = await readFile(`/proc/${pid}/status`, "utf8");
      const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status) ?? [])[1]);
      const fds = (await readdir(`/proc/${pid}/fd`)).length;
      return { threads: field("Threads"), fds, rssKiB: field("VmRSS") };
    },
    /** One command line on the host's stdin. */
    command(line) {
      proc.write(line);
    },
    /**
     * Closes stdin, waits for the exit (killing it after `grace` ms: longer than the host's own
     * bound on its shut-down) and removes its folder; resolves with {code, signal}.
     */
    async stop({ grace = 15_000 } = {}) {
      const exit = await proc.stop(grace);
      await rm(dataDir, { recursive: true, force: true });
      return exit;
    },
  };
  return handle;
}

/** The password proof for `hostId` and `pin` (any display form), as a viewer computes it. */
export async function passwordProof(hostId, pin) {
  requireProgram(PROOF_PROGRAM, "the proof helper");
  const { stdout } = await promisify(execFile)(PROOF_PROGRAM, [String(hostId), String(pin)], { timeout: 10_000 });
  return stdout.trim();
}

// ---- Xvfb (for a host that captures a real screen) -------------------------------------------

/** Paints the root window of X display `display` one colour ("#rrggbb" or "rrggbb"). */
export async function paintScreen(display, color) {
  requireProgram(XTOOL_PROGRAM, "the X11 test helper");
  await promisify(execFile)(XTOOL_PROGRAM, [display, "paint", color.replace(/^#/, "")], { timeout: 10_000 });
}

/** The pointer position {x, y} on X display `display`. */
export async function pointerPosition(display) {
  requireProgram(XTOOL_PROGRAM, "the X11 test helper");
  const { stdout } = await promisify(execFile)(XTOOL_PROGRAM, [display, "pointer"], { timeout: 10_000 });
  const [x, y] = stdout.trim().split(" ").map(Number);
  return { x, y };
}

/**
 * Starts Xvfb on a free display; resolves with { display: ":N", width, height, paint(color),
 * pointer(), stop() }.
 */
export async function startXvfb({ width = 1280, height = 720, timeout = 10_000 } = {}) {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((r) => child.once("exit", r));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      await Promise.race([exited, new Promise((r) => setTimeout(r, 3_000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
  };
  try {
    const number = await withTimeout(
      new Promise((resolveDisplay, reject) => {
        let out = "";
        child.stdio[3].on("data", (d) => {
          out += d;
          if (out.includes("\n")) resolveDisplay(out.trim());
        });
        exited.then(() => reject(new Error(`Xvfb ended: ${err}`)));
      }),
      timeout,
      "Xvfb's display number",
    );
    const display = `:${number}`;
    return { display, width, height, paint: (color) => paintScreen(display, color), pointer: () => pointerPosition(display), stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// ---- Static server for the viewer page --------------------------------------------------------

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

/** Serves `root` on a free port of 127.0.0.1; resolves with { url, close() }. */
export async function startStaticServer(root = VIEWER_DIR) {
  const base = resolve(root);
  const server = http.createServer(async (req, res) => {
    try {
      const path = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
      if (path === "/favicon.ico") {
        res.writeHead(204).end();
        return;
      }
      const file = normalize(join(base, path === "/" ? "index.html" : path));
      if (file !== base && !file.startsWith(base + sep)) {
        res.writeHead(403).end();
        return;
      }
      const info = await stat(file).catch(() => null);
      if (!info?.isFile()) {
        res.writeHead(404).end();
        return;
      }
      const body = await readFile(file);
      // any page of the tests may read it (the product's viewer reads dropped files from here)
      res.writeHead(200, {
        "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
        "Cache-Control": "no-store",
        "Access-Control-Allow-Origin": "*",
      });
      res.end(body);
    } catch {
      res.writeHead(400).end();
    }
  });
  await new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", ok);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections?.();
        server.close(() => ok());
      }),
  };
}

// ---- Chromium and the viewer ------------------------------------------------------------------------

export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--allow-loopback-in-peer-connection",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
  "--use-fake-ui-for-media-stream",
  // keep timers and the video running at full rate in a page nobody sees
  "--disable-background-timer-throttling",
  "--disable-renderer-backgrounding",
  "--disable-backgrounding-occluded-windows",
  "--autoplay-policy=no-user-gesture-required",
];

/**
 * Headless Debian Chromium (VORLAN_CHROMIUM overrides the path). Playwright launches it with a
 * fresh temporary profile each time. The browser also serves the test viewer page and the built
 * web interface (web/dist, for lib/product-viewer.mjs) on ports of 127.0.0.1: browser.viewerUrl,
 * browser.productUrl; browser.shutdown() closes all three.
 */
export async function launchBrowser({ args = [] } = {}) {
  const executablePath = process.env.VORLAN_CHROMIUM ?? "/usr/bin/chromium";
  const sites = await Promise.all([startStaticServer(VIEWER_DIR), startStaticServer(WEB_DIST_DIR)]);
  const closeSites = () => Promise.all(sites.map((s) => s.close()));
  let browser;
  try {
    browser = await chromium.launch({ executablePath, headless: true, args: [...CHROMIUM_FLAGS, ...args], timeout: 30_000 });
  } catch (e) {
    await closeSites();
    throw e;
  }
  browser.viewerUrl = `${sites[0].url}/index.html`;
  browser.productUrl = sites[1].url;
  browser.shutdown = async () => {
    await browser.close().catch(() => {});
    await closeSites();
  };
  return browser;
}

/**
 * Opens the test viewer page in a new context of `browser`. Returns a Viewer whose methods wrap
 * window.vorlanViewer. Console errors and page faults are collected in viewer.pageErrors.
 */
export async function openViewer(browser, { url = browser.viewerUrl } = {}) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  context.setDefaultTimeout(10_000);
  const page = await context.newPage();
  const viewer = new Viewer(context, page);
  page.on("console", (msg) => {
    if (msg.type() === "error") viewer.pageErrors.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => viewer.pageErrors.push(`page: ${err.message}`));
  await page.goto(url);
  await page.waitForFunction(() => !!window.vorlanViewer);
  return viewer;
}

export class Viewer {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.pageErrors = [];
  }

  /** Calls window.vorlanViewer[method](...args) in the page. */
  call(method, ...args) {
    return this.page.evaluate(([m, a]) => window.vorlanViewer[m](...a), [method, args]);
  }

  /**
   * Opens signaling and sends connect_to_host. Options: signalingUrl, hostId, proof (password
   * proof), autoAnswer (false: hold the offer until answer()), iceServers, editAnswer (a function
   * body over `sdp` that returns the SDP to send).
   */
  connect({ signalingUrl, hostId, proof, autoAnswer = true, iceServers, editAnswer } = {}) {
    return this.call("connect", { url: signalingUrl, hostId, proof, autoAnswer, iceServers, editAnswer });
  }

  /** Answers an offer held back with autoAnswer: false. */
  answer() {
    return this.call("answer");
  }

  state() {
    return this.call("state");
  }

  /** Polls the page's state until `pred(state)` holds; resolves with that state. */
  async waitForState(pred, { timeout = 15_000, what = "viewer state" } = {}) {
    let last = null;
    try {
      return await waitFor(
        async () => {
          last = await this.state();
          return pred(last) ? last : null;
        },
        { timeout, interval: 25, what },
      );
    } catch (e) {
      if (e instanceof TimeoutError) e.message += `\nlast viewer state: ${JSON.stringify(last)}\npage errors: ${JSON.stringify(this.pageErrors)}`;
      throw e;
    }
  }

  /** Waits until the peer connection is "connected"; "failed" or "closed" fail at once. */
  async waitForConnected({ timeout = 15_000 } = {}) {
    const st = await this.waitForState((s) => ["connected", "failed", "closed"].includes(s.connectionState), {
      timeout,
      what: 'connectionState "connected"',
    });
    if (st.connectionState !== "connected") throw new Error(`peer connection ${st.connectionState}: ${JSON.stringify(st)}`);
    return st;
  }

  /** Waits until channel `label` is open. */
  waitForChannel(label, { timeout = 15_000 } = {}) {
    return this.waitForState((s) => s.channels[label]?.readyState === "open", { timeout, what: `channel "${label}" open` });
  }

  /** Waits until at least `count` frames were decoded and presented; resolves with the video stats. */
  waitForFrames(count = 1, { timeout = 15_000 } = {}) {
    return waitFor(
      async () => {
        const st = await this.videoStats();
        return st && st.presentedFrames >= count && st.framesDecoded >= count ? st : null;
      },
      { timeout, what: `${count} decoded frames` },
    );
  }

  /** Messages received on `label` from index `from` on ({t, kind, data, size}; binary data in base64). */
  messages(label, from = 0) {
    return this.call("messages", label, from);
  }

  /** Waits for a message on `label` (from index `from`) that `pred(msg)` accepts; resolves with it. */
  waitForMessage(label, pred, { timeout = 10_000, from = 0, what } = {}) {
    return waitFor(
      async () => {
        const list = await this.messages(label, from);
        return list.find(pred) ?? null;
      },
      { timeout, what: what ?? `a message on "${label}"` },
    );
  }

  /** Forgets a channel's recorded messages; keepBinary false counts binary messages without keeping them. */
  clearMessages(label, keepBinary) {
    return this.call("clearMessages", label, keepBinary);
  }

  sendText(label, text) {
    return this.call("sendText", label, text);
  }

  /** Sends `bytes` (Buffer, Uint8Array or array of numbers) as one binary message. */
  sendBinary(label, bytes) {
    return this.call("sendBinary", label, Buffer.from(bytes).toString("base64"));
  }

  bufferedAmount(label) {
    return this.call("bufferedAmount", label);
  }

  /** Sends a raw signaling message. */
  sendSignaling(msg) {
    return this.call("sendSignaling", msg);
  }

  /** The signaling messages received: their types, or whole with full = true. */
  received(full = false) {
    return this.call("received", full);
  }

  sent() {
    return this.call("sent");
  }

  /** Milestones with page times in ms: connect, connect_to_host, offer, answer, pc connected, ... */
  timeline() {
    return this.call("timeline");
  }

  /** Average colour {r, g, b, width, height} of the decoded picture (or of rect {x, y, w, h}); null before a picture. */
  averageColor(rect) {
    return this.call("averageColor", rect);
  }

  pixel(x, y) {
    return this.call("pixel", x, y);
  }

  /** The inbound video's getStats() figures and the presented-frame count. */
  videoStats() {
    return this.call("videoStats");
  }

  remoteDescription() {
    return this.call("remoteDescription");
  }

  localDescription() {
    return this.call("localDescription");
  }

  /** The viewer leaves: closes its peer connection and its signaling connection. */
  leave() {
    return this.call("close");
  }

  /** Closes only the signaling WebSocket. */
  closeSignaling(code = 1000) {
    return this.call("closeSignaling", code);
  }

  /** Closes the tab (its whole context). */
  async close() {
    await this.context.close().catch(() => {});
  }
}

/**
 * One binary "files" chunk: the transfer's 16 UUID bytes, the offset as 8 little-endian bytes,
 * then the payload.
 */
export function fileChunk(transferId, offset, payload) {
  const head = Buffer.alloc(24);
  Buffer.from(transferId.replace(/-/g, ""), "hex").copy(head, 0);
  head.writeBigUInt64LE(BigInt(offset), 16);
  return Buffer.concat([head, Buffer.from(payload)]);
}

/**
 * Sends `content` to the host as the file `filename` over "files", the way the viewer does:
 * offer, the host's answer, chunks of at most `chunkPayload` bytes, complete, the host's verdict.
 * Resolves with { transferId, answer, verdict } (the host's two answers, parsed); stops after
 * the answer when it is no "accept".
 */
export async function sendFileToHost(viewer, filename, content, { chunkPayload = 65512, timeout = 10_000 } = {}) {
  const transferId = crypto.randomUUID();
  const sha256 = createHash("sha256").update(content).digest("hex");
  const from = (await viewer.messages("files")).length;
  const answerFor = (types) =>
    viewer.waitForMessage(
      "files",
      (m) => {
        if (m.kind !== "text") return false;
        const msg = JSON.parse(m.data);
        return msg.transfer_id === transferId && types.includes(msg.type);
      },
      { from, timeout, what: `the host's ${types.join("/")} for ${filename}` },
    );
  await viewer.sendText("files", JSON.stringify({ type: "offer", transfer_id: transferId, filename, size: content.length, sha256 }));
  const answer = JSON.parse((await answerFor(["accept", "reject"])).data);
  if (answer.type !== "accept") return { transferId, answer, verdict: null };
  for (let offset = 0; offset < content.length; offset += chunkPayload) {
    await viewer.sendBinary("files", fileChunk(transferId, offset, content.subarray(offset, offset + chunkPayload)));
  }
  await viewer.sendText("files", JSON.stringify({ type: "complete", transfer_id: transferId }));
  const verdict = JSON.parse((await answerFor(["done", "error"])).data);
  return { transferId, answer, verdict };
}

/** Whether two colours agree per channel within `tolerance` (a YUV round trip moves a few steps). */
export function colorClose(actual, expected, tolerance = 12) {
  return (
    !!actual &&
    Math.abs(actual.r - expected.r) <= tolerance &&
    Math.abs(actual.g - expected.g) <= tolerance &&
    Math.abs(actual.b - expected.b) <= tolerance
  );
}

/** "#rrggbb" or "rrggbb" to {r, g, b}. */
export function parseColor(text) {
  const hex = text.replace(/^#/, "");
  return { r: parseInt(hex.slice(0, 2), 16), g: parseInt(hex.slice(2, 4), 16), b: parseInt(hex.slice(4, 6), 16) };
}

// ---- A whole stack ----------------------------------------------------------------------------------

/**
 * Starts a signaling server and a host, waits for its registration, and launches Chromium.
 * Options go to startHost (autoAccept, env, ...); xvfb ("auto" by default: for any host but the
 * stub) starts a private Xvfb whose display the host gets, of size `screen` ({width, height},
 * default 1280x720), painted `screenColor` ("#rrggbb") before the host starts when given.
 * Resolves with { server, host, browser, xvfb, hostId, password, stop() }; stop() ends
 * everything it started.
 */
export async function startStack({ xvfb = "auto", screen: screenSize = {}, screenColor, ...hostOptions } = {}) {
  const done = cleanup();
  try {
    const program = hostOptions.program ?? hostProgram();
    let screen = null;
    if (xvfb === true || (xvfb === "auto" && !hostIsStub(program) && !hostOptions.display)) {
      screen = await startXvfb(screenSize);
      done.add(() => screen.stop());
      if (screenColor) await screen.paint(screenColor);
    }
    const server = await startSignalingServer();
    done.add(() => server.stop());
    const host = await startHost({ signalingUrl: server.wsUrl, program, display: screen?.display, ...hostOptions });
    done.add(() => host.stop());
    const [{ hostId, password }, browser] = await Promise.all([host.waitForRegistered(), launchBrowser()]);
    done.add(() => browser.shutdown());
    return { server, host, browser, xvfb: screen, hostId, password, stop: () => done.run() };
  } catch (e) {
    await done.run().catch(() => {});
    throw e;
  }
}

/**
 * Times of one viewer's handshake in ms, from the page's own clock: from connect_to_host to the
 * offer, to the answer, to the peer connection's "connected", to the first presented frame
 * (null for a milestone not reached).
 */
export async function handshakeTimes(viewer) {
  const tl = await viewer.timeline();
  const at = (what) => tl.find((m) => m.what === what)?.t ?? null;
  const start = at("connect_to_host");
  const since = (what) => (start === null || at(what) === null ? null : at(what) - start);
  return { offer: since("offer"), answer: since("answer"), connected: since("pc connected"), firstFrame: since("first frame") };
}
