#!/usr/bin/env node
// Glass to glass in the product's viewer, program to program: the host copy of `vorlan`
// (VORLAN_PROFILE=1) writes the low 32 bits of each frame's capture time (wall-clock ms) into
// the first 32 pixels of its picture, white for 1, most significant bit first; the viewer copy's
// session screen reads them back from every frame its <video> presents and sets them against
// the time the frame is shown, on the same machine clock. The host's screen changes colour
// every 100 ms so that frames keep coming. Prints the median and spread against the goal; it
// checks nothing (not a test).
//
//   unshare -n sh -c 'ip link set lo up && node bench/program_glass_bench.mjs [--seconds 10]'
import { median, readOptions } from "./lib/options.mjs";
import { paintScreen, startSignalingServer } from "../tests/e2e/lib/harness.mjs";
import { bound, openSession, pairingCredentials, present, startCopy } from "../tests/e2e/lib/programs.mjs";

const GOAL_MS = 50;
const COLOURS = ["#406080", "#604080", "#408060", "#806040"];

// In the viewer's page: reads the stamp of every presented frame of the session video.
const READ_STAMPS = () => {
  const video = document.querySelector('[data-testid="session-video"]');
  const canvas = document.createElement("canvas");
  canvas.width = 32;
  canvas.height = 1;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  let offset = -Infinity; // wall clock minus the page's monotonic clock
  for (let i = 0; i < 400; i++) offset = Math.max(offset, Date.now() - performance.now());
  const out = { latencies: [], unreadable: 0, running: true };
  const onFrame = (now, meta) => {
    if (!out.running) return;
    ctx.drawImage(video, 0, 0, 32, 1, 0, 0, 32, 1);
    const d = ctx.getImageData(0, 0, 32, 1).data;
    let value = 0;
    let clean = true;
    for (let i = 0; i < 32; i++) {
      const g = d[i * 4 + 1];
      if (g > 64 && g < 192) clean = false;
      value = ((value << 1) | (g > 127 ? 1 : 0)) >>> 0;
    }
    const shown = offset + (meta.expectedDisplayTime || now);
    const low = Math.floor(shown) % 2 ** 32;
    const latency = (low - value + 2 ** 32) % 2 ** 32;
    if (clean && latency < 10_000) out.latencies.push(latency);
    else out.unreadable++;
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  window.__glass = out;
};

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

async function main() {
  const opts = readOptions(process.argv.slice(2), { seconds: 10 }, {
    usage: "usage: node bench/program_glass_bench.mjs [--seconds N]",
    valid: (o) => o.seconds > 0,
  });
  let server = null;
  let host = null;
  let viewer = null;
  try {
    server = await startSignalingServer();
    [host, viewer] = await Promise.all([
      startCopy("host", server.wsUrl, { width: 1280, height: 720 }, { VORLAN_PROFILE: "1" }),
      startCopy("viewer", server.wsUrl, undefined),
    ]);
    const { code, pin } = await pairingCredentials(host);
    if (!(await bound(viewer.page, "compute_password_proof", { hostId: code, password: pin }))) {
      throw new Error("needs compute_password_proof in the program's command table");
    }
    await openSession(viewer, code, pin);
    await present(viewer.page, '[data-testid="session-live"]', { timeout: 30_000 });
    await viewer.page.waitForFunction(() => document.querySelector('[data-testid="session-video"]')?.videoWidth > 0);
    await viewer.page.evaluate(READ_STAMPS);
    const end = Date.now() + opts.seconds * 1000;
    for (let i = 0; Date.now() < end; i++) {
      await paintScreen(host.app.display, COLOURS[i % COLOURS.length]);
      await new Promise((r) => setTimeout(r, 100));
    }
    const result = await viewer.page.evaluate(() => {
      window.__glass.running = false;
      return { latencies: window.__glass.latencies, unreadable: window.__glass.unreadable };
    });
    const l = result.latencies;
    if (l.length === 0) throw new Error(`no readable stamp (${result.unreadable} unreadable frames)`);
    const m = median(l);
    console.log(`host screen: 1280x720; ${opts.seconds} s, the screen repainted every 100 ms`);
    console.log(
      `glass to glass (capture -> shown in the viewer copy): median ${m.toFixed(1)} ms, p90 ${quantile(l, 0.9).toFixed(1)}, ` +
        `min ${Math.min(...l).toFixed(1)}, max ${Math.max(...l).toFixed(1)} (n=${l.length}, ${result.unreadable} unreadable); ` +
        `goal median under ${GOAL_MS} ms: ratio ${(m / GOAL_MS).toFixed(2)}`,
    );
  } finally {
    await Promise.all([host?.stop(), viewer?.stop()]);
    await server?.stop();
  }
}

main().catch((e) => {
  console.error(e?.stack ?? String(e));
  process.exitCode = 1;
});
