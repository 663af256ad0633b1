#!/usr/bin/env node
// Glass-to-glass latency from the host's screen to Chromium's picture, on loopback: the real
// host (vorlan-headless-host) streams a private Xvfb screen of 1280x720 at 30 fps with
// VORLAN_PROFILE=1, so every captured frame carries the low 32 bits of its capture time
// (wall-clock milliseconds since 1970) in its first 32 pixels. The test viewer page reads the
// stamp back from every presented frame through a canvas (tests/e2e/viewer/media.js) and
// subtracts it from the time the frame is shown, on the same clock. Prints, for each encoder
// back end, the median, p95 and extremes of capture -> display, the part from the arrival of
// the frame's last packet to its display (the browser's jitter buffer, decode and paint), and
// the host's own statistics ("app:perf"). It checks nothing (not a test). The goal on loopback
// is a median under 50 ms; the ratio to it is printed.
//
// Clocks. The host stamps with the system's wall clock (CLOCK_REALTIME, rounded down to the
// millisecond). The page's frame times (requestVideoFrameCallback: expectedDisplayTime,
// receiveTime) are on its monotonic clock; it turns them into wall-clock time with the offset
// Date.now() - performance.now(), taken as the largest of 400 samples (Date.now() rounds down,
// so the largest is within a fraction of a millisecond of the true offset). Both ends run on
// this machine, so no clock sync is involved.
//
// What the stamp cannot see: a change on the screen waits for the next capture (up to one frame
// interval, 33 ms at 30 fps, half of it on average). The second figure covers that too: a
// colour painted on the screen (vorlan-e2e-xtool) timed to the first presented frame that shows
// it, from the end of the paint command (a lower bound: the change is on the screen by then) and
// from its start (an upper bound). Between samples the screen changes colour --change-hz times
// a second, so the encoder has real work besides the stamp.
//
// Run by hand from the source tree, after building (ninja -C build) and `npm ci` in tests/e2e:
//
//   node bench/glass_latency_bench.mjs [--seconds 15] [--warmup 2] [--encoders openh264,mf]
//                                      [--screen 1280x720] [--fps 30] [--change-hz 5] [--paints 20]
//                                      [--playout-delay MS]
//
// or inside a private network namespace with only loopback:
//
//   unshare -n sh -c 'ip link set lo up && node bench/glass_latency_bench.mjs'
//
// --playout-delay asks Chromium for at most that much playout delay on the video receiver
// (playoutDelayHint; by default Chromium holds each frame about one frame interval before
// showing it). --encoders takes VORLAN_ENCODER values ("mf" is the automatic choice, with the Media
// Foundation stand-in's transforms); each gets a host of its own. VORLAN_ENCODER_FPS=--fps sets
// the frame rate whatever the tier. VORLAN_E2E_VERBOSE=1 copies the programs' stderr.
import { readOptions } from "./lib/options.mjs";
import { networkInterfaces } from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import { openViewer, passwordProof, startStack, waitFor } from "../tests/e2e/lib/harness.mjs";
import { media, median, middleRect, perfEvents, quantile, timePaint } from "../tests/e2e/lib/media.mjs";

const GOAL_MS = 50;

function parseArgs(argv) {
  return readOptions(
    argv,
    { seconds: 15, warmup: 2, encoders: ["openh264", "mf"], width: 1280, height: 720, fps: 30, changeHz: 5, paints: 20, playoutDelay: null },
    {
      screen: true,
      usage:
        "usage: node bench/glass_latency_bench.mjs [--seconds N] [--warmup N] [--encoders a,b] [--screen WxH] [--fps N] [--change-hz N] [--paints N] [--playout-delay MS]",
      valid: (o) => o.seconds > 0 && o.warmup >= 0 && o.encoders.length > 0 && o.fps >= 1 && o.fps <= 120 && o.changeHz >= 0 && o.paints >= 0,
    },
  );
}

const PALETTE = ["#d04a1c", "#2a60c8", "#20c040", "#e0e0e0", "#404040", "#c02060"];
const f1 = (x) => (x === null || x === undefined ? "-" : x.toFixed(1));

function summary(values) {
  return { n: values.length, median: median(values), p95: quantile(values, 0.95), min: quantile(values, 0), max: quantile(values, 1) };
}

function line(label, s) {
  return `  ${label.padEnd(38)} median ${f1(s.median).padStart(6)} ms   p95 ${f1(s.p95).padStart(6)} ms   min ${f1(s.min).padStart(6)}   max ${f1(s.max).padStart(6)}   (n=${s.n})`;
}

async function measure(encoder, opts) {
  const stack = await startStack({
    screen: { width: opts.width, height: opts.height },
    screenColor: PALETTE[0],
    env: { VORLAN_PROFILE: "1", VORLAN_ENCODER: encoder, VORLAN_ENCODER_FPS: String(opts.fps), VORLAN_MF_TRANSFORMS: undefined },
  });
  let changing = false;
  let changer = null;
  try {
    const proof = await passwordProof(stack.hostId, stack.password);
    const viewer = await openViewer(stack.browser);
    await viewer.connect({ signalingUrl: stack.server.wsUrl, hostId: stack.hostId, proof });
    await viewer.waitForConnected();
    await viewer.waitForFrames(3);
    const playout = opts.playoutDelay === null ? null : await media(viewer, "setPlayoutDelay", opts.playoutDelay);
    await sleep(opts.warmup * 1000);

    // 1. The stamp of every frame while the screen changes colour now and then.
    changing = true;
    changer = (async () => {
      let i = 0;
      while (changing && opts.changeHz > 0) {
        await stack.xvfb.paint(PALETTE[++i % PALETTE.length]);
        await sleep(1000 / opts.changeHz);
      }
    })();
    const since = stack.host.mark();
    const statsBefore = await viewer.videoStats();
    await media(viewer, "startStamps");
    await sleep(opts.seconds * 1000);
    await media(viewer, "stopStamps");
    const statsAfter = await viewer.videoStats();
    const counts = {};
    for (const k of ["framesReceived", "framesDecoded", "framesDropped", "presentedFrames", "packetsLost", "nackCount", "pliCount"])
      counts[k] = statsAfter[k] - statsBefore[k];
    changing = false;
    await changer;
    const stamps = await media(viewer, "stamps");
    const perf = perfEvents(stack.host, since)
      .map((e) => e.payload)
      .filter(Boolean);

    // 2. Painted colours to the first frame that shows them (the screen otherwise still).
    const rect = middleRect(opts.width, opts.height);
    const paints = [];
    for (let i = 0; i < opts.paints; i++) {
      const color = PALETTE[(i + 1) % PALETTE.length];
      await sleep(150 + Math.random() * 100); // off the capture's beat
      const r = await timePaint(viewer, stack.xvfb.paint, color, { rect, tolerance: 28 });
      paints.push(r);
    }
    await viewer.leave();
    return { encoder, stamps, perf, paints, counts, playout, label: perf[0]?.backendLabel ?? "?" };
  } finally {
    changing = false;
    await changer?.catch(() => {});
    await stack.stop();
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const onlyLoopback = Object.keys(networkInterfaces()).every((n) => n === "lo");
  console.log(`glass-to-glass latency, host -> Chromium, ${opts.width}x${opts.height} at ${opts.fps} fps, ${opts.seconds} s per encoder`);
  console.log(`network: ${onlyLoopback ? "a private namespace with loopback only" : "this machine's loopback"}`);
  const results = [];
  for (const encoder of opts.encoders) {
    process.stdout.write(`measuring VORLAN_ENCODER=${encoder} ...\n`);
    results.push(await measure(encoder, opts));
  }
  for (const r of results) {
    const frames = r.stamps.frames;
    const latency = summary(frames.map((f) => f.latency));
    const afterReceive = summary(frames.map((f) => f.afterReceive).filter((x) => x !== null));
    const beforeReceive = summary(frames.filter((f) => f.afterReceive !== null).map((f) => f.latency - f.afterReceive));
    const decode = summary(frames.map((f) => f.decodeMs).filter((x) => x !== null));
    // A frame's media time (its RTP time stamp) against its capture time and against the
    // arrival of its last packet: each a constant offset when the time stamps keep pace with
    // the frames. The spread against the arrival is the jitter the browser measures, and what
    // it holds frames back for.
    const spread = (values) => {
      const mid = median(values);
      return summary(values.map((d) => Math.abs(d - mid)));
    };
    const timed = frames.filter((f) => typeof f.mediaTime === "number");
    const captureSkew = spread(timed.map((f) => f.mediaTime * 1000 - f.captured));
    const arrivalSkew = spread(
      timed.filter((f) => f.afterReceive !== null).map((f) => f.mediaTime * 1000 - (f.captured + f.latency - f.afterReceive)),
    );
    const perf = r.perf.slice(1); // the first window holds the start
    console.log(`\nVORLAN_ENCODER=${r.encoder} -> backend "${r.label}"${r.playout ? `, viewer playout ${JSON.stringify(r.playout)}` : ""}`);
    console.log(
      `  frames read: ${frames.length} in ${opts.seconds} s (${(frames.length / opts.seconds).toFixed(1)} a second), stamps unreadable: ${r.stamps.unreadable}` +
        (r.stamps.lastError ? `, last error: ${r.stamps.lastError}` : ""),
    );
    console.log(`  Chromium meanwhile: ${Object.entries(r.counts).map(([k, v]) => `${k} ${v}`).join(", ")}`);
    console.log(line("capture -> display (stamp)", latency));
    console.log(line("  capture -> last packet received", beforeReceive));
    console.log(line("  last packet received -> display", afterReceive));
    console.log(line("  decode (Chromium)", decode));
    console.log(line("  media time vs capture, spread", captureSkew));
    console.log(line("  media time vs last packet, spread", arrivalSkew));
    console.log(line("paint ended -> display (colour)", summary(r.paints.map((p) => p.shownMs - p.paintMs))));
    console.log(line("paint started -> display (colour)", summary(r.paints.map((p) => p.shownMs))));
    if (perf.length) {
      console.log(
        `  host: ${f1(median(perf.map((p) => p.fps)))} fps, encode ${f1(median(perf.map((p) => p.encodeMsAvg)))} ms avg / ` +
          `${f1(median(perf.map((p) => p.encodeMsPeak)))} ms peak, ${f1(median(perf.map((p) => p.kbps)))} kbps (medians of ${perf.length} seconds)`,
      );
    }
    if (latency.median !== null) console.log(`  median / goal (${GOAL_MS} ms): ${(latency.median / GOAL_MS).toFixed(2)}`);
  }
}

main().catch((e) => {
  console.error(e.stack || e.message);
  process.exit(1);
});
