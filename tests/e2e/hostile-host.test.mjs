// The real viewer program against a host that misbehaves: a page in the harness's Chromium
// (viewer/hostile-host.js) registers as a host over the loopback signaling server, answers the
// viewer's connect with its own offer and then floods, lies or leaves transfers hanging. A real
// host cannot be made to do that, hence the test page. For each row the viewer (one copy of
// `vorlan` for the whole table) opens a fresh session, and the test checks that its page keeps
// answering, its memory (summed over the program's processes) stays bounded, and what lands in
// its download folder is what the viewer told the host.
import assert from "node:assert/strict";
import { createHash, randomUUID } from "node:crypto";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { VIEWER_DIR, launchBrowser, startSignalingServer, waitFor } from "./lib/harness.mjs";
import { click, openSession, present, startCopy } from "./lib/programs.mjs";

const MiB = 1024 * 1024;
const IDLE_MS = 30_000; // the viewer's idle time for a receive no message moves

/** Byte i of a file made with `seed`, as viewer/hostile-host.js makes it. */
function content(offset, length, seed) {
  const out = Buffer.alloc(length);
  for (let i = 0; i < length; i++) {
    const n = offset + i;
    out[i] = (n * 31 + seed + Math.floor(n / 65536)) & 0xff;
  }
  return out;
}

function sha256Of(size, seed) {
  const h = createHash("sha256");
  for (let at = 0; at < size; at += 8 * MiB) h.update(content(at, Math.min(8 * MiB, size - at), seed));
  return h.digest("hex");
}

/** RSS in MiB summed over the process `pid` and all its descendants. */
async function treeRssMiB(pid) {
  const parents = new Map();
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, "utf8").catch(() => null);
    if (stat) parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
  }
  const inTree = (p) => {
    for (let q = p; q > 1; q = parents.get(q) ?? 0) if (q === pid) return true;
    return false;
  };
  let kib = 0;
  for (const p of parents.keys()) {
    if (!inTree(p)) continue;
    const status = await readFile(`/proc/${p}/status`, "utf8").catch(() => "");
    kib += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
  }
  return kib / 1024;
}

/** Times page evaluations every 200 ms while `work` runs; resolves with the slowest, in ms. */
async function worstLag(page, work) {
  let worst = 0;
  let running = true;
  const probe = (async () => {
    while (running) {
      const t = Date.now();
      await page.evaluate(() => document.querySelector('[data-testid="session-live"]') !== null);
      worst = Math.max(worst, Date.now() - t);
      await new Promise((r) => setTimeout(r, 200));
    }
  })();
  try {
    await work();
  } finally {
    running = false;
    await probe;
  }
  return worst;
}

async function lagNow(page) {
  const t = Date.now();
  await page.evaluate(() => 1);
  return Date.now() - t;
}

describe("the viewer against a hostile host", () => {
  let server;
  let browser;
  let viewer;
  let work;
  let downloads;
  let next = 0;

  before(async () => {
    work = await mkdtemp(join(tmpdir(), "vorlan-hostile-"));
    downloads = join(work, "downloads");
    server = await startSignalingServer();
    [browser, viewer] = await Promise.all([launchBrowser(), startCopy("viewer", server.wsUrl, undefined, { XDG_DOWNLOAD_DIR: downloads })]);
    await viewer.page.waitForFunction(() => window.location.hash.length > 2);
  });

  after(async () => {
    await viewer?.stop();
    await browser?.shutdown();
    await server?.stop();
    if (work) await rm(work, { recursive: true, force: true });
  });

  /** A fresh hostile host and a session of the viewer with it, channels open. */
  async function session() {
    const hostId = String(5_000_000_000 + ++next * 7919);
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(browser.viewerUrl);
    await page.addScriptTag({ path: join(VIEWER_DIR, "hostile-host.js") });
    await page.evaluate(([url, id]) => window.hostileHost.start(url, id), [server.wsUrl, hostId]);
    await openSession(viewer, hostId, null);
    await page.evaluate(() => window.hostileHost.waitOpen());
    await present(viewer.page, '[data-testid="session-live"]', { timeout: 30_000 });
    const host = (method, ...args) => page.evaluate(([m, a]) => window.hostileHost[m](...a), [method, args]);
    return {
      host,
      async end() {
        await host("stop").catch(() => {});
        await context.close();
        await viewer.page.evaluate(() => {
          window.location.hash = "#/connections";
        });
        await present(viewer.page, '[data-testid="session-live"]', { gone: true });
      },
    };
  }

  const files = async () => (await readdir(downloads).catch(() => [])).sort();

  /** Waits until the host has `count` answers of the kinds in `types`; returns them all. */
  async function answers(host, count, types = ["done", "error", "accept", "reject"], timeout = 120_000) {
    let got = [];
    await waitFor(
      async () => {
        got = await host("answers");
        return got.filter((a) => types.includes(a.type)).length >= count;
      },
      { timeout, interval: 200, what: `${count} answers of ${types}` },
    );
    return got;
  }

  const rows = [
    {
      name: "a flood of 100,000 monitor messages: the page answers within 1 s throughout and within 2 s after",
      async run({ host }) {
        await host("sendControl", JSON.stringify({ type: "monitors", monitors: [{ index: 0, name: "A", width: 1920, height: 1080, x: 0, y: 0, isPrimary: true }, { index: 1, name: "B", width: 1280, height: 1024, x: 1920, y: 0, isPrimary: false }], active_index: 0 }));
        const worst = await worstLag(viewer.page, () => host("flood", '{"type":"active_monitor","index":{i}}', 100_000));
        assert.ok(worst < 1000, `the page took ${worst} ms to answer during the flood`);
        assert.ok((await lagNow(viewer.page)) < 2000);
      },
    },
    {
      name: "1,000,000 junk messages: the page answers within 1 s throughout and within 2 s after; memory back within 100 MiB",
      async run({ host }) {
        const base = await treeRssMiB(viewer.app.proc.pid);
        const worst = await worstLag(viewer.page, async () => {
          await host("flood", '{"type":"junk","n":{i},"pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}', 500_000);
          await host("flood", "not json {i} [[[", 500_000);
        });
        assert.ok(worst < 1000, `the page took ${worst} ms to answer during the flood`);
        assert.ok((await lagNow(viewer.page)) < 2000);
        await waitFor(async () => (await treeRssMiB(viewer.app.proc.pid)) - base < 100, { timeout: 30_000, interval: 500, what: "memory back within 100 MiB" });
      },
    },
    {
      name: "5,000 junk candidates: memory grows by 100 MiB at most",
      async run({ host }) {
        const base = await treeRssMiB(viewer.app.proc.pid);
        await host("junkCandidates", 5000);
        await new Promise((r) => setTimeout(r, 10_000));
        const grown = (await treeRssMiB(viewer.app.proc.pid)) - base;
        assert.ok(grown < 100, `RSS grew by ${grown.toFixed(0)} MiB`);
        assert.ok((await lagNow(viewer.page)) < 2000);
      },
    },
    {
      name: "five offers at once: three accepted, two refused",
      async run({ host }) {
        const ids = Array.from({ length: 5 }, () => randomUUID());
        for (const id of ids) await host("offer", id, `five-${id}.bin`, 10, sha256Of(10, 1));
        const got = await answers(host, 5, ["accept", "reject"]);
        assert.deepEqual(got.map((a) => a.type).sort(), ["accept", "accept", "accept", "reject", "reject"]);
        assert.ok(got.filter((a) => a.type === "reject").every((a) => a.reason === "too many transfers"));
      },
    },
    {
      name: "a U+202E name: saved without it",
      async run({ host }) {
        const id = randomUUID();
        const before = await files();
        await host("offer", id, "photo\u202Egnp.desktop", 1000, sha256Of(1000, 2));
        await answers(host, 1, ["accept"]);
        await host("chunks", id, 0, 1000, 2);
        await host("complete", id);
        const got = await answers(host, 1, ["done", "error"]);
        assert.deepEqual(got.at(-1), { type: "done", transfer_id: id });
        const added = (await files()).filter((f) => !before.includes(f));
        assert.deepEqual(added, ["photognp.desktop"]);
        assert.ok(!(await viewer.page.evaluate(() => document.body.innerText)).includes("\u202E"));
      },
    },
    {
      name: "1,000 small files: the done answers equal the files on disk",
      async run({ host }) {
        const before = await files();
        let done = 0;
        for (let round = 0; round < 1000 / 3 + 1; round++) {
          const batch = Array.from({ length: Math.min(3, 1000 - round * 3) }, (_, k) => ({ id: randomUUID(), name: `small-${round * 3 + k}.txt` }));
          if (batch.length === 0) break;
          const seen = (await host("answers")).length;
          for (const f of batch) await host("offer", f.id, f.name, 1024, sha256Of(1024, 3));
          await answers(host, seen + batch.length, ["accept", "reject", "done", "error"]);
          for (const f of batch) {
            await host("chunks", f.id, 0, 1024, 3);
            await host("complete", f.id);
          }
          const all = await answers(host, seen + 2 * batch.length, ["accept", "reject", "done", "error"]);
          done = all.filter((a) => a.type === "done").length;
        }
        const added = (await files()).filter((f) => !before.includes(f) && f.startsWith("small-"));
        assert.equal(done, added.length);
        assert.equal(added.length, 1000);
        const sample = await readFile(join(downloads, "small-999.txt"));
        assert.ok(sample.equals(content(0, 1024, 3)));
      },
    },
    {
      // 256 MiB, not the 1 GiB first measured: a page that held the file would grow by more than
      // twice the bound, and the row keeps to a few minutes on a two-core machine.
      name: "a 256 MiB file: memory grows by 100 MiB at most and the file is whole on disk",
      // On a quiet eight-core machine the host's chunks arrive faster than the program's write
      // command takes them: more than 64 MiB wait in the page and the transfer fails ("write too
      // slow") instead of completing. Open until the write keeps up or the sender is held back.
      todo: "the program's write falls behind a fast sender",
      async run({ host }) {
        const size = 256 * MiB;
        const id = randomUUID();
        const sha = sha256Of(size, 4);
        const base = await treeRssMiB(viewer.app.proc.pid);
        let peak = base;
        let sending = true;
        const sampler = (async () => {
          while (sending) {
            peak = Math.max(peak, await treeRssMiB(viewer.app.proc.pid));
            await new Promise((r) => setTimeout(r, 500));
          }
        })();
        try {
          await host("offer", id, "big.bin", size, sha);
          await answers(host, 1, ["accept"]);
          await host("chunks", id, 0, size, 4);
          await host("complete", id);
          const got = await answers(host, 1, ["done", "error"], 600_000);
          assert.deepEqual(got.at(-1), { type: "done", transfer_id: id });
        } finally {
          sending = false;
          await sampler;
        }
        assert.ok(peak - base < 100, `RSS grew by ${(peak - base).toFixed(0)} MiB`);
        const h = createHash("sha256");
        h.update(await readFile(join(downloads, "big.bin")));
        assert.equal(h.digest("hex"), sha);
        await rm(join(downloads, "big.bin"));
      },
    },
    {
      name: "4 × 512 MiB offers that never complete: memory grows by 200 MiB at most, nothing is left after the idle time",
      // The same fast sender fails the three transfers before they stall, and a failed row stays
      // in the list.
      todo: "the program's write falls behind a fast sender; failed rows stay",
      async run({ host }) {
        const size = 512 * MiB;
        const before = await files();
        const base = await treeRssMiB(viewer.app.proc.pid);
        const ids = Array.from({ length: 4 }, () => randomUUID());
        for (const id of ids) await host("offer", id, `hang-${id}.bin`, size, sha256Of(16, 5));
        const got = await answers(host, 4, ["accept", "reject"]);
        const accepted = got.filter((a) => a.type === "accept").map((a) => a.transfer_id);
        let peak = base;
        // Into each of the three accepted, 160 MiB (480 MiB in all, past any page that held them)
        // and never the rest: a host that stalls. The bytes cross at a few MB/s on a loaded
        // machine, so the whole 512 MiB of each would make the row last most of an hour.
        for (const id of accepted) {
          await host("chunks", id, 0, 160 * MiB, 5);
          peak = Math.max(peak, await treeRssMiB(viewer.app.proc.pid));
        }
        assert.ok(peak - base < 200, `RSS grew by ${(peak - base).toFixed(0)} MiB`);
        await waitFor(async () => (await files()).length === before.length, { timeout: IDLE_MS + 30_000, interval: 1000, what: "the partial files gone" });
        assert.deepEqual(await files(), before);
        assert.equal(await viewer.page.evaluate(() => document.querySelectorAll('[data-testid="transfer-row"]').length), 0);
      },
    },
    {
      name: "a bad monitor list, then the picker opened: the window still shows the session",
      async run({ host }) {
        const good = [
          { index: 0, name: "A", width: 1920, height: 1080, x: 0, y: 0, isPrimary: true },
          { index: 1, name: "B", width: 1280, height: 1024, x: 1920, y: 0, isPrimary: false },
        ];
        await host("sendControl", JSON.stringify({ type: "monitors", monitors: good, active_index: 0 }));
        for (const bad of [[...good, null], [{ ...good[0], width: { toString: 1 } }, good[1]], Array(131_000).fill(1)]) {
          await host("sendControl", JSON.stringify({ type: "monitors", monitors: bad, active_index: 0 }));
        }
        await new Promise((r) => setTimeout(r, 500));
        await click(viewer.page, '[data-testid="tool-monitors"]');
        await present(viewer.page, '[data-testid="monitor-1"]');
        assert.equal(await viewer.page.evaluate(() => document.querySelectorAll('[data-testid="monitor-picker"] button[data-testid^="monitor-"]').length), 2);
        await present(viewer.page, '[data-testid="session-video"]');
      },
    },
  ];

  for (const row of rows) {
    test(row.name, { timeout: 1_200_000, todo: row.todo }, async () => {
      const s = await session();
      try {
        await row.run(s);
        await present(viewer.page, '[data-testid="session-live"]');
      } finally {
        await s.end();
      }
    });
  }
});
