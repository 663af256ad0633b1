#!/usr/bin/env node
// Code entered to first decoded frame, program to program: two copies of the desktop program
// `vorlan` (each on its own Xvfb screen, with its own home and machine folders) meet through the
// loopback signaling server. The viewer copy's page takes the time when the session screen is
// opened with the host's code and when its <video> presents the first frame of the host's
// screen. Prints every run and the median against the goal; it checks nothing (not a test).
//
// With the PIN's proof the host accepts at once. While the program cannot compute the proof,
// the host's prompt is accepted by a click made inside the host's page as soon as the prompt
// is drawn (the line "accept" below says which of the two ran). The program keeps the proofs it
// computed: after the warm-up every run reconnects with a proof at hand, as a reconnect does.
// With --fresh-pin 1 the host's PIN is rotated before each run, so that each run is a first
// connect with that PIN and the viewer computes the proof while the user waits.
// With --dialog 1 the code and the PIN are typed into the connections page's quick-connect
// dialog, one key at a time as a user types (--key-ms apart), and the time runs from the click
// on its connect button, made --pause-ms after the last key (a hand moving to the button).
//
// Run by hand from the source tree, after building (ninja -C build) and `npm ci` in tests/e2e:
//
//   unshare -n sh -c 'ip link set lo up && node bench/program_connect_bench.mjs [--runs 10] [--warmup 1] [--fresh-pin 1]'
import { median, readOptions } from "./lib/options.mjs";
import { startSignalingServer } from "../tests/e2e/lib/harness.mjs";
import { bound, click, openSession, pairingCredentials, present, startCopy, text } from "../tests/e2e/lib/programs.mjs";

// The goal; headless Chromium into the same host (connect_bench.mjs) is the reference.
const GOAL_MS = 250;

function parseArgs(argv) {
  return readOptions(argv, { runs: 10, warmup: 1, freshPin: 0, dialog: 0, keyMs: 80, pauseMs: 250 }, {
    usage:
      "usage: node bench/program_connect_bench.mjs [--runs N] [--warmup N] [--fresh-pin 1] [--dialog 1 [--key-ms N] [--pause-ms N]]",
    valid: (o) =>
      o.runs >= 1 && o.warmup >= 0 && (o.freshPin === 0 || o.freshPin === 1) && (o.dialog === 0 || o.dialog === 1) && o.keyMs >= 0 && o.pauseMs >= 0,
  });
}

/** A new PIN from the host's pairing page (its rotate button), once the page shows it. */
async function rotatePin(host, old) {
  await click(host.page, '[data-testid="rotate-pin"]');
  // the page hides a new PIN again: shown with its toggle
  await host.page.waitForFunction(
    ([s, old]) => {
      const shown = (document.querySelector(s)?.textContent ?? "").trim();
      if (/^\d{3}-\d{3}$/.test(shown)) return shown !== old;
      document.querySelector('[data-testid="toggle-pin"]')?.click();
      return false;
    },
    ['[data-testid="host-pin"]', old],
    { polling: 100 },
  );
  return text(host.page, '[data-testid="host-pin"]');
}

/** Accepts every waiting viewer as soon as the host's page draws the prompt. */
async function autoAccept(page) {
  await page.evaluate(() => {
    new MutationObserver(() => document.querySelector('[data-testid="accept-host"]')?.click()).observe(document.body, {
      childList: true,
      subtree: true,
    });
  });
}

/** The quick-connect dialog of the viewer's connections page, filled in key by key. */
async function typeIntoDialog(viewer, code, pin, opts) {
  await viewer.page.evaluate(() => (location.hash = "#/connections"));
  await click(viewer.page, '[data-testid="quick-connect-button"]');
  await viewer.page.locator("#quick-connect-code").pressSequentially(code, { delay: opts.keyMs });
  if (pin) await viewer.page.locator("#quick-connect-password").pressSequentially(pin, { delay: opts.keyMs });
  await new Promise((r) => setTimeout(r, opts.pauseMs));
}

/** One session: ms from opening the session screen (or the dialog's connect) to the first presented frame. */
async function oneSession(host, viewer, code, pin, opts) {
  await present(host.page, '[data-testid="pairing-page"][data-status="idle"]');
  if (opts.dialog) await typeIntoDialog(viewer, code, pin, opts);
  // the first frame is watched from the moment the code is entered
  await viewer.page.evaluate(() => {
    window.__benchStart = performance.now();
    window.__benchFirst = new Promise((resolve) => {
      const look = () => {
        const v = document.querySelector('[data-testid="session-video"]');
        if (v && v.srcObject) v.requestVideoFrameCallback((now) => resolve(now));
        else requestAnimationFrame(look);
      };
      look();
    });
  });
  if (opts.dialog) await viewer.page.evaluate(() => document.querySelector('[role="dialog"] button[type="submit"]').click());
  else await openSession(viewer, code, pin);
  const ms = await viewer.page.evaluate(() =>
    Promise.race([
      window.__benchFirst.then((t) => t - window.__benchStart),
      new Promise((_, reject) => setTimeout(() => reject(new Error("no frame within 30 s")), 30_000)),
    ]),
  );
  await click(viewer.page, '[data-testid="session-back"]');
  await present(host.page, '[data-testid="pairing-page"][data-status="idle"]');
  return ms;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  let server = null;
  let host = null;
  let viewer = null;
  try {
    server = await startSignalingServer();
    [host, viewer] = await Promise.all([
      startCopy("host", server.wsUrl, { width: 1920, height: 1080 }),
      startCopy("viewer", server.wsUrl, undefined),
    ]);
    const { code, pin } = await pairingCredentials(host);
    const withProof = await bound(viewer.page, "compute_password_proof", { hostId: code, password: pin });
    if (!withProof) await autoAccept(host.page);
    console.log(`accept: ${withProof ? "at once, with the PIN's proof" : "from the host's prompt, clicked in its page when drawn"}`);
    console.log(`host screen: 1920x1080; runs: ${opts.runs} after ${opts.warmup} warm-up session(s)\n`);
    for (let i = 0; i < opts.warmup; i++) {
      console.log(`warm-up ${i + 1}: ${(await oneSession(host, viewer, code, withProof ? pin : null, opts)).toFixed(1)} ms`);
    }
    const fresh = opts.freshPin === 1 && withProof;
    if (fresh) console.log("every run with a PIN just rotated on the host: the viewer computes its proof afresh");
    if (opts.dialog) console.log(`typed into the quick-connect dialog, ${opts.keyMs} ms a key; connect clicked ${opts.pauseMs} ms after the last key`);
    if (fresh || opts.dialog) console.log("");
    const runs = [];
    let current = pin;
    for (let i = 0; i < opts.runs; i++) {
      if (fresh) current = await rotatePin(host, current);
      const ms = await oneSession(host, viewer, code, withProof ? current : null, opts);
      runs.push(ms);
      console.log(`run ${i + 1}: ${ms.toFixed(1)} ms`);
    }
    // the share of the proof: the same command alone, as the session screen calls it. The program
    // keeps the hashes it computed, so a connect to the same host with the same PIN (every run
    // after the warm-up, and a reconnect) has its proof at once; a first connect computes it,
    // as the same command does for PINs it has not seen.
    let proofMs = null;
    let coldProofMs = null;
    if (withProof) {
      const timeProof = (password) =>
        viewer.page.evaluate(async ([hostId, password]) => {
          const t0 = performance.now();
          await window.__VORLAN_NATIVE__.invoke("compute_password_proof", { hostId, password });
          return performance.now() - t0;
        }, [code.replace(/-/g, ""), password]);
      const kept = [];
      const cold = [];
      for (let i = 0; i < 5; i++) {
        kept.push(await timeProof(current));
        cold.push(await timeProof(String(100000 + Math.floor(Math.random() * 900000))));
      }
      proofMs = median(kept);
      coldProofMs = median(cold);
    }
    const m = median(runs);
    console.log(
      `\ncode entered -> first decoded frame: median ${m.toFixed(1)} ms, min ${Math.min(...runs).toFixed(1)}, ` +
        `max ${Math.max(...runs).toFixed(1)} (n=${runs.length}); goal under ${GOAL_MS} ms: ratio ${(m / GOAL_MS).toFixed(2)}`,
    );
    if (proofMs !== null) {
      console.log(
        `compute_password_proof alone: ${proofMs.toFixed(1)} ms with the PIN of these runs, ` +
          `${coldProofMs.toFixed(1)} ms for a PIN not seen before (medians, n=5)`,
      );
    }
  } finally {
    await Promise.all([host?.stop(), viewer?.stop()]);
    await server?.stop();
  }
}

main().catch((e) => {
  console.error(e?.stack ?? String(e));
  process.exitCode = 1;
});
