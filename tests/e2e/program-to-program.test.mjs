// Program to program: two copies of the desktop program `vorlan`, each on its own Xvfb screen
// with its own home folder, meet through the loopback signaling server. One hosts from its
// pairing page (ID, PIN, prompts); the other connects from its session screen by code (and
// PIN) and shows the host's screen. Playwright attaches to both over CDP.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { grabScreen } from "./lib/desktop.mjs";
import { E2E_DIR, SOURCE_DIR, paintScreen, startSignalingServer, waitFor } from "./lib/harness.mjs";
import { recordInput } from "./lib/input.mjs";
import { waitForVideoColor } from "./lib/picture.mjs";
import { attr, bound, click, count, invoke, openSession, pairingCredentials, present, startCopy, text } from "./lib/programs.mjs";

const LOCALES = join(SOURCE_DIR, "web/src/shared/locales");
const TEXTS = {
  tr: JSON.parse(await readFile(join(LOCALES, "tr.json"), "utf8")),
  en: JSON.parse(await readFile(join(LOCALES, "en.json"), "utf8")),
};
/** The text of `key` ("a.b.c") in the language the page shows. */
async function shown(page, key) {
  const lang = await page.evaluate(() => document.documentElement.lang);
  return key.split(".").reduce((o, k) => o?.[k], TEXTS[lang] ?? TEXTS.tr);
}

/** Runs `change(arg)` in the page, reloads it and waits for the new page's first render. */
async function reloaded(page, change, arg) {
  await page.evaluate(change, arg);
  await page.evaluate(() => {
    window.__beforeReload = true;
    setTimeout(() => location.reload(), 0);
  });
  await waitFor(() => page.evaluate(() => !window.__beforeReload && document.querySelector("#root")?.childElementCount > 0).catch(() => false), {
    timeout: 20_000,
    what: "the page after its reload",
  });
}

/** The reconnect lines of the viewer's console from `from` on. */
const reconnectLines = (viewer, from) => viewer.consoleLines.slice(from).filter((l) => l.includes("[vorlan-reconnect]"));

/**
 * Watches the host's page for its prompt to the user; `asked()` says how many times it opened
 * since. A prompt that comes again (a viewer asking once more) counts twice.
 */
async function watchPrompts(host) {
  await host.page.evaluate(() => {
    window.__prompts = 0;
    let open = false;
    const look = () => {
      const now = document.querySelector('[data-testid="pending-viewer-modal"]') !== null;
      if (now && !open) window.__prompts++;
      open = now;
    };
    window.__promptWatch?.disconnect();
    window.__promptWatch = new MutationObserver(look);
    window.__promptWatch.observe(document.body, { childList: true, subtree: true });
    look();
  });
  return { asked: () => host.page.evaluate(() => window.__prompts) };
}

/**
 * The names of the window that has the X input focus on `display` and of its ancestors up to
 * the root, joined by " < " ("" for windows without names): a toolkit may focus a window of its
 * own inside the named top-level one.
 */
async function focusedWindowName(display) {
  const env = { ...process.env, DISPLAY: display };
  const x = (cmd, args) => promisify(execFile)(cmd, args, { env }).then((r) => r.stdout, (e) => e.stdout ?? "");
  const names = [];
  let id = (await x("xdotool", ["getwindowfocus"])).trim();
  for (let depth = 0; id && depth < 8; depth++) {
    const tree = await x("xwininfo", ["-id", id, "-tree"]);
    names.push(tree.match(/Window id: \S+ "([^"]*)"/)?.[1] ?? "");
    const parent = tree.match(/Parent window id: (\S+)( \(the root window\))?/);
    if (!parent || parent[2]) break;
    id = parent[1];
  }
  return names.join(" < ");
}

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

  test("the accept prompt says in both languages what each mode does on Linux", async () => {
    await openSession(viewer, hostId, null);
    const modal = '[data-testid="pending-viewer-modal"]';
    await present(host.page, modal);
    const stored = await host.page.evaluate(() => localStorage.getItem("vorlan:settings:v1"));
    try {
      for (const lang of ["tr", "en"]) {
        await reloaded(host.page, (lang) => {
          const s = JSON.parse(localStorage.getItem("vorlan:settings:v1") ?? "null") ?? { scaleMode: "fit", showStats: false, theme: "system", analyticsOptIn: false };
          localStorage.setItem("vorlan:settings:v1", JSON.stringify({ ...s, locale: lang }));
        }, lang);
        await host.page.waitForFunction((lang) => document.documentElement.lang === lang, lang);
        await present(host.page, modal);
        const hints = await host.page.evaluate((m) => [...document.querySelectorAll(`${m} button span:last-child`)].slice(0, 2).map((e) => e.textContent), modal);
        const texts = TEXTS[lang].host.pending;
        assert.deepEqual(hints, [texts.accept_host_hint, texts.accept_normal_hint], lang);
        for (const t of [...hints, TEXTS[lang].host.control_request.description]) {
          assert.doesNotMatch(t, /UAC|admin/i, `${lang}: ${t}`);
          assert.match(t, lang === "tr" ? /kilitli/ : /locked/, `${lang}: ${t}`);
        }
        await shot(host, `04b-accept-prompt-${lang}`);
      }
    } finally {
      await reloaded(host.page, (s) => {
        if (s === null) localStorage.removeItem("vorlan:settings:v1");
        else localStorage.setItem("vorlan:settings:v1", s);
      }, stored);
    }
    await present(host.page, modal);
    await click(host.page, '[data-testid="accept-host"]');
    await present(viewer.page, '[data-testid="session-live"]');
    await leave(viewer, host);
  });

  test("a viewer the host refuses shows the refusal at once, and the host is not asked again", async () => {
    const from = viewer.consoleLines.length;
    const prompts = await watchPrompts(host);
    await openSession(viewer, hostId, null);
    await present(host.page, '[data-testid="pending-viewer-modal"]');
    await click(host.page, '[data-testid="reject-viewer"]');
    const card = '[data-testid="session-error"]';
    await present(viewer.page, card, { timeout: 10_000 });
    await shot(viewer, "05-rejected-viewer");
    assert.equal(await attr(viewer.page, card, "data-error"), "host_rejected");
    assert.equal(await count(viewer.page, '[data-testid="session-live"]'), 0);
    // longer than the whole reconnect schedule (1 + 2 + 4 s): nobody asks the host again
    await new Promise((r) => setTimeout(r, 8_000));
    assert.equal(await prompts.asked(), 1);
    assert.deepEqual(reconnectLines(viewer, from), []);
    assert.equal(await attr(viewer.page, card, "data-error"), "host_rejected");
    await click(viewer.page, '[data-testid="session-back"]');
    await present(host.page, '[data-testid="pairing-page"][data-status="idle"]');
  });

  test("the host's user ending the session reaches the viewer as that at once, and nothing reconnects", async () => {
    await openSession(viewer, hostId, null);
    await present(host.page, '[data-testid="pending-viewer-modal"]');
    await click(host.page, '[data-testid="accept-host"]');
    await present(viewer.page, '[data-testid="session-live"]');
    await present(viewer.page, '[data-testid="session-channel"][data-dc="open"]');
    const from = viewer.consoleLines.length;
    const prompts = await watchPrompts(host);
    // what the screen shows from the click on: the card must come without a "reconnecting" on the way
    await viewer.page.evaluate(() => {
      window.__statusTexts = [];
      new MutationObserver(() => {
        const s = document.querySelector('[data-testid="session-status"] [role="status"]')?.textContent;
        if (s && window.__statusTexts.at(-1) !== s) window.__statusTexts.push(s);
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await click(host.page, '[data-testid="host-disconnect"]');
    const card = '[data-testid="session-error"]';
    await present(viewer.page, card, { timeout: 10_000 });
    await shot(viewer, "06-host-ended-viewer");
    assert.equal(await attr(viewer.page, card, "data-error"), "host_disconnected");
    assert.equal(await text(viewer.page, `${card} h2`), await shown(viewer.page, "errors.host_disconnected.title"));
    await new Promise((r) => setTimeout(r, 8_000));
    assert.deepEqual(reconnectLines(viewer, from), []);
    assert.equal(await prompts.asked(), 0);
    const reconnecting = (await shown(viewer.page, "session.state_reconnecting")).replace(/\{\{.*$/, "");
    const texts = await viewer.page.evaluate(() => window.__statusTexts);
    assert.ok(!texts.some((t) => t.startsWith(reconnecting)), JSON.stringify(texts));
    await present(host.page, '[data-testid="pairing-page"][data-status="idle"]');
    await click(viewer.page, '[data-testid="session-back"]');
  });

  test("a control request raises and focuses the host's window with its whole title; Deny shows the viewer the refusal", async () => {
    await openSession(viewer, hostId, null);
    await present(host.page, '[data-testid="pending-viewer-modal"]');
    await click(host.page, '[data-testid="accept-normal"]');
    await present(viewer.page, '[data-testid="session-live"]');
    await present(viewer.page, '[data-testid="session-channel"][data-dc="open"]');
    // another program's window over the host's window, with the focus
    const other = await recordInput(host.app.display);
    try {
      const windowArea = async () => {
        const screen = await grabScreen(host.app.display);
        let lit = 0;
        for (let y = 40; y < 760; y += 40) for (let x = 40; x < 1240; x += 40) if (screen.pixel(x, y).some((c) => c > 0)) lit++;
        return { lit, screen };
      };
      assert.equal((await windowArea()).lit, 0, "the other window covers the host's window");
      assert.equal(await focusedWindowName(host.app.display), "");

      await click(viewer.page, '[data-testid="tool-request_control"]');
      const modal = '[data-testid="control-request-modal"]';
      await present(host.page, modal);
      let area;
      await waitFor(async () => (area = await windowArea()).lit > 100, { timeout: 10_000, what: "the host's window raised over the other" });
      await area.screen.save(join(SHOTS, "07-control-request-host-screen.png"));
      let focused = "";
      await waitFor(async () => /Vorlan/.test((focused = await focusedWindowName(host.app.display))), {
        timeout: 10_000,
        what: "the host's window focused",
      }).catch((e) => {
        e.message += ` (focus on "${focused}")`;
        throw e;
      });
      // the title is whole: one line or wrapped, never cut, and inside the window
      const title = await host.page.evaluate((m) => {
        const h = document.querySelector(`${m} h2`);
        const r = h.getBoundingClientRect();
        return { text: h.textContent, cut: h.scrollWidth > h.clientWidth, inside: r.top >= 0 && r.left >= 0 && r.right <= innerWidth && r.bottom <= innerHeight };
      }, modal);
      assert.deepEqual(title, { text: await shown(host.page, "host.control_request.title"), cut: false, inside: true });
      await shot(host, "07-control-request-host");

      await click(host.page, '[data-testid="deny-control"]');
      await present(host.page, modal, { gone: true });
      const denied = await shown(viewer.page, "session.control_denied_toast");
      await waitFor(async () => (await text(viewer.page, '[data-testid="session-toast"]')) === denied, {
        timeout: 10_000,
        what: "the viewer's notice that control was refused",
      });
      await shot(viewer, "07-control-denied-viewer");
      assert.equal(await count(viewer.page, '[data-testid="session-live"]'), 1);
    } finally {
      await other.stop();
      await leave(viewer, host);
    }
  });

  test("a host that finds no address for the viewer leaves the viewer on the error screen with the reason, within its bound", async () => {
    // A third copy whose only address for the peer connection is one this machine does not
    // have: it takes the viewer and sends its offer, but no connection can ever come up.
    const lonely = await startCopy("lonely", server.wsUrl, { width: 1280, height: 800 }, { VORLAN_ICE_LOCAL_ADDRESSES: "192.0.2.1" });
    try {
      const { code, pin: lonelyPin } = await pairingCredentials(lonely);
      await server.waitRegistered(code);
      await openSession(viewer, code, lonelyPin);
      await present(viewer.page, '[data-testid="session-status"][data-state="connecting"]');
      const card = '[data-testid="session-error"]';
      // the peer connection's bound (30 s) from the offer, and the time to get there
      await present(viewer.page, card, { timeout: 60_000 });
      await shot(viewer, "08-no-address-viewer");
      // Whichever ends the attempt first, the viewer's own bound or the peer connection giving
      // up on its candidates (quick on an idle machine), the screen says why.
      const kind = await attr(viewer.page, card, "data-error");
      assert.ok(kind === "connect_timeout" || kind === "webrtc_failed", `the attempt ended as ${kind}`);
      if (kind === "connect_timeout") {
        const body = (await shown(viewer.page, "errors.connect_timeout.peer")).replace("{{seconds}}", "30");
        assert.equal(await text(viewer.page, `${card} p`), body);
      }
    } finally {
      if (await count(viewer.page, '[data-testid="session-back"]')) await click(viewer.page, '[data-testid="session-back"]');
      await lonely.stop();
    }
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

describe("two copies on one machine folder, and the PIN's rotation by its timer", () => {
  let server;
  let machine;
  let first;
  let second;
  // The first copy checks the rotation every 2 s, and its PIN (one day old) is due 40 s after
  // it starts: it starts with the PIN it has, then rotates while its page is open.
  const DUE_IN_S = 40;

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    server = await startSignalingServer();
    machine = await mkdtemp(join(tmpdir(), "vorlan-p2p-machine-"));
    await mkdir(join(machine, "Vorlan"), { recursive: true });
    const lastRotatedAt = Math.floor(Date.now() / 1000) - 86_400 + DUE_IN_S;
    await writeFile(join(machine, "Vorlan/host.password.meta"), JSON.stringify({ lastRotatedAt, autoRotateDays: 1 }));
    first = await startCopy("first", server.wsUrl, { width: 1280, height: 800 }, { VORLAN_E2E_PIN_CHECK_SECONDS: "2" }, { machine });
  });
  after(async () => {
    for (const copy of [first, second]) {
      if (copy) await writeFile(join(SHOTS, `console-${copy.name}.txt`), copy.consoleLines.join("\n") + "\n");
    }
    await Promise.all([first?.stop(), second?.stop()]);
    await server?.stop();
    if (machine) await rm(machine, { recursive: true, force: true });
  });

  test("a second copy with the same host ID says another copy is registered, for as long as it is refused", async () => {
    const { code } = await pairingCredentials(first);
    await server.waitRegistered(code);
    await present(first.page, '[data-testid="signaling-state"][data-state="registered"]');
    second = await startCopy("second", server.wsUrl, { width: 1280, height: 800 }, {}, { machine });
    await second.page.waitForFunction(() => window.location.hash === "#/pairing");
    const refused = '[data-testid="signaling-state"][data-state="host_id_in_use"]';
    await present(second.page, refused, { timeout: 30_000 });
    assert.equal(await text(second.page, '[data-testid="host-id"]'), code);
    const banner = await text(second.page, '[data-testid="signaling-state"]');
    assert.ok(banner.startsWith(await shown(second.page, "pairing.host_id_in_use")), banner);
    // through the next refusals (the copy registers again after its back-off) the page never
    // claims the copy reachable
    await second.page.evaluate(() => {
      window.__signalingStates = [];
      new MutationObserver(() => {
        const s = document.querySelector('[data-testid="signaling-state"]')?.getAttribute("data-state") ?? "none";
        if (window.__signalingStates.at(-1) !== s) window.__signalingStates.push(s);
      }).observe(document.body, { childList: true, subtree: true, attributes: true });
    });
    // the copy's back-off waits 2, then 4 s (each within a fifth): two more refusals in 10 s
    await new Promise((r) => setTimeout(r, 10_000));
    const states = await second.page.evaluate(() => window.__signalingStates);
    assert.ok(states.every((s) => s === "host_id_in_use"), JSON.stringify(states));
    await shot(second, "09-host-id-in-use");
    await present(first.page, '[data-testid="signaling-state"][data-state="registered"]');
  });

  test("the pairing page shows the PIN the timer rotated, without a restart", async () => {
    await present(first.page, '[data-testid="host-pin"]');
    if ((await text(first.page, '[data-testid="host-pin"]')).includes("•")) await click(first.page, '[data-testid="toggle-pin"]');
    const before = await text(first.page, '[data-testid="host-pin"]');
    assert.match(before, /^\d{3}-\d{3}$/);
    let now = before;
    await waitFor(async () => (now = await text(first.page, '[data-testid="host-pin"]')) !== before, {
      timeout: (DUE_IN_S + 60) * 1000,
      interval: 250,
      what: "the rotated PIN on the open page",
    });
    assert.match(now, /^\d{3}-\d{3}$/);
    const snapshot = await invoke(first.page, "get_host_snapshot");
    assert.equal(snapshot.v.password, now);
    await shot(first, "10-rotated-pin");
  });
});
