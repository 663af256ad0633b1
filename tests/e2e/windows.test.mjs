// The program's windows under a window manager (openbox) and a compositing manager (xcompmgr)
// on Xvfb: what closing the main window does in each host status, and the overlay, which shows
// while a viewer is connected, lets the windows beneath show through it, takes no input (a click
// on its area reaches the window beneath) and goes away with the session; and the windows a page
// asks for, which never stay behind. Screenshots of the screen go to test-results/windows/.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { E2E_DIR, launchBrowser, openViewer, startSignalingServer, waitFor, withTimeout } from "./lib/harness.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";
import {
  clickAt,
  coverPage,
  grabScreen,
  hostEnv,
  ok,
  overrideRedirect,
  rgbOf,
  sameColour,
  startCompositor,
  startNotificationArea,
  startSessionBus,
  startWindowManager,
} from "./lib/desktop.mjs";
import { recordInput } from "./lib/input.mjs";
import { startProgram } from "./lib/shell.mjs";

const MAIN = "Vorlan";
const OVERLAY = "Vorlan overlay";
const SCREEN = { width: 1280, height: 720 };
const SHOTS = join(E2E_DIR, "test-results/windows");

const status = async (page) => (await ok(page, "get_host_snapshot"))?.status.kind ?? null;
const mapped = async (app, name) => (await app.windowInfo(name))?.mapped === true;

async function waitStatus(page, kind) {
  await waitFor(async () => (await status(page)) === kind, { timeout: 15_000, what: `host status ${kind}` });
}

async function waitMapped(app, name, want) {
  await waitFor(async () => (await mapped(app, name)) === want, { what: `${name} ${want ? "on" : "off"} screen` });
}

describe("closing the main window ends the program while no viewer is in play", () => {
  // Each case: how to bring the program into its state before the close.
  const cases = [
    { name: "before any host started", prepare: async () => {} },
    {
      name: "with the host idle",
      prepare: async (main) => {
        await ok(main, "start_host");
        await waitStatus(main, "idle");
      },
    },
    {
      name: "with the host unable to reach the signaling server",
      signaling: "ws://127.0.0.1:9/ws",
      prepare: async (main) => {
        await ok(main, "start_host");
        await waitStatus(main, "signaling_error");
      },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const server = await startSignalingServer();
      const app = await startProgram({ screen: SCREEN, env: hostEnv(server, c.signaling ? { VORLAN_SIGNALING_URL: c.signaling } : {}) });
      const wm = await startWindowManager(app.display);
      const compositor = await startCompositor(app.display);
      try {
        const main = app.page("main");
        await c.prepare(main);
        await waitMapped(app, MAIN, true);
        await app.closeWindow(MAIN);
        const exited = await waitFor(() => app.exited(), { timeout: 10_000, what: "the program to end" });
        assert.deepEqual(exited, { code: 0, signal: null });
      } finally {
        await compositor.stop();
        await wm.stop();
        await app.stop();
        await server.stop();
      }
    });
  }
});

describe("a host with a viewer in play, under openbox and xcompmgr", () => {
  let bus, area, server, app, wm, compositor, main, browser, item;

  before(async () => {
    bus = await startSessionBus();
    area = await startNotificationArea(bus.address);
    server = await startSignalingServer();
    app = await startProgram({ screen: SCREEN, env: hostEnv(server, { DBUS_SESSION_BUS_ADDRESS: bus.address }) });
    wm = await startWindowManager(app.display);
    compositor = await startCompositor(app.display);
    main = app.page("main");
    await ok(main, "start_host");
    await waitStatus(main, "idle");
    [item] = await area.waitForItems(1);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.shutdown?.();
    await browser?.close?.().catch(() => {});
    await compositor?.stop();
    await wm?.stop();
    await app?.stop();
    await server?.stop();
    await area?.stop();
    await bus?.stop();
  });

  // A viewer waiting for approval: the product's, or (`holdAnswer`) the test page that keeps the
  // host's offer unanswered.
  const connectViewer = async ({ holdAnswer = false } = {}) => {
    const { hostId } = await ok(main, "get_host_snapshot");
    let viewer;
    if (holdAnswer) {
      viewer = await openViewer(browser);
      await viewer.connect({ signalingUrl: server.wsUrl, hostId: hostId.replace(/-/g, ""), autoAnswer: false });
    } else {
      viewer = await openProductViewer(browser, { signalingUrl: server.wsUrl, hostId });
    }
    await waitStatus(main, "pending_viewer");
    return viewer;
  };

  // `via`: how the window comes back, the menu's "Show window" or a left click on the icon.
  const closeHidesMain = async (kind, via = "menu") => {
    await waitMapped(app, MAIN, true);
    await app.closeWindow(MAIN);
    await waitMapped(app, MAIN, false);
    assert.equal(app.exited(), null, "the program goes on");
    assert.equal(await status(main), kind, "the host keeps its viewer");
    // The tray brings it back.
    // The page puts the labels in its own language: "Show window" is the menu's second entry.
    if (via === "menu") await area.click(item, (await area.menu(item))[1].label);
    else await area.activate(item);
    await waitMapped(app, MAIN, true);
  };

  // stays on the test page: its viewer holds back its answer on purpose, so that the host stays
  // "connecting"
  test("while a viewer waits for approval, and while it is connecting, closing only hides the window", async () => {
    const viewer = await connectViewer({ holdAnswer: true });
    await closeHidesMain("pending_viewer");
    assert.equal(await mapped(app, OVERLAY), false);
    await ok(main, "accept_pending");
    await waitStatus(main, "connecting");
    await closeHidesMain("connecting", "icon");
    assert.equal(await mapped(app, OVERLAY), false, "the overlay waits for the connection");
    await ok(main, "disconnect_active_host");
    await waitStatus(main, "idle");
    await viewer.close?.();
  });

  test("the overlay shows with the session, lets clicks through to the window beneath, and goes away after it", async () => {
    // A window of another program where the overlay will lie over it.
    const beneath = await recordInput(app.display, { x: 200, y: 200, width: 400, height: 300 });
    try {
      assert.equal(await mapped(app, OVERLAY), false);
      const viewer = await connectViewer();
      await ok(main, "accept_pending");
      await viewer.waitForConnected();
      await waitStatus(main, "connected");
      await waitMapped(app, OVERLAY, true);
      const info = await app.windowInfo(OVERLAY);
      assert.deepEqual([info.width, info.height], [SCREEN.width, SCREEN.height], "it covers the screen");
      assert.equal(await overrideRedirect(app.display, OVERLAY), true, "no window manager frames or focuses it");

      // The main window lies beneath the overlay's middle and its top right corner (left of the
      // badge); turned one colour, it shows through both, the corner's translucent pixels
      // included, and the frame stays on top.
      const shade = rgbOf("#1f9d55");
      const spots = { middle: [SCREEN.width / 2, SCREEN.height / 2], corner: [SCREEN.width - 360, 50] };
      await coverPage(main, "#1f9d55");
      let screen;
      await waitFor(
        async () => {
          screen = await grabScreen(app.display);
          return Object.values(spots).every((p) => sameColour(screen.pixel(...p), shade));
        },
        { timeout: 15_000, what: "the main window through the overlay" },
      ).catch((e) => {
        if (!screen) throw e;
      });
      await mkdir(SHOTS, { recursive: true });
      await screen.save(join(SHOTS, "overlay-composited.png"));
      for (const [name, p] of Object.entries(spots)) assert.ok(sameColour(screen.pixel(...p), shade), `${name}: ${screen.pixel(...p)}`);
      assert.ok(sameColour(screen.pixel(1, SCREEN.height / 2), rgbOf("#dc2626")), `the frame: ${screen.pixel(1, SCREEN.height / 2)}`);
      await coverPage(main, null);

      const from = beneath.mark();
      await clickAt(app.display, 400, 350);
      const press = await beneath.waitForLine((l) => l.type === "button" && l.pressed && l.button === 1, { from, what: "the click beneath the overlay" });
      assert.deepEqual([press.root_x, press.root_y], [400, 350]);
      assert.equal(await mapped(app, OVERLAY), true, "the click did not close the overlay");

      // Closing main while connected hides it too.
      await closeHidesMain("connected");

      await viewer.close?.();
      await waitStatus(main, "idle");
      await waitMapped(app, OVERLAY, false);
    } finally {
      await beneath.stop();
    }
  });

  test("with the session over, closing the main window ends the program with 0", async () => {
    await waitStatus(main, "idle");
    await app.closeWindow(MAIN);
    const exited = await waitFor(() => app.exited(), { timeout: 10_000, what: "the program to end" });
    assert.deepEqual(exited, { code: 0, signal: null });
  });
});

describe("windows a page asks for", () => {
  let app, main;

  before(async () => {
    app = await startProgram({ screen: SCREEN });
    main = app.page("main");
  });

  after(async () => {
    await app?.stop();
  });

  // The engine's pages, counted where a debugger sees them: one per page the program holds.
  const pages = async () => {
    const res = await fetch(`http://127.0.0.1:${app.port}/json/list`);
    return (await res.json()).filter((t) => t.type === "page").length;
  };

  // Each case: what the page does with the window it gets from window.open(), and how long the
  // program may keep it. Nothing shows either way; the link-catching page behind it goes.
  const cases = [
    // Closed by its opener: it goes at once, well before the bound on unused windows could.
    { name: "one its opener closes goes at once", close: true, within: 8_000 },
    // Never sent anywhere: it goes after that bound (ten seconds).
    { name: "one never sent anywhere goes after a while", close: false, within: 30_000 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const baseline = await pages();
      // window.open() answers a user's click only: a real click on a button of the page's.
      const box = await main.evaluate((close) => {
        const b = document.createElement("button");
        b.id = "e2e-open";
        b.textContent = "open";
        b.style.cssText = "position:fixed;left:10px;top:10px;z-index:2147483647;padding:20px";
        window.__opened = 0;
        b.onclick = () => {
          const w = window.open();
          if (w) window.__opened++;
          if (w && close) w.close();
        };
        document.body.appendChild(b);
        const r = b.getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      }, c.close);
      const started = Date.now();
      const times = 8;
      try {
        for (let i = 0; i < times; i++) await withTimeout(main.mouse.click(box.x, box.y), 10_000, "a click on the button");
        assert.equal(await main.evaluate(() => window.__opened), times, "every click opened a window");
        await waitFor(async () => (await pages()) === baseline, {
          timeout: Math.max(c.within - (Date.now() - started), 1),
          interval: 200,
          what: `the program back to its ${baseline} pages`,
        });
      } finally {
        await main.evaluate(() => document.getElementById("e2e-open")?.remove());
      }
      assert.equal(app.exited(), null);
    });
  }
});
