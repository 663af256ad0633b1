// The desktop program `vorlan` under test: started on its own Xvfb screen with a fresh home
// folder and the engine's remote debugging on a free port of 127.0.0.1, then attached to with
// Playwright over CDP.
//
//   const app = await startProgram();
//   const page = app.page("main");              // the main window's page
//   await page.evaluate(() => window.__VORLAN_NATIVE__.invoke("get_elevation_status", {}));
//   await app.stop();
import { spawn, execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";
import { chromium } from "playwright-core";
import { BUILD_DIR, XTOOL_PROGRAM, startXvfb, waitFor, withTimeout } from "./harness.mjs";

export const VORLAN_PROGRAM = join(BUILD_DIR, "app/vorlan");
export const ORIGIN = "vorlan-app://localhost";

const run = promisify(execFile);

/** A free TCP port of 127.0.0.1. */
export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/**
 * Starts the program. `env` adds to (or, with a value of undefined, removes from) its
 * environment. Resolves with { proc, display, home, port, browser, page(label), lines(),
 * waitForLine(re), openedLinks(), windowInfo(name), stop() }.
 */
export async function startProgram({
  env = {},
  screen = { width: 1920, height: 1080 },
  attach = true,
  // The engine's first start (its GPU process, the profile, both pages) took over 20 s on a
  // loaded machine; this bounds a start that hangs, not a slow one.
  timeout = 60_000,
  uid, // run as this user (and group) instead of ours
  args: programArgs = [], // the program's arguments (a link, say)
  program: programPath = VORLAN_PROGRAM, // another build of the program
} = {}) {
  if (!existsSync(programPath)) throw new Error(`vorlan not built: ${programPath}`);
  const xvfb = await startXvfb(screen);
  const home = await mkdtemp(join(tmpdir(), "vorlan-shell-"));
  // The system browser: records each link it is handed instead of opening it.
  const browserScript = join(home, "browser.sh");
  const linksFile = join(home, "opened-links.txt");
  await writeFile(browserScript, `#!/bin/sh\necho "$1" >> ${linksFile}\n`);
  await chmod(browserScript, 0o755);
  // xdg-open asks for the default handler of http(s) links before it looks at BROWSER, and a
  // machine with a browser installed has one: make the recorder that handler in this home.
  await mkdir(join(home, ".local/share/applications"), { recursive: true });
  await mkdir(join(home, ".config"), { recursive: true });
  await writeFile(
    join(home, ".local/share/applications/vorlan-test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Link recorder\nExec=${browserScript} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n`,
  );
  await writeFile(
    join(home, ".config/mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=vorlan-test-browser.desktop\nx-scheme-handler/https=vorlan-test-browser.desktop\n" +
      "x-scheme-handler/mailto=vorlan-test-browser.desktop\n",
  );
  const port = await freePort();
  const childEnv = {
    ...process.env,
    DISPLAY: xvfb.display,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_STATE_HOME: join(home, ".local/state"),
    BROWSER: browserScript,
    VORLAN_E2E_COMMANDS: "1",
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    NO_COLOR: "1",
  };
  delete childEnv.XDG_RUNTIME_DIR;
  delete childEnv.DBUS_SESSION_BUS_ADDRESS;
  // The program refuses to run as root unless this allows it (CI runs as root); a copy started as
  // another user never gets it.
  if (uid === undefined && process.getuid() === 0) childEnv.VORLAN_ALLOW_ROOT = "1";
  else delete childEnv.VORLAN_ALLOW_ROOT;
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete childEnv[k];
    else childEnv[k] = v;
  }
  const started = Date.now();
  if (uid !== undefined) await run("chown", ["-R", `${uid}:${uid}`, home]);
  const [program, args] =
    uid === undefined
      ? [programPath, programArgs]
      : ["setpriv", [`--reuid=${uid}`, `--regid=${uid}`, "--clear-groups", programPath, ...programArgs]];
  const child = spawn(program, args, { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  const out = [];
  let err = "";
  let exited = null;
  const exitPromise = new Promise((r) =>
    child.once("exit", (code, signal) => {
      exited = { code, signal };
      r(exited);
    }),
  );
  createInterface({ input: child.stdout, crlfDelay: Infinity }).on("line", (l) => {
    out.push(l);
    if (process.env.VORLAN_E2E_VERBOSE) process.stderr.write(`[vorlan] ${l}\n`);
  });
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => {
    err += d;
    if (err.length > 512 * 1024) err = err.slice(-256 * 1024);
    if (process.env.VORLAN_E2E_VERBOSE) process.stderr.write(`[vorlan:err] ${d}`);
  });

  const app = {
    proc: child,
    display: xvfb.display,
    home,
    port,
    started,
    browser: null,
    exitPromise,
    exited: () => exited,
    env: childEnv,
    lines: () => out.slice(),
    stderr: () => err,
    waitForLine: (re, opts = {}) =>
      waitFor(() => out.find((l) => re.test(l)), { timeout: 15_000, what: `a log line matching ${re}`, ...opts }),
    closeWindow: (title) => run(XTOOL_PROGRAM, [xvfb.display, "close", title]),
    openedLinks: async () => (await readFile(linksFile, "utf8").catch(() => "")).split("\n").filter(Boolean),
    windowInfo: (name) => windowInfo(xvfb.display, name),
    page: (label) => {
      const file = label === "main" ? "/index.html" : `/${label}.html`;
      for (const ctx of app.browser.contexts()) {
        for (const p of ctx.pages()) if (new URL(p.url()).pathname === file) return p;
      }
      throw new Error(`no page for window ${label}`);
    },
    async stop() {
      if (app.browser) await app.browser.close().catch(() => {});
      if (!exited) {
        child.kill("SIGTERM");
        const done = await Promise.race([exitPromise, new Promise((r) => setTimeout(() => r(null), 5_000))]);
        if (!done) {
          child.kill("SIGKILL");
          await exitPromise;
        }
      }
      await xvfb.stop();
      await rm(home, { recursive: true, force: true });
    },
  };
  if (!attach) return app;
  try {
    app.browser = await withTimeout(attachOverCdp(port, () => exited), timeout, "the program's remote debugging");
    await waitFor(() => pagesLoaded(app.browser), { timeout, what: "both windows' pages" });
  } catch (e) {
    await app.stop();
    throw new Error(`${e.message}\nexit: ${JSON.stringify(exited)}\nstdout:\n${out.slice(-40).join("\n")}\nstderr:\n${err.slice(-4000)}`);
  }
  return app;
}

async function attachOverCdp(port, exited) {
  const url = `http://127.0.0.1:${port}`;
  for (;;) {
    if (exited()) throw new Error("the program ended before its remote debugging answered");
    try {
      const res = await fetch(`${url}/json/version`);
      if (res.ok) break;
    } catch {
      /* not up yet */
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return chromium.connectOverCDP(url, { noDefaults: true });
}

function pagesLoaded(browser) {
  const paths = browser
    .contexts()
    .flatMap((c) => c.pages())
    .map((p) => {
      try {
        return new URL(p.url()).pathname;
      } catch {
        return "";
      }
    });
  return paths.includes("/index.html") && paths.includes("/overlay.html");
}

/**
 * The X11 state of the top-level window named `name`: { mapped, width, height, minWidth,
 * minHeight } or null when there is no such window.
 */
export async function windowInfo(display, name) {
  const env = { ...process.env, DISPLAY: display };
  let info;
  try {
    info = (await run("xwininfo", ["-name", name], { env })).stdout;
  } catch {
    return null;
  }
  const num = (re) => {
    const m = info.match(re);
    return m ? Number(m[1]) : null;
  };
  const id = info.match(/Window id: (0x[0-9a-f]+)/)?.[1];
  let hints = "";
  try {
    hints = (await run("xprop", ["-id", id, "WM_NORMAL_HINTS"], { env })).stdout;
  } catch {
    /* none */
  }
  const min = hints.match(/minimum size: (\d+) by (\d+)/);
  return {
    mapped: /Map State: IsViewable/.test(info),
    width: num(/Width: (\d+)/),
    height: num(/Height: (\d+)/),
    minWidth: min ? Number(min[1]) : null,
    minHeight: min ? Number(min[2]) : null,
  };
}

/** Chromium 102 lacks Element.checkVisibility, which Playwright's click and fill use. */
export async function installCheckVisibility(page) {
  await page.evaluate(() => {
    if (!Element.prototype.checkVisibility) {
      Element.prototype.checkVisibility = function () {
        const style = getComputedStyle(this);
        if (style.visibility === "hidden" || style.display === "none") return false;
        const r = this.getBoundingClientRect();
        return r.width > 0 || r.height > 0;
      };
    }
  });
}

/**
 * Takes `page` (the main window's) off the pairing page, which a fresh profile opens first and
 * which starts the host when it opens, and stops the host it started: for tests that start and
 * stop the host themselves. Waits for the page's own start first, so that it cannot land after
 * the stop.
 */
export async function withoutHost(page) {
  const call = (cmd) =>
    withTimeout(page.evaluate((c) => window.__VORLAN_NATIVE__.invoke(c, {}), cmd), 20_000, `the page's ${cmd}`);
  await waitFor(async () => (await call("get_host_snapshot")) !== null, { timeout: 30_000, what: "the pairing page's host" });
  await withTimeout(page.evaluate(() => (location.hash = "#/connections")), 10_000, "the connections page");
  await call("stop_host");
  await waitFor(async () => (await call("get_host_snapshot")) === null, { timeout: 20_000, what: "no host" });
}

/**
 * Starts another copy of the program `app` with `link`, as a desktop would when the user opens
 * the link; the copy hands it to the running one and ends. Resolves with its exit.
 */
export function startAgain(app, link) {
  return new Promise((resolve, reject) => {
    const child = spawn(VORLAN_PROGRAM, [link], { env: app.env, stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`the second copy did not end within 15 s:\n${err.slice(-2000)}`));
    }, 15_000);
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, err });
    });
  });
}
