// The viewer against the host program (the headless host when built, else the stub) through the
// loopback signaling server: the product's own viewer (lib/product-viewer.mjs) for admission with
// and without the PIN, the H.264 picture, both data channels, the "monitors" message and the
// host's return to idle when the viewer leaves; the test viewer page for what a normal viewer
// never sends (raw text and binary on both channels, messages at and over the size limit, a
// wrong proof). The real host streams a private Xvfb screen that the tests paint; the stub
// streams the colour it is told.
import assert from "node:assert/strict";
import { randomBytes, randomUUID } from "node:crypto";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  colorClose,
  openViewer,
  parseColor,
  passwordProof,
  sendFileToHost,
  startStack,
  waitFor,
} from "./lib/harness.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";

const SCREEN_COLOR = "#d04a1c";
// A loose bound for the checks that only need to catch a wrong or swapped chroma plane (100+
// steps) and a black picture; the exact round trip of a saturated colour is the test at the end.
const SATURATED_TOLERANCE = 28;
const GREY_TOLERANCE = 6;

describe("viewer session against the host", () => {
  let stack;
  let proof;

  before(async () => {
    // The real host injects viewer input into its own private display, so no dry run there.
    stack = await startStack({
      screenColor: SCREEN_COLOR,
      env: { VORLAN_E2E_STUB_COLOR: SCREEN_COLOR.slice(1), VORLAN_INPUT_DRY_RUN: undefined },
    });
    proof = await passwordProof(stack.hostId, stack.password);
  });

  // Shows `color` on the host's screen: the stub streams it, the real host's display is painted.
  async function showColor(color) {
    if (stack.host.isStub) stack.host.command(`stub:color ${color.slice(1)}`);
    else await stack.xvfb.paint(color);
  }
  after(async () => {
    // The host ends cleanly when its stdin closes.
    const exit = await stack?.host.stop();
    await stack?.stop();
    if (exit) assert.deepEqual(exit, { code: 0, signal: null }, "the host's exit after stdin closed");
  });

  const hostIdle = () => waitFor(() => stack.host.snapshot()?.status?.kind === "idle", { what: "the host idle before a new viewer" });

  // Opens the test viewer page, connects it with `options`, and closes it when the test ends.
  async function viewerFor(t, options = {}) {
    await hostIdle();
    const viewer = await openViewer(stack.browser);
    t.after(() => viewer.close());
    await viewer.connect({ signalingUrl: stack.server.wsUrl, hostId: stack.hostId, ...options });
    return viewer;
  }

  // Opens the product's session screen for the host (with the PIN unless `pin: null`); closed
  // when the test ends.
  async function productViewerFor(t, { pin = stack.password } = {}) {
    await hostIdle();
    const viewer = await openProductViewer(stack.browser, { signalingUrl: stack.server.wsUrl, hostId: stack.hostId, pin, proof: pin ? proof : undefined });
    t.after(() => viewer.close());
    return viewer;
  }

  // The average colour of the whole picture turns `color` (within `tolerance`); resolves with it.
  async function waitForPicture(viewer, color, tolerance, { timeout } = {}) {
    const expected = parseColor(color);
    let last = null;
    try {
      return await waitFor(
        async () => {
          last = await viewer.color();
          return colorClose(last, expected, tolerance) ? last : null;
        },
        { timeout, what: `the picture to turn ${color}` },
      );
    } catch (e) {
      e.message += ` (last seen ${JSON.stringify(last)})`;
      throw e;
    }
  }

  // Waits until the host is idle again after the current session, so the next test starts clean.
  async function hostIdleAfter(since) {
    await stack.host.waitForStatus("idle", { since, timeout: 15_000 });
  }

  test("the snapshot names the host by its display forms", (t) => {
    t.diagnostic(`host program: ${stack.host.program}`);
    t.diagnostic(process.env.VORLAN_E2E_IN_NETNS ? "network: a private namespace with loopback only" : "network: this machine's loopback");
    assert.match(stack.hostId, /^\d{3}-\d{3}-\d{4}$/);
    assert.match(stack.password, /^\d{3}-\d{3}$/);
    assert.equal(stack.host.snapshot().status.kind, "idle");
    assert.ok(Array.isArray(stack.host.snapshot().monitors) && stack.host.snapshot().monitors.length >= 1);
  });

  test("the viewer with the PIN is accepted at once, decodes the H.264 picture and gets the monitors", async (t) => {
    const since = stack.host.mark();
    const viewer = await productViewerFor(t);
    await viewer.waitForConnected();
    await stack.host.waitForStatus("connected", { since });
    assert.ok(!stack.host.statuses(since).includes("pending_viewer"), "accepted without asking the host user");
    if (stack.host.isStub) {
      const seen = await stack.host.waitForEvent("stub:viewer", { since });
      assert.deepEqual([seen.payload.has_proof, seen.payload.proof_ok], [true, true]);
    }

    // Both channels come from the host, ordered and reliable. The host creates "control" first,
    // but the viewer may hear of them in either order (their open messages race on SCTP).
    const peer = await viewer.waitForChannels(["control", "files"]);
    assert.deepEqual(peer.channels.map((c) => c.label).sort(), ["control", "files"]);
    for (const c of peer.channels) {
      assert.equal(c.ordered, true, `${c.label} ordered`);
      assert.equal(c.maxRetransmits, null, `${c.label} reliable`);
      assert.equal(c.maxPacketLifeTime, null, `${c.label} reliable`);
    }

    // The "monitors" message is the first thing on "control".
    const first = await viewer.waitForMessage("control", () => true, { what: 'the "monitors" message' });
    assert.equal(first.kind, "text");
    const monitors = JSON.parse(first.data);
    assert.deepEqual(Object.keys(monitors), ["type", "monitors", "active_index"]);
    assert.equal(monitors.type, "monitors");
    assert.deepEqual(monitors.monitors, stack.host.snapshot().monitors);
    const primary = monitors.monitors.find((m) => m.isPrimary) ?? monitors.monitors[0];
    assert.equal(monitors.active_index, primary.index);

    // One video track in the stream "vorlan", decoded as H.264 at the monitor's size.
    assert.deepEqual(
      (await viewer.peer()).tracks.map((x) => [x.kind, x.streamIds]),
      [["video", ["vorlan"]]],
    );
    const stats = await viewer.waitForFrames(10);
    assert.equal(stats.codec?.mimeType, "video/H264");
    assert.equal(stats.codec?.payloadType, 96);
    assert.deepEqual([stats.frameWidth, stats.frameHeight], [primary.width, primary.height]);
    if (!stack.host.isStub) assert.deepEqual([primary.width, primary.height], [stack.xvfb.width, stack.xvfb.height]);
    assert.equal(stats.localCandidate?.address, "127.0.0.1");
    assert.equal(stats.remoteCandidate?.address, "127.0.0.1");
    assert.deepEqual(await viewer.picture(), { width: primary.width, height: primary.height });
    await waitForPicture(viewer, SCREEN_COLOR, SATURATED_TOLERANCE);
    const corner = await viewer.color({ x: primary.width - 1, y: primary.height - 1, w: 1, h: 1 });
    assert.ok(colorClose(corner, parseColor(SCREEN_COLOR), SATURATED_TOLERANCE), `corner pixel ${JSON.stringify(corner)}`);

    // The tool bar's request for control reaches the host's interface as "app:control_request".
    await viewer.tool("request_control");
    const request = await stack.host.waitForEvent("app:control_request", { since });
    assert.equal(request.payload, null);

    // every candidate of the host was taken
    assert.deepEqual(viewer.console.filter((line) => line.includes("addIceCandidate failed")), []);
    assert.deepEqual(viewer.pageErrors, []);

    const left = stack.host.mark();
    await viewer.leave();
    await hostIdleAfter(left);
  });

  // stays on the test page: it sends raw text and binary messages on both channels and checks
  // the host's exact replies to each
  test("text and binary cross both channels in both directions", async (t) => {
    const since = stack.host.mark();
    const viewer = await viewerFor(t, { proof });
    await viewer.waitForConnected();
    await viewer.waitForChannel("control");
    await viewer.waitForChannel("files");

    // "control": a text that is no control message is answered by the host. (The "monitors"
    // message may still be on its way when the channel opens: count from after it.)
    await viewer.waitForMessage("control", (m) => m.kind === "text" && m.data.startsWith('{"type":"monitors"'), { what: 'the "monitors" message' });
    const from = (await viewer.messages("control")).length;
    await viewer.sendText("control", "ping:42");
    await viewer.sendText("control", "hello");
    await viewer.waitForMessage("control", (m) => m.data === "pong:42", { from });
    await viewer.waitForMessage("control", (m) => m.data === "echo:hello", { from });
    const replies = (await viewer.messages("control", from)).map((m) => m.data);
    assert.deepEqual(replies, ["pong:42", "echo:hello"], "replies in order");

    // "control": a request for control reaches the interface as "app:control_request".
    await viewer.sendText("control", JSON.stringify({ type: "request_control" }));
    const request = await stack.host.waitForEvent("app:control_request", { since });
    assert.equal(request.payload, null);

    if (!stack.host.isStub) {
      // "control": the pointer moves on the host's display, in monitor pixels.
      const monitor = stack.host.snapshot().monitors[0];
      await viewer.sendText("control", JSON.stringify({ type: "mouse_move", x: 0.5, y: 0.25 }));
      const want = { x: Math.round(monitor.width * 0.5), y: Math.round(monitor.height * 0.25) };
      let at = null;
      await waitFor(
        async () => {
          at = await stack.xvfb.pointer();
          return at.x === want.x && at.y === want.y;
        },
        { what: `the pointer at ${JSON.stringify(want)}` },
      ).catch((e) => {
        e.message += ` (pointer at ${JSON.stringify(at)})`;
        throw e;
      });

      // "files" both ways: an offer answered in text, chunks in binary, the verdict in text,
      // and the file in the incoming folder byte for byte.
      const content = randomBytes(150_000);
      content[0] = 0;
      const name = `e2e-${randomUUID()}.bin`;
      const sent = await sendFileToHost(viewer, name, content);
      assert.deepEqual(sent.answer, { type: "accept", transfer_id: sent.transferId });
      assert.deepEqual(sent.verdict, { type: "done", transfer_id: sent.transferId });
      const stored = await readFile(join(stack.host.dataDir, "incoming", name));
      assert.ok(stored.equals(content), "the received file equals the sent one");
    } else {
      // "control": viewer control messages reach the host parsed.
      await viewer.sendText("control", JSON.stringify({ type: "mouse_move", x: 0.5, y: 0.25 }));
      const moved = await stack.host.waitForEvent(
        (e) => e.event === "stub:control_message" && e.payload.debug.startsWith("MouseMove"),
        { since, what: "the mouse move at the stub" },
      );
      assert.equal(moved.payload.debug, "MouseMove { x: 0.5, y: 0.25 }");

      // "files" viewer -> host: a text control message and a binary chunk, byte for byte.
      const transfer = randomUUID();
      await viewer.sendText("files", JSON.stringify({ type: "done", transfer_id: transfer }));
      const control = await stack.host.waitForEvent("stub:file_control", { since });
      assert.deepEqual(JSON.parse(control.payload.json), { type: "done", transfer_id: transfer });
      const bytes = randomBytes(3000);
      bytes[0] = 0;
      await viewer.sendBinary("files", bytes);
      const chunk = await stack.host.waitForEvent("stub:file_chunk", { since });
      assert.equal(chunk.payload.bytes, bytes.length);
      assert.equal(chunk.payload.hex, bytes.toString("hex"));

      // host -> viewer: text on both channels, binary on "files".
      const filesFrom = (await viewer.messages("files")).length;
      stack.host.command("stub:send-control hello from the host");
      stack.host.command('stub:send-files-text {"type":"accept","transfer_id":"' + transfer + '"}');
      const payload = randomBytes(5000);
      stack.host.command(`stub:send-files-binary ${payload.toString("hex")}`);
      await viewer.waitForMessage("control", (m) => m.data === "hello from the host", { from });
      const text = await viewer.waitForMessage("files", (m) => m.kind === "text", { from: filesFrom });
      assert.deepEqual(JSON.parse(text.data), { type: "accept", transfer_id: transfer });
      const bin = await viewer.waitForMessage("files", (m) => m.kind === "binary", { from: filesFrom });
      assert.equal(bin.size, payload.length);
      assert.equal(Buffer.from(bin.data, "base64").toString("hex"), payload.toString("hex"));
      assert.ok(stack.host.events("stub:result").every((e) => e.payload.ok), JSON.stringify(stack.host.events("stub:result")));
    }

    const left = stack.host.mark();
    await viewer.close(); // the tab goes away without a word
    await hostIdleAfter(left);
  });

  // stays on the test page: it sends messages at and over the channels' size limit on purpose
  test("64 KiB messages cross; larger ones are refused by the sender on either side", async (t) => {
    const viewer = await viewerFor(t, { proof });
    await viewer.waitForConnected();
    await viewer.waitForChannel("files");
    const since = stack.host.mark();
    // Neither side announces a larger max-message-size, so 65536 bytes is the limit both ways.
    await assert.rejects(viewer.sendBinary("files", randomBytes(65537)), /max-message-size/);
    const largest = randomBytes(65536);
    if (!stack.host.isStub) {
      // A chunk of exactly 65536 bytes (24 of header, 65512 of file) is taken whole.
      const content = randomBytes(65512);
      const name = `e2e-${randomUUID()}.bin`;
      const sent = await sendFileToHost(viewer, name, content);
      assert.deepEqual(sent.verdict, { type: "done", transfer_id: sent.transferId });
      assert.ok((await readFile(join(stack.host.dataDir, "incoming", name))).equals(content));
    } else {
      await viewer.sendBinary("files", largest);
      const chunk = await stack.host.waitForEvent("stub:file_chunk", { since });
      assert.equal(chunk.payload.bytes, 65536);
      assert.equal(chunk.payload.hex, largest.toString("hex"));
      const from = (await viewer.messages("files")).length;
      stack.host.command(`stub:send-files-binary ${randomBytes(65537).toString("hex")}`);
      const refused = await stack.host.waitForEvent("stub:result", { since });
      assert.equal(refused.payload.ok, false);
      stack.host.command(`stub:send-files-binary ${largest.toString("hex")}`);
      const got = await viewer.waitForMessage("files", (m) => m.kind === "binary", { from });
      assert.equal(got.size, 65536);
      assert.equal(Buffer.from(got.data, "base64").toString("hex"), largest.toString("hex"));
      assert.equal((await viewer.messages("files", from)).length, 1, "the refused message never arrives");
    }
    const left = stack.host.mark();
    await viewer.leave();
    await hostIdleAfter(left);
  });

  test("the picture follows the host's screen", async (t) => {
    const viewer = await productViewerFor(t);
    await viewer.waitForConnected();
    await viewer.waitForFrames(3);
    const steps = [
      ["#f0f0f0", GREY_TOLERANCE],
      ["#20c040", SATURATED_TOLERANCE],
      ["#101010", GREY_TOLERANCE],
      ["#3040c0", SATURATED_TOLERANCE],
      ["#808080", GREY_TOLERANCE],
    ];
    for (const [color, tolerance] of steps) {
      await showColor(color);
      await waitForPicture(viewer, color, tolerance);
    }
    await showColor(SCREEN_COLOR);
    const left = stack.host.mark();
    await viewer.leave();
    await hostIdleAfter(left);
  });

  test("without the PIN the viewer waits for the host user, who accepts it", async (t) => {
    const since = stack.host.mark();
    const viewer = await productViewerFor(t, { pin: null });
    const pending = await stack.host.waitForStatus("pending_viewer", { since });
    assert.equal((await viewer.peer())?.remoteDescription ?? null, null, "no offer before the host user decides");
    stack.host.command("accept host");
    await viewer.waitForConnected();
    const connected = await stack.host.waitForStatus("connected", { since });
    assert.equal(connected.status.viewer_id, pending.status.viewer_id);
    await viewer.waitForFrames(3);
    assert.ok(!(await viewer.calls()).some((c) => c.cmd === "compute_password_proof"), "no proof without a PIN");
    const left = stack.host.mark();
    await viewer.leave();
    await hostIdleAfter(left);
  });

  // stays on the test page: it offers a wrong proof on purpose and reads the signaling the
  // rejected viewer gets
  test("a wrong proof falls back to asking the host user, who rejects it", async (t) => {
    const since = stack.host.mark();
    const wrong = await passwordProof(stack.hostId, stack.password === "000-000" ? "111-111" : "000-000");
    const viewer = await viewerFor(t, { proof: wrong });
    await stack.host.waitForStatus("pending_viewer", { since });
    const rejected = stack.host.mark();
    stack.host.command("reject");
    const st = await viewer.waitForState((s) => s.peerDisconnected.length > 0, { what: "peer_disconnected" });
    assert.equal(st.offerReceived, false);
    assert.deepEqual(st.peerDisconnected, [st.hostPeerId]);
    // The host registers again, on a new connection, and is idle.
    await stack.host.waitForRegistered({ since: rejected });
    const again = await stack.server.waitRegistered(stack.hostId);
    assert.notEqual(again, st.hostPeerId);
  });

  test("saturated colours cross exactly", async (t) => {
    const viewer = await productViewerFor(t);
    await viewer.waitForConnected();
    await viewer.waitForFrames(3);
    await showColor("#20c040");
    try {
      await waitForPicture(viewer, "#20c040", GREY_TOLERANCE, { timeout: 3_000 });
    } finally {
      await showColor(SCREEN_COLOR);
      const left = stack.host.mark();
      await viewer.leave();
      await hostIdleAfter(left);
    }
  });
});
