// The overlay page in the real program during a session: the red frame around the screen and
// the badge in the top right corner, in the language stored at start (Turkish with none); and
// what of it the screen shows with and without a compositing manager (xcompmgr): the window
// beneath shows through its middle either way, and through its translucent parts (the frame's
// glow, around the badge) only with one.
// Screenshots of the overlay page, of the main window and of the whole screen go to
// test-results/overlay/.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { E2E_DIR, launchBrowser, startSignalingServer, waitFor } from "./lib/harness.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";
import { compositorRunning, coverPage, grabScreen, hostEnv, ok, rgbOf, sameColour, startCompositor } from "./lib/desktop.mjs";
import { startProgram } from "./lib/shell.mjs";

const SHOTS = join(E2E_DIR, "test-results/overlay");
const OVERLAY = "Vorlan overlay";
const SCREEN = { width: 1280, height: 720 };
const FRAME = "#dc2626";

describe("the overlay during a session", () => {
  let server, app, main, browser, viewer, compositor;

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    server = await startSignalingServer();
    app = await startProgram({ screen: SCREEN, env: hostEnv(server) });
    main = app.page("main");
    await ok(main, "start_host");
    await waitFor(async () => (await ok(main, "get_host_snapshot"))?.status.kind === "idle", { timeout: 15_000, what: "an idle host" });
    browser = await launchBrowser();
  });

  after(async () => {
    await compositor?.stop();
    await viewer?.close?.();
    await browser?.shutdown?.();
    await app?.stop();
    await server?.stop();
  });

  const mapped = async () => (await app.windowInfo(OVERLAY))?.mapped === true;

  test("shows the frame and the badge while a viewer is connected, and goes away after", async () => {
    assert.equal(await mapped(), false, "no overlay before the session");
    const { hostId } = await ok(main, "get_host_snapshot");
    viewer = await openProductViewer(browser, { signalingUrl: server.wsUrl, hostId });
    await waitFor(async () => (await ok(main, "get_host_snapshot"))?.status.kind === "pending_viewer", { timeout: 15_000, what: "the viewer's request" });
    await ok(main, "accept_pending");
    await viewer.waitForConnected();
    await waitFor(mapped, { timeout: 15_000, what: "the overlay on screen" });

    const overlay = app.page("overlay");
    const drawn = await overlay.evaluate(() => {
      const frame = getComputedStyle(document.body, "::before");
      const badge = document.querySelector(".vorlan-badge");
      const dot = badge?.querySelector(".vorlan-dot");
      const r = badge?.getBoundingClientRect();
      return {
        frame: { position: frame.position, border: `${frame.borderTopWidth} ${frame.borderTopStyle} ${frame.borderTopColor}`, events: frame.pointerEvents },
        bodyEvents: getComputedStyle(document.body).pointerEvents,
        badge: badge && {
          role: badge.getAttribute("role"),
          name: badge.getAttribute("aria-label"),
          text: badge.textContent,
          top: r.top,
          rightGap: window.innerWidth - r.right,
          events: getComputedStyle(badge).pointerEvents,
        },
        dot: dot && { hidden: dot.getAttribute("aria-hidden"), animation: getComputedStyle(dot).animationName, colour: getComputedStyle(dot).backgroundColor },
        size: [window.innerWidth, window.innerHeight],
      };
    });
    assert.deepEqual(drawn, {
      frame: { position: "fixed", border: "4px solid rgb(220, 38, 38)", events: "none" },
      bodyEvents: "none",
      badge: { role: "status", name: "Vorlan oturum aktif", text: "Vorlan — ekran paylaşılıyor", top: 10, rightGap: 10, events: "none" },
      dot: { hidden: "true", animation: "vorlan-pulse", colour: "rgb(239, 68, 68)" },
      size: [SCREEN.width, SCREEN.height],
    });
    await overlay.screenshot({ path: join(SHOTS, "overlay-page.png") });
    await main.screenshot({ path: join(SHOTS, "main-during-session.png") });

    // On the screen, with the main window beneath the overlay turned one colour while the overlay
    // is up. The overlay's window is cut to a band along its edges and the top right corner, so
    // its middle shows the main window either way. Within the band, what the page leaves
    // transparent (beside the badge, inside the frame's glow) is black where no compositing
    // manager runs, and the window beneath where one does. The frame's outer 4 px are opaque.
    const middle = [SCREEN.width / 2, SCREEN.height / 2];
    const corner = [SCREEN.width - 360, 40]; // left of the badge, in the kept corner
    const edge = [1, SCREEN.height / 2];
    const cases = [
      { name: "without-compositor", compositor: false, beneath: "#2a6fdb", corner: "#000000" },
      { name: "with-compositor", compositor: true, beneath: "#1f9d55", corner: "#1f9d55" },
    ];
    for (const c of cases) {
      if (c.compositor) compositor = await startCompositor(app.display);
      assert.equal(await compositorRunning(app.display), c.compositor, c.name);
      await coverPage(main, c.beneath);
      let screen;
      const settled = async () => {
        screen = await grabScreen(app.display);
        return sameColour(screen.pixel(...middle), rgbOf(c.beneath)) && sameColour(screen.pixel(...corner), rgbOf(c.corner));
      };
      // The assertions below name what differs when the screen does not settle.
      await waitFor(settled, { timeout: 15_000, what: `${c.name}: the screen around the overlay` }).catch((e) => {
        if (!screen) throw e;
      });
      await screen.save(join(SHOTS, `screen-${c.name}.png`));
      const seen = { middle: screen.pixel(...middle), corner: screen.pixel(...corner), edge: screen.pixel(...edge) };
      const want = { middle: rgbOf(c.beneath), corner: rgbOf(c.corner), edge: rgbOf(FRAME) };
      for (const k of Object.keys(want)) assert.ok(sameColour(seen[k], want[k]), `${c.name}: ${k} ${seen[k]}, want ${want[k]}`);
    }
    await coverPage(main, null);
    assert.equal(await mapped(), true);

    await viewer.close?.();
    viewer = null;
    await waitFor(async () => !(await mapped()), { timeout: 20_000, what: "the overlay gone after the session" });
  });
});
