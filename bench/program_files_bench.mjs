#!/usr/bin/env node
// File throughput program to program, both ways: two copies of the desktop program `vorlan`
// meet through the loopback signaling server; a file dropped on the viewer's window goes to the
// host's incoming folder, and a file dropped on the host's window (its page sends it) lands in the
// viewer's Downloads. Each run times drop (or send) to the whole file on disk with the right size, and
// prints MB/s per run and the median. It checks nothing (not a test).
//
// Run by hand from the source tree, after building (ninja -C build) and `npm ci` in tests/e2e:
//
//   unshare -n sh -c 'ip link set lo up && node bench/program_files_bench.mjs [--runs 3] [--mb 200]'
import { mkdir, mkdtemp, readdir, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { median, readOptions } from "./lib/options.mjs";
import { dropOnWindow } from "../tests/e2e/lib/drop.mjs";
import { writeGeneratedFile } from "../tests/e2e/lib/files.mjs";
import { paintScreen, startSignalingServer, waitFor } from "../tests/e2e/lib/harness.mjs";
import { click, openSession, present, startCopy, text } from "../tests/e2e/lib/programs.mjs";

function parseArgs(argv) {
  return readOptions(argv, { runs: 3, mb: 200 }, {
    usage: "usage: node bench/program_files_bench.mjs [--runs N] [--mb N]",
    valid: (o) => o.runs >= 1 && o.mb >= 1 && o.mb <= 1000,
  });
}

async function whole(dir, name, size) {
  await waitFor(async () => (await stat(join(dir, name)).catch(() => null))?.size === size && !(await readdir(dir)).some((n) => n.endsWith(".crdownload")), {
    timeout: 600_000,
    interval: 50,
    what: `${name} whole in ${dir}`,
  });
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const size = opts.mb * 1000 * 1000;
  const work = await mkdtemp(join(tmpdir(), "vorlan-files-bench-"));
  const incoming = join(work, "incoming");
  const downloads = join(work, "downloads");
  await mkdir(downloads, { recursive: true });
  const server = await startSignalingServer();
  const [host, viewer] = await Promise.all([
    startCopy("host", server.wsUrl, { width: 1920, height: 1080 }, { VORLAN_INCOMING_DIR: incoming }),
    startCopy("viewer", server.wsUrl, undefined, { XDG_DOWNLOAD_DIR: downloads }),
  ]);
  try {
    await paintScreen(host.app.display, "#406080");
    await host.page.waitForFunction(() => window.location.hash === "#/pairing");
    await present(host.page, '[data-testid="pairing-page"][data-status="idle"]');
    const code = await text(host.page, '[data-testid="host-id"]');
    await server.waitRegistered(code);
    await openSession(viewer, code, null);
    await click(host.page, '[data-testid="accept-host"]');
    await present(viewer.page, '[data-testid="session-channel"][data-dc="open"]');

    const rates = { "viewer to host": [], "host to viewer": [] };
    for (let run = 1; run <= opts.runs; run++) {
      const up = join(work, `up-${run}.bin`);
      await writeGeneratedFile(up, size, run);
      let t0 = performance.now();
      await dropOnWindow(viewer.app.display, [up]);
      await whole(incoming, `up-${run}.bin`, size);
      rates["viewer to host"].push(size / 1e6 / ((performance.now() - t0) / 1000));

      const down = join(work, `down-${run}.bin`);
      await writeGeneratedFile(down, size, run + 100);
      t0 = performance.now();
      await dropOnWindow(host.app.display, [down]);
      await whole(downloads, `down-${run}.bin`, size);
      rates["host to viewer"].push(size / 1e6 / ((performance.now() - t0) / 1000));
      console.log(
        `run ${run}: viewer to host ${rates["viewer to host"].at(-1).toFixed(1)} MB/s, host to viewer ${rates["host to viewer"].at(-1).toFixed(1)} MB/s`,
      );
      await rm(up);
      await rm(down);
    }
    for (const [way, list] of Object.entries(rates)) console.log(`${way}: median ${median(list).toFixed(1)} MB/s over ${list.length} runs of ${opts.mb} MB`);
  } finally {
    await Promise.all([host.stop(), viewer.stop()]);
    await server.stop();
    await rm(work, { recursive: true, force: true });
  }
}

await main();
