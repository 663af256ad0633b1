// File transfer over "files", run through a real ViewerSession against a scripted channel:
// offers, accepts, chunk framing, flow control on the channel's queue, verification, every
// failure, the host's oversized offers and the end of the connection.
import { describe, expect, it } from "vitest";
import { createHash } from "node:crypto";
import {
  CHUNK_PAYLOAD_BYTES,
  INCOMING_IDLE_MS,
  MAX_INCOMING_AT_ONCE,
  MAX_INCOMING_FILE_BYTES,
  MAX_QUEUED_BYTES,
  MAX_TRANSFER_ROWS,
  WRITE_BATCH_BYTES,
  shownName,
  type IncomingStore,
  SEND_HIGH_WATER,
  SEND_LOW_WATER,
  bytesToUuid,
  decodeChunk,
  encodeChunk,
  formatBytes,
  randomUuidV4,
  transferProgress,
  uuidToBytes,
} from "../src/viewer/files";
import { ViewerSession } from "../src/viewer/session";
import { FakeChannel, makeEnv, settle } from "./viewerFakes";

const ID = "00112233-4455-6677-8899-aabbccddeeff";

function bytes(n: number, seed = 7): Uint8Array {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
}
const sha = (b: Uint8Array) => createHash("sha256").update(b).digest("hex");
const file = (name: string, b: Uint8Array) => ({ name, size: b.length, arrayBuffer: async () => b.slice().buffer });

async function withFiles() {
  const env = makeEnv();
  let n = 0;
  env.deps.randomUuid = () => `00000000-0000-4000-8000-${String(++n).padStart(12, "0")}`;
  const session = new ViewerSession(env.deps);
  void session.connect("123-456-7890");
  await settle();
  const socket = env.sockets[0];
  socket.open();
  socket.receive({ type: "host_ready", host_peer_id: "host" });
  socket.receive({ type: "sdp", from: "host", sdp: "v=0", kind: "offer" });
  await settle();
  const peer = env.peers[0];
  peer.setState("connected");
  const files = peer.channel("files");
  files.open();
  const rows = () => session.getSnapshot().fileTransfers;
  return { env, session, peer, files, rows };
}

function send(session: ViewerSession, content: Uint8Array) {
  const result = session.sendFile(file("a.bin", content));
  result.catch(() => {});
  return { result };
}

/** Lets timers and digests run until `done` holds (bounded: a loaded machine hashes slowly). */
async function until(done: () => boolean) {
  for (let i = 0; i < 1000 && !done(); i++) await settle();
}

/** The answer the viewer sent last once the received file was checked (hashing is asynchronous). */
async function answered(files: FakeChannel) {
  await until(() => ["done", "error"].includes(String(files.sent.at(-1)?.type)));
}

/** Runs a send up to the point it offered (hashing is asynchronous). */
async function offered(files: FakeChannel) {
  await until(() => files.sent.some((m) => m.type === "offer"));
  return files.sent.find((m) => m.type === "offer")!;
}

describe("the chunk frame", () => {
  it("carries the id's 16 bytes, the offset little-endian and the payload, and reads back", () => {
    const frame = new Uint8Array(encodeChunk(uuidToBytes(ID), 0x0102030405, new Uint8Array([9, 8])));
    expect(Array.from(frame.subarray(0, 16))).toEqual([0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff]);
    expect(Array.from(frame.subarray(16, 24))).toEqual([5, 4, 3, 2, 1, 0, 0, 0]);
    const back = decodeChunk(frame.buffer)!;
    expect(back.id).toBe(ID);
    expect(back.offset).toBe(0x0102030405);
    expect(Array.from(back.payload)).toEqual([9, 8]);
    expect(decodeChunk(new ArrayBuffer(23))).toBeNull();
  });

  it.each(["not-a-uuid", "00112233445566778899aabbccddee", "0011223344556677889gaabbccddeeff"])("refuses the id %s", (text) => {
    expect(() => uuidToBytes(text)).toThrow(`invalid UUID: ${text}`);
  });

  it("makes version-4 UUIDs", () => {
    const id = randomUuidV4(() => new Uint8Array(16).fill(0xff));
    expect(id).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
    expect(bytesToUuid(uuidToBytes(id.toUpperCase()))).toBe(id);
  });
});

describe("row figures", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 ** 2, "1.0 MB"],
    [200 * 1024 ** 2, "200.0 MB"],
    [1024 ** 3, "1.00 GB"],
  ])("formatBytes(%d) is %s", (n, want) => expect(formatBytes(n)).toBe(want));

  it.each([
    [0, 0, 0],
    [50, 100, 50],
    [1, 3, 33],
    [150, 100, 100],
  ])("progress of %d of %d is %d%%", (sent, size, want) => expect(transferProgress({ bytesSent: sent, size })).toBe(want));
});

describe("sending a file", () => {
  it.each([
    [CHUNK_PAYLOAD_BYTES, [[0, CHUNK_PAYLOAD_BYTES]]],
    [CHUNK_PAYLOAD_BYTES + 1, [[0, CHUNK_PAYLOAD_BYTES], [CHUNK_PAYLOAD_BYTES, 1]]],
    [0, []],
  ])("a file of %d bytes goes in the frames %j, then complete, and ends on done", async (size, frames) => {
    const { session, files, rows } = await withFiles();
    const content = bytes(size);
    const t = send(session, content);
    const offer = await offered(files);
    expect(offer).toEqual({ type: "offer", transfer_id: offer.transfer_id, filename: "a.bin", size, sha256: sha(content) });
    expect(rows()[0]).toMatchObject({ status: "offering", direction: "outgoing", bytesSent: 0 });
    expect(files.binary).toEqual([]); // nothing before the accept
    files.receive({ type: "accept", transfer_id: offer.transfer_id });
    await settle();
    await settle();
    const got = files.binary.map((f) => decodeChunk(f)!);
    expect(got.map((c) => [c.offset, c.payload.length])).toEqual(frames);
    expect(got.every((c) => c.id === offer.transfer_id)).toBe(true);
    expect(files.binary.every((f) => f.byteLength <= 65536)).toBe(true);
    expect(files.sent.at(-1)).toEqual({ type: "complete", transfer_id: offer.transfer_id });
    expect(rows()[0]).toMatchObject({ status: "waiting_complete", bytesSent: size });
    files.receive({ type: "done", transfer_id: offer.transfer_id });
    await expect(t.result).resolves.toBeUndefined();
    expect(rows()[0].status).toBe("done");
  });

  it.each([
    ["no answer within 10 s", null, "offer not accepted within 10s"],
    ["a reject", { type: "reject", reason: "too many transfers" }, "reject: too many transfers"],
    ["the host's error", { type: "error", message: "disk full" }, "disk full"],
  ])("an offer that gets %s fails with its text, sends no frame and marks the row", async (_what, answer, message) => {
    const { env, session, files, rows } = await withFiles();
    const t = send(session, bytes(10));
    const offer = await offered(files);
    if (answer) files.receive({ ...answer, transfer_id: offer.transfer_id });
    else await env.clock.advance(10_000);
    await expect(t.result).rejects.toThrow(message);
    expect(files.binary).toEqual([]);
    expect(rows()[0]).toMatchObject({ status: "error", error: message });
    expect(env.logged("warn", `[vorlan] sendFile lifecycle error: ${message}`)).toBe(true);
  });

  it.each([
    ["no verdict within 30 s", null, "complete ack timeout 30s"],
    ["the host's error", { type: "error", message: "SHA256 mismatch" }, "SHA256 mismatch"],
  ])("after the chunks, %s fails the send", async (_what, answer, message) => {
    const { env, session, files, rows } = await withFiles();
    const t = send(session, bytes(10));
    const offer = await offered(files);
    files.receive({ type: "accept", transfer_id: offer.transfer_id });
    await settle();
    if (answer) files.receive({ ...answer, transfer_id: offer.transfer_id });
    else await env.clock.advance(30_000);
    await expect(t.result).rejects.toThrow(message);
    expect(rows()[0]).toMatchObject({ status: "error", error: message });
  });

  it("brings the row up to date once per MiB, not once per chunk (each change redraws the screen)", async () => {
    const { session, files } = await withFiles();
    const seen: number[] = [];
    session.subscribe(() => {
      const row = session.getSnapshot().fileTransfers[0];
      if (row && seen.at(-1) !== row.bytesSent) seen.push(row.bytesSent);
    });
    const size = 3 * 1024 * 1024 + 5;
    const t = send(session, bytes(size));
    const offer = await offered(files);
    files.receive({ type: "accept", transfer_id: offer.transfer_id });
    await settle();
    expect(files.binary.length).toBeGreaterThan(48);
    expect(seen.length).toBeLessThanOrEqual(5);
    expect(seen.at(-1)).toBe(size);
    files.receive({ type: "done", transfer_id: offer.transfer_id });
    await t.result;
  });

  it("fails at once without an open channel, with no row", async () => {
    const { session, files, rows } = await withFiles();
    files.closedByPeer();
    await expect(session.sendFile(file("a", bytes(1)))).rejects.toThrow("files data channel not open");
    expect(rows()).toEqual([]);
  });

  it("waits on the channel's queue above the high-water mark and goes on at bufferedamountlow, well under 16 MiB", async () => {
    const { session, files } = await withFiles();
    expect(SEND_HIGH_WATER).toBeLessThanOrEqual(8 * 1024 * 1024);
    const size = CHUNK_PAYLOAD_BYTES * 3;
    // the channel queues what it is given until the test drains it
    const realSend = files.send.bind(files);
    files.send = (data) => {
      realSend(data);
      if (typeof data !== "string") files.bufferedAmount += SEND_HIGH_WATER;
    };
    const t = send(session, bytes(size));
    const offer = await offered(files);
    expect(files.bufferedAmountLowThreshold).toBe(SEND_LOW_WATER);
    files.receive({ type: "accept", transfer_id: offer.transfer_id });
    await settle();
    expect(files.binary).toHaveLength(2); // the second frame went at the mark; the third waits
    files.bufferedAmount = SEND_LOW_WATER;
    files.onbufferedamountlow?.({});
    await settle();
    expect(files.binary).toHaveLength(3);
    files.receive({ type: "done", transfer_id: offer.transfer_id });
    await t.result;
  });

  it("five sends go at once, each offered as its digest is ready; rejected ones show the reason", async () => {
    const { session, files, rows } = await withFiles();
    const results = [1, 2, 3, 4, 5].map((i) => session.sendFile(file(`f${i}`, bytes(100, i))).catch((e: Error) => e.message));
    // The digests finish in any order (a loaded machine), so the offers are told apart by name.
    const offers = () => files.sent.filter((m) => m.type === "offer");
    await until(() => offers().length === 5);
    expect(offers()).toHaveLength(5);
    for (const o of offers().filter((m) => m.filename === "f4" || m.filename === "f5")) {
      files.receive({ type: "reject", transfer_id: o.transfer_id, reason: "too many transfers" });
    }
    expect(await Promise.all(results.slice(3))).toEqual(["reject: too many transfers", "reject: too many transfers"]);
    const rejected = rows().filter((r) => r.filename === "f4" || r.filename === "f5");
    expect(rejected.map((r) => r.error)).toEqual(["reject: too many transfers", "reject: too many transfers"]);
    expect(rows().filter((r) => r.error)).toHaveLength(2);
  });

  it("a send whose connection is replaced while the file is hashed offers nothing on the new one", async () => {
    const { session, files, peer } = await withFiles();
    let release!: () => void;
    const slow = { name: "a", size: 1, arrayBuffer: () => new Promise<ArrayBuffer>((r) => (release = () => r(new Uint8Array([1]).buffer))) };
    const result = session.sendFile(slow);
    const next = peer.channel("files");
    next.open();
    release();
    await expect(result).rejects.toThrow("files data channel not open");
    expect([...files.sent, ...next.sent]).toEqual([]);
    expect(session.getSnapshot().fileTransfers).toEqual([]);
  });

  it("a waiting send fails with 'connection closed' when the session ends, and the rows go", async () => {
    const { session, files, rows } = await withFiles();
    const t = send(session, bytes(10));
    await offered(files);
    session.disconnect();
    await expect(t.result).rejects.toThrow("connection closed");
    expect(rows()).toEqual([]);
  });

  it("an answer for an unknown id changes nothing", async () => {
    const { files, rows } = await withFiles();
    files.receive({ type: "done", transfer_id: ID });
    files.receive("not json");
    expect(rows()).toEqual([]);
  });
});

describe("receiving a file", () => {
  async function offer(size: number, content: Uint8Array, extra: Record<string, unknown> = {}) {
    const s = await withFiles();
    s.files.receive({ type: "offer", transfer_id: ID, filename: "report.pdf", size, sha256: sha(content), ...extra });
    // the store opens the file before the viewer answers
    await until(() => s.files.sent.length > 0);
    return s;
  }
  const chunk = (offset: number, payload: Uint8Array) => encodeChunk(uuidToBytes(ID), offset, payload);

  it("accepts, collects in order, verifies an upper-case digest and downloads the file", async () => {
    const content = bytes(CHUNK_PAYLOAD_BYTES + 10);
    const { env, files, rows } = await offer(content.length, content, { sha256: sha(content).toUpperCase() });
    expect(files.sent).toEqual([{ type: "accept", transfer_id: ID }]);
    expect(rows()[0]).toMatchObject({ direction: "incoming", status: "uploading", size: content.length });
    files.receive(chunk(0, content.subarray(0, CHUNK_PAYLOAD_BYTES)));
    files.receive(chunk(CHUNK_PAYLOAD_BYTES, content.subarray(CHUNK_PAYLOAD_BYTES)));
    expect(rows()[0].bytesSent).toBe(content.length);
    files.receive({ type: "complete", transfer_id: ID });
    await answered(files);
    expect(files.sent.at(-1)).toEqual({ type: "done", transfer_id: ID });
    expect(rows()[0].status).toBe("done");
    expect(env.downloads).toHaveLength(1);
    expect(env.downloads[0].filename).toBe("report.pdf");
    expect(new Uint8Array(await env.downloads[0].blob.arrayBuffer())).toEqual(content);
  });

  it.each([
    ["a chunk at the wrong offset", (c: Uint8Array) => [chunk(5, c)], "size mismatch: got 0, expected 10"],
    ["a chunk past the offered size", (c: Uint8Array) => [chunk(0, new Uint8Array([...c, 1, 2]))], "size mismatch: got 0, expected 10"],
    ["altered bytes", (c: Uint8Array) => [chunk(0, c.map((b) => b ^ 1))], "SHA256 mismatch"],
  ])("%s ends in an error to the host, and nothing is downloaded", async (_what, frames, message) => {
    const content = bytes(10);
    const { env, files, rows } = await offer(10, content);
    for (const f of frames(content)) files.receive(f);
    files.receive({ type: "complete", transfer_id: ID });
    await answered(files);
    expect(files.sent.at(-1)).toEqual({ type: "error", transfer_id: ID, message });
    expect(rows()[0]).toMatchObject({ status: "error", error: message });
    expect(env.downloads).toEqual([]);
  });

  it.each([
    ["over the host's own 1 GiB limit", { size: MAX_INCOMING_FILE_BYTES + 1 }, `file too large: ${MAX_INCOMING_FILE_BYTES + 1} > ${MAX_INCOMING_FILE_BYTES} bytes`],
    ["with a negative size", { size: -1 }, "invalid size"],
    ["with a size that is no number", { size: "12" }, "invalid size"],
    ["without a digest", { sha256: "" }, "invalid sha256"],
  ])("an offer %s is refused with a reject and makes no row", async (_what, fields, reason) => {
    const { files, rows } = await offer(10, bytes(10), fields);
    expect(files.sent).toEqual([{ type: "reject", transfer_id: ID, reason }]);
    expect(rows()).toEqual([]);
  });

  it("an offer repeated under the same id starts over in the same row", async () => {
    const content = bytes(10);
    const { files, rows } = await offer(10, content);
    files.receive(chunk(0, content.subarray(0, 4)));
    files.receive({ type: "offer", transfer_id: ID, filename: "again.pdf", size: 10, sha256: sha(content) });
    expect(rows()).toHaveLength(1);
    expect(rows()[0]).toMatchObject({ filename: "again.pdf", bytesSent: 0, status: "uploading" });
    files.receive(chunk(0, content));
    files.receive({ type: "complete", transfer_id: ID });
    await answered(files);
    expect(files.sent.at(-1)).toEqual({ type: "done", transfer_id: ID });
  });

  it("takes an offer of exactly 1 GiB", async () => {
    const { files } = await offer(MAX_INCOMING_FILE_BYTES, bytes(1));
    expect(files.sent).toEqual([{ type: "accept", transfer_id: ID }]);
  });

  it("answers complete for an unknown id with 'unknown transfer' and drops short or stray frames", async () => {
    const { env, files, rows } = await withFiles();
    files.receive(new ArrayBuffer(10));
    files.receive(chunk(0, bytes(3)));
    files.receive({ type: "complete", transfer_id: ID });
    await settle();
    expect(files.sent).toEqual([{ type: "error", transfer_id: ID, message: "unknown transfer" }]);
    expect(rows()).toEqual([]);
    expect(env.logged("warn", "[vorlan] chunk too short: 10")).toBe(true);
  });
});

/** A store that records every call and lets the test decide when, and how, each one settles. */
class ScriptedStore implements IncomingStore {
  calls: Array<{ op: string; id: string; offset?: number; bytes?: number }> = [];
  held: Array<{ op: string; settle: (fail?: string) => void }> = [];
  hold = new Set<string>();
  failWith = new Map<string, string>();
  private call<T>(op: string, id: string, value: T, extra: { offset?: number; bytes?: number } = {}): Promise<T> {
    this.calls.push({ op, id, ...extra });
    return new Promise<T>((resolve, reject) => {
      const settle = (fail?: string) => (fail ? reject(new Error(fail)) : resolve(value));
      if (this.hold.has(op)) this.held.push({ op, settle });
      else settle(this.failWith.get(op));
    });
  }
  begin = (id: string, filename: string) => this.call("begin", id, `saved-${filename}`);
  write = (frame: Uint8Array) => {
    const c = decodeChunk(frame.slice().buffer)!;
    return this.call("write", c.id, undefined, { offset: c.offset, bytes: c.payload.length });
  };
  finish = (id: string) => this.call("finish", id, "final-name.bin");
  abort = (id: string) => this.call("abort", id, undefined);
  ops(id?: string) {
    return this.calls.filter((c) => !id || c.id === id).map((c) => c.op);
  }
}

describe("receiving into the program's store", () => {
  const idN = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
  async function withStore() {
    const store = new ScriptedStore();
    const env = makeEnv();
    env.deps.incoming = store;
    const session = new ViewerSession(env.deps);
    void session.connect("123-456-7890");
    await settle();
    env.sockets[0].open();
    env.sockets[0].receive({ type: "host_ready", host_peer_id: "host" });
    env.sockets[0].receive({ type: "sdp", from: "host", sdp: "v=0", kind: "offer" });
    await settle();
    env.peers[0].setState("connected");
    const files = env.peers[0].channel("files");
    files.open();
    const rows = () => session.getSnapshot().fileTransfers;
    const offer = async (n: number, content: Uint8Array, filename = `f${n}.bin`) => {
      const before = files.sent.length;
      files.receive({ type: "offer", transfer_id: idN(n), filename, size: content.length, sha256: sha(content) });
      await until(() => files.sent.length > before);
      return files.sent.at(-1);
    };
    const chunkOf = (n: number, offset: number, payload: Uint8Array) => encodeChunk(uuidToBytes(idN(n)), offset, payload);
    return { env, store, session, files, rows, offer, chunkOf };
  }

  it("answers done only once the store has the file whole under its final name, and shows that name", async () => {
    const { store, files, rows, offer, chunkOf } = await withStore();
    const content = bytes(1000);
    expect(await offer(1, content)).toEqual({ type: "accept", transfer_id: idN(1) });
    expect(rows()[0].filename).toBe("saved-f1.bin");
    files.receive(chunkOf(1, 0, content));
    store.hold.add("finish");
    files.receive({ type: "complete", transfer_id: idN(1) });
    await until(() => store.held.length > 0);
    expect(files.sent.map((m) => m.type)).toEqual(["accept"]);
    expect(rows()[0].status).toBe("uploading");
    store.held[0].settle();
    await answered(files);
    expect(files.sent.at(-1)).toEqual({ type: "done", transfer_id: idN(1) });
    expect(rows()[0]).toMatchObject({ status: "done", filename: "final-name.bin" });
    expect(store.ops()).toEqual(["begin", "write", "finish"]);
  });

  it.each([
    ["the store cannot open the file", "begin", (s: ScriptedStore) => s.ops(), ["begin"], { type: "reject", reason: "disk full" }],
    ["a write fails", "write", (s: ScriptedStore) => s.ops(), ["begin", "write", "abort"], { type: "error", message: "write failed: disk full" }],
    ["the store's check fails", "finish", (s: ScriptedStore) => s.ops(), ["begin", "write", "finish"], { type: "error", message: "disk full" }],
  ])("%s: the host gets the reason and the row shows it", async (_what, op, ops, want, answer) => {
    const { store, files, rows, chunkOf } = await withStore();
    store.failWith.set(op, "disk full");
    const content = bytes(100);
    files.receive({ type: "offer", transfer_id: idN(1), filename: "a.bin", size: 100, sha256: sha(content) });
    await until(() => files.sent.length > 0);
    files.receive(chunkOf(1, 0, content));
    files.receive({ type: "complete", transfer_id: idN(1) });
    await until(() => files.sent.some((m) => m.type === answer.type));
    expect(files.sent.find((m) => m.type === answer.type)).toEqual({ transfer_id: idN(1), ...answer });
    expect(ops(store)).toEqual(want);
    expect(rows()[0]).toMatchObject({ status: "error" });
  });

  it("takes three receives at once and refuses the next with a reject until one ends", async () => {
    const { files, offer, chunkOf } = await withStore();
    const content = bytes(10);
    for (let n = 1; n <= MAX_INCOMING_AT_ONCE; n++) expect((await offer(n, content))?.type).toBe("accept");
    expect(await offer(4, content)).toEqual({ type: "reject", transfer_id: idN(4), reason: "too many transfers" });
    expect(await offer(5, content)).toEqual({ type: "reject", transfer_id: idN(5), reason: "too many transfers" });
    files.receive(chunkOf(1, 0, content));
    files.receive({ type: "complete", transfer_id: idN(1) });
    await until(() => files.sent.some((m) => m.type === "done"));
    expect((await offer(6, content))?.type).toBe("accept");
  });

  it("drops a receive that no message moved for the idle time, with its row and its partial file", async () => {
    const { env, store, files, rows, offer, chunkOf } = await withStore();
    const content = bytes(100);
    await offer(1, content);
    await offer(2, content);
    await env.clock.advance(INCOMING_IDLE_MS - 1000);
    files.receive(chunkOf(2, 0, content.subarray(0, 10))); // the second one moves
    await env.clock.advance(1000);
    expect(rows().map((r) => r.id)).toEqual([idN(2)]);
    await until(() => store.ops(idN(1)).includes("abort"));
    expect(files.sent.at(-1)).toEqual({ type: "error", transfer_id: idN(1), message: "transfer idle, dropped" });
    await env.clock.advance(INCOMING_IDLE_MS);
    expect(rows()).toEqual([]);
  });

  it("joins the chunks that arrive while a write runs into one write, never more than a batch", async () => {
    const { store, files, offer, chunkOf } = await withStore();
    const size = WRITE_BATCH_BYTES + 3 * CHUNK_PAYLOAD_BYTES;
    const content = bytes(size);
    await offer(1, content);
    store.hold.add("write");
    let at = 0;
    const next = () => {
      const end = Math.min(size, at + CHUNK_PAYLOAD_BYTES);
      files.receive(chunkOf(1, at, content.subarray(at, end)));
      at = end;
    };
    next(); // the first write starts at once and is held
    while (at < size) next();
    store.hold.delete("write");
    expect(store.held).toHaveLength(1);
    store.held.shift()!.settle();
    await until(() => store.calls.filter((c) => c.op === "write").reduce((n, c) => n + c.bytes!, 0) === size);
    const writes = store.calls.filter((c) => c.op === "write");
    expect(writes.map((w) => w.offset)).toEqual([0, CHUNK_PAYLOAD_BYTES, CHUNK_PAYLOAD_BYTES + Math.floor(WRITE_BATCH_BYTES / CHUNK_PAYLOAD_BYTES) * CHUNK_PAYLOAD_BYTES]);
    expect(Math.max(...writes.map((w) => w.bytes!))).toBeLessThanOrEqual(WRITE_BATCH_BYTES);
    files.receive({ type: "complete", transfer_id: idN(1) });
    await answered(files);
    expect(files.sent.at(-1)?.type).toBe("done");
  });

  it("a host that sends faster than the store writes fails its transfer instead of filling the page", async () => {
    const { store, files, rows, chunkOf } = await withStore();
    const size = MAX_QUEUED_BYTES + 4 * CHUNK_PAYLOAD_BYTES;
    const payload = bytes(CHUNK_PAYLOAD_BYTES);
    files.receive({ type: "offer", transfer_id: idN(2), filename: "big.bin", size, sha256: sha(bytes(1)) });
    await until(() => files.sent.length > 0);
    store.hold.add("write");
    let at = 0;
    while (at + CHUNK_PAYLOAD_BYTES <= size && !files.sent.some((m) => m.type === "error")) {
      files.receive(chunkOf(2, at, payload));
      at += CHUNK_PAYLOAD_BYTES;
    }
    const message = `write too slow: over ${MAX_QUEUED_BYTES} bytes waiting`;
    expect(files.sent.at(-1)).toEqual({ type: "error", transfer_id: idN(2), message });
    expect(at).toBeLessThanOrEqual(MAX_QUEUED_BYTES + 2 * CHUNK_PAYLOAD_BYTES);
    expect(rows().find((r) => r.id === idN(2))).toMatchObject({ status: "error", error: message });
    store.held.shift()!.settle();
    await until(() => store.ops(idN(2)).includes("abort"));
    expect(store.ops(idN(2))).toEqual(["begin", "write", "abort"]);
  });

  it("a receive cut by the end of the session leaves nothing in the store", async () => {
    const { store, session, files, offer, chunkOf } = await withStore();
    const content = bytes(100);
    await offer(1, content);
    files.receive(chunkOf(1, 0, content.subarray(0, 50)));
    session.disconnect();
    await until(() => store.ops().includes("abort"));
    expect(store.ops()).toEqual(["begin", "write", "abort"]);
  });

  it("keeps a bounded list of rows, dropping finished ones first, and shows names without format characters", async () => {
    const { files, rows, offer, chunkOf } = await withStore();
    const content = bytes(1);
    for (let n = 1; n <= MAX_TRANSFER_ROWS + 5; n++) {
      await offer(n, content, n === 1 ? "photo\u202Egnp.desktop" : `f${n}.bin`);
      if (n > 2) {
        files.receive(chunkOf(n, 0, content));
        files.receive({ type: "complete", transfer_id: idN(n) });
        await until(() => rows().find((r) => r.id === idN(n))?.status === "done");
      }
    }
    expect(rows()).toHaveLength(MAX_TRANSFER_ROWS);
    // the two running ones stay; the oldest finished ones went
    expect(rows().slice(0, 2).map((r) => r.id)).toEqual([idN(1), idN(2)]);
    expect(rows()[0].filename).toBe("saved-photognp.desktop");
    expect(rows().at(-1)!.id).toBe(idN(MAX_TRANSFER_ROWS + 5));
  });
});

describe("shown names", () => {
  it.each([
    ["photo\u202Egnp.desktop", "photognp.desktop"],
    ["\u2066a\u2069\u200Fb\u061C.txt", "ab.txt"],
    ["zero\u200Bwidth\u2060\uFEFF.txt", "zerowidth.txt"],
    ["soft\u00ADhy.txt", "softhy.txt"],
    ["tag\u{E0041}\u{E007F}.txt", "tag.txt"],
    ["résumé ñ 写真.txt", "résumé ñ 写真.txt"],
  ])("%j shows as %j", (name, shown) => {
    expect(shownName(name)).toBe(shown);
  });
});
