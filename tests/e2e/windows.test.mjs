// The program's windows under a window manager (openbox) on Xvfb: what closing the main window
// does in each host status, and the overlay, which shows while a viewer is connected, takes no
// input (a click on its area reaches the window beneath) and goes away with the session.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openViewer, startSignalingServer, waitFor } from "./lib/harness.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";
import { clickAt, hostEnv, ok, overrideRedirect, startNotificationArea, startSessionBus, startWindowManager } from "./lib/desktop.mjs";
import { recordInput } from "./lib/input.mjs";
import { startProgram } from "./lib/shell.mjs";

const MAIN = "Vorlan";
const OVERLAY = "Vorlan overlay";
const SCREEN = { width: 1280, height: 720 };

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
      try {
        const main = app.page("main");
        await c.prepare(main);
        await waitMapped(app, MAIN, true);
        await app.closeWindow(MAIN);
        const exited = await waitFor(() => app.exited(), { timeout: 10_000, what: "the program to end" });
        assert.deepEqual(exited, { code: 0, signal: null });
      } finally {
        await wm.stop();
        await app.stop();
        await server.stop();
      }
    });
  }
});

describe("a host with a viewer in play, under openbox", () => {
  let bus, area, server, app, wm, main, browser, item;

  before(async () => {
    bus = await startSessionBus();
    area = await startNotificationArea(bus.address);
    server = await startSignalingServer();
    app = await startProgram({ screen: SCREEN, env: hostEnv(server, { DBUS_SESSION_BUS_ADDRESS: bus.address }) });
    wm = await startWindowManager(app.display);
    main = app.page("main");
    await ok(main, "start_host");
    await waitStatus(main, "idle");
    [item] = await area.waitForItems(1);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.shutdown?.();
    await browser?.close?.().catch(() => {});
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
