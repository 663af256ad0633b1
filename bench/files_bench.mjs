#!/usr/bin/env node
// File-transfer throughput on loopback with the real host and headless Chromium as the viewer,
// beside a Chromium-to-Chromium data-channel transfer of the same file in the same run. Prints
// MB/s (10^6 bytes a second) for each run and direction, the medians, and each host direction's
// ratio to the Chromium pair (the goal is at least 1). It checks nothing (not a test), except
// that every transfer ended verified with the same SHA-256.
//
// Run by hand from the source tree, after building (ninja -C build) and `npm ci` in tests/e2e:
//
//   node bench/files_bench.mjs [--mb 50] [--runs 5] [--warmup 1]
//
// or with every packet kept inside a private network namespace with only loopback:
//
//   unshare -n sh -c 'ip link set lo up && node bench/files_bench.mjs'
//
// The three transfers move the same generated file (xorshift32, the page and node make the
// same bytes) with the same messages: offer, accept, chunks of 65512 bytes, complete, done.
//   viewer -> host   the page (viewer/files.js) sends to build/tests/support/vorlan-headless-host
//                    (VORLAN_E2E_HOST chooses another), which writes it to a temporary folder;
//   host -> viewer   the host's "send-file" command (the program's send_file_to_viewer) sends
//                    it to the page;
//   Chromium pair    one page sends it to another page of the same browser over a direct
//                    peer connection (a reliable, ordered data channel), the reference.
// Each figure is the size over the time from the receiver's accept to its last byte. The
// pages time their own receptions; for the host's, the sending page times accept to "done",
// which the host sends right after the last byte (it hashes as the bytes arrive), so that
// figure also holds one write-out of the file's last bytes and one loopback round trip.
// The first transfers of a page and of the host also warm up their code paths and buffers, so
// --warmup rounds (default 1) are shown apart and left out of the medians.
// The host logs at "info" (VORLAN_LOG overrides), as the program does.
// VORLAN_E2E_VERBOSE=1 copies the programs' stderr.
import { median, readOptions } from "./lib/options.mjs";
import { mkdir, mkdtemp, rm, symlink, unlink } from "node:fs/promises";
import { networkInterfaces, tmpdir } from "node:os";
import { join } from "node:path";
import { openViewer, passwordProof, startStack, waitFor } from "../tests/e2e/lib/harness.mjs";
import { generateContent, pageFiles, sendFileFromHost, sha256Hex, sha256OfFile, writeGeneratedFile } from "../tests/e2e/lib/files.mjs";

function parseArgs(argv) {
  return readOptions(argv, { mb: 50, runs: 5, warmup: 1 }, {
    usage: "usage: node bench/files_bench.mjs [--mb 50] [--runs 5] [--warmup 1]",
    valid: (o) => o.mb > 0 && o.runs >= 1 && o.warmup >= 0,
  });
}

const fmt = (x) => x.toFixed(1).padStart(8);

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const size = Math.round(opts.mb * 1e6);
  const seed = 4242;
  const expected = sha256Hex(generateContent(size, seed));
  const work = await mkdtemp(join(tmpdir(), "vorlan-files-bench-"));
  const incoming = join(work, "incoming");
  const outgoing = join(work, "outgoing");
  await mkdir(outgoing);
  const content = join(outgoing, "content.bin");
  await writeGeneratedFile(content, size, seed);

  const env = { VORLAN_INCOMING_DIR: incoming, VORLAN_LOG: process.env.VORLAN_LOG || "info" };
  const stack = await startStack({ env });
  try {
    const proof = await passwordProof(stack.hostId, stack.password);
    const viewer = await openViewer(stack.browser);
    await viewer.connect({ signalingUrl: stack.server.wsUrl, hostId: stack.hostId, proof });
    await viewer.waitForConnected();
    const files = pageFiles(viewer);
    await files.waitReady();
    await viewer.clearMessages("files", false);

    // The reference: two pages of the same browser, connected directly.
    const sender = await openViewer(stack.browser);
    const receiver = await openViewer(stack.browser);
    const offer = await sender.page.evaluate(() => window.vorlanFiles.pairOffer());
    const answer = await receiver.page.evaluate((sdp) => window.vorlanFiles.pairAnswer(sdp), offer);
    await sender.page.evaluate((sdp) => window.vorlanFiles.pairFinish(sdp), answer);
    await receiver.page.evaluate(() => window.vorlanFiles.waitPairOpen());
    const pairSend = pageFiles(sender, "pair");
    const pairReceive = pageFiles(receiver, "pair");

    const inNamespace = Object.keys(networkInterfaces()).every((n) => n === "lo");
    console.log(`file: ${opts.mb} MB (${size} bytes), sha256 ${expected}`);
    console.log(`network: ${inNamespace ? "a private namespace with loopback only" : "this machine's loopback"}`);
    console.log(`host: ${stack.host.program}`);
    console.log("");
    console.log("run   viewer->host   host->viewer   Chromium pair   (MB/s)");

    const figures = { toHost: [], toViewer: [], pair: [] };
    const mbps = (ms) => size / 1e6 / (ms / 1000);
    for (let run = 1 - opts.warmup; run <= opts.runs; run++) {
      const label = run < 1 ? `w${opts.warmup + run}` : String(run);
      // viewer -> host
      const name = `bench-${label}.bin`;
      const up = await files.send({ name, size, seed, timeout: 120_000 });
      if (up.verdict?.type !== "done") throw new Error(`viewer -> host failed: ${JSON.stringify(up)}`);
      const kept = await sha256OfFile(join(incoming, name));
      if (up.sha256 !== expected || kept !== expected) throw new Error("viewer -> host: the digests differ");
      await unlink(join(incoming, name));
      const toHost = mbps(up.verdictAt - up.acceptedAt);

      // host -> viewer: the same file under a name of its own for each run
      const link = join(outgoing, name);
      await symlink(content, link);
      const result = await sendFileFromHost(stack.host, link, { timeout: 120_000 });
      if (!result.ok) throw new Error(`host -> viewer failed: ${result.chain}`);
      const down = await files.waitIncoming({ filename: name, timeout: 120_000 });
      if (down.state !== "done" || down.computed !== expected) throw new Error(`host -> viewer: ${JSON.stringify(down)}`);
      const toViewer = mbps(down.lastByteAt - down.acceptedAt);

      // Chromium pair
      const sent = await pairSend.send({ name, size, seed, timeout: 120_000 });
      if (sent.verdict?.type !== "done") throw new Error(`Chromium pair failed: ${JSON.stringify(sent)}`);
      const got = await waitFor(async () => (await pairReceive.incoming()).find((r) => r.transferId === sent.transferId && r.state === "done"), {
        timeout: 10_000,
        what: "the pair's receiving page",
      });
      if (got.computed !== expected) throw new Error("Chromium pair: the digests differ");
      const pairFigure = mbps(got.lastByteAt - got.acceptedAt);

      console.log(`${label.padStart(3)}   ${fmt(toHost)}       ${fmt(toViewer)}       ${fmt(pairFigure)}${run < 1 ? "   (warm-up)" : ""}`);
      if (run >= 1) {
        figures.toHost.push(toHost);
        figures.toViewer.push(toViewer);
        figures.pair.push(pairFigure);
      }
    }
    const m = { toHost: median(figures.toHost), toViewer: median(figures.toViewer), pair: median(figures.pair) };
    console.log(`median${fmt(m.toHost)}       ${fmt(m.toViewer)}       ${fmt(m.pair)}`);
    console.log("");
    console.log(`ratio to the Chromium pair: viewer->host ${(m.toHost / m.pair).toFixed(2)}, host->viewer ${(m.toViewer / m.pair).toFixed(2)} (goal: at least 1)`);
    await Promise.all([viewer.close(), sender.close(), receiver.close()]);
  } finally {
    await stack.stop();
    await rm(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e?.stack ?? String(e));
  process.exit(1);
});
