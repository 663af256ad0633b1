#!/usr/bin/env node
// What many short sessions leave behind in the real host: headless Chromium viewers connect with
// the password proof, wait for the first frame and close their tab, one after the other; after
// every --every sessions the host's threads, open descriptors and resident memory (from /proc)
// are printed with their change since the first sample. Figures only; it checks nothing.
//
// Run by hand from the source tree, after building (ninja -C build) and `npm ci` in tests/e2e:
//
//   node bench/session_churn_bench.mjs [--sessions 60] [--every 10] [--screen 1280x720]
//
// The host is build/tests/support/vorlan-headless-host (VORLAN_E2E_HOST chooses another); it
// streams a private Xvfb screen of --screen size. The first sample is taken after one warm-up
// session (GStreamer's registry and first pipeline, the DTLS certificate).
import { readOptions } from "./lib/options.mjs";
import { openViewer, passwordProof, startStack, waitFor } from "../tests/e2e/lib/harness.mjs";

function parseArgs(argv) {
  return readOptions(argv, { sessions: 60, every: 10, width: 1280, height: 720 }, {
    screen: true,
    usage: "usage: node bench/session_churn_bench.mjs [--sessions N] [--every N] [--screen WxH]",
    valid: (o) => o.sessions >= 1 && o.every >= 1,
  });
}

async function session(stack, proof) {
  await waitFor(() => stack.host.snapshot()?.status?.kind === "idle", { timeout: 15_000, what: "the host idle" });
  const since = stack.host.mark();
  const viewer = await openViewer(stack.browser);
  try {
    await viewer.connect({ signalingUrl: stack.server.wsUrl, hostId: stack.hostId, proof });
    await viewer.waitForConnected({ timeout: 30_000 });
    await viewer.waitForFrames(1, { timeout: 30_000 });
  } finally {
    await viewer.close();
  }
  await stack.host.waitForStatus("idle", { since, timeout: 15_000 });
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const stack = await startStack({ screen: { width: opts.width, height: opts.height }, screenColor: "#406080" });
  try {
    const proof = await passwordProof(stack.hostId, stack.password);
    console.log(`host: ${stack.host.program}; screen ${opts.width}x${opts.height}; ${opts.sessions} sessions\n`);
    console.log(`${"sessions".padStart(9)}${"threads".padStart(9)}${"fds".padStart(7)}${"RSS MiB".padStart(10)}${"ΔRSS MiB".padStart(10)}${"s".padStart(7)}`);
    await session(stack, proof);
    const first = await stack.host.resources();
    const t0 = Date.now();
    const line = (n, r) =>
      console.log(
        `${String(n).padStart(9)}${String(r.threads).padStart(9)}${String(r.fds).padStart(7)}` +
          `${(r.rssKiB / 1024).toFixed(1).padStart(10)}${((r.rssKiB - first.rssKiB) / 1024).toFixed(1).padStart(10)}` +
          `${((Date.now() - t0) / 1000).toFixed(1).padStart(7)}`,
      );
    line(1, first);
    for (let n = 2; n <= opts.sessions; n++) {
      await session(stack, proof);
      if (n % opts.every === 0 || n === opts.sessions) line(n, await stack.host.resources());
    }
  } finally {
    await stack.stop();
  }
}

main().catch((e) => {
  console.error(e?.stack ?? String(e));
  process.exitCode = 1;
});
