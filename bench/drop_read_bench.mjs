#!/usr/bin/env node
// read_dropped_file in the desktop program, on a private Xvfb screen: a file of --mb megabytes
// (10^6 bytes) is dropped on the main window by a real X drag, and the page reads it the moment
// the drop event arrives. Measured per run: from the drop event in the page to the bytes in the
// page (a Uint8Array), and from the start of the drag to the bytes; then the same command again
// without a drop (the read and the trip through the bridge alone), and what the page pays to
// fill a new array of that size, the floor of any path. Prints MB/s and the ratio to the goal;
// checks nothing (not a test).
//
// Run by hand from the source tree, after building (ninja -C build vorlan vorlan-e2e-xtool) and
// `npm ci` in tests/e2e:
//
//   node bench/drop_read_bench.mjs [--mb 100] [--runs 5]
//
// Goal: at least 200 MB/s from the drop to the bytes in the page.
import { randomBytes } from "node:crypto";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { median, readOptions } from "./lib/options.mjs";
import { dropOnWindow } from "../tests/e2e/lib/drop.mjs";
import { waitFor } from "../tests/e2e/lib/harness.mjs";
import { startProgram } from "../tests/e2e/lib/shell.mjs";

const opts = readOptions(process.argv.slice(2), { mb: 100, runs: 5 }, {
  usage: "usage: node bench/drop_read_bench.mjs [--mb N] [--runs N]",
  valid: (o) => o.mb > 0 && o.runs >= 1,
});

const GOAL_MBPS = 200;
const bytes = Math.round(opts.mb * 1e6);
const rate = (ms) => (ms > 0 ? bytes / 1e6 / (ms / 1000) : Infinity);
const line = (what, ms) =>
  `${what.padEnd(34)} ${ms.toFixed(1).padStart(8)} ms  ${rate(ms).toFixed(0).padStart(6)} MB/s  ${(rate(ms) / GOAL_MBPS).toFixed(2)}x of the goal (${GOAL_MBPS} MB/s)`;

const dir = await mkdtemp(join(tmpdir(), "vorlan-bench-drop-"));
const file = join(dir, "dropped.bin");
await writeFile(file, randomBytes(bytes));
const app = await startProgram();
try {
  const main = app.page("main");
  // On each drop the page reads the first path at once and notes when the drop arrived, when
  // the bytes were there, and how many.
  await main.evaluate(() => {
    window.__reads = [];
    return window.__VORLAN_NATIVE__.listen("window://drag-drop", async (e) => {
      if (e.type !== "drop") return;
      const at = { drop: performance.timeOrigin + performance.now() };
      try {
        const v = await window.__VORLAN_NATIVE__.invoke("read_dropped_file", { path: e.paths[0] });
        at.bytes = performance.timeOrigin + performance.now();
        at.size = v.byteLength;
        at.type = v.constructor.name;
      } catch (err) {
        at.error = String(err);
      }
      window.__reads.push(at);
    });
  });

  const fromDrop = [];
  const fromDrag = [];
  const again = [];
  for (let i = 0; i < opts.runs; i++) {
    const start = Date.now();
    await dropOnWindow(app.display, [file]);
    const r = await waitFor(() => main.evaluate((n) => window.__reads[n] ?? null, i), { timeout: 60_000, what: "the read of the drop" });
    if (r.error || r.size !== bytes || r.type !== "Uint8Array") throw new Error(`run ${i}: ${JSON.stringify(r)}`);
    fromDrop.push(r.bytes - r.drop);
    fromDrag.push(r.bytes - start);
    again.push(
      await main.evaluate(async (p) => {
        const t0 = performance.now();
        const v = await window.__VORLAN_NATIVE__.invoke("read_dropped_file", { path: p });
        if (v.byteLength === 0) throw new Error("no bytes");
        return performance.now() - t0;
      }, file),
    );
  }
  // What the page alone pays for an array of that size filled once: on a machine whose page
  // faults are dear this is a floor no byte path can go under.
  const fill = [];
  for (let i = 0; i < opts.runs; i++) {
    fill.push(
      await main.evaluate((n) => {
        const t0 = performance.now();
        new Uint8Array(n).fill(1);
        return performance.now() - t0;
      }, bytes),
    );
  }
  console.log(`read_dropped_file of ${opts.mb} MB, median of ${opts.runs} runs`);
  console.log(line("drop event -> bytes in the page", median(fromDrop)));
  console.log(line("drag start -> bytes in the page", median(fromDrag)));
  console.log(line("command alone (no drop)", median(again)));
  console.log(line("a new array filled in the page", median(fill)));
} finally {
  await app.stop();
  await rm(dir, { recursive: true, force: true });
}
