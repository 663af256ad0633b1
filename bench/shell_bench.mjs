#!/usr/bin/env node
// The desktop program's own costs, on a private Xvfb screen: start to first paint of the main
// window, memory at idle (RSS and PSS of the program and its web engine processes), a command's
// round trip through the bridge (one call at a time, and 1000 at once) and 1000 events from the
// backend to the page. Prints figures and the ratio to each goal; checks nothing (not a test).
//
// Run by hand from the source tree, after building (ninja -C build vorlan) and `npm ci` in
// tests/e2e:
//
//   node bench/shell_bench.mjs [--starts 5] [--calls 200]
//
// Goals: start to first paint under 1 s; one command under 1 ms.
import { readFile } from "node:fs/promises";
import { processTree } from "./lib/processes.mjs";
import { median, readOptions } from "./lib/options.mjs";
import { startProgram } from "../tests/e2e/lib/shell.mjs";
import { waitFor } from "../tests/e2e/lib/harness.mjs";

const opts = readOptions(process.argv.slice(2), { starts: 5, calls: 200 }, {
  usage: "usage: node bench/shell_bench.mjs [--starts N] [--calls N]",
  valid: (o) => o.starts >= 1 && o.calls >= 1,
});

const ms = (v) => (v === null ? "-" : `${v.toFixed(v < 10 ? 3 : 1)} ms`);
const ratio = (v, goal) => `${(v / goal).toFixed(2)}x of the goal (${goal} ms)`;

async function memory(pid) {
  let rss = 0;
  let pss = 0;
  const pids = await processTree(pid);
  for (const p of pids) {
    try {
      const text = await readFile(`/proc/${p}/smaps_rollup`, "utf8");
      rss += Number(text.match(/^Rss:\s+(\d+)/m)?.[1] ?? 0);
      pss += Number(text.match(/^Pss:\s+(\d+)/m)?.[1] ?? 0);
    } catch {
      /* gone */
    }
  }
  return { processes: pids.length, rssMiB: rss / 1024, pssMiB: pss / 1024 };
}

async function firstPaint(app) {
  const page = app.page("main");
  const at = await waitFor(
    () =>
      page.evaluate(() => {
        const e = performance.getEntriesByName("first-contentful-paint")[0] ?? performance.getEntriesByName("first-paint")[0];
        return e ? performance.timeOrigin + e.startTime : null;
      }),
    { timeout: 15_000, what: "the main window's first paint" },
  );
  return at - app.started;
}

const paints = [];
for (let i = 0; i < opts.starts; i++) {
  const app = await startProgram();
  try {
    paints.push(await firstPaint(app));
  } finally {
    await app.stop();
  }
}

const app = await startProgram();
try {
  const page = app.page("main");
  await page.waitForTimeout(3000);
  const idle = await memory(app.proc.pid);

  const calls = await page.evaluate(async (n) => {
    const native = window.__VORLAN_NATIVE__;
    for (let i = 0; i < 20; i++) await native.invoke("get_elevation_status", {});
    const one = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      await native.invoke("get_elevation_status", {});
      one.push(performance.now() - t);
    }
    const t = performance.now();
    await Promise.all(Array.from({ length: 1000 }, () => native.invoke("get_elevation_status", {})));
    return { one, parallel: performance.now() - t };
  }, opts.calls);

  const events = await page.evaluate(async () => {
    const native = window.__VORLAN_NATIVE__;
    let got = 0;
    let done;
    const all = new Promise((r) => (done = r));
    const unlisten = await native.listen("bench:seq", () => {
      if (++got === 1000) done(performance.now());
    });
    const t = performance.now();
    await native.invoke("test_emit_events", { event: "bench:seq", count: 1000 });
    const end = await all;
    unlisten();
    return end - t;
  });

  const oneMedian = median(calls.one);
  const paintMedian = median(paints);
  console.log(`start to first paint (${opts.starts} starts): median ${ms(paintMedian)}, min ${ms(Math.min(...paints))}, max ${ms(Math.max(...paints))}; ${ratio(paintMedian, 1000)}`);
  console.log(`memory at idle: RSS ${idle.rssMiB.toFixed(1)} MiB, PSS ${idle.pssMiB.toFixed(1)} MiB over ${idle.processes} processes`);
  console.log(`invoke round trip (${opts.calls} calls one at a time): median ${ms(oneMedian)}, max ${ms(Math.max(...calls.one))}; ${ratio(oneMedian, 1)}`);
  console.log(`1000 invokes at once: ${ms(calls.parallel)} (${ms(calls.parallel / 1000)} per call)`);
  console.log(`1000 events, emit to last received: ${ms(events)}`);
} finally {
  await app.stop();
}
