// The product's own viewer end to end: the web interface's session route (web/dist, as the
// desktop program embeds it) in headless Chromium, with a stand-in for the desktop bridge,
// connects through the loopback signaling server to the real host (vorlan-headless-host) on a
// private Xvfb, shows its screen, opens both channels, and its pointer and keys land on the
// host's display.
//
// Needs the real host and the built interface (cd web && npm run build); with the stub host
// the file is skipped.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  SOURCE_DIR,
  hostIsStub,
  hostProgram,
  passwordProof,
  startStack,
  startStaticServer,
  waitFor,
} from "./lib/harness.mjs";
import { recordInput } from "./lib/input.mjs";
import { quarterRect, waitForVideoColor } from "./lib/picture.mjs";

const WEB_DIST = join(SOURCE_DIR, "web/dist");
const FAKE_NATIVE = join(SOURCE_DIR, "web/e2e/fake-native.js");
const SKIP = hostIsStub(hostProgram()) ? "needs the real host (vorlan-headless-host)" : false;
const SCREEN = "#406080";

// Records the page's peer connections and the channels the host opens on them, without
// touching the product's code: the constructor the page finds is a subclass that keeps them.
const OBSERVE_PEERS = `(() => {
  const Base = window.RTCPeerConnection;
  window.__peers = [];
  window.RTCPeerConnection = class extends Base {
    constructor(...args) {
      super(...args);
      const entry = { pc: this, channels: [] };
      window.__peers.push(entry);
      this.addEventListener("datachannel", (e) => entry.channels.push(e.channel));
    }
  };
})();`;

// The button and key events the X recorder saw, in a short form.
const shortForm = (lines) =>
  lines
    .filter((l) => l.type === "button" || l.type === "key")
    .map((l) => (l.type === "button" ? `${l.pressed ? "press" : "release"} ${l.button} @${l.root_x},${l.root_y}` : `key ${l.pressed ? "press" : "release"} ${l.keysym}`));

async function recorded(recorder, from, count) {
  try {
    await waitFor(() => shortForm(recorder.lines(from)).length >= count, { what: `${count} input events at the X window` });
  } catch (e) {
    e.message += ` (got ${JSON.stringify(shortForm(recorder.lines(from)))})`;
    throw e;
  }
  return shortForm(recorder.lines(from));
}

describe("the web interface's viewer against the real host", { skip: SKIP }, () => {
  let stack;
  let site;
  let proof;

  before(async () => {
    if (!existsSync(join(WEB_DIST, "index.html"))) throw new Error(`the web interface is not built: ${WEB_DIST} (cd web && npm run build)`);
    stack = await startStack({ screenColor: SCREEN, env: { VORLAN_INPUT_DRY_RUN: undefined } });
    site = await startStaticServer(WEB_DIST);
    proof = await passwordProof(stack.hostId, stack.password);
  });
  after(async () => {
    await site?.close();
    await stack?.stop();
  });

  async function openSession(t, { results = {} } = {}) {
    const context = await stack.browser.newContext({ viewport: { width: 1280, height: 800 } });
    t.after(() => context.close().catch(() => {}));
    context.setDefaultTimeout(15_000);
    const native = {
      results: {
        get_viewer_config: { signalingUrl: stack.server.wsUrl, iceServers: [{ urls: ["stun:127.0.0.1:3478"] }] },
        compute_password_proof: proof,
        ...results,
      },
    };
    await context.addInitScript(() => localStorage.setItem("vorlan:settings:v1", JSON.stringify({ locale: "en", scaleMode: "fit" })));
    await context.addInitScript({ content: `window.__VORLAN_TEST_NATIVE_CONFIG__ = ${JSON.stringify(native)};\n${await readFile(FAKE_NATIVE, "utf8")}` });
    await context.addInitScript({ content: OBSERVE_PEERS });
    const page = await context.newPage();
    const errors = [];
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    page.on("pageerror", (e) => errors.push(e.message));
    return { page, errors };
  }

  const calls = (page) => page.evaluate(() => window.__VORLAN_NATIVE__.__calls);

  test("connects with the PIN's proof, shows the host's screen with both channels open, and a click lands where it is seen", async (t) => {
    const since = stack.host.mark();
    const { page, errors } = await openSession(t);
    // the code as a user types it, with dashes: the host registered the bare digits
    assert.match(stack.hostId, /^\d{3}-\d{3}-\d{4}$/);
    // opened as the quick-connect dialog opens it: the PIN in the navigation's state
    await page.goto(`${site.url}/index.html#/connections`);
    await page.locator("main h1").waitFor();
    await page.evaluate(
      ({ code, pin }) => {
        window.history.pushState({ usr: { password: pin }, key: "e2e", idx: 1 }, "", `#/session?code=${code}`);
        window.dispatchEvent(new PopStateEvent("popstate", { state: window.history.state }));
      },
      { code: stack.hostId, pin: stack.password },
    );

    await stack.host.waitForStatus("connected", { since });
    const live = page.getByTestId("session-live");
    await live.waitFor();
    await page.locator('[data-testid="session-channel"][data-dc="open"]').waitFor();
    const channels = await page.waitForFunction(() => {
      const entry = window.__peers.at(-1);
      const open = entry?.channels.filter((c) => c.readyState === "open").map((c) => c.label).sort();
      return open?.length === 2 ? open : null;
    });
    assert.deepEqual(await channels.jsonValue(), ["control", "files"]);

    // the picture: the host's whole 1280 × 720 screen, decoded and presented
    const picture = await page.waitForFunction(() => {
      const v = document.querySelector('[data-testid="session-video"]');
      if (!v || v.videoWidth === 0 || v.paused || v.getVideoPlaybackQuality().totalVideoFrames === 0) return null;
      return { width: v.videoWidth, height: v.videoHeight };
    });
    assert.deepEqual(await picture.jsonValue(), { width: 1280, height: 720 });
    // in the host's colour, and a new colour painted on the host's screen follows
    const VIDEO = '[data-testid="session-video"]';
    await waitForVideoColor(page, VIDEO, SCREEN, { rect: quarterRect(1280, 720) });
    await stack.xvfb.paint("#c03020");
    await waitForVideoColor(page, VIDEO, "#c03020", { rect: quarterRect(1280, 720) });

    // the proof let the viewer in at once, in host mode: no prompt on the host
    assert.ok(!stack.host.statuses(since).includes("pending_viewer"), JSON.stringify(stack.host.statuses(since)));
    const made = await calls(page);
    assert.deepEqual(
      made.filter((c) => c.cmd === "compute_password_proof").map((c) => c.args),
      [{ hostId: stack.hostId.replace(/-/g, ""), password: stack.password }],
    );
    assert.deepEqual(made.filter((c) => c.cmd === "touch_saved_device").map((c) => c.args), [{ hostId: stack.hostId }]);

    // A click a quarter in and half down the picture lands on that point of the host's screen.
    const recorder = await recordInput(stack.xvfb.display);
    t.after(() => recorder.stop());
    const box = await page.getByTestId("session-video").boundingBox();
    const scale = Math.min(box.width / 1280, box.height / 720);
    const left = box.x + (box.width - 1280 * scale) / 2;
    const top = box.y + (box.height - 720 * scale) / 2;
    let from = recorder.mark();
    await page.mouse.move(left + 1280 * scale * 0.25, top + 720 * scale * 0.5);
    await page.mouse.down();
    await page.mouse.up();
    assert.deepEqual(await recorded(recorder, from, 2), ["press 1 @320,360", "release 1 @320,360"]);

    // A press that ends outside the video, over the top bar, still releases on the host.
    from = recorder.mark();
    await page.mouse.move(left + 1280 * scale * 0.75, top + 720 * scale * 0.25);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, 10); // one jump: no move over the picture on the way
    await page.mouse.up();
    assert.deepEqual(await recorded(recorder, from, 2), ["press 1 @960,180", "release 1 @960,180"]);

    // Keys anywhere in the page go as Windows virtual-key codes.
    from = recorder.mark();
    await page.keyboard.press("KeyA");
    assert.deepEqual(await recorded(recorder, from, 2), ["key press a", "key release a"]);

    // A key held when the page loses focus is released on the host.
    from = recorder.mark();
    await page.keyboard.down("KeyB");
    await recorded(recorder, from, 1);
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    assert.deepEqual(await recorded(recorder, from, 2), ["key press b", "key release b"]);
    await page.keyboard.up("KeyB");

    // Leaving ends the session on the host and tells the backend.
    const left_ = stack.host.mark();
    await live.getByRole("button", { name: "Back" }).click();
    await page.waitForFunction(() => window.location.hash === "#/connections");
    await stack.host.waitForStatus("idle", { since: left_ });
    assert.ok((await calls(page)).some((c) => c.cmd === "viewer_disconnect"));
    assert.deepEqual(errors, []);
  });

  test("an unknown host ends in the error card for host_not_found; the ICE servers come from the signaling server", async (t) => {
    const { page, errors } = await openSession(t);
    const iceLog = page.waitForEvent("console", (m) => m.text().startsWith("[vorlan] ICE servers from signaling:"));
    await page.goto(`${site.url}/index.html#/session?code=000-000-0000`);
    await iceLog;
    const card = page.getByRole("alert");
    await card.waitFor();
    assert.equal(await card.getAttribute("data-error"), "host_not_found");
    await card.getByText("000-000-0000").waitFor();
    assert.deepEqual(errors, []);
  });
});
