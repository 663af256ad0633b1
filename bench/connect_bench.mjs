#!/usr/bin/env node
// Connection set-up time of a viewer against the real host, on loopback: headless Chromium
// (the e2e test viewer page) connects with the password proof, so the host accepts at once,
// and the page's own clock times connect_to_host -> offer, -> answer, -> the peer connection's
// "connected", -> the first presented frame. Prints every run and the median, minimum and
// maximum of each figure; it checks nothing (not a test).
//
// Run by hand from the source tree, after building (ninja -C build) and `npm ci` in tests/e2e:
//
//   node bench/connect_bench.mjs [--runs 10] [--warmup 1] [--screen 1280x720]
//
// or with every packet kept inside a private network namespace with only loopback:
//
//   unshare -n sh -c 'ip link set lo up && node bench/connect_bench.mjs'
//
// (the "network" line of the output says which of the two it ran in).
//
// The host is build/tests/support/vorlan-headless-host (VORLAN_E2E_HOST chooses another, for
// example the stub for a comparison); it streams a private Xvfb screen of --screen size.
// The first session of a host process also builds GStreamer's first pipeline and the DTLS
// certificate, so --warmup sessions (default 1) are timed and shown apart.
// VORLAN_E2E_VERBOSE=1 copies the programs' stderr.
import { networkInterfaces } from "node:os";
import { median, readOptions } from "./lib/options.mjs";
import { handshakeTimes, openViewer, passwordProof, startStack, waitFor } from "../tests/e2e/lib/harness.mjs";

function parseArgs(argv) {
  return readOptions(argv, { runs: 10, warmup: 1, width: 1280, height: 720 }, {
    screen: true,
    usage: "usage: node bench/connect_bench.mjs [--runs N] [--warmup N] [--screen WxH]",
    valid: (o) => o.runs >= 1 && o.warmup >= 0,
  });
}

const fmt = (ms) => (ms === null || ms === undefined ? "    -" : ms.toFixed(1).padStart(7));
// The goal for connect_to_host -> first frame (program_connect_bench.mjs has the same one).
const GOAL_MS = 250;

const FIGURES = [
  ["offer", "connect_to_host -> offer"],
  ["answer", "connect_to_host -> answer"],
  ["connected", "connect_to_host -> peer connected"],
  ["firstFrame", "connect_to_host -> first frame"],
];

async function oneSession(stack, proof) {
  await waitFor(() => stack.host.snapshot()?.status?.kind === "idle", { timeout: 15_000, what: "the host idle" });
  const since = stack.host.mark();
  const viewer = await openViewer(stack.browser);
  try {
    await viewer.connect({ signalingUrl: stack.server.wsUrl, hostId: stack.hostId, proof });
    await viewer.waitForConnected({ timeout: 30_000 });
    await viewer.waitForFrames(1, { timeout: 30_000 });
    return await handshakeTimes(viewer);
  } finally {
    await viewer.leave().catch(() => {});
    await viewer.close();
    await stack.host.waitForStatus("idle", { since, timeout: 15_000 }).catch(() => {});
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const stack = await startStack({ screen: { width: opts.width, height: opts.height }, screenColor: "#406080" });
  try {
    const proof = await passwordProof(stack.hostId, stack.password);
    console.log(`host: ${stack.host.program}${stack.host.isStub ? " (the stub)" : ""}`);
    console.log(`screen: ${stack.xvfb ? `${opts.width}x${opts.height}` : "none (the stub streams its own picture)"}`);
    const loopbackOnly = Object.keys(networkInterfaces()).every((name) => name === "lo");
    console.log(`network: ${loopbackOnly ? "a namespace with loopback only" : "this machine's loopback"}`);
    console.log(`runs: ${opts.runs} after ${opts.warmup} warm-up session(s); times in ms from the viewer page's clock\n`);

    const header = `${"".padEnd(10)}${FIGURES.map(([k]) => k.padStart(11)).join("")}`;
    const row = (label, times) => `${label.padEnd(10)}${FIGURES.map(([k]) => fmt(times[k]).padStart(11)).join("")}`;
    console.log(header);
    for (let i = 0; i < opts.warmup; i++) console.log(row(`warm-up ${i + 1}`, await oneSession(stack, proof)));
    const runs = [];
    for (let i = 0; i < opts.runs; i++) {
      const times = await oneSession(stack, proof);
      runs.push(times);
      console.log(row(`run ${i + 1}`, times));
    }
    console.log("");
    for (const [key, label] of FIGURES) {
      const values = runs.map((r) => r[key]).filter((x) => x !== null);
      const min = values.length ? Math.min(...values) : null;
      const max = values.length ? Math.max(...values) : null;
      console.log(`${label.padEnd(36)} median ${fmt(median(values))}  min ${fmt(min)}  max ${fmt(max)}  (n=${values.length})`);
    }
    // The host's own share once the connection is up, and the goal for the whole of it.
    const gaps = runs.filter((r) => r.connected !== null && r.firstFrame !== null).map((r) => r.firstFrame - r.connected);
    const first = median(runs.map((r) => r.firstFrame).filter((x) => x !== null));
    console.log(`${"peer connected -> first frame".padEnd(36)} median ${fmt(median(gaps))}  (n=${gaps.length})`);
    console.log(`\ngoal: first frame under ${GOAL_MS} ms; ratio ${first === null ? "-" : (first / GOAL_MS).toFixed(2)}`);
  } finally {
    await stack.stop();
  }
}

main().catch((e) => {
  console.error(e?.stack ?? String(e));
  process.exitCode = 1;
});
