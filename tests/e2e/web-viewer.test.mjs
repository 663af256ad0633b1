// The product's own viewer end to end: the web interface's session route (web/dist, as the
// desktop program embeds it) in headless Chromium, with a stand-in for the desktop bridge,
// connects through the loopback signaling server to the real host (vorlan-headless-host) on a
// private Xvfb, shows its screen, opens both channels, and its pointer and keys land on the
// host's display.
//
// Needs the real host and the built interface (cd web && npm run build); with the stub host
// the file is skipped.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { hostIsStub, hostProgram, startStack, waitFor } from "./lib/harness.mjs";
import { recordInput } from "./lib/input.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";

const SKIP = hostIsStub(hostProgram()) ? "needs the real host (vorlan-headless-host)" : false;
const SCREEN = "#406080";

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

  before(async () => {
    stack = await startStack({ screenColor: SCREEN, env: { VORLAN_INPUT_DRY_RUN: undefined } });
  });
  after(async () => {
    await stack?.stop();
  });

  async function openSession(t, options = {}) {
    const viewer = await openProductViewer(stack.browser, { signalingUrl: stack.server.wsUrl, hostId: stack.hostId, ...options });
    t.after(() => viewer.close());
    return viewer;
  }

  test("connects with the PIN's proof, shows the host's screen with both channels open, and a click lands where it is seen", async (t) => {
    const since = stack.host.mark();
    // the code as a user types it, with dashes: the host registered the bare digits; the PIN in
    // the navigation's state, as the quick-connect dialog opens the session
    assert.match(stack.hostId, /^\d{3}-\d{3}-\d{4}$/);
    const viewer = await openSession(t, { pin: stack.password });
    const { page } = viewer;

    await stack.host.waitForStatus("connected", { since });
    const live = page.getByTestId("session-live");
    await live.waitFor();
    await page.locator('[data-testid="session-channel"][data-dc="open"]').waitFor();
    const peer = await viewer.waitForChannels(["control", "files"]);
    assert.deepEqual(peer.channels.map((c) => c.label).sort(), ["control", "files"]);

    // the picture: the host's whole 1280 × 720 screen, decoded and presented
    await viewer.waitForFrames(1);
    assert.deepEqual(await viewer.picture(), { width: 1280, height: 720 });
    // in the host's colour, and a new colour painted on the host's screen follows
    await viewer.waitForColor(SCREEN);
    await stack.xvfb.paint("#c03020");
    await viewer.waitForColor("#c03020");

    // the proof let the viewer in at once, in host mode: no prompt on the host
    assert.ok(!stack.host.statuses(since).includes("pending_viewer"), JSON.stringify(stack.host.statuses(since)));
    const made = await viewer.calls();
    assert.deepEqual(
      made.filter((c) => c.cmd === "compute_password_proof").map((c) => c.args),
      [{ hostId: stack.hostId.replace(/-/g, ""), password: stack.password }],
    );
    assert.deepEqual(made.filter((c) => c.cmd === "touch_saved_device").map((c) => c.args), [{ hostId: stack.hostId }]);

    // A click a quarter in and half down the picture lands on that point of the host's screen.
    const recorder = await recordInput(stack.xvfb.display);
    t.after(() => recorder.stop());
    let from = recorder.mark();
    await page.mouse.move(...(await viewer.point(320, 360)));
    await page.mouse.down();
    await page.mouse.up();
    assert.deepEqual(await recorded(recorder, from, 2), ["press 1 @320,360", "release 1 @320,360"]);

    // A press that ends outside the video, over the top bar, still releases on the host.
    from = recorder.mark();
    await page.mouse.move(...(await viewer.point(960, 180)));
    await page.mouse.down();
    await page.mouse.move(40, 10); // one jump: no move over the picture on the way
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
    assert.ok((await viewer.calls()).some((c) => c.cmd === "viewer_disconnect"));
    assert.deepEqual(viewer.pageErrors, []);
  });

  test("an unknown host ends in the error card for host_not_found; the ICE servers come from the signaling server", async (t) => {
    const viewer = await openSession(t, { hostId: "000-000-0000" });
    const { page } = viewer;
    await waitFor(() => viewer.console.some((line) => line.startsWith("[vorlan] ICE servers from signaling:")), { what: "the page's ICE servers log" });
    const card = page.getByRole("alert");
    await card.waitFor();
    assert.equal(await card.getAttribute("data-error"), "host_not_found");
    await card.getByText("000-000-0000").waitFor();
    assert.deepEqual(viewer.pageErrors, []);
  });
});
