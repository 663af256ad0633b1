// The real host (vorlan-headless-host) against a viewer that misbehaves on purpose, played by the
// test page: a flood of small messages on "control" at the channel's top rate, and file offers
// whose size cannot be read. The host must stay responsive, give its memory back after the flood,
// and answer every offer.
//
// These checks need the real host; with the stub the file is skipped.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, describe, test } from "node:test";
import { hostIsStub, hostProgram, openViewer, passwordProof, startStack, waitFor } from "./lib/harness.mjs";
import { exchange, offerText, pageFiles } from "./lib/files.mjs";
import { floodControl, watchHostLog } from "./lib/flood.mjs";
import { hostLog, isMessage } from "./lib/media.mjs";

const SKIP = hostIsStub(hostProgram()) ? "needs the real host (vorlan-headless-host)" : false;

const DRY_RUN = "dry-run: input uygulanmadı";
const SHED = "data channel over its receive budget, messages dropped";
const FLOOD_MS = 30_000;

async function connectedViewer(stack, t, proof) {
  await waitFor(() => stack.host.snapshot()?.status?.kind === "idle", { timeout: 15_000, what: "the host idle" });
  const since = stack.host.mark();
  const viewer = await openViewer(stack.browser);
  t.after(() => viewer.close());
  await viewer.connect({ signalingUrl: stack.server.wsUrl, hostId: stack.hostId, proof });
  await viewer.waitForConnected();
  await stack.host.waitForStatus("connected", { since });
  await viewer.waitForChannel("control");
  await viewer.waitForMessage("control", (m) => m.kind === "text" && JSON.parse(m.data).type === "monitors", {
    what: 'the "monitors" message',
  });
  return viewer;
}

async function leave(stack, viewer) {
  const left = stack.host.mark();
  await viewer.leave();
  await stack.host.waitForStatus("idle", { since: left });
}

describe("a viewer that misbehaves on purpose", { skip: SKIP }, () => {
  let stack;
  let proof;

  before(async () => {
    // The harness's default: VORLAN_INPUT_DRY_RUN=1, so every applied input is a log line.
    stack = await startStack({ screen: { width: 640, height: 360 }, screenColor: "#304050" });
    proof = await passwordProof(stack.hostId, stack.password);
  });
  after(async () => {
    await stack?.stop();
  });

  // On a quiet eight-core machine the flood reaches 220,000 moves a second; the click still lands
  // at once, but the host's RSS went from 64 to 228 MiB and stayed there. Open until that memory
  // is found and given back.
  test("30 s of 33-byte moves at the channel's top rate: a click after it lands within 1 s and the memory comes back", { todo: "the host keeps about 160 MiB after a flood of 220,000 moves a second" }, async (t) => {
    const viewer = await connectedViewer(stack, t, proof);
    await viewer.waitForFrames(5);
    const rssBefore = (await stack.host.resources()).rssKiB;

    // The host's stderr is busy with every applied move (debug lines): its lines are watched as
    // they come.
    const watch = watchHostLog(stack.host, [SHED, DRY_RUN]);
    t.after(() => watch.stop());
    const flood = await floodControl(viewer, { ms: FLOOD_MS });
    const rate = Math.round(flood.sent / (flood.ms / 1000));
    t.diagnostic(`flood: ${flood.sent} moves in ${(flood.ms / 1000).toFixed(1)} s, ${rate} a second; host RSS before ${Math.round(rssBefore / 1024)} MiB`);
    const sheds = () => watch.lines().filter((r) => r.text.includes(`: ${SHED}`));
    assert.ok(sheds().length >= 1, `the flood (${rate} a second) stayed within the host's budget: it showed nothing`);
    // One line per flood; a flood ends only after a second without a drop.
    assert.ok(sheds().length <= Math.ceil(flood.ms / 1000), `${sheds().length} budget lines for one flood`);
    t.diagnostic(`budget lines: ${sheds().length}`);

    // The click, sent once the page's own queue has gone out.
    const clicked = Date.now();
    await viewer.sendText("control", JSON.stringify({ type: "mouse_button", button: "left", pressed: true }));
    await viewer.sendText("control", JSON.stringify({ type: "mouse_button", button: "left", pressed: false }));
    const applied = await waitFor(
      () => watch.lines().find((r) => r.time >= clicked - 1 && r.text.includes("MouseButton { button: Left, pressed: true }")) ?? null,
      { timeout: 15_000, what: "the click applied" },
    );
    const took = applied.time - clicked;
    t.diagnostic(`click applied ${took.toFixed(0)} ms after it was sent`);
    assert.ok(took < 1000, `the click was applied ${took.toFixed(0)} ms after it was sent`);

    let rssAfter = 0;
    await waitFor(
      async () => {
        rssAfter = (await stack.host.resources()).rssKiB;
        return rssAfter <= rssBefore + 30 * 1024;
      },
      { timeout: 30_000, what: "the host's memory back within 30 MiB of its level before the flood" },
    ).catch((e) => {
      e.message += ` (RSS ${Math.round(rssBefore / 1024)} MiB before, ${Math.round(rssAfter / 1024)} MiB after)`;
      throw e;
    });
    t.diagnostic(`host RSS after ${Math.round(rssAfter / 1024)} MiB`);

    // The session is still whole: the control channel answers.
    const from = (await viewer.messages("control")).length;
    await viewer.sendText("control", "ping:after");
    await viewer.waitForMessage("control", (m) => m.data === "pong:after", { from });
    assert.equal(stack.host.snapshot().status.kind, "connected");
    await leave(stack, viewer);
  });

  test("offers whose size is 2^64, -1 or 1e12 are each rejected, once, and logged in one short line", async (t) => {
    const viewer = await connectedViewer(stack, t, proof);
    await pageFiles(viewer).waitReady();
    const sizes = ["18446744073709551616", "-1", "1e12"];
    const ids = sizes.map(() => randomUUID());
    const since = Date.now();
    const filename = "x".repeat(300);
    const answers = await exchange(
      viewer,
      sizes.map((rawSize, i) => ({ text: offerText({ transferId: ids[i], filename, rawSize, sha256: "0".repeat(64) }) })),
    );
    assert.deepEqual(
      answers.map((a) => [a.type, a.transfer_id]),
      ids.map((id) => ["reject", id]),
    );
    for (const a of answers) assert.match(a.reason, /^invalid offer: .*`size`/);
    const lines = hostLog(stack.host, { after: since - 1 }).filter((r) => isMessage(r, "files control JSON parse hatası"));
    assert.equal(lines.length, 3);
    for (const l of lines) assert.ok(!l.text.includes(filename), "the line copies the whole offer");
    await leave(stack, viewer);
  });
});
