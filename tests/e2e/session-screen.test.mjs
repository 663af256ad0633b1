// The session screen program to program: two copies of `vorlan` (lib/programs.mjs), the host
// injecting for real into its own X display. Clicks, the wheel and keys land where the viewer
// sees them in every scale mode; a key held while the viewer's page loses the focus is
// released; clipboard text both ways; 200 MB files both ways with equal SHA-256; a hostile name
// from the host saved as a safe name in the viewer's Downloads; a recording saved as WebM, also
// when the host ends the session under it; the statistics panel's measured latency.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, open, readdir, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { activateWindow, startWindowManager } from "./lib/desktop.mjs";
import { dropOnWindow } from "./lib/drop.mjs";
import { sha256OfFile, writeGeneratedFile } from "./lib/files.mjs";
import { E2E_DIR, paintScreen, startSignalingServer, waitFor } from "./lib/harness.mjs";
import { inputEvents, ownClipboard, recordInput, waitForClipboard } from "./lib/input.mjs";
import { click, openSession, present, startCopy, text } from "./lib/programs.mjs";

const SHOTS = join(E2E_DIR, "test-results/session-screen");
const SCREEN = { width: 1920, height: 1080 };
const VIDEO = '[data-testid="session-video"]';
const BIG = 200 * 1000 * 1000;

/** The host's X events seen by `recorder` from `from`, once there are `count` of them. */
async function recorded(recorder, from, count) {
  try {
    await waitFor(() => inputEvents(recorder.lines(from)).length >= count, { what: `${count} input events at the host's X window` });
  } catch (e) {
    e.message += ` (got ${JSON.stringify(inputEvents(recorder.lines(from)))})`;
    throw e;
  }
  return inputEvents(recorder.lines(from));
}

/**
 * The page point (CSS px of the viewer's page) where the fraction (fx, fy) of the host's picture
 * is drawn, worked out from the element's box, the picture size and the CSS object-fit in use.
 */
async function pointOf(page, fx, fy) {
  return page.evaluate(
    ([s, fx, fy, hostWidth]) => {
      const v = document.querySelector(s);
      const r = v.getBoundingClientRect();
      const fit = getComputedStyle(v).objectFit;
      const a = v.videoWidth / v.videoHeight;
      let w;
      let h;
      if (fit === "none") {
        w = v.videoWidth;
        h = v.videoHeight;
      } else {
        const heightBound = fit === "cover" ? r.width / r.height <= a : r.width / r.height > a;
        h = heightBound ? r.height : r.width / a;
        w = heightBound ? r.height * a : r.width;
      }
      return { x: r.left + (r.width - w) / 2 + fx * w, y: r.top + (r.height - h) / 2 + fy * h, fit, hostPerCss: hostWidth / w };
    },
    [VIDEO, fx, fy, SCREEN.width],
  );
}

/**
 * Waits for one new file in `dir` (not in `before`) whose size stays `size`; resolves its name.
 * Files still being written (the browser's ".crdownload", the program's hidden ".name.part") are
 * not new files yet.
 */
async function newFile(dir, before, { size, timeout = 120_000 } = {}) {
  let name = null;
  const writing = (n) => n.endsWith(".crdownload") || (n.startsWith(".") && n.endsWith(".part"));
  await waitFor(
    async () => {
      const names = (await readdir(dir).catch(() => [])).filter((n) => !before.includes(n) && !writing(n));
      if (names.length !== 1) return false;
      const info = await stat(join(dir, names[0]));
      if (size !== undefined ? info.size !== size : info.size === 0) return false;
      name = names[0];
      return true;
    },
    { timeout, interval: 200, what: `a new file in ${dir}` },
  );
  return name;
}

/**
 * Starts a recording with the session's record tool and waits until the page's recorder has
 * handed over its first data: the web engine's encoder can take seconds on a busy machine, and a
 * recording that ends before it wrote anything is (rightly) no file.
 */
async function startRecording(page) {
  await page.evaluate(() => {
    if (window.__recordedBytes !== undefined) {
      window.__recordedBytes = 0;
      return;
    }
    window.__recordedBytes = 0;
    const start = MediaRecorder.prototype.start;
    MediaRecorder.prototype.start = function (...args) {
      this.addEventListener("dataavailable", (e) => {
        window.__recordedBytes += e.data.size;
      });
      return start.apply(this, args);
    };
  });
  await click(page, '[data-testid="tool-record"]');
  await present(page, '[data-testid="session-rec"]');
  await page.waitForFunction(() => window.__recordedBytes > 0, null, { timeout: 60_000, polling: 100 });
}

async function setScale(page, mode) {
  await click(page, '[data-testid="tool-settings"]');
  await click(page, `[data-testid="scale-${mode}"]`);
  await page.evaluate(() => document.querySelector('[data-testid="session-settings"] button[aria-label]').click());
  await page.waitForFunction(([s, m]) => document.querySelector(s)?.getAttribute("data-scale") === m, [VIDEO, mode]);
}

describe("the session screen, program to program", () => {
  let server;
  let host;
  let viewer;
  let work;
  let incoming;
  let downloads;
  let recorder;

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    work = await mkdtemp(join(tmpdir(), "vorlan-screen-"));
    incoming = join(work, "host-incoming");
    downloads = join(work, "viewer-downloads");
    await mkdir(downloads, { recursive: true });
    server = await startSignalingServer();
    [host, viewer] = await Promise.all([
      startCopy("host", server.wsUrl, SCREEN, { VORLAN_INPUT_DRY_RUN: undefined, VORLAN_INCOMING_DIR: incoming, VORLAN_PROFILE: "1" }),
      startCopy("viewer", server.wsUrl, undefined, { XDG_DOWNLOAD_DIR: downloads }),
    ]);
    await paintScreen(host.app.display, "#406080");
    await host.page.waitForFunction(() => window.location.hash === "#/pairing");
    await present(host.page, '[data-testid="pairing-page"][data-status="idle"]');
    // The viewer's page too has taken its first route: a session route pushed before that is
    // replaced by the first route, and the host never hears of the viewer.
    await viewer.page.waitForFunction(() => window.location.hash === "#/pairing");
    await present(viewer.page, '[data-testid="pairing-page"]');
    const hostId = await text(host.page, '[data-testid="host-id"]');
    await server.waitRegistered(hostId);
    await openSession(viewer, hostId, null);
    await present(host.page, '[data-testid="pending-viewer-modal"]');
    // full control: the viewer's input reaches the host's display
    await click(host.page, '[data-testid="accept-host"]');
    await present(viewer.page, '[data-testid="session-live"]');
    await present(viewer.page, '[data-testid="session-channel"][data-dc="open"]');
    await viewer.page.waitForFunction((s) => document.querySelector(s)?.videoWidth > 0, VIDEO);
  });

  after(async () => {
    await recorder?.stop();
    for (const copy of [host, viewer]) {
      if (copy) await writeFile(join(SHOTS, `console-${copy.name}.txt`), copy.consoleLines.join("\n") + "\n");
    }
    await Promise.all([host?.stop(), viewer?.stop()]);
    await server?.stop();
    if (work) await rm(work, { recursive: true, force: true });
  });

  test("clicks and the wheel land where the viewer sees them in every scale mode, and keys go as the host's keys", async () => {
    recorder = await recordInput(host.app.display);
    for (const mode of ["fit", "fill", "actual"]) {
      await setScale(viewer.page, mode);
      // a point of the picture that every mode shows
      for (const [fx, fy] of [
        [0.4, 0.45],
        [0.6, 0.55],
      ]) {
        const at = await pointOf(viewer.page, fx, fy);
        const want = { x: fx * SCREEN.width, y: fy * SCREEN.height };
        const from = recorder.mark();
        await viewer.page.mouse.move(at.x, at.y);
        await viewer.page.mouse.down();
        await viewer.page.mouse.up();
        await viewer.page.mouse.wheel(0, 120);
        const got = await recorded(recorder, from, 4);
        const what = `${mode} (${at.fit}) at ${fx},${fy}: ${JSON.stringify(got)}`;
        assert.deepEqual(
          got.slice(0, 4).map((e) => e.replace(/ @.*/, "")),
          ["press 1", "release 1", "press 5", "release 5"],
          what,
        );
        // the pointer lands within one viewer pixel (in host pixels) of the point aimed at
        for (const e of got.slice(0, 4)) {
          const [x, y] = e.replace(/.* @/, "").split(",").map(Number);
          assert.ok(Math.abs(x - want.x) <= at.hostPerCss + 0.5 && Math.abs(y - want.y) <= at.hostPerCss + 0.5, what);
        }
      }
      await viewer.page.screenshot({ path: join(SHOTS, `scale-${mode}.png`) });
    }
    await setScale(viewer.page, "fit");
    const from = recorder.mark();
    await viewer.page.keyboard.press("KeyA");
    await viewer.page.keyboard.press("Digit7");
    assert.deepEqual(await recorded(recorder, from, 4), ["key press a", "key release a", "key press 7", "key release 7"]);
  });

  test("actual size scrolls to every edge of the host's screen, and a click at each scrolled corner lands on that corner", async () => {
    recorder ??= await recordInput(host.app.display);
    await setScale(viewer.page, "actual");
    await viewer.page.waitForFunction((s) => document.querySelector(s).getBoundingClientRect().width === document.querySelector(s).videoWidth, VIDEO);
    // A pixel a few in from each corner of the host's screen (so the press is not on the area's
    // last row, which a scroll bar may cover), with the scroll that brings that corner in view.
    const inset = 3;
    for (const [px, py] of [
      [inset, inset],
      [SCREEN.width - 1 - inset, inset],
      [inset, SCREEN.height - 1 - inset],
      [SCREEN.width - 1 - inset, SCREEN.height - 1 - inset],
    ]) {
      const at = await viewer.page.evaluate(
        ([s, px, py]) => {
          const v = document.querySelector(s);
          // the nearest box around the picture that can scroll, if any
          let box = v.parentElement;
          while (box && !/(auto|scroll)/.test(getComputedStyle(box).overflow)) box = box.parentElement;
          if (box) box.scrollTo(px < v.videoWidth / 2 ? 0 : box.scrollWidth, py < v.videoHeight / 2 ? 0 : box.scrollHeight);
          const r = v.getBoundingClientRect();
          const area = document.querySelector('[data-testid="session-area"]').getBoundingClientRect();
          const visible = box
            ? { left: area.left, top: area.top, right: area.left + box.clientWidth, bottom: area.top + box.clientHeight }
            : { left: area.left, top: area.top, right: area.right, bottom: area.bottom };
          return { x: r.left + px + 0.5, y: r.top + py + 0.5, visible };
        },
        [VIDEO, px, py],
      );
      const what = `host pixel ${px},${py} drawn at ${at.x},${at.y}, area in view ${JSON.stringify(at.visible)}`;
      assert.ok(at.x >= at.visible.left && at.x < at.visible.right && at.y >= at.visible.top && at.y < at.visible.bottom, what);
      const from = recorder.mark();
      await viewer.page.mouse.move(at.x, at.y);
      await viewer.page.mouse.down();
      await viewer.page.mouse.up();
      const got = await recorded(recorder, from, 2);
      assert.deepEqual(got.slice(0, 2).map((e) => e.replace(/ @.*/, "")), ["press 1", "release 1"], `${what}: ${JSON.stringify(got)}`);
      for (const e of got.slice(0, 2)) {
        const [x, y] = e.replace(/.* @/, "").split(",").map(Number);
        assert.ok(Math.abs(x - px) <= 1 && Math.abs(y - py) <= 1, `${what}: ${JSON.stringify(got)}`);
      }
      await viewer.page.screenshot({ path: join(SHOTS, `actual-${px}-${py}.png`) });
    }
    await setScale(viewer.page, "fit");
  });

  test("a key held while the viewer's window loses the focus is released on the host", async () => {
    // A real focus change: a window manager on the viewer's screen, the engine's own focus state
    // (Playwright's focus emulation, which keeps every page focused, off), and another X client
    // that maps a window and takes the focus, as a user switching programs does.
    const wm = await startWindowManager(viewer.app.display);
    const cdp = await viewer.page.context().newCDPSession(viewer.page);
    let thief = null;
    const from = recorder.mark();
    try {
      await cdp.send("Emulation.setFocusEmulationEnabled", { enabled: false });
      await activateWindow(viewer.app.display, "Vorlan");
      await viewer.page.waitForFunction(() => document.hasFocus(), null, { timeout: 10_000 });
      await viewer.page.keyboard.down("KeyB");
      await recorded(recorder, from, 1);
      thief = await recordInput(viewer.app.display);
      await viewer.page.waitForFunction(() => !document.hasFocus(), null, { timeout: 10_000 });
      // released, and it stays released (the host's own key repeat may come between)
      let last = -1;
      let quietSince = Date.now();
      await waitFor(
        () => {
          const events = inputEvents(recorder.lines(from));
          if (events.length !== last) {
            last = events.length;
            quietSince = Date.now();
          }
          return events.at(-1) === "key release b" && Date.now() - quietSince >= 1000;
        },
        { timeout: 10_000, what: "the host's b released for good" },
      ).catch((e) => {
        e.message += ` (got ${JSON.stringify(inputEvents(recorder.lines(from)).slice(0, 12))}… ${last} events)`;
        throw e;
      });
      assert.equal(inputEvents(recorder.lines(from))[0], "key press b");
    } finally {
      await viewer.page.keyboard.up("KeyB");
      await thief?.stop();
      // Emulation back on through this same session, which stays attached: detached, it would
      // take the emulation with it, and the page would follow the screen's real focus, gone
      // with the window manager.
      await cdp.send("Emulation.setFocusEmulationEnabled", { enabled: true }).catch(() => {});
      await wm.stop();
    }
    // the host's screen is the program's again, for the drops below
    await recorder.stop();
    recorder = null;
  });

  test("clipboard text goes both ways", async () => {
    // host to viewer: the host's user copies, the viewer's system clipboard gets it
    const fromHost = `host text ${Date.now()} ü`;
    const owner = await ownClipboard(host.app.display, fromHost);
    try {
      await waitForClipboard(viewer.app.display, fromHost);
    } finally {
      await owner.stop();
    }
    // viewer to host: the clipboard tool sends the viewer's clipboard
    const fromViewer = `viewer text ${Date.now()} ş`;
    const mine = await ownClipboard(viewer.app.display, fromViewer);
    try {
      await click(viewer.page, '[data-testid="tool-clipboard"]');
      await waitForClipboard(host.app.display, fromViewer);
    } finally {
      await mine.stop();
    }
  });

  test("a 200 MB file dropped on the viewer's window reaches the host whole", { timeout: 600_000 }, async () => {
    const path = join(work, "viewer-big.bin");
    const sha = await writeGeneratedFile(path, BIG, 3);
    const before = await readdir(incoming).catch(() => []);
    const started = Date.now();
    await dropOnWindow(viewer.app.display, [path]);
    const name = await newFile(incoming, before, { size: BIG, timeout: 300_000 });
    await present(viewer.page, '[data-testid="transfer-row"][data-direction="outgoing"][data-status="done"]', { timeout: 120_000 });
    assert.equal(name, "viewer-big.bin");
    assert.equal(await sha256OfFile(join(incoming, name)), sha);
    console.log(`viewer to host: ${BIG / 1e6} MB in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  });

  test("a 200 MB file the host sends lands in the viewer's Downloads whole", { timeout: 600_000 }, async () => {
    const path = join(work, "host-big.bin");
    const sha = await writeGeneratedFile(path, BIG, 5);
    const before = await readdir(downloads);
    const started = Date.now();
    // the host's user drops it on the host's window, whose page sends it to the viewer
    await dropOnWindow(host.app.display, [path]);
    const name = await newFile(downloads, before, { size: BIG, timeout: 300_000 });
    console.log(`host to viewer: ${BIG / 1e6} MB in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    assert.equal(name, "host-big.bin");
    assert.equal(await sha256OfFile(join(downloads, name)), sha);
  });

  test("a hostile name from the host is saved under a safe name, and an existing file is kept", async () => {
    const hostile = join(work, "..\\..\\evil\u0007 .txt");
    await writeFile(hostile, "hostile");
    await writeFile(join(downloads, "evil.txt"), "kept");
    const before = await readdir(downloads);
    await dropOnWindow(host.app.display, [hostile]);
    const name = await newFile(downloads, before, { size: 7 });
    assert.doesNotMatch(name, /[\\/\u0000-\u001f]|^\.|\.\./);
    assert.equal(await readFile(join(downloads, name), "utf8"), "hostile");
    assert.equal(await readFile(join(downloads, "evil.txt"), "utf8"), "kept");
    // nothing outside the Downloads folder
    assert.deepEqual((await readdir(work)).filter((n) => n.includes("evil") && !n.includes("\\")), []);
  });

  test("a 3 s recording is saved to Downloads as a WebM file", async () => {
    const before = await readdir(downloads);
    await startRecording(viewer.page);
    await new Promise((r) => setTimeout(r, 3_000));
    await click(viewer.page, '[data-testid="tool-record"]');
    const name = await newFile(downloads, before);
    assert.match(name, /^vorlan-\d{3}-\d{3}-\d{4}-\d{8}-\d{6}\.webm$/);
    const fh = await open(join(downloads, name));
    const head = Buffer.alloc(4);
    await fh.read(head, 0, 4, 0);
    await fh.close();
    assert.equal(head.toString("hex"), "1a45dfa3"); // the EBML header of a WebM file
  });

  test("the statistics panel shows the round trip and the measured latency", async () => {
    await click(viewer.page, '[data-testid="tool-settings"]');
    await viewer.page.evaluate(() => {
      const box = document.querySelector('[data-testid="show-stats"]');
      if (!box.checked) box.click();
      document.querySelector('[data-testid="session-settings"] button[aria-label]').click();
    });
    await present(viewer.page, '[data-testid="stats-overlay"]');
    await present(viewer.page, '[data-testid="stats-glass"]', { timeout: 20_000 });
    const figure = await text(viewer.page, '[data-testid="stats-glass"]');
    assert.match(figure, /\d+ ms$/);
    assert.match(await text(viewer.page, '[data-testid="session-rtt"]'), /\d+ ms/);
    await viewer.page.screenshot({ path: join(SHOTS, "stats.png") });
  });

  test("a recording running when the host ends the session is saved, not dropped", async () => {
    const before = await readdir(downloads);
    await startRecording(viewer.page);
    await click(host.page, '[data-testid="host-disconnect"]');
    await present(viewer.page, '[data-testid="session-live"]', { gone: true });
    const name = await newFile(downloads, before);
    assert.match(name, /^vorlan-\d{3}-\d{3}-\d{4}-\d{8}-\d{6}\.webm$/);
    await click(viewer.page, '[data-testid="session-back"]');
  });

  test("no console errors in either window", () => {
    assert.deepEqual({ host: host.errors, viewer: viewer.errors }, { host: [], viewer: [] });
  });
});
