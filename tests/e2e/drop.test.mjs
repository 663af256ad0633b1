// Files dropped on the desktop program's window: a real X drag (the XDND protocol, with the X
// helper as the drag source, as a file manager is) onto `vorlan` under Xvfb. The drop reaches the
// page of the window it landed on as "window://drag-drop"; read_dropped_file hands its bytes to
// that page as a Uint8Array; send_file_to_viewer sends it to a viewer (the product's, in headless
// Chromium over the loopback signaling server) of the host the page started, which saves it. A path nobody dropped is refused.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { dropOnWindow, invokeIn, recordDrops } from "./lib/drop.mjs";
import { launchBrowser, startSignalingServer, waitFor } from "./lib/harness.mjs";
import { sha256Hex, sha256OfFile, writeGeneratedFile } from "./lib/files.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";
import { startProgram, withoutHost } from "./lib/shell.mjs";

const MB = 1000 * 1000;

describe("files dropped on the program's window", () => {
  let root;
  let server;
  let app;
  let main;
  let overlay;
  let browser;

  before(async () => {
    root = await mkdtemp(join(tmpdir(), "vorlan-e2e-drop-"));
    await mkdir(join(root, "incoming"));
    server = await startSignalingServer();
    app = await startProgram({
      env: {
        VORLAN_SIGNALING_URL: server.wsUrl,
        VORLAN_FALLBACK_STUN_URL: "stun:127.0.0.1:3478",
        VORLAN_ICE_LOCAL_ADDRESSES: "127.0.0.1",
        VORLAN_INPUT_DRY_RUN: "1",
        VORLAN_INCOMING_DIR: join(root, "incoming"),
        VORLAN_AUTO_ACCEPT: undefined,
      },
    });
    main = app.page("main");
    overlay = app.page("overlay");
    await withoutHost(main);
    await recordDrops(main);
    await recordDrops(overlay);
  });

  after(async () => {
    await browser?.shutdown();
    await app?.stop();
    await server?.stop();
    if (root) await rm(root, { recursive: true, force: true });
  });

  async function dropAndWait(paths) {
    const before = await main.evaluate(() => window.__drops.length);
    await dropOnWindow(app.display, paths);
    const events = await waitFor(
      () => main.evaluate((n) => (window.__drops.slice(n).some((e) => e.type === "drop") ? window.__drops.slice(n) : null), before),
      // A page that streams to a viewer on a loaded machine can take seconds to answer.
      { timeout: 30_000, what: "the drop event in the main window's page" },
    );
    return events;
  }

  test("a drop reaches only its window's page, and read_dropped_file gives the bytes as a Uint8Array", async () => {
    const odd = join(root, "a name with spaces, ü & %.bin");
    const sha = await writeGeneratedFile(odd, 3 * MB + 7, 11);
    const empty = join(root, "empty.bin");
    await writeFile(empty, "");

    const events = await dropAndWait([odd, empty]);
    assert.equal(events[0].type, "enter");
    assert.deepEqual(events[0].paths, [odd, empty]);
    const drop = events.at(-1);
    assert.deepEqual(drop, { type: "drop", paths: [odd, empty], position: { x: 400, y: 300 } });
    assert.deepEqual(await overlay.evaluate(() => window.__drops), [], "the other window's page hears nothing");
    // The drop was the program's: the page saw no web drag of its own, so nothing navigated.
    assert.match(main.url(), /^vorlan-app:\/\/localhost\/index\.html/);

    assert.deepEqual(await invokeIn(main, "read_dropped_file", { path: odd }), {
      ok: true,
      value: { type: "Uint8Array", size: 3 * MB + 7, sha256: sha },
    });
    assert.deepEqual(await invokeIn(main, "read_dropped_file", { path: empty }), {
      ok: true,
      value: { type: "Uint8Array", size: 0, sha256: sha256Hex(Buffer.alloc(0)) },
    });
    // The bridge's own wrapper takes the result as it is.
    const viaWrapper = await main.evaluate(async (p) => {
      const v = await window.__VORLAN_NATIVE__.invoke("read_dropped_file", { path: p });
      return [v.constructor.name, v.byteLength];
    }, odd);
    assert.deepEqual(viaWrapper, ["Uint8Array", 3 * MB + 7]);

    // The bytes wait under an unguessable path of our origin and are served once: fetching the
    // same path again after the call, or any other path there, gets nothing.
    const refetch = await main.evaluate(async (p) => {
      const paths = [];
      const open = XMLHttpRequest.prototype.open;
      XMLHttpRequest.prototype.open = function (method, url, ...rest) {
        paths.push(String(url));
        return open.call(this, method, url, ...rest);
      };
      try {
        await window.__VORLAN_NATIVE__.invoke("read_dropped_file", { path: p });
      } finally {
        XMLHttpRequest.prototype.open = open;
      }
      const get = (url) =>
        new Promise((resolve) => {
          const x = new XMLHttpRequest();
          x.open("GET", url);
          x.responseType = "arraybuffer";
          x.onload = () => resolve(`status ${x.status}, ${x.response?.byteLength ?? 0} bytes`);
          x.onerror = () => resolve("error");
          x.send();
        });
      return { paths, again: await get(paths[0]), guessed: await get(paths[0].replace(/[0-9a-f]{32}/, "0".repeat(32))) };
    }, odd);
    assert.equal(refetch.paths.length, 1, JSON.stringify(refetch.paths));
    assert.match(refetch.paths[0], /^\/\.vorlan\/bytes\/[0-9a-f]{32}\/0$/);
    assert.equal(refetch.again, "error");
    assert.equal(refetch.guessed, "error");
  });

  test("a result over one piece arrives whole, fetched piece by piece into one array", async () => {
    // 128 MiB is the most the program sends as one piece; one byte more makes eight pieces of
    // 16 MiB and a last one of a single byte.
    const big = join(root, "big.bin");
    const size = 128 * 1024 * 1024 + 1;
    const sha = await writeGeneratedFile(big, size, 5);
    await dropAndWait([big]);
    await main.evaluate(() => {
      window.__fetched = [];
      const open = XMLHttpRequest.prototype.open;
      window.__restoreOpen = () => (XMLHttpRequest.prototype.open = open);
      XMLHttpRequest.prototype.open = function (method, url, ...rest) {
        window.__fetched.push(String(url));
        return open.call(this, method, url, ...rest);
      };
    });
    let result;
    try {
      result = await invokeIn(main, "read_dropped_file", { path: big });
    } finally {
      await main.evaluate(() => window.__restoreOpen());
    }
    assert.deepEqual(result, { ok: true, value: { type: "Uint8Array", size, sha256: sha } });
    const fetched = await main.evaluate(() => window.__fetched);
    assert.deepEqual(
      fetched.map((u) => u.replace(/[0-9a-f]{32}/, "T")),
      Array.from({ length: 9 }, (_, i) => `/.vorlan/bytes/T/${i}`),
    );
    await rm(big);
  });

  test("a path nobody dropped, or one dropped on another window, is refused", async () => {
    const dropped = join(root, "dropped.txt");
    await writeFile(dropped, "dropped on the main window\n");
    await dropAndWait([dropped]);
    const refused = { ok: false, error: "path was not dropped on this window" };
    assert.deepEqual(await invokeIn(main, "read_dropped_file", { path: "/etc/passwd" }), refused);
    assert.deepEqual(await invokeIn(main, "read_dropped_file", { path: `${root}/./dropped.txt` }), refused);
    assert.deepEqual(await invokeIn(overlay, "read_dropped_file", { path: dropped }), refused);
    // Without a host the sending command says so first, whatever the path.
    assert.deepEqual(await invokeIn(main, "send_file_to_viewer", { path: dropped }), { ok: false, error: "host çalışmıyor" });
  });

  test("a file dropped on the host's window reaches the viewer with an equal SHA-256", async () => {
    assert.deepEqual(await invokeIn(main, "start_host", {}), { ok: true, value: null });
    const snap = await waitFor(
      async () => {
        const s = (await invokeIn(main, "get_host_snapshot", {})).value;
        return s?.status?.kind === "idle" ? s : null;
      },
      { timeout: 20_000, what: "the host registered (status idle)" },
    );
    browser = await launchBrowser();
    const viewer = await openProductViewer(browser, { signalingUrl: server.wsUrl, hostId: snap.hostId, pin: snap.password });
    try {
      await viewer.waitForConnected({ timeout: 30_000 });
      await viewer.waitForChannels(["files"]);

      const name = "dropped for the viewer.bin";
      const path = join(root, name);
      const sha = await writeGeneratedFile(path, 5 * MB + 3, 21);
      const notDropped = join(root, "not dropped.bin");
      await writeGeneratedFile(notDropped, 1000, 22);

      assert.deepEqual(await invokeIn(main, "send_file_to_viewer", { path: notDropped }), {
        ok: false,
        error: "path was not dropped on this window",
      });
      await dropAndWait([path]);
      const download = viewer.page.waitForEvent("download", { timeout: 30_000 });
      assert.deepEqual(await invokeIn(main, "send_file_to_viewer", { path }), { ok: true, value: null });
      const saved = await download;
      assert.equal(saved.suggestedFilename(), name);
      assert.equal(await sha256OfFile(await saved.path()), sha, "the bytes the viewer saved");
      const offers = (await viewer.messages("files"))
        .filter((m) => m.kind === "text")
        .map((m) => JSON.parse(m.data))
        .filter((m) => m.type === "offer");
      assert.deepEqual(
        offers.map((m) => [m.filename, m.size, m.sha256]),
        [[name, 5 * MB + 3, sha]],
        "the host's offer, and the file that was not dropped never went",
      );
    } finally {
      await viewer.leave().catch(() => {});
      await viewer.close();
      await invokeIn(main, "stop_host", {});
    }
  });
});
