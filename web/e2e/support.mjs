// What the browser tests share: a static server for a built interface, a build
// against the stand-in account service, and headless Debian Chromium.
import http from "node:http";
import { mkdtemp, readFile, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const WEB_DIR = fileURLToPath(new URL("..", import.meta.url));
export const RESULTS_DIR = join(WEB_DIR, "test-results");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
};

/** Serves the files under root on 127.0.0.1 at a free port. */
export async function startStaticServer(root) {
  const base = resolve(root);
  const server = http.createServer(async (req, res) => {
    try {
      const path = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
      if (path === "/favicon.ico") {
        // the documents name no icon; the program's window has its own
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
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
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

/** Builds the interface with the account service's address and key into a temporary folder. */
export async function buildWithAccount(accountUrl, accountKey) {
  const outDir = await mkdtemp(join(tmpdir(), "vorlan-web-account-"));
  const saved = { url: process.env.VORLAN_ACCOUNT_URL, key: process.env.VORLAN_ACCOUNT_KEY };
  process.env.VORLAN_ACCOUNT_URL = accountUrl;
  process.env.VORLAN_ACCOUNT_KEY = accountKey;
  try {
    const { build } = await import("vite");
    await build({ root: WEB_DIR, logLevel: "error", build: { outDir, emptyOutDir: true } });
  } finally {
    for (const [name, value] of [["VORLAN_ACCOUNT_URL", saved.url], ["VORLAN_ACCOUNT_KEY", saved.key]]) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  }
  return { outDir, remove: () => rm(outDir, { recursive: true, force: true }) };
}

export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Headless Debian Chromium; Playwright gives each launch a fresh user-data-dir. */
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VORLAN_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    timeout: 30_000,
  });
}

/**
 * Stands in for the default signaling server (the one the interface uses outside the desktop
 * program) inside a browser context, so no page ever reaches the real one: its ICE-server
 * endpoint answers one loopback STUN server, and every message a page sends on a signaling
 * WebSocket is collected in `sent` and handed to `onMessage(msg, ws, index)` (ws: Playwright's
 * WebSocketRoute; index: which socket, from 0). `sockets` holds each socket's opening time.
 */
export async function stubDefaultSignaling(context, { onMessage } = {}) {
  const sent = [];
  const sockets = [];
  await context.route(/^https:\/\/signal\.vorlan\.app\//, (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ iceServers: [{ urls: ["stun:127.0.0.1:3478"] }] }) }),
  );
  await context.routeWebSocket(/^wss:\/\/signal\.vorlan\.app\//, (ws) => {
    const index = sockets.push(Date.now()) - 1;
    ws.onMessage((m) => {
      const msg = JSON.parse(String(m));
      sent.push(msg);
      onMessage?.(msg, ws, index);
    });
  });
  return { sent, sockets };
}

/** A new page that records console errors and uncaught exceptions. */
export async function openPage(browser, { settings, onboarded, colorScheme = "light", native, signaling } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme });
  // A bound for a busy two-core machine, where a page load can take seconds; not a speed check.
  context.setDefaultTimeout(30_000);
  const { sent: signalingSent, sockets: signalingSockets } = await stubDefaultSignaling(context, signaling);
  const errors = [];
  await context.addInitScript(
    ({ settings, onboarded }) => {
      if (sessionStorage.getItem("vorlan-test-seeded")) return;
      sessionStorage.setItem("vorlan-test-seeded", "1");
      if (settings) localStorage.setItem("vorlan:settings:v1", JSON.stringify(settings));
      if (onboarded) localStorage.setItem("vorlan:onboarded:v2", "1");
    },
    { settings, onboarded },
  );
  if (native) {
    const source = await readFile(join(WEB_DIR, "e2e/fake-native.js"), "utf8");
    await context.addInitScript({ content: `window.__VORLAN_TEST_NATIVE_CONFIG__ = ${JSON.stringify(native)};\n${source}` });
  }
  const page = await context.newPage();
  page.on("console", (msg) => {
    if (msg.type() === "error") errors.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => errors.push(`page: ${err.message}`));
  page.on("response", (res) => {
    if (res.status() >= 400) errors.push(`HTTP ${res.status()}: ${res.url()}`);
  });
  // A request the page itself gave up (a reload or navigation cancels the fonts still loading)
  // fails as net::ERR_ABORTED; that is not a fault of the interface.
  page.on("requestfailed", (req) => {
    const reason = req.failure()?.errorText ?? "";
    if (reason === "net::ERR_ABORTED") return;
    errors.push(`request failed: ${req.url()} ${reason}`);
  });
  return { context, page, errors, signalingSent, signalingSockets };
}
