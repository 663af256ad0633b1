#!/usr/bin/env node
// The host start as the page sees it: from the page's start_host call through the real bridge to
// the first "app:snapshot" in that page, and on to the host's registration at the loopback
// signaling server ("idle" in the page). Each round starts a fresh program on a private Xvfb
// screen (so the start builds everything: monitors, services, host ID, PIN), then a second host
// in the same program after stop_host. Prints figures; checks nothing (not a test).
// The program's pairing page starts the host as it mounts, before the bench can attach to the
// page: a start that finds a host running is ignored, and the first round then says so instead
// of giving a figure. The start after stop_host builds everything again (monitors, services,
// host ID, PIN) in a program whose engine is already up.
//
// Run by hand from the source tree, after building (ninja -C build vorlan vorlan-test-signaling)
// and `npm ci` in tests/e2e:
//
//   node bench/host_start_bench.mjs [--rounds 5]
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { median, readOptions } from "./lib/options.mjs";
import { startSignalingServer } from "../tests/e2e/lib/harness.mjs";
import { startProgram } from "../tests/e2e/lib/shell.mjs";

const opts = readOptions(process.argv.slice(2), { rounds: 5 }, {
  usage: "usage: node bench/host_start_bench.mjs [--rounds N]",
  valid: (o) => o.rounds >= 1,
});

const ms = (v) => `${v.toFixed(1)} ms`;

// One start from the page: ms to the first snapshot and to "idle", both on the page's clock.
async function timedStart(page) {
  return page.evaluate(async () => {
    const native = window.__VORLAN_NATIVE__;
    let first = null;
    let idle = null;
    let done;
    const settled = new Promise((r) => (done = r));
    const running = (await native.invoke("get_host_snapshot", {})) !== null;
    const t0 = performance.now();
    const unlisten = await native.listen("app:snapshot", (s) => {
      const now = performance.now();
      if (first === null) first = now - t0;
      if (s?.status?.kind === "idle" && idle === null) {
        idle = now - t0;
        done();
      }
    });
    await native.invoke("start_host", {});
    const answered = performance.now() - t0;
    await Promise.race([settled, new Promise((r) => setTimeout(r, 15_000))]);
    unlisten();
    return { answered, first, idle, running };
  });
}

const server = await startSignalingServer();
const fresh = [];
const again = [];
try {
  for (let i = 0; i < opts.rounds; i++) {
    const data = await mkdtemp(join(tmpdir(), "vorlan-host-start-bench-"));
    const app = await startProgram({
      env: {
        ProgramData: join(data, "ProgramData"),
        APPDATA: join(data, "AppData"),
        VORLAN_INCOMING_DIR: join(data, "incoming"),
        VORLAN_SIGNALING_URL: server.wsUrl,
        VORLAN_FALLBACK_STUN_URL: "stun:127.0.0.1:3478",
        VORLAN_ICE_LOCAL_ADDRESSES: "127.0.0.1",
        VORLAN_INPUT_DRY_RUN: "1",
      },
    });
    try {
      const page = app.page("main");
      await page.waitForTimeout(500);
      fresh.push(await timedStart(page));
      await page.evaluate(() => window.__VORLAN_NATIVE__.invoke("stop_host", {}));
      await page.waitForTimeout(500);
      again.push(await timedStart(page));
    } finally {
      await app.stop();
      await rm(data, { recursive: true, force: true });
    }
  }
} finally {
  await server.stop();
}

function report(name, runs) {
  const pick = (k) => runs.map((r) => r[k]).filter((v) => v !== null);
  const line = (label, k) => {
    const v = pick(k);
    console.log(`  ${label.padEnd(34)} median ${v.length ? ms(median(v)) : "-"}  (${v.map((x) => x.toFixed(1)).join(", ")})`);
  };
  console.log(`${name} (${runs.length} runs)`);
  const running = runs.filter((r) => r.running).length;
  if (running) console.log(`  ${running} of ${runs.length}: a host was running already (the pairing page starts one as it mounts); that call was ignored`);
  line("start_host to first snapshot", "first");
  line("start_host answered", "answered");
  line("start_host to registered (idle)", "idle");
}
report("first start in a new program", fresh);
report("start after stop_host", again);
