// Headless Chromium as the viewer, through the loopback signaling server, against the host
// program (the stub until the headless host driver is built): admission with and without a
// proof, the H.264 picture, both data channels with text and binary both ways, the "monitors"
// message, and the host's return to idle when the viewer leaves or is refused.
import assert from "node:assert/strict";
import { randomBytes, randomUUID } from "node:crypto";
import { after, before, describe, test } from "node:test";
import {
  colorClose,
  handshakeTimes,
  openViewer,
  parseColor,
  passwordProof,
  startStack,
  waitFor,
} from "./lib/harness.mjs";

const STUB_COLOR = "#d04a1c";
// A loose bound for the checks that only need to catch a wrong or swapped chroma plane (100+
// steps) and a black picture; the exact round trip of a saturated colour is the test at the end.
const SATURATED_TOLERANCE = 28;
const GREY_TOLERANCE = 6;

describe("viewer session against the host", () => {
  let stack;
  let proof;

  before(async () => {
    stack = await startStack({ env: { VORLAN_E2E_STUB_COLOR: STUB_COLOR.slice(1) } });
    proof = await passwordProof(stack.hostId, stack.password);
  });
  after(async () => {
    await stack?.stop();
  });

  // Opens a viewer, connects it with `options`, and closes it when the test ends.
  async function viewerFor(t, options = {}) {
    await waitFor(() => stack.host.snapshot()?.status?.kind === "idle", { what: "the host idle before a new viewer" });
    const viewer = await openViewer(stack.browser);
    t.after(() => viewer.close());
    await viewer.connect({ signalingUrl: stack.server.wsUrl, hostId: stack.hostId, ...options });
    return viewer;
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

  test("a viewer with the right proof is accepted at once, decodes the H.264 picture and gets the monitors", async (t) => {
    const since = stack.host.mark();
    const viewer = await viewerFor(t, { proof });
    const connected = await viewer.waitForConnected();
    await stack.host.waitForStatus("connected", { since });
    assert.ok(!stack.host.statuses().slice(since).includes("pending_viewer"), "accepted without asking the host user");
    assert.ok(connected.hostPeerId, "host_ready named the host");
    assert.deepEqual(connected.remoteCandidateErrors, []);
    if (stack.host.isStub) {
      const seen = await stack.host.waitForEvent("stub:viewer", { since });
      assert.deepEqual([seen.payload.has_proof, seen.payload.proof_ok], [true, true]);
    }

    // Both channels come from the host, ordered and reliable. The host creates "control" first,
    // but the viewer may hear of them in either order (their open messages race on SCTP).
    const st = await viewer.waitForState((s) => s.channels.control?.opened && s.channels.files?.opened, { what: "both channels open" });
    assert.deepEqual([...st.channelOrder].sort(), ["control", "files"]);
    for (const label of ["control", "files"]) {
      const c = st.channels[label];
      assert.equal(c.ordered, true, `${label} ordered`);
      assert.equal(c.maxRetransmits, null, `${label} reliable`);
      assert.equal(c.maxPacketLifeTime, null, `${label} reliable`);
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
      st.tracks.map((x) => [x.kind, x.streamIds]),
      [["video", ["vorlan"]]],
    );
    const stats = await viewer.waitForFrames(10);
    assert.equal(stats.codec?.mimeType, "video/H264");
    assert.equal(stats.codec?.payloadType, 96);
    if (stack.host.isStub) assert.deepEqual([stats.frameWidth, stats.frameHeight], [primary.width, primary.height]);
    else assert.ok(stats.frameWidth > 0 && stats.frameHeight > 0);
    assert.equal(stats.localCandidate?.address, "127.0.0.1");
    assert.equal(stats.remoteCandidate?.address, "127.0.0.1");
    if (stack.host.isStub) {
      const expected = parseColor(STUB_COLOR);
      const color = await waitFor(async () => {
        const c = await viewer.averageColor();
        return colorClose(c, expected, SATURATED_TOLERANCE) ? c : null;
      }, { what: `the picture to show ${STUB_COLOR}` });
      assert.deepEqual([color.width, color.height], [primary.width, primary.height]);
      const corner = await viewer.pixel(primary.width - 1, primary.height - 1);
      assert.ok(colorClose(corner, expected, SATURATED_TOLERANCE), `corner pixel ${JSON.stringify(corner)}`);
    }

    assert.deepEqual(viewer.pageErrors, []);
    const times = await handshakeTimes(viewer);
    t.diagnostic(`connect_to_host to offer ${times.offer} ms, to connected ${times.connected} ms, to first frame ${times.firstFrame} ms`);

    const left = stack.host.mark();
    await viewer.leave();
    await hostIdleAfter(left);
  });

  test("text and binary cross both channels in both directions", async (t) => {
    const since = stack.host.mark();
    const viewer = await viewerFor(t, { proof });
    await viewer.waitForConnected();
    await viewer.waitForChannel("control");
    await viewer.waitForChannel("files");

    // "control": a text that is no control message is answered by the host.
    const from = (await viewer.messages("control")).length;
    await viewer.sendText("control", "ping:42");
    await viewer.sendText("control", "hello");
    await viewer.waitForMessage("control", (m) => m.data === "pong:42", { from });
    await viewer.waitForMessage("control", (m) => m.data === "echo:hello", { from });
    const replies = (await viewer.messages("control", from)).map((m) => m.data);
    assert.deepEqual(replies, ["pong:42", "echo:hello"], "replies in order");

    if (!stack.host.isStub) {
      t.diagnostic("the host is not the stub: the host-side checks of file-channel traffic are left to the file tests");
    } else {
      // "control": viewer control messages reach the host parsed.
      await viewer.sendText("control", JSON.stringify({ type: "mouse_move", x: 0.5, y: 0.25 }));
      const moved = await stack.host.waitForEvent("stub:control_message", { since });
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

  test("64 KiB messages cross; larger ones are refused by the sender on either side", async (t) => {
    const viewer = await viewerFor(t, { proof });
    await viewer.waitForConnected();
    await viewer.waitForChannel("files");
    const since = stack.host.mark();
    // Neither side announces a larger max-message-size, so 65536 bytes is the limit both ways.
    await assert.rejects(viewer.sendBinary("files", randomBytes(65537)), /max-message-size/);
    const largest = randomBytes(65536);
    await viewer.sendBinary("files", largest);
    if (stack.host.isStub) {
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

  test("the picture follows the host's colour", async (t) => {
    if (!stack.host.isStub) {
      t.skip("the stub's colour command is not part of the host program contract");
      return;
    }
    const viewer = await viewerFor(t, { proof });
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
      stack.host.command(`stub:color ${color.slice(1)}`);
      const expected = parseColor(color);
      let last = null;
      await waitFor(
        async () => {
          last = await viewer.averageColor();
          return colorClose(last, expected, tolerance);
        },
        { what: `the picture to turn ${color}` },
      ).catch((e) => {
        e.message += ` (last seen ${JSON.stringify(last)})`;
        throw e;
      });
    }
    stack.host.command(`stub:color ${STUB_COLOR.slice(1)}`);
    const left = stack.host.mark();
    await viewer.leave();
    await hostIdleAfter(left);
  });

  test("without a proof the viewer waits for the host user, who accepts it", async (t) => {
    const since = stack.host.mark();
    const viewer = await viewerFor(t);
    const pending = await stack.host.waitForStatus("pending_viewer", { since });
    const st = await viewer.state();
    assert.equal(st.offerReceived, false, "no offer before the host user decides");
    stack.host.command("accept host");
    await viewer.waitForConnected();
    const connected = await stack.host.waitForStatus("connected", { since });
    assert.equal(connected.status.viewer_id, pending.status.viewer_id);
    await viewer.waitForFrames(3);
    const left = stack.host.mark();
    await viewer.leave();
    await hostIdleAfter(left);
  });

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

  test(
    "saturated colours cross exactly",
    async (t) => {
      if (!stack.host.isStub) {
        t.skip("the stub's colour command is not part of the host program contract");
        return;
      }
      const viewer = await viewerFor(t, { proof });
      await viewer.waitForConnected();
      await viewer.waitForFrames(3);
      stack.host.command("stub:color 20c040");
      let last = null;
      try {
        await waitFor(
          async () => {
            last = await viewer.averageColor();
            return colorClose(last, parseColor("#20c040"), GREY_TOLERANCE);
          },
          { timeout: 3_000, what: "the picture to turn #20c040 exactly" },
        );
      } finally {
        stack.host.command(`stub:color ${STUB_COLOR.slice(1)}`);
        const left = stack.host.mark();
        await viewer.leave();
        await hostIdleAfter(left);
      }
      assert.ok(last);
    },
  );
});
