// File transfers between the viewer and the real host, on the "files" data channel: files of
// every size boundary both ways through the product's viewer (dropped on its window, saved by
// its download) with their SHA-256 checked on both sides; and through the test viewer page,
// whose transfer code (viewer/files.js) answers and sends what the product's viewer never
// does: the incoming folder and automatic acceptance as the environment sets them, the host's
// answer to each hostile offer or chunk (with a look at every file below the test's folder
// before and after), and a viewer that leaves in the middle of its transfers.
//
// Host-to-viewer transfers start with the headless host's "send-file <path>" command, which
// runs the program's send_file_to_viewer.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readdir, rm, symlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { hostIsStub, hostProgram, openViewer, passwordProof, startHost, startStack, waitFor } from "./lib/harness.mjs";
import {
  CHUNK_PAYLOAD,
  completeText,
  exchange,
  fileChunk,
  folderTree,
  generateContent,
  offerText,
  pageFiles,
  sendFileFromHost,
  sha256Hex,
  sha256OfFile,
  treeChanges,
  writeGeneratedFile,
} from "./lib/files.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";

const MB = 1000 * 1000;
// The sizes that matter: nothing, one byte, exactly one chunk, one chunk and a byte, and a
// large file of many chunks (with a short last one).
const SIZES = [0, 1, CHUNK_PAYLOAD, CHUNK_PAYLOAD + 1, 50 * MB];

// Files move through the real host's file code only; the stub has none.
const skip = hostIsStub(hostProgram()) ? "needs the real host (vorlan-headless-host)" : false;

describe("file transfers between the viewer and the host", { skip }, () => {
  // root/
  //   outer/sentinel.txt            outside the incoming folder
  //   outer/incoming/x              where "../x" would land
  //   outer/incoming/here/          the host's incoming folder (created by the host)
  //   outgoing/                     the host's files for the viewer
  let root;
  let incoming;
  let outgoing;
  let stack;
  let proof;

  before(async () => {
    root = await mkdtemp(join(tmpdir(), "vorlan-e2e-files-"));
    await mkdir(join(root, "outer", "incoming"), { recursive: true });
    await writeFile(join(root, "outer", "sentinel.txt"), "outside the incoming folder\n");
    await writeFile(join(root, "outer", "incoming", "x"), "where ../x would land\n");
    outgoing = join(root, "outgoing");
    await mkdir(outgoing);
    incoming = join(root, "outer", "incoming", "here");
    assert.equal(existsSync(incoming), false);
    stack = await startStack({ env: { VORLAN_INCOMING_DIR: incoming } });
    proof = await passwordProof(stack.hostId, stack.password);
  });

  after(async () => {
    await stack?.stop();
    if (root) await rm(root, { recursive: true, force: true });
  });

  // A viewer of `host` (default: the stack's) connected with the proof, its "files" channel
  // open; it leaves when the test ends, and the host is idle again before the next test.
  async function viewerFor(t, { host = stack.host, hostId = stack.hostId, hostProof = proof } = {}) {
    await waitFor(() => host.snapshot()?.status?.kind === "idle", { what: "the host idle before a new viewer" });
    const viewer = await openViewer(stack.browser);
    t.after(async () => {
      await viewer.leave().catch(() => {});
      await viewer.close();
      await waitFor(() => host.snapshot()?.status?.kind === "idle", { timeout: 15_000, what: "the host idle after the viewer left" });
    });
    await viewer.connect({ signalingUrl: stack.server.wsUrl, hostId, proof: hostProof });
    await viewer.waitForConnected();
    const files = pageFiles(viewer);
    await files.waitReady();
    // viewer.js records binary messages as base64 unless told not to: large transfers would
    // fill the page with copies.
    await viewer.clearMessages("files", false);
    return { viewer, files };
  }

  // The product's session screen for the stack's host, connected with the PIN, its "files"
  // channel open; it leaves when the test ends, and the host is idle again before the next test.
  async function productViewerFor(t) {
    await waitFor(() => stack.host.snapshot()?.status?.kind === "idle", { what: "the host idle before a new viewer" });
    const viewer = await openProductViewer(stack.browser, { signalingUrl: stack.server.wsUrl, hostId: stack.hostId, pin: stack.password, proof });
    t.after(async () => {
      await viewer.leave().catch(() => {});
      await viewer.close();
      await waitFor(() => stack.host.snapshot()?.status?.kind === "idle", { timeout: 15_000, what: "the host idle after the viewer left" });
    });
    await viewer.waitForConnected();
    await viewer.waitForChannels(["files"]);
    return viewer;
  }

  test("the incoming folder is created with its missing parents", async () => {
    assert.deepEqual(await readdir(incoming), []);
  });

  test("viewer to host: 0 B, 1 B, one chunk, one chunk and a byte and 50 MB dropped on the viewer arrive with equal SHA-256", async (t) => {
    const viewer = await productViewerFor(t);
    const dropped = join(root, "dropped");
    await mkdir(dropped);
    for (const [i, size] of SIZES.entries()) {
      const name = `to-host-${size}.bin`;
      const sha256 = await writeGeneratedFile(join(dropped, name), size, 100 + i);
      const began = Date.now();
      const sent = await viewer.sendByDrop(join(dropped, name), { timeout: 60_000 });
      t.diagnostic(`${name}: drop to done ${Date.now() - began} ms`);
      assert.deepEqual(sent.answer, { type: "accept", transfer_id: sent.offer.transfer_id }, name);
      assert.deepEqual(sent.verdict, { type: "done", transfer_id: sent.offer.transfer_id }, name);
      // The viewer offered the file's own size and digest, and the host kept the same bytes.
      assert.deepEqual([sent.offer.size, sent.offer.sha256], [size, sha256], `${name}: the viewer's offer`);
      assert.equal(await sha256OfFile(join(incoming, name)), sha256, `${name}: the host's file`);
    }
    // Only the finished files: no part file or placeholder is left behind.
    assert.deepEqual((await readdir(incoming)).sort(), SIZES.map((s) => `to-host-${s}.bin`).sort());
    assert.deepEqual(viewer.pageErrors, []);
  });

  test("host to viewer: 0 B, 1 B, one chunk, one chunk and a byte and 50 MB arrive in the viewer's download with equal SHA-256", async (t) => {
    const viewer = await productViewerFor(t);
    const texts = (list) => list.filter((m) => m.kind === "text").map((m) => JSON.parse(m.data));
    for (const [i, size] of SIZES.entries()) {
      const name = `to-viewer-${size}.bin`;
      const path = join(outgoing, name);
      const sha256 = await writeGeneratedFile(path, size, 200 + i);
      const from = (await viewer.messages("files")).length;
      const sentFrom = (await viewer.sent("files")).length;
      const download = viewer.page.waitForEvent("download", { timeout: 60_000 });
      const result = await sendFileFromHost(stack.host, path);
      assert.deepEqual(result, { path, ok: true }, name);
      const saved = await download;
      assert.equal(saved.suggestedFilename(), name);
      assert.equal(await sha256OfFile(await saved.path()), sha256, `${name}: the file the viewer saved`);

      const received = await viewer.messages("files", from);
      const [offer] = texts(received);
      assert.deepEqual([offer.type, offer.filename, offer.size, offer.sha256], ["offer", name, size, sha256], `${name}: the host's offer`);
      assert.match(offer.transfer_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      // Full chunks of 65512 bytes and one short last chunk; none for an empty file.
      assert.deepEqual(
        received.filter((m) => m.kind === "binary").map((m) => m.size - 24),
        Array.from({ length: Math.ceil(size / CHUNK_PAYLOAD) }, (_, k) => Math.min(CHUNK_PAYLOAD, size - k * CHUNK_PAYLOAD)),
        `${name}: chunks`,
      );
      assert.deepEqual(
        texts(await viewer.sent("files", sentFrom)),
        [
          { type: "accept", transfer_id: offer.transfer_id },
          { type: "done", transfer_id: offer.transfer_id },
        ],
        `${name}: the viewer's answers`,
      );
    }
    assert.deepEqual(viewer.pageErrors, []);
  });

  // stays on the test page: it refuses and fails the host's files on purpose, as the product's
  // viewer does only for files over its limit or broken on the way
  test("host to viewer: the viewer's refusal and its error verdict are the command's result", async (t) => {
    const { files } = await viewerFor(t);
    const path = join(outgoing, "refused.bin");
    await writeGeneratedFile(path, 1000, 7);
    await files.setPolicy({ answer: "reject", reason: "no room" });
    const refused = await sendFileFromHost(stack.host, path);
    assert.equal(refused.ok, false);
    assert.equal(refused.error, "viewer reddetti: no room");
    // A page that takes at most 999 bytes answers the 1000-byte offer with a refusal as well;
    // an accepted file whose bytes the page finds wrong is reported with the page's message.
    await files.setPolicy({ answer: "accept", maxSize: 999 });
    assert.equal((await sendFileFromHost(stack.host, path)).error, "viewer reddetti: too large");
    await files.setPolicy({ answer: "accept", maxSize: 256 * 1024 * 1024 });
    // A folder is no file: refused before anything is offered.
    const from = await files.controlCount();
    const folder = await sendFileFromHost(stack.host, outgoing);
    assert.equal(folder.ok, false);
    assert.match(folder.error, /^dosya değil: "/);
    assert.deepEqual(await files.controls(from), [], "nothing reached the viewer");
  });

  // stays on the test page: a refused offer is followed by one with a hostile name, sent on
  // purpose to check that the refusal comes first
  test("VORLAN_INCOMING_DIR and VORLAN_FILE_AUTO_ACCEPT choose the folder and the answer", async (t) => {
    const cases = [
      // Only "0" and "false" in any case turn automatic acceptance off; the check comes before
      // the name's, so a bad name gets the same refusal.
      { value: "0", accepts: false },
      { value: "FaLsE", accepts: false },
      // Anything else leaves it on; without VORLAN_INCOMING_DIR files go to the "vorlan"
      // folder of the user's download folder.
      { value: "no", accepts: true, defaultFolder: true },
    ];
    for (const c of cases) {
      const folder = join(root, `auto-accept-${c.value}`, "incoming");
      const env = { VORLAN_FILE_AUTO_ACCEPT: c.value, VORLAN_INCOMING_DIR: c.defaultFolder ? undefined : folder, XDG_DOWNLOAD_DIR: undefined };
      const host = await startHost({ signalingUrl: stack.server.wsUrl, env, display: stack.xvfb.display });
      t.after(() => host.stop());
      const { hostId, password } = await host.waitForRegistered();
      const expectedFolder = c.defaultFolder ? join(host.dataDir, "Downloads", "vorlan") : folder;
      assert.ok(existsSync(expectedFolder), `${c.value}: the folder exists from the start`);
      const startLine = `[vorlan-files] FileReceiver hazır incoming_dir=${expectedFolder} auto_accept=${c.accepts} max_parallel=3`;
      await waitFor(() => host.stderr().includes(startLine), { timeout: 5_000, what: `the receiver's start line: ${startLine}` });
      await t.test(`VORLAN_FILE_AUTO_ACCEPT=${c.value}`, async (tt) => {
        const { viewer, files } = await viewerFor(tt, { host, hostId, hostProof: await passwordProof(hostId, password) });
        const sent = await files.send({ name: "auto.txt", size: 10, seed: 3 });
        if (c.accepts) {
          assert.deepEqual(sent.verdict, { type: "done", transfer_id: sent.transferId });
          assert.equal(await sha256OfFile(join(expectedFolder, "auto.txt")), sent.sha256);
        } else {
          assert.deepEqual(sent.answer, { type: "reject", transfer_id: sent.transferId, reason: "auto-accept disabled" });
          const id = randomUUID();
          const answers = await exchange(viewer, [{ text: offerText({ transferId: id, filename: "../x", size: 1, sha256: "0".repeat(64) }) }]);
          assert.deepEqual(answers, [{ type: "reject", transfer_id: id, reason: "auto-accept disabled" }]);
          assert.deepEqual(await readdir(expectedFolder), [], "a refused offer creates no file");
        }
      });
      const exit = await host.stop();
      assert.deepEqual(exit, { code: 0, signal: null });
    }
  });

  // stays on the test page: it sends hostile offers and chunks on purpose
  describe("hostile messages from the viewer", () => {
    const DIGEST_OF = (bytes) => sha256Hex(bytes);
    const three = Buffer.from("abc");
    const offerOf = (transferId, filename, content = three, extra = {}) => ({
      text: offerText({ transferId, filename, size: content.length, sha256: DIGEST_OF(content), ...extra }),
    });
    const chunkOf = (transferId, offset, bytes) => ({ binary: fileChunk(transferId, offset, bytes) });
    const complete = (transferId) => ({ text: completeText(transferId) });
    const reject = (transferId, reason) => ({ type: "reject", transfer_id: transferId, reason });
    const error = (transferId, message) => ({ type: "error", transfer_id: transferId, message });
    const accept = (transferId) => ({ type: "accept", transfer_id: transferId });
    const done = (transferId) => ({ type: "done", transfer_id: transferId });

    // A name as the test's title shows it: control characters as \uXXXX, long names cut.
    const shown = (name) => {
      const text = JSON.stringify(name).replace(/[\u007f-\u009f]/g, (ch) => `\\u${ch.charCodeAt(0).toString(16).padStart(4, "0")}`);
      return text.length > 40 ? `${text.slice(0, 20)}...(${name.length} characters)` : text;
    };
    // Offers whose names must never become a path: each is refused and creates nothing.
    const names = [
      ["../x", "'..' içeriyor"],
      ["..", "'..' içeriyor"],
      ["..\\x", "'..' içeriyor"],
      ["a..b", "'..' içeriyor"],
      ["/etc/x", "path separator içeriyor"],
      ["a/b", "path separator içeriyor"],
      ["./x", "path separator içeriyor"],
      ["a\\b", "path separator içeriyor"],
      ["C:x", "path separator içeriyor"],
      ["x\u0000y", "path separator içeriyor"],
      ["\u0000", "path separator içeriyor"],
      ["x\u0001y", "kontrol karakter içeriyor"],
      ["x\ty", "kontrol karakter içeriyor"],
      ["x\ny", "kontrol karakter içeriyor"],
      ["x\u001fy", "kontrol karakter içeriyor"],
      ["x\u007fy", "kontrol karakter içeriyor"],
      ["x\u0085y", "kontrol karakter içeriyor"],
      ["", "boş"],
      ["a".repeat(256), "255 karakterden uzun"],
      ["ş".repeat(128), "255 karakterden uzun"],
      ["con.txt", "Windows reserved isim"],
      ["Com1.tar.gz", "Windows reserved isim"],
      ["lpt9", "Windows reserved isim"],
    ];

    // Each case: the messages the viewer sends and the host's answers, in order; `files`: the
    // files that may appear in the incoming folder (with their content); everything else below
    // the test's folder stays as it was. `logs`: host log lines that must appear, each given by
    // the texts it holds (a text listed n times: n lines).
    const cases = [
      ...names.map(([filename, why]) => ({
        name: `the name ${shown(filename)} is refused: ${why}`,
        run: (id) => ({ steps: [offerOf(id.a, filename)], answers: [reject(id.a, `invalid filename: ${why}`)] }),
      })),
      {
        name: "a name of 255 ASCII characters is taken",
        run: (id) => ({
          steps: [offerOf(id.a, "n".repeat(255)), chunkOf(id.a, 0, three), complete(id.a)],
          answers: [accept(id.a), done(id.a)],
          files: { ["n".repeat(255)]: three },
        }),
      },
      {
        // JSON.stringify writes the lone surrogate as the escape \ud800, which the host's reader refuses.
        name: "a name with a lone surrogate never reaches the receiver (no answer)",
        run: (id) => ({
          steps: [{ text: offerText({ transferId: id.a, filename: "\ud800", size: 3, sha256: DIGEST_OF(three) }) }],
          answers: [],
          logs: [[`files control JSON parse hatası`, id.a]],
        }),
      },
      {
        name: "digests of 63 digits or with non-hex digits are refused; upper-case digits are taken",
        run: (id) => ({
          steps: [
            offerOf(id.a, "d.bin", three, { sha256: DIGEST_OF(three).slice(1) }),
            offerOf(id.b, "d.bin", three, { sha256: `zz${DIGEST_OF(three).slice(2)}` }),
            offerOf(id.c, "upper.bin", three, { sha256: DIGEST_OF(three).toUpperCase() }),
            chunkOf(id.c, 0, three),
            complete(id.c),
          ],
          answers: [
            reject(id.a, "invalid sha256: 64 hex karakter olmalı, 63 geldi"),
            reject(id.b, "invalid sha256: geçersiz hex: zz"),
            accept(id.c),
            done(id.c),
          ],
          files: { "upper.bin": three },
        }),
      },
      {
        name: "more bytes than offered fail the transfer at the first byte too many",
        run: (id) => {
          const content = generateContent(1001, 11);
          return {
            steps: [
              { text: offerText({ transferId: id.a, filename: "more.bin", size: 1000, sha256: DIGEST_OF(content.subarray(0, 1000)) }) },
              chunkOf(id.a, 0, content.subarray(0, 1000)),
              chunkOf(id.a, 1000, content.subarray(1000)),
              complete(id.a),
            ],
            answers: [accept(id.a), error(id.a, "size mismatch: beklenen 1000 yazılan 1001"), error(id.a, "unknown transfer")],
          };
        },
      },
      {
        name: "more bytes than offered in one chunk fail the transfer",
        run: (id) => {
          const content = generateContent(1001, 12);
          return {
            steps: [
              { text: offerText({ transferId: id.a, filename: "more1.bin", size: 1000, sha256: DIGEST_OF(content.subarray(0, 1000)) }) },
              chunkOf(id.a, 0, content),
              complete(id.a),
            ],
            answers: [accept(id.a), error(id.a, "size mismatch: beklenen 1000 yazılan 1001"), error(id.a, "unknown transfer")],
          };
        },
      },
      {
        name: "fewer bytes than offered fail at completion",
        run: (id) => {
          const content = generateContent(1000, 13);
          return {
            steps: [offerOf(id.a, "fewer.bin", content), chunkOf(id.a, 0, content.subarray(0, 999)), complete(id.a)],
            answers: [accept(id.a), error(id.a, "size mismatch: beklenen 1000 yazılan 999")],
          };
        },
      },
      {
        name: "the largest size is more than any free space: refused before a file is made, its chunks find no transfer",
        run: (id) => ({
          steps: [
            { text: offerText({ transferId: id.a, filename: "huge.bin", rawSize: "18446744073709551615", sha256: DIGEST_OF(three) }) },
            chunkOf(id.a, 0, three),
            complete(id.a),
          ],
          answers: [
            reject(id.a, "cannot create file: No space left on device (os error 28)"),
            error(id.a, "unknown transfer"),
          ],
        }),
      },
      {
        name: "a size of -1, 1.5 or 2^64 never reaches the receiver: the offer gets its reject",
        run: (id) => ({
          steps: ["-1", "1.5", "18446744073709551616"].map((rawSize, i) => ({
            text: offerText({ transferId: [id.a, id.b, id.c][i], filename: "neg.bin", rawSize, sha256: DIGEST_OF(three) }),
          })),
          answers: [
            reject(id.a, "invalid offer: integer -1 out of range (0 to 18446744073709551615) for field `size`, expected u64"),
            reject(id.b, "invalid offer: invalid type: number, expected an integer for field `size`, expected u64"),
            reject(id.c, "invalid offer: invalid type: number, expected an integer for field `size`, expected u64"),
          ],
          logs: [id.a, id.b, id.c].map((x) => [`files control JSON parse hatası`, x]),
        }),
      },
      {
        name: "right size, wrong bytes: SHA256 mismatch and no file",
        run: (id) => ({
          steps: [offerOf(id.a, "tampered.bin"), chunkOf(id.a, 0, Buffer.from("abd")), complete(id.a)],
          answers: [accept(id.a), error(id.a, "SHA256 mismatch")],
        }),
      },
      {
        name: "a duplicate id, in either UUID form, is refused and leaves the running transfer alone",
        run: (id) => ({
          steps: [
            offerOf(id.a, "first.bin"),
            offerOf(id.a, "second.bin", Buffer.from("xyz")),
            offerOf(id.a.replace(/-/g, "").toUpperCase(), "third.bin"),
            chunkOf(id.a, 0, three),
            complete(id.a),
          ],
          answers: [accept(id.a), reject(id.a, "transfer_id already in use"), reject(id.a, "transfer_id already in use"), done(id.a)],
          files: { "first.bin": three },
        }),
      },
      {
        name: "a chunk ahead of its place fails the transfer; later chunks and complete find it gone",
        run: (id) => {
          const content = generateContent(20, 14);
          return {
            steps: [offerOf(id.a, "order.bin", content), chunkOf(id.a, 10, content.subarray(10)), chunkOf(id.a, 0, content.subarray(0, 10)), complete(id.a)],
            answers: [accept(id.a), error(id.a, "offset mismatch: beklenen 0 geldi 10"), error(id.a, "unknown transfer")],
          };
        },
      },
      {
        name: "a chunk sent twice fails the transfer",
        run: (id) => {
          const content = generateContent(20, 15);
          return {
            steps: [
              offerOf(id.a, "twice.bin", content),
              chunkOf(id.a, 0, content.subarray(0, 10)),
              chunkOf(id.a, 0, content.subarray(0, 10)),
              chunkOf(id.a, 10, content.subarray(10)),
              complete(id.a),
            ],
            answers: [accept(id.a), error(id.a, "offset mismatch: beklenen 10 geldi 0"), error(id.a, "unknown transfer")],
          };
        },
      },
      {
        name: "chunks for unknown or refused ids and chunks under 24 bytes are dropped without an answer",
        run: (id) => ({
          steps: [
            chunkOf(id.a, 0, three),
            offerOf(id.b, "../refused"),
            chunkOf(id.b, 0, three),
            { binary: Buffer.alloc(23, 7) },
            { binary: Buffer.alloc(0) },
            complete(id.c),
          ],
          answers: [reject(id.b, "invalid filename: '..' içeriyor"), error(id.c, "unknown transfer")],
          logs: [
            [`chunk geldi ama aktif transfer yok, drop id=${id.a}`],
            [`chunk geldi ama aktif transfer yok, drop id=${id.b}`],
            ["WARN vorlan_app_lib::files: chunk decode hatası error=chunk çok kısa: min 24 byte, got 23"],
          ],
        }),
      },
      {
        name: "answers for transfers the host never offered are ignored",
        run: (id) => ({
          steps: [
            { text: JSON.stringify({ type: "accept", transfer_id: id.a }) },
            { text: JSON.stringify({ type: "done", transfer_id: id.a }) },
            { text: JSON.stringify({ type: "error", transfer_id: id.a, message: "x" }) },
            { text: JSON.stringify({ type: "reject", transfer_id: id.a, reason: "x" }) },
          ],
          answers: [],
          logs: [0, 1, 2, 3].map(() => ["beklenmedik control mesajı, ignore", id.a]),
        }),
      },
      {
        name: "a fourth parallel transfer is refused, also as a duplicate, until one of three ends",
        run: (id) => ({
          steps: [
            offerOf(id.a, "p1.bin"),
            offerOf(id.b, "p2.bin"),
            offerOf(id.c, "p3.bin"),
            offerOf(id.d, "p4.bin"),
            offerOf(id.a, "p1-again.bin"),
            chunkOf(id.a, 0, three),
            complete(id.a),
            offerOf(id.d, "p4.bin"),
            ...[id.b, id.c, id.d].flatMap((x) => [chunkOf(x, 0, three), complete(x)]),
          ],
          answers: [
            accept(id.a),
            accept(id.b),
            accept(id.c),
            reject(id.d, "too many transfers"),
            reject(id.a, "too many transfers"),
            done(id.a),
            accept(id.d),
            done(id.b),
            done(id.c),
            done(id.d),
          ],
          files: { "p1.bin": three, "p2.bin": three, "p3.bin": three, "p4.bin": three },
        }),
      },
      {
        name: "a link planted under the offered name is neither followed nor replaced",
        setup: async () => {
          await symlink("../x", join(incoming, "planted.txt"));
          await symlink(join(root, "outer", "made-through-a-link"), join(incoming, "dangling.txt"));
        },
        run: (id) => ({
          steps: [
            offerOf(id.a, "planted.txt"),
            chunkOf(id.a, 0, three),
            complete(id.a),
            offerOf(id.b, "dangling.txt"),
            chunkOf(id.b, 0, three),
            complete(id.b),
          ],
          answers: [accept(id.a), done(id.a), accept(id.b), done(id.b)],
          files: { "planted_1.txt": three, "dangling_1.txt": three },
        }),
      },
      {
        name: "a taken name gets the next free number",
        setup: async () => {
          await writeFile(join(incoming, "a.tar.gz"), "taken");
          await writeFile(join(incoming, "a.tar_1.gz"), "taken too");
        },
        run: (id) => ({
          steps: [offerOf(id.a, "a.tar.gz"), chunkOf(id.a, 0, three), complete(id.a)],
          answers: [accept(id.a), done(id.a)],
          files: { "a.tar_2.gz": three },
        }),
      },
    ];

    let viewer;
    before(async () => {
      // One session for the whole table; the cases run in order and each ends its transfers.
      const holder = { after: (fn) => (closeSession = fn) };
      ({ viewer } = await viewerFor(holder));
    });
    let closeSession = null;
    after(async () => {
      await closeSession?.();
    });

    for (const c of cases) {
      test(c.name, async () => {
        if (c.setup) await c.setup();
        const before = await folderTree(root);
        const id = { a: randomUUID(), b: randomUUID(), c: randomUUID(), d: randomUUID() };
        const { steps, answers, files = {}, logs = [] } = c.run(id);
        assert.deepEqual(await exchange(viewer, steps), answers);
        if (logs.length) {
          // The lines ids make unique stay in the kept end of the host's stderr.
          const count = (texts) => stack.host.stderr().split("\n").filter((l) => texts.every((x) => l.includes(x))).length;
          const wanted = new Map();
          for (const texts of logs) wanted.set(JSON.stringify(texts), (wanted.get(JSON.stringify(texts)) ?? 0) + 1);
          const enough = () => [...wanted].every(([k, n]) => count(JSON.parse(k)) >= n);
          await waitFor(enough, { timeout: 3_000, what: `host log lines ${[...wanted.keys()].join(", ")}` }).catch(() => {});
          for (const [k, n] of wanted) assert.equal(count(JSON.parse(k)), n, `host log lines holding ${k}`);
        }
        const afterTree = await folderTree(root);
        const changes = treeChanges(before, afterTree);
        const rel = (name) => `outer/incoming/here/${name}`;
        assert.deepEqual(changes.removed, [], "nothing was removed");
        assert.deepEqual(changes.changed, [], "nothing was changed");
        assert.deepEqual(changes.added.sort(), Object.keys(files).map(rel).sort(), "only the finished files were added");
        for (const [name, content] of Object.entries(files)) {
          assert.deepEqual(afterTree[rel(name)], { type: "file", size: content.length, sha256: sha256Hex(content) }, name);
        }
        assert.equal(existsSync("/etc/x"), false);
      });
    }
  });

  // stays on the test page: it holds three transfers half sent on purpose, at the host's limit
  test("a viewer that leaves in the middle of its transfers leaves no file and no used slot behind", async (t) => {
    const before = await folderTree(root);
    {
      const { viewer, files } = await viewerFor(t);
      const ids = [randomUUID(), randomUUID(), randomUUID()];
      const content = generateContent(100_000, 21);
      const answers = await exchange(
        viewer,
        ids.flatMap((id, i) => [
          { text: offerText({ transferId: id, filename: `left-${i}.bin`, size: content.length, sha256: sha256Hex(content) }) },
          { binary: fileChunk(id, 0, content.subarray(0, CHUNK_PAYLOAD)) },
        ]),
      );
      assert.deepEqual(answers, ids.map((id) => ({ type: "accept", transfer_id: id })));
      // The limit of three is reached while they run.
      assert.equal((await files.send({ name: "fourth.bin", size: 1 })).answer.reason, "too many transfers");
      const since = stack.host.mark();
      await viewer.leave();
      await stack.host.waitForStatus("idle", { since });
    }
    await waitFor(async () => treeChanges(before, await folderTree(root)).added.length === 0, {
      timeout: 5_000,
      what: "the unfinished files gone",
    });
    assert.deepEqual(treeChanges(before, await folderTree(root)), { added: [], removed: [], changed: [] });
    // A new session has all three places.
    await t.test("the next session's transfers are taken", async (tt) => {
      const { files } = await viewerFor(tt);
      const sent = await Promise.all([1, 2, 3].map((i) => files.send({ name: `after-${i}.bin`, size: 70_000, seed: i })));
      for (const s of sent) assert.deepEqual(s.verdict, { type: "done", transfer_id: s.transferId });
    });
  });
});
