// The media path end to end: the real host (vorlan-headless-host) streams its private Xvfb
// screen to headless Chromium. A colour painted on the host's screen reaches the product's
// viewer's picture (the time it takes is reported); the host's "app:perf" statistics come about
// once a second with their fields in order and turn null when the product's viewer leaves; with
// VORLAN_PROFILE=1 every frame carries its capture time, which the test viewer page reads back
// against its own clock. Then each encoder back end VORLAN_ENCODER can ask for, with the Media
// Foundation stand-in offering both, one or none of its transforms (VORLAN_MF_TRANSFORMS):
// the label in "app:perf", the picture decoded by Chromium, and a key frame sent in answer to
// the viewer's RTCP PLI.
//
// The key-frame request is made deterministic this way: Chromium sends PLI by itself only after
// a loss or a decoder error, so the page puts an RTCRtpScriptTransform on its video receiver
// (viewer/media-worker.js) and calls sendKeyFrameRequest(), which makes Chromium send one PLI.
// The check then follows the request through the host's log: the PLI reaches the peer
// ("RTCP keyframe request alındı → flag set" kind=PLI), the streaming loop forces a key frame
// ("RTCP keyframe request → encoder.force_keyframe()"), and the very next sample it writes is a
// key frame; the viewer counts the PLI it sent (pliCount) and receives that key frame.
// A periodic key frame (every GOP) cannot pass for the answer: the sample right after the
// forced one is checked, not any later key frame.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  cleanup,
  colorClose,
  hostIsStub,
  launchBrowser,
  openViewer,
  parseColor,
  passwordProof,
  startHost,
  startSignalingServer,
  startStack,
  startXvfb,
  waitFor,
} from "./lib/harness.mjs";
import {
  PERF_FIELDS,
  PERF_FLOATS,
  PERF_INTEGERS,
  hostLog,
  isMessage,
  logField,
  media,
  median,
  middleRect,
  perfEvents,
  quantile,
  waitForLog,
  waitForPerf,
} from "./lib/media.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";

const SCREEN = { width: 1280, height: 720 };
const START_COLOR = "#2a60c8";
// Enough to catch a wrong or swapped chroma plane and a black picture; the exact round trip of
// colours is a test of session.test.mjs.
const TOLERANCE = 28;
const SKIP = hostIsStub() ? "the stub host has no screen, no encoder choice and no app:perf" : false;

/** Checks one "app:perf" payload: its fields in order, their types, and what this session fixes. */
function checkPerf(payload, expected) {
  assert.deepEqual(Object.keys(payload), PERF_FIELDS, "fields and their order");
  assert.equal(typeof payload.backendLabel, "string");
  assert.ok(["hw", "sw"].includes(payload.tier), `tier ${payload.tier}`);
  for (const f of PERF_INTEGERS) assert.ok(Number.isInteger(payload[f]) && payload[f] >= 0, `${f} = ${payload[f]}`);
  for (const f of PERF_FLOATS) assert.ok(payload[f] === null || (typeof payload[f] === "number" && payload[f] >= 0), `${f} = ${payload[f]}`);
  assert.equal(payload.framesSent, payload.framesEncoded, "framesSent equals framesEncoded");
  assert.ok(payload.keyframes <= payload.framesSent);
  for (const [k, v] of Object.entries(expected)) assert.equal(payload[k], v, k);
}

/**
 * Asks the host for a key frame from the viewer's page (RTCP PLI) and follows the request
 * through the host's log to the key frame the viewer receives; the page's transform must have
 * been armed before the viewer connected. The key frame must be among the first `within`
 * samples written after the encoder was told (1: the very next one). Resolves with figures.
 */
async function checkKeyFrameRequest(viewer, host, { within = 1 } = {}) {
  await waitFor(async () => (await media(viewer, "transformed")).total >= 3, { what: "encoded frames through the receiver's transform" });
  const before = await viewer.videoStats();
  const start = Date.now();
  const from = (await media(viewer, "transformed")).total;
  await media(viewer, "requestKeyFrame");

  const request = await waitFor(async () => (await media(viewer, "transformed")).requests.at(-1) ?? null, {
    what: "the page's key-frame request to complete",
  });
  assert.equal(request.ok, true, `sendKeyFrameRequest: ${request.error}`);

  // The host: the PLI raised the flag, the loop forced a key frame, and a key frame is among the
  // next `within` samples it wrote.
  const flagged = await waitForLog(host, "RTCP keyframe request alındı → flag set", { after: start });
  assert.equal(logField(flagged, "kind"), "PLI");
  const forced = await waitForLog(host, "RTCP keyframe request → encoder.force_keyframe()", { after: flagged.time });
  const samples = await waitFor(
    () => {
      const written = hostLog(host, { after: forced.time }).filter((r) => isMessage(r, "sample track'e yazıldı"));
      return written.length >= within ? written.slice(0, within) : null;
    },
    { what: `${within} samples written after the forced key frame` },
  );
  const answer = samples.findIndex((r) => logField(r, "is_keyframe") === "true");
  assert.ok(answer >= 0, `a key frame among the ${within} samples after force_keyframe: ${samples.map((r) => r.text).join(" | ")}`);

  // The viewer: it counted the PLI it sent, and a key frame came after the request.
  const key = await waitFor(async () => (await media(viewer, "transformed", from)).frames.find((f) => f.type === "key") ?? null, {
    what: "a key frame at the viewer after the request",
  });
  const after = await waitFor(
    async () => {
      const st = await viewer.videoStats();
      return st.pliCount > before.pliCount && st.keyFramesDecoded > before.keyFramesDecoded ? st : null;
    },
    { what: "pliCount and keyFramesDecoded to grow" },
  );
  assert.deepEqual((await media(viewer, "transformed")).errors, []);
  return {
    samplesToKeyFrame: answer + 1,
    requestToHostMs: flagged.time - start,
    requestToKeyFrameMs: key.wall - start,
    keyFrameBytes: key.bytes,
    plis: after.pliCount - before.pliCount,
  };
}

describe("media of a session with the real host", { skip: SKIP }, () => {
  let stack;
  let proof;

  before(async () => {
    // OpenH264, the encoder with the least delay; the back ends themselves are the next suite.
    stack = await startStack({ screen: SCREEN, screenColor: START_COLOR, env: { VORLAN_PROFILE: "1", VORLAN_ENCODER: "openh264" } });
    proof = await passwordProof(stack.hostId, stack.password);
  });
  after(async () => {
    await stack?.stop();
  });

  const hostIdle = () => waitFor(() => stack.host.snapshot()?.status?.kind === "idle", { what: "the host idle before a new viewer" });

  // The product's session screen, connected with the PIN and showing frames.
  async function productViewerFor(t) {
    await hostIdle();
    const viewer = await openProductViewer(stack.browser, { signalingUrl: stack.server.wsUrl, hostId: stack.hostId, pin: stack.password, proof });
    t.after(() => viewer.close());
    await viewer.waitForConnected();
    await viewer.waitForFrames(3);
    return viewer;
  }

  // The test viewer page, connected with the proof and showing frames.
  async function viewerFor(t) {
    await hostIdle();
    const viewer = await openViewer(stack.browser);
    t.after(() => viewer.close());
    await viewer.connect({ signalingUrl: stack.server.wsUrl, hostId: stack.hostId, proof });
    await viewer.waitForConnected();
    await viewer.waitForFrames(3);
    return viewer;
  }

  async function leave(viewer) {
    const left = stack.host.mark();
    await viewer.leave();
    await stack.host.waitForStatus("idle", { since: left });
  }

  test("a colour painted on the host's screen shows in the viewer's picture", async (t) => {
    const viewer = await productViewerFor(t);
    const figures = [];
    for (const color of ["#e0e0e0", "#20c040", "#c02060", START_COLOR]) {
      const start = Date.now();
      await stack.xvfb.paint(color);
      const painted = Date.now();
      await viewer.waitForColor(color, { tolerance: TOLERANCE, rect: middleRect(SCREEN.width, SCREEN.height) });
      figures.push({ paintMs: painted - start, seenMs: Date.now() - start });
    }
    const seen = figures.map((f) => f.seenMs);
    t.diagnostic(
      `paint -> seen in the viewer (polled): ${seen.join(", ")} ms (median ${median(seen).toFixed(0)} ms; ` +
        `the paint command itself ${median(figures.map((f) => f.paintMs))} ms)`,
    );
    await leave(viewer);
  });

  test('"app:perf" comes about once a second with its fields in order, and null when the viewer leaves', async (t) => {
    const since = stack.host.mark();
    const viewer = await productViewerFor(t);
    await waitFor(() => perfEvents(stack.host, since).filter((e) => e.payload !== null).length >= 4, {
      timeout: 10_000,
      what: 'four "app:perf" events',
    });
    const perf = perfEvents(stack.host, since).filter((e) => e.payload !== null);
    for (const e of perf) {
      checkPerf(e.payload, {
        backendLabel: "openh264",
        tier: "sw",
        width: SCREEN.width,
        height: SCREEN.height,
        targetFps: 20,
        targetBitrateKbps: 2000,
      });
    }
    // About once a second: the span of three intervals, with room for a loaded machine.
    const span = perf[3].at - perf[0].at;
    assert.ok(span >= 2_000 && span <= 6_000, `three intervals took ${span} ms`);
    for (let i = 1; i < 4; i++) {
      assert.ok(perf[i].payload.framesSent >= perf[i - 1].payload.framesSent, "framesSent never goes back");
      assert.ok(perf[i].payload.bytesSent >= perf[i - 1].payload.bytesSent, "bytesSent never goes back");
    }
    const last = perf[3].payload;
    assert.ok(last.framesSent > 0 && last.keyframes >= 1 && last.bytesSent > 0, JSON.stringify(last));
    assert.ok(last.fps > 0 && last.kbps > 0 && last.encodeMsAvg > 0 && last.encodeMsPeak >= last.encodeMsAvg, JSON.stringify(last));
    t.diagnostic(`intervals: ${perf.slice(1, 4).map((e, i) => e.at - perf[i].at).join(", ")} ms; last: ${JSON.stringify(last)}`);

    // The viewer leaves: the streamer stops and says so with a null payload, after which no
    // statistics come.
    const left = stack.host.mark();
    await viewer.leave();
    const cleared = await stack.host.waitForEvent((e) => e.event === "app:perf" && e.payload === null, {
      since: left,
      what: 'the null "app:perf"',
    });
    await stack.host.waitForStatus("idle", { since: left });
    const later = stack.host.events().slice(stack.host.events().indexOf(cleared) + 1);
    assert.deepEqual(
      later.filter((e) => e.event === "app:perf"),
      [],
      'no "app:perf" after the null one',
    );
  });

  // stays on the test page: it reads the stamp of every presented frame with the page's own
  // instrument (viewer/media.js); the product's reading of it is in session-screen.test.mjs
  test("the capture time stamped into each frame reads back in the viewer against its own clock", async (t) => {
    const viewer = await viewerFor(t);
    await media(viewer, "startStamps");
    const got = await waitFor(
      async () => {
        const s = await media(viewer, "stamps");
        return s.total >= 30 ? s : null;
      },
      { timeout: 10_000, what: "30 frames with a readable stamp" },
    );
    await media(viewer, "stopStamps");
    assert.equal(got.lastError, null);
    // A damaged stamp now and then is no fault of the host; most must read cleanly.
    assert.ok(got.unreadable <= got.total / 4, `${got.unreadable} unreadable against ${got.total} read: ${JSON.stringify(got.damaged)}`);
    const latencies = got.frames.map((f) => f.latency);
    // Not in the future (the host rounds down to the millisecond), and recent.
    for (const l of latencies) assert.ok(l > -2 && l < 5_000, `latency ${l} ms`);
    // A new capture time on nearly every frame, in order. (Right at the start of a stream
    // Chromium's canvas now and then reads a newer frame than the one being presented, so a
    // pair may come out of order.)
    let ordered = 0;
    for (let i = 1; i < got.frames.length; i++) if (got.frames[i].captured > got.frames[i - 1].captured) ordered++;
    assert.ok(ordered >= 0.8 * (got.frames.length - 1), `${ordered} of ${got.frames.length - 1} pairs in order`);
    t.diagnostic(
      `capture -> display: median ${median(latencies).toFixed(1)} ms, p95 ${quantile(latencies, 0.95).toFixed(1)} ms ` +
        `over ${latencies.length} frames (${got.unreadable} unreadable)`,
    );
    await leave(viewer);
  });
});

// stays on the test page: its viewer asks for key frames with RTCP PLIs through a receiver
// transform armed before it connects, which the product's viewer never does
describe("the encoder back end VORLAN_ENCODER asks for", { skip: SKIP }, () => {
  let server;
  let browser;
  before(async () => {
    server = await startSignalingServer();
    [browser] = await Promise.all([launchBrowser()]);
  });
  after(async () => {
    await browser?.shutdown();
    await server?.stop();
  });

  // A host of its own for `env`, on a private screen painted `color`.
  async function hostFor(t, env, color) {
    const done = cleanup();
    t.after(() => done.run());
    const xvfb = await startXvfb(SCREEN);
    done.add(() => xvfb.stop());
    await xvfb.paint(color);
    const host = await startHost({
      signalingUrl: server.wsUrl,
      display: xvfb.display,
      env: { VORLAN_ENCODER: undefined, VORLAN_MF_TRANSFORMS: undefined, ...env },
    });
    done.add(() => host.stop());
    const { hostId, password } = await host.waitForRegistered();
    const viewer = await openViewer(browser);
    done.add(() => viewer.close());
    await media(viewer, "armTransform");
    await viewer.connect({ signalingUrl: server.wsUrl, hostId, proof: await passwordProof(hostId, password) });
    return { xvfb, host, viewer };
  }

  const HW = { tier: "hw", targetFps: 30, targetBitrateKbps: 4000 };
  const SW = { tier: "sw", targetFps: 20, targetBitrateKbps: 2000 };
  const CASES = [
    { name: "unset: the hardware transform first", env: {}, label: "mf(auto→hw)", ...HW, color: "#c83c28" },
    { name: '"mf" with only the synchronous transform', env: { VORLAN_ENCODER: "mf", VORLAN_MF_TRANSFORMS: "sync" }, label: "mf(auto→sync)", ...SW, color: "#28a040" },
    { name: '"mf" with no transform: OpenH264', env: { VORLAN_ENCODER: "mf", VORLAN_MF_TRANSFORMS: "" }, label: "mf(auto→openh264)", ...SW, color: "#3848c0" },
    { name: '"mf-hw"', env: { VORLAN_ENCODER: "mf-hw" }, label: "mf-hw", ...HW, color: "#b0b020" },
    { name: '"mf-sync" with both transforms', env: { VORLAN_ENCODER: "mf-sync" }, label: "mf-sync", ...SW, color: "#20a0b0" },
    { name: '"openh264"', env: { VORLAN_ENCODER: "openh264" }, label: "openh264", ...SW, color: "#a030a0" },
    { name: 'not understood ("MF-HW"): the automatic choice', env: { VORLAN_ENCODER: "MF-HW" }, label: "mf(auto→hw)", ...HW, color: "#d08040", warns: true },
  ];

  for (const c of CASES) {
    test(`${c.name}: "${c.label}" streams a picture Chromium decodes and answers a PLI with a key frame`, async (t) => {
      const start = Date.now();
      const { host, viewer } = await hostFor(t, c.env, c.color);
      await viewer.waitForConnected();
      await viewer.waitForFrames(3);

      const perf = await waitForPerf(host);
      checkPerf(perf.payload, {
        backendLabel: c.label,
        tier: c.tier,
        width: SCREEN.width,
        height: SCREEN.height,
        targetFps: c.targetFps,
        targetBitrateKbps: c.targetBitrateKbps,
      });
      const chosen = await waitForLog(host, "encoder backend seçildi", { after: start });
      const warned = hostLog(host).filter((r) => isMessage(r, "VORLAN_ENCODER bilinmeyen değer; default `mf`'e düşülüyor"));
      assert.equal(warned.length, c.warns ? 1 : 0, "the warning on a value not understood");
      if (c.warns) assert.equal(logField(warned[0], "value"), c.env.VORLAN_ENCODER);

      const expected = parseColor(c.color);
      let last = null;
      await waitFor(
        async () => {
          last = await viewer.averageColor();
          return colorClose(last, expected, TOLERANCE);
        },
        { what: `the picture to show ${c.color}` },
      ).catch((e) => {
        e.message += ` (last seen ${JSON.stringify(last)})`;
        throw e;
      });
      const stats = await viewer.videoStats();
      assert.equal(stats.codec?.mimeType, "video/H264");
      assert.deepEqual([stats.frameWidth, stats.frameHeight], [SCREEN.width, SCREEN.height]);

      // The asynchronous ("hardware") transform hands out each access unit when it is ready,
      // usually at the call after its input, so its key frame may come a sample or a few late;
      // the synchronous encoders answer with the very next sample.
      const key = await checkKeyFrameRequest(viewer, host, { within: c.tier === "hw" ? 8 : 1 });
      // Every sample is one access unit: one picture per frame the viewer receives, also when
      // the asynchronous transform has two outputs ready at the same call.
      const frames = (await media(viewer, "transformed")).frames;
      const joined = frames.filter((f) => f.pictures !== 1);
      assert.deepEqual(joined, [], "frames that are not exactly one picture");
      t.diagnostic(
        `backend logged "${logField(chosen, "backend")}"; encode ${perf.payload.encodeMsAvg} ms avg; ` +
          `${joined.length} of ${frames.length} frames not one picture; ` +
          `PLI: at the host after ${key.requestToHostMs.toFixed(0)} ms, key frame as sample ${key.samplesToKeyFrame} after it ` +
          `(${key.keyFrameBytes} bytes), at the viewer after ` +
          `${key.requestToKeyFrameMs.toFixed(0)} ms`,
      );
      assert.deepEqual(viewer.pageErrors, []);
    });
  }

  // An explicit back end that cannot be built fails the session's stream: the host says why,
  // closes the peer connection and returns to idle (it stays registered, so the viewer hears of
  // it from its peer connection, not from the signaling server).
  const FAILING = [
    { env: { VORLAN_ENCODER: "mf-hw", VORLAN_MF_TRANSFORMS: "sync" }, error: "mf-hw istendi ama async HW MFT bulunamadı" },
    { env: { VORLAN_ENCODER: "mf-sync", VORLAN_MF_TRANSFORMS: "hw" }, error: "mf-sync istendi ama sync MFT bulunamadı" },
  ];
  for (const c of FAILING) {
    test(`"${c.env.VORLAN_ENCODER}" with only the transform "${c.env.VORLAN_MF_TRANSFORMS}" fails the stream with "${c.error}"`, async (t) => {
      const { host, viewer } = await hostFor(t, c.env, "#808080");
      const failed = await host.waitForStatus("signaling_error");
      assert.match(failed.status.message ?? JSON.stringify(failed.status), new RegExp(c.error));
      await host.waitForStatus("idle", { since: host.events().findIndex((e) => e.payload === failed) });
      await viewer.waitForState((s) => ["disconnected", "failed", "closed"].includes(s.connectionState), {
        what: "the viewer's peer connection to go down",
      });
      assert.deepEqual(perfEvents(host).filter((e) => e.payload !== null), [], 'no "app:perf" without a stream');
      const st = await viewer.videoStats();
      assert.ok(!st || !st.framesDecoded, "no picture");
    });
  }
});
