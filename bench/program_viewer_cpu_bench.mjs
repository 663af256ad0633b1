#!/usr/bin/env node
// The viewer's CPU while it shows a 1280x720 host at 30 frames a second, program to program:
// the host copy of `vorlan` shares a 1280x720 screen whose colour changes every frame interval,
// the viewer copy's session screen shows it. Over a measured window (after a warm-up) it prints
// the CPU the viewer copy's process tree used, as a share of one core, split by process (the
// program itself and its web engine's renderer, GPU and utility processes), beside the frames
// its <video> presented and the host copy's CPU for scale. It checks nothing (not a test).
//
// Run by hand from the source tree, after building (ninja -C build) and `npm ci` in tests/e2e:
//
//   unshare -n sh -c 'ip link set lo up && node bench/program_viewer_cpu_bench.mjs [--seconds 10] [--warmup 3]'
import { readOptions } from "./lib/options.mjs";
import { cpuSeconds } from "./lib/processes.mjs";
import { paintScreen, startSignalingServer } from "../tests/e2e/lib/harness.mjs";
import { bound, openSession, pairingCredentials, present, startCopy } from "../tests/e2e/lib/programs.mjs";

const COLOURS = ["#406080", "#604080", "#408060", "#806040", "#804060", "#608040"];
const FRAME_MS = 1000 / 30;

// In the viewer's page: counts the frames the session video presents while `running`.
const COUNT_FRAMES = () => {
  const video = document.querySelector('[data-testid="session-video"]');
  const out = { frames: 0, running: true };
  const onFrame = () => {
    if (!out.running) return;
    out.frames++;
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  window.__frames = out;
};

const total = (byKind) => [...byKind.values()].reduce((a, b) => a + b, 0);

function delta(before, after) {
  const out = new Map();
  for (const [k, v] of after) out.set(k, v - (before.get(k) ?? 0));
  return out;
}

/** Repaints the host's screen once a frame interval until `until`; resolves with the paints. */
async function animate(display, until) {
  let paints = 0;
  for (let next = Date.now(); Date.now() < until; next += FRAME_MS) {
    await paintScreen(display, COLOURS[paints++ % COLOURS.length]);
    const wait = next + FRAME_MS - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  return paints;
}

async function main() {
  const opts = readOptions(process.argv.slice(2), { seconds: 10, warmup: 3 }, {
    usage: "usage: node bench/program_viewer_cpu_bench.mjs [--seconds N] [--warmup N]",
    valid: (o) => o.seconds > 0 && o.warmup >= 0,
  });
  let server = null;
  let host = null;
  let viewer = null;
  try {
    server = await startSignalingServer();
    [host, viewer] = await Promise.all([
      startCopy("host", server.wsUrl, { width: 1280, height: 720 }),
      startCopy("viewer", server.wsUrl, undefined),
    ]);
    const { code, pin } = await pairingCredentials(host);
    if (!(await bound(viewer.page, "compute_password_proof", { hostId: code, password: pin }))) {
      throw new Error("needs compute_password_proof in the program's command table");
    }
    await openSession(viewer, code, pin);
    await present(viewer.page, '[data-testid="session-live"]', { timeout: 30_000 });
    await viewer.page.waitForFunction(() => document.querySelector('[data-testid="session-video"]')?.videoWidth > 0);
    const size = await viewer.page.evaluate(() => {
      const v = document.querySelector('[data-testid="session-video"]');
      return `${v.videoWidth}x${v.videoHeight}`;
    });

    await animate(host.app.display, Date.now() + opts.warmup * 1000);
    await viewer.page.evaluate(COUNT_FRAMES);
    const [viewerBefore, hostBefore] = await Promise.all([cpuSeconds(viewer.app.proc.pid), cpuSeconds(host.app.proc.pid)]);
    const started = Date.now();
    const paints = await animate(host.app.display, started + opts.seconds * 1000);
    const [viewerAfter, hostAfter] = await Promise.all([cpuSeconds(viewer.app.proc.pid), cpuSeconds(host.app.proc.pid)]);
    const wall = (Date.now() - started) / 1000;
    const frames = await viewer.page.evaluate(() => {
      window.__frames.running = false;
      return window.__frames.frames;
    });

    const used = delta(viewerBefore, viewerAfter);
    const share = (seconds) => `${((seconds / wall) * 100).toFixed(1)}%`;
    console.log(`host screen 1280x720, stream ${size}; ${wall.toFixed(1)} s measured after ${opts.warmup} s of warm-up`);
    console.log(`host repaints: ${(paints / wall).toFixed(1)}/s; frames the viewer presented: ${(frames / wall).toFixed(1)}/s`);
    console.log(`viewer copy CPU: ${share(total(used))} of one core`);
    for (const [k, v] of [...used].sort((a, b) => b[1] - a[1])) console.log(`  ${k}: ${share(v)}`);
    console.log(`host copy CPU (for scale): ${share(total(delta(hostBefore, hostAfter)))} of one core`);
  } finally {
    await Promise.all([host?.stop(), viewer?.stop()]);
    await server?.stop();
  }
}

main().catch((e) => {
  console.error(e?.stack ?? String(e));
  process.exitCode = 1;
});
