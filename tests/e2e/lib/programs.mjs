// Copies of the desktop program `vorlan` that meet each other: each on its own Xvfb screen with
// its own home and machine-wide folders, pointed at one signaling server, driven over CDP.
// Waits and clicks go through the page's own DOM: Playwright's locators check visibility with
// what the engine's Chromium 102 lacks.
import { chown, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { waitFor } from "./harness.mjs";
import { startProgram } from "./shell.mjs";

/** What both programs need on loopback: WebRTC on 127.0.0.1 and the loopback STUN fallback. */
export function programEnv(signalingUrl) {
  return {
    VORLAN_SIGNALING_URL: signalingUrl,
    VORLAN_FALLBACK_STUN_URL: "stun:127.0.0.1:3478",
    VORLAN_ICE_LOCAL_ADDRESSES: "127.0.0.1",
    VORLAN_INPUT_DRY_RUN: "1",
    QTWEBENGINE_CHROMIUM_FLAGS: "--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns",
  };
}

/**
 * Starts one copy (`env` adds to its environment) and prepares its main page: console errors
 * collected. Each copy has its own machine-wide folder (as root it would be /var/lib/Vorlan for
 * both, and with it one host ID), unless `machine` names one to share; a shared folder stays
 * when the copy stops. `uid` runs the copy as that user, `program` names another build of the
 * program (startProgram's options).
 */
export async function startCopy(name, signalingUrl, screen, env = {}, { uid, program, machine: shared } = {}) {
  const machine = shared ?? (await mkdtemp(join(tmpdir(), `vorlan-p2p-${name}-`)));
  if (uid !== undefined && !shared) await chown(machine, uid, uid);
  const app = await startProgram({ env: { ...programEnv(signalingUrl), ProgramData: machine, ...env }, screen, uid, program });
  const page = app.page("main");
  const errors = [];
  const consoleLines = [];
  page.on("console", (m) => {
    consoleLines.push(`${m.type()} ${m.text()}`);
    if (m.type() === "error") errors.push(m.text());
  });
  page.on("pageerror", (e) => errors.push(e.message));
  page.setDefaultTimeout(20_000);
  return {
    name,
    app,
    page,
    errors,
    consoleLines,
    stop: async () => {
      await app.stop();
      if (!shared) await rm(machine, { recursive: true, force: true });
    },
  };
}

export async function present(page, selector, { gone = false, timeout = 20_000 } = {}) {
  await waitFor(async () => (await page.evaluate((s) => document.querySelector(s) !== null, selector)) !== gone, {
    timeout,
    interval: 50,
    what: `${selector} ${gone ? "gone" : "present"}`,
  });
}

export async function click(page, selector) {
  await present(page, selector);
  await page.evaluate((s) => document.querySelector(s).click(), selector);
}

export const count = (page, selector) => page.evaluate((s) => document.querySelectorAll(s).length, selector);
export const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
export const attr = (page, selector, name) => page.evaluate(([s, n]) => document.querySelector(s)?.getAttribute(n) ?? null, [selector, name]);

export const invoke = (page, cmd, args = {}) =>
  page.evaluate(
    ({ cmd, args }) => window.__VORLAN_NATIVE__.invoke(cmd, args).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) })),
    { cmd, args },
  );

/** Whether the program answers `cmd` (a command not in its table says "Command ... not found"). */
export async function bound(page, cmd, args) {
  const r = await invoke(page, cmd, args);
  return r.ok || !/^Command \S+ not found$/.test(r.e);
}

/** Opens the session screen for `code`, with `pin` in the navigation's state as the connect form does. */
export async function openSession(viewer, code, pin) {
  await viewer.page.evaluate(
    ({ code, pin }) => {
      const state = pin ? { usr: { password: pin }, key: "e2e", idx: 1 } : { usr: null, key: "e2e", idx: 1 };
      window.history.pushState(state, "", `#/session?code=${code}`);
      window.dispatchEvent(new PopStateEvent("popstate", { state: window.history.state }));
    },
    { code, pin },
  );
}

/** The host copy's code and PIN, read off its pairing page once its host is idle. */
export async function pairingCredentials(host) {
  await present(host.page, '[data-testid="pairing-page"][data-status="idle"]', { timeout: 60_000 });
  const code = await text(host.page, '[data-testid="host-id"]');
  await click(host.page, '[data-testid="toggle-pin"]');
  const pin = await text(host.page, '[data-testid="host-pin"]');
  return { code, pin };
}
