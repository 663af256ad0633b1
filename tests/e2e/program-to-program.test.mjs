// Program to program: two copies of the desktop program `vorlan`, each on its own Xvfb screen
// with its own home folder, meet through the loopback signaling server. One hosts from its
// pairing page (ID, PIN, prompts); the other connects from its session screen by code (and
// PIN) and shows the host's screen. Playwright attaches to both over CDP.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { E2E_DIR, paintScreen, startSignalingServer, waitFor } from "./lib/harness.mjs";
import { waitForVideoColor } from "./lib/picture.mjs";
import { attr, bound, click, count, openSession, present, startCopy, text } from "./lib/programs.mjs";

const SHOTS = join(E2E_DIR, "test-results/program-to-program");
// The host's program window (1280 x 800) covers the top left of its screen; the painted root
// shows in the bottom right corner, where the picture is sampled.
const SCREEN = { width: 1920, height: 1080 };
const ROOT_RECT = { x: SCREEN.width - 160, y: SCREEN.height - 120, w: 96, h: 64 };
const VIDEO = '[data-testid="session-video"]';

async function shot(copy, label) {
  await copy.page.screenshot({ path: join(SHOTS, `${label}-${copy.name}.png`) });
}

/** Leaves the session screen with its Back button; the host's page returns to its pairing body. */
async function leave(viewer, host) {
  await click(viewer.page, '[data-testid="session-back"]');
  await viewer.page.waitForFunction(() => window.location.hash === "#/connections");
  await present(host.page, '[data-testid="pairing-page"][data-status="idle"]');
}

describe("two copies of the program, program to program", () => {
  let server;
  let host;
  let viewer;
  let hostId;
  let pin;

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    server = await startSignalingServer();
    [host, viewer] = await Promise.all([startCopy("host", server.wsUrl, SCREEN), startCopy("viewer", server.wsUrl, undefined)]);
    await paintScreen(host.app.display, "#406080");
  });
  after(async () => {
    // each window's console, for reading after a failure
    for (const copy of [host, viewer]) {
      if (copy) await writeFile(join(SHOTS, `console-${copy.name}.txt`), copy.consoleLines.join("\n") + "\n");
    }
    await Promise.all([host?.stop(), viewer?.stop()]);
    await server?.stop();
  });

  test("the host's pairing page starts the host and shows its ID, PIN and QR code", async () => {
    // not onboarded yet: the program opens on the pairing page, which starts the host
    await host.page.waitForFunction(() => window.location.hash === "#/pairing");
    await present(host.page, '[data-testid="pairing-page"][data-status="idle"]');
    hostId = await text(host.page, '[data-testid="host-id"]');
    assert.match(hostId, /^\d{3}-\d{3}-\d{4}$/);
    assert.equal(await text(host.page, '[data-testid="host-pin"]'), "•••-•••");
    await click(host.page, '[data-testid="toggle-pin"]');
    pin = await text(host.page, '[data-testid="host-pin"]');
    assert.match(pin, /^\d{3}-\d{3}$/);
    await click(host.page, '[data-testid="toggle-qr"]');
    const qr = `canvas[aria-label="QR: ${hostId}"]`;
    await present(host.page, qr);
    // a drawn code: both module colours, nothing else
    const colours = await host.page.evaluate((s) => {
      const c = document.querySelector(s);
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      const seen = new Set();
      for (let i = 0; i < d.length; i += 4) seen.add(`${d[i]},${d[i + 1]},${d[i + 2]}`);
      return [...seen].sort();
    }, qr);
    assert.deepEqual(colours, ["251,250,245", "31,30,28"]);
    await server.waitRegistered(hostId);
    await shot(host, "01-pairing");
  });

  test("a viewer with the PIN is accepted at once and shows the host's screen", async (t) => {
    if (!(await bound(viewer.page, "compute_password_proof", { hostId, password: pin }))) {
      t.skip("compute_password_proof is not in the command table yet");
      return;
    }
    const statuses = [];
    await host.page.exposeFunction("__seenStatus", (s) => statuses.push(s)).catch(() => {});
    await host.page.evaluate(() => {
      const root = document.querySelector('[data-testid="pairing-page"]');
      new MutationObserver(() => window.__seenStatus(root.getAttribute("data-status"))).observe(root, { attributes: true });
    });
    await openSession(viewer, hostId, pin);
    await present(viewer.page, '[data-testid="session-live"]');
    await present(host.page, '[data-testid="connected-host-view"]');
    assert.ok(!statuses.includes("pending_viewer"), JSON.stringify(statuses));
    await waitForVideoColor(viewer.page, VIDEO, "#406080", { rect: ROOT_RECT });
    await shot(viewer, "02-pin-viewer");
    await shot(host, "02-pin-host");
    await leave(viewer, host);
  });

  test("a viewer without a PIN waits for the host's prompt, is accepted from it and sees the screen live", async () => {
    await openSession(viewer, hostId, null);
    await present(host.page, '[data-testid="pending-viewer-modal"]');
    await shot(host, "03-prompt-host");
    await shot(viewer, "03-prompt-viewer");
    assert.equal(await attr(viewer.page, '[data-testid="session-status"]', "data-state"), "connecting");
    await click(host.page, '[data-testid="accept-host"]');

    await present(viewer.page, '[data-testid="session-live"]');
    await present(viewer.page, '[data-testid="session-channel"][data-dc="open"]');
    await present(host.page, '[data-testid="connected-host-view"]');
    assert.equal(await count(host.page, '[data-testid="pending-viewer-modal"]'), 0);
    const rect = ROOT_RECT;
    await waitForVideoColor(viewer.page, VIDEO, "#406080", { rect });
    await paintScreen(host.app.display, "#c03020");
    await waitForVideoColor(viewer.page, VIDEO, "#c03020", { rect });
    await shot(viewer, "04-live-viewer");
    await shot(host, "04-live-host");
    // the first connected session marks the host's installation as onboarded
    assert.equal(await host.page.evaluate(() => localStorage.getItem("vorlan:onboarded:v2")), "1");
    await leave(viewer, host);
  });

  test("a viewer without a PIN that the host rejects never sees the screen and ends in an error after its reconnects", async () => {
    const from = viewer.consoleLines.length;
    await openSession(viewer, hostId, null);
    // each reconnect asks the host again; every prompt is rejected
    const card = '[data-testid="session-error"]';
    let rejected = 0;
    await waitFor(
      async () => {
        if (await count(viewer.page, card)) return true;
        if (await count(host.page, '[data-testid="pending-viewer-modal"]')) {
          await click(host.page, '[data-testid="reject-viewer"]');
          rejected++;
          await present(host.page, '[data-testid="pending-viewer-modal"]', { gone: true });
        }
        return false;
      },
      { timeout: 30_000, interval: 100, what: "the viewer's error card after the host's rejections" },
    );
    await shot(viewer, "05-rejected-viewer");
    // the first request and the three reconnects of the policy, each asked and rejected
    assert.equal(rejected, 4);
    const attempts = viewer.consoleLines.slice(from).filter((l) => l.includes("[vorlan-reconnect] attempt"));
    assert.deepEqual(
      attempts.map((l) => l.replace(/^\w+ /, "")),
      ["[vorlan-reconnect] attempt 1/3 in 1000 ms", "[vorlan-reconnect] attempt 2/3 in 2000 ms", "[vorlan-reconnect] attempt 3/3 in 4000 ms"],
    );
    assert.equal(await count(viewer.page, '[data-testid="session-live"]'), 0);
    assert.equal(await attr(viewer.page, card, "data-error"), "host_disconnected");
    await click(viewer.page, '[data-testid="session-back"]');
    await present(host.page, '[data-testid="pairing-page"][data-status="idle"]');
  });

  test("a signaling server killed mid-session ends the viewer's session; after its restart the host is found again", async () => {
    await openSession(viewer, hostId, null);
    await present(host.page, '[data-testid="pending-viewer-modal"]');
    await click(host.page, '[data-testid="accept-host"]');
    await present(viewer.page, '[data-testid="session-live"]');

    const port = server.port;
    await server.stop();
    // a signaling loss while the peer is connected ends the session as a disconnect: idle, no error
    await present(viewer.page, '[data-testid="session-status"][data-state="idle"]');
    assert.equal(await count(viewer.page, '[data-testid="session-error"]'), 0);
    await shot(viewer, "06-signaling-lost-viewer");

    server = await startSignalingServer({ args: ["--port", String(port)] });
    await server.waitRegistered(hostId, 30_000);
    await present(host.page, '[data-testid="pairing-page"][data-status="idle"]');
    await click(viewer.page, '[data-testid="session-back"]');
    await openSession(viewer, hostId, null);
    await present(host.page, '[data-testid="pending-viewer-modal"]');
    await click(host.page, '[data-testid="accept-host"]');
    await present(viewer.page, '[data-testid="session-live"]');
    await waitForVideoColor(viewer.page, VIDEO, "#c03020", { rect: ROOT_RECT });
    await leave(viewer, host);
  });

  test("no console errors in either window", () => {
    assert.deepEqual({ host: host.errors, viewer: viewer.errors }, { host: [], viewer: [] });
  });
});
