#!/usr/bin/env node
// The real host under a flood of 33-byte pointer moves on "control" from one viewer (the test
// page): for each sending rate in --rates (messages a second; 0 is the channel's top rate) it
// floods for --seconds and prints the rate the page reached, the host's CPU (cores, user +
// system over the phase), its resident memory at the end of the phase, and whether the host
// shed (logged its receive budget's drop line during the phase). Between phases it waits
// --pause seconds, so each phase is a flood of its own. After the last phase it prints the
// memory once the host has settled, and the lowest rate at which the host began to shed.
// Figures only; it checks nothing.
//
// Run by hand from the source tree, after building (ninja -C build) and `npm ci` in tests/e2e:
//
//   node bench/control_flood_bench.mjs [--rates 1000,2500,5000,7500,10000,20000,40000,0] [--seconds 10] [--pause 3]
//
// The host is build/tests/support/vorlan-headless-host (VORLAN_E2E_HOST chooses another) in its
// dry-run input mode, streaming a private 640x360 Xvfb screen.
import { readOptions } from "./lib/options.mjs";
import { cpuSeconds } from "./lib/processes.mjs";
import { openViewer, passwordProof, startStack, waitFor } from "../tests/e2e/lib/harness.mjs";
import { floodControl } from "../tests/e2e/lib/flood.mjs";
import { hostLog, isMessage } from "../tests/e2e/lib/media.mjs";

const SHED = "data channel over its receive budget, messages dropped";

function parseArgs(argv) {
  return readOptions(argv, { rates: ["1000", "2500", "5000", "7500", "10000", "20000", "40000", "0"], seconds: 10, pause: 3 }, {
    usage: "usage: node bench/control_flood_bench.mjs [--rates N,N,...] [--seconds S] [--pause S]",
    valid: (o) => o.rates.length > 0 && o.rates.every((r) => /^\d+$/.test(r)) && o.seconds > 0 && o.pause >= 0,
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const total = (byKind) => [...byKind.values()].reduce((a, b) => a + b, 0);

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const stack = await startStack({ screen: { width: 640, height: 360 }, screenColor: "#304050" });
  try {
    const proof = await passwordProof(stack.hostId, stack.password);
    const viewer = await openViewer(stack.browser);
    await viewer.connect({ signalingUrl: stack.server.wsUrl, hostId: stack.hostId, proof });
    await viewer.waitForConnected({ timeout: 30_000 });
    await viewer.waitForChannel("control");
    await viewer.waitForFrames(5, { timeout: 30_000 });
    await sleep(2000);
    const pid = stack.host.process.child.pid;
    const idle = await stack.host.resources();
    console.log(`host: ${stack.host.program}; ${opts.seconds} s a phase; RSS before ${(idle.rssKiB / 1024).toFixed(1)} MiB\n`);
    console.log(
      `${"asked /s".padStart(10)}${"sent /s".padStart(10)}${"host CPU".padStart(10)}${"RSS MiB".padStart(10)}${"ΔRSS MiB".padStart(10)}${"sheds".padStart(7)}`,
    );
    let firstShed = null;
    let maxRss = idle.rssKiB;
    for (const rateText of opts.rates) {
      const rate = Number(rateText);
      const cpu0 = total(await cpuSeconds(pid));
      const t0 = Date.now();
      const flood = await floodControl(viewer, { ms: opts.seconds * 1000, rate });
      const wall = (Date.now() - t0) / 1000;
      const cpu = (total(await cpuSeconds(pid)) - cpu0) / wall;
      const r = await stack.host.resources();
      maxRss = Math.max(maxRss, r.rssKiB);
      const sent = flood.sent / (flood.ms / 1000);
      const shed = hostLog(stack.host, { after: t0 }).some((l) => isMessage(l, SHED));
      if (shed && firstShed === null) firstShed = sent;
      console.log(
        `${(rate ? String(rate) : "top").padStart(10)}${sent.toFixed(0).padStart(10)}${cpu.toFixed(2).padStart(10)}` +
          `${(r.rssKiB / 1024).toFixed(1).padStart(10)}${((r.rssKiB - idle.rssKiB) / 1024).toFixed(1).padStart(10)}${(shed ? "yes" : "no").padStart(7)}`,
      );
      await sleep(opts.pause * 1000);
    }
    await sleep(10_000);
    const settled = await stack.host.resources();
    console.log(
      `\nRSS: highest ${(maxRss / 1024).toFixed(1)} MiB, 10 s after the last phase ${(settled.rssKiB / 1024).toFixed(1)} MiB ` +
        `(${((settled.rssKiB - idle.rssKiB) / 1024).toFixed(1)} MiB over the level before)`,
    );
    console.log(firstShed === null ? "the host never shed" : `the host began to shed at ${firstShed.toFixed(0)} messages a second`);
    await viewer.close();
    await waitFor(() => stack.host.snapshot()?.status?.kind === "idle", { timeout: 15_000, what: "the host idle" });
  } finally {
    await stack.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
