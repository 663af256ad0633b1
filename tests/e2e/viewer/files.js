// The viewer's side of file transfers on the "files" data channel, for the tests and the
// throughput benchmark: it answers the host's offers (accept, reject or stay silent), collects
// the chunks, checks size and SHA-256 and answers "done" or "error"; and it sends files of its
// own that it generates in the page (offer, chunks, complete), so a large file never has to
// cross Playwright's evaluate().
//
// Messages: JSON text for the control messages ("offer", "accept", "reject", "complete",
// "done", "error"); binary chunks of the transfer's 16 UUID bytes, the offset as 8 little-endian
// bytes, then at most 65512 bytes of the file.
//
// This script is loaded before viewer.js: it watches every RTCPeerConnection the page makes and
// takes the "files" channel the host announces (its listener sits beside viewer.js's own, which
// keeps recording the channel as before). It also connects two peer connections of two pages
// directly (the benchmark's Chromium-to-Chromium reference), with the same transfer code.
//
// Everything the tests use is on window.vorlanFiles; every method returns plain data.
"use strict";

(function () {
  const HEADER = 24;
  const MAX_PAYLOAD = 65512;
  // Sender-side flow control: Chromium refuses a send once 16 MiB are queued.
  const HIGH_WATER = 8 * 1024 * 1024;
  const LOW_WATER = 2 * 1024 * 1024;
  // Largest file this page takes (it keeps the whole file in memory to hash it).
  const MAX_INCOMING = 256 * 1024 * 1024;

  const t0 = performance.now();
  const now = () => Math.round((performance.now() - t0) * 1000) / 1000;

  function hex(buffer) {
    const b = new Uint8Array(buffer);
    let out = "";
    for (let i = 0; i < b.length; i++) out += b[i].toString(16).padStart(2, "0");
    return out;
  }

  async function sha256Hex(bytes) {
    return hex(await crypto.subtle.digest("SHA-256", bytes));
  }

  // The 16 bytes of a UUID text (hyphenated or not).
  function uuidBytes(text) {
    const h = text.replace(/-/g, "");
    const out = new Uint8Array(16);
    for (let i = 0; i < 16; i++) out[i] = parseInt(h.slice(2 * i, 2 * i + 2), 16);
    return out;
  }

  // 16 bytes as the hyphenated lower-case form.
  function uuidText(bytes) {
    const h = hex(bytes);
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }

  function chunkFrame(idBytes, offset, payload) {
    const frame = new Uint8Array(HEADER + payload.length);
    frame.set(idBytes, 0);
    new DataView(frame.buffer).setBigUint64(16, BigInt(offset), true);
    frame.set(payload, HEADER);
    return frame;
  }

  // `size` bytes of a xorshift32 stream started at `seed`: the same seed gives the same bytes
  // in node (lib/files.mjs) and here.
  function generate(size, seed) {
    const words = new Uint32Array(Math.ceil(size / 4));
    let x = seed >>> 0 || 0x9e3779b9;
    for (let i = 0; i < words.length; i++) {
      x ^= x << 13;
      x >>>= 0;
      x ^= x >>> 17;
      x ^= x << 5;
      x >>>= 0;
      words[i] = x;
    }
    // Little-endian words, as node's Buffer writes them.
    return new Uint8Array(words.buffer, 0, size);
  }

  function delay(ms) {
    return new Promise((r) => setTimeout(r, ms));
  }

  // One "files" channel: its control log, the page's outgoing transfers waiting for answers
  // and the incoming transfers it takes.
  class Endpoint {
    constructor(channel) {
      this.channel = channel;
      channel.binaryType = "arraybuffer";
      channel.bufferedAmountLowThreshold = LOW_WATER;
      this.controls = []; // {t, dir: "in" | "out", msg} (msg parsed; unreadable text as {raw})
      this.waiters = new Set();
      this.incoming = new Map(); // transfer id -> record
      this.incomingOrder = [];
      this.droppedChunks = 0;
      this.policy = { answer: "accept", reason: "declined by the test", maxSize: MAX_INCOMING };
      channel.addEventListener("message", (e) => this.onMessage(e.data));
    }

    isOpen() {
      return this.channel.readyState === "open";
    }

    sendControl(msg) {
      this.channel.send(JSON.stringify(msg));
      this.controls.push({ t: now(), dir: "out", msg });
    }

    onMessage(data) {
      if (typeof data !== "string") {
        this.onChunk(new Uint8Array(data));
        return;
      }
      let msg;
      try {
        msg = JSON.parse(data);
      } catch {
        msg = { raw: data };
      }
      const rec = { t: now(), dir: "in", msg };
      this.controls.push(rec);
      for (const w of [...this.waiters]) if (w.match(rec)) w.resolve(rec);
      if (msg.type === "offer") this.onOffer(msg);
      else if (msg.type === "complete") this.onComplete(msg);
    }

    // The first control record from index `from` on that `match` accepts; fails after `timeout` ms.
    waitControl(match, from, timeout) {
      for (let i = from; i < this.controls.length; i++) if (match(this.controls[i])) return Promise.resolve(this.controls[i]);
      return new Promise((resolve, reject) => {
        const w = {
          match,
          resolve: (rec) => {
            clearTimeout(w.timer);
            this.waiters.delete(w);
            resolve(rec);
          },
        };
        w.timer = setTimeout(() => {
          this.waiters.delete(w);
          reject(new Error(`no matching control message within ${timeout} ms`));
        }, timeout);
        this.waiters.add(w);
      });
    }

    // ---- receiving ----

    onOffer(msg) {
      const rec = {
        transferId: String(msg.transfer_id).toLowerCase(),
        filename: msg.filename,
        size: msg.size,
        sha256: msg.sha256,
        state: "offered",
        received: 0,
        chunks: 0,
        data: null,
        offeredAt: now(),
        acceptedAt: null,
        lastByteAt: null,
        finishedAt: null,
        computed: null,
        answer: null,
        verdict: null,
      };
      this.incoming.set(rec.transferId, rec);
      this.incomingOrder.push(rec);
      const p = this.policy;
      if (p.answer === "none") {
        rec.state = "unanswered";
        return;
      }
      let reason = null;
      if (p.answer === "reject") reason = p.reason;
      else if (!Number.isSafeInteger(msg.size) || msg.size < 0 || msg.size > p.maxSize) reason = "too large";
      if (reason !== null) {
        rec.state = "rejected";
        rec.answer = { type: "reject", transfer_id: msg.transfer_id, reason };
        this.sendControl(rec.answer);
        return;
      }
      rec.data = new Uint8Array(msg.size);
      rec.state = "receiving";
      rec.acceptedAt = now();
      rec.answer = { type: "accept", transfer_id: msg.transfer_id };
      this.sendControl(rec.answer);
      if (msg.size === 0) rec.lastByteAt = rec.acceptedAt;
    }

    fail(rec, message) {
      rec.state = "failed";
      rec.data = null;
      rec.finishedAt = now();
      rec.verdict = { type: "error", transfer_id: rec.transferId, message };
      this.sendControl(rec.verdict);
    }

    onChunk(bytes) {
      if (bytes.length < HEADER) {
        this.droppedChunks++;
        return;
      }
      const rec = this.incoming.get(uuidText(bytes.subarray(0, 16)));
      if (!rec || rec.state !== "receiving") {
        this.droppedChunks++;
        return;
      }
      const offset = Number(new DataView(bytes.buffer, bytes.byteOffset + 16, 8).getBigUint64(0, true));
      const payload = bytes.subarray(HEADER);
      if (offset !== rec.received) {
        this.fail(rec, `offset mismatch: expected ${rec.received} got ${offset}`);
        return;
      }
      if (payload.length > rec.size - rec.received) {
        this.fail(rec, `size mismatch: expected ${rec.size} got ${rec.received + payload.length}`);
        return;
      }
      rec.data.set(payload, rec.received);
      rec.received += payload.length;
      rec.chunks++;
      if (rec.received === rec.size) rec.lastByteAt = now();
    }

    async onComplete(msg) {
      const rec = this.incoming.get(String(msg.transfer_id).toLowerCase());
      if (!rec || rec.state !== "receiving") {
        this.sendControl({ type: "error", transfer_id: msg.transfer_id, message: "unknown transfer" });
        return;
      }
      if (rec.received !== rec.size) {
        this.fail(rec, `size mismatch: expected ${rec.size} got ${rec.received}`);
        return;
      }
      rec.state = "verifying";
      rec.computed = await sha256Hex(rec.data);
      rec.data = null;
      if (rec.computed !== String(rec.sha256).toLowerCase()) {
        this.fail(rec, "SHA256 mismatch");
        return;
      }
      rec.state = "done";
      rec.finishedAt = now();
      rec.verdict = { type: "done", transfer_id: msg.transfer_id };
      this.sendControl(rec.verdict);
    }

    incomingList() {
      return this.incomingOrder.map(({ data, ...rest }) => rest);
    }

    // ---- sending ----

    // Waits until the send queue is below the high-water mark.
    async room() {
      const ch = this.channel;
      while (ch.bufferedAmount > HIGH_WATER) {
        if (ch.readyState !== "open") throw new Error(`channel ${ch.readyState} while sending`);
        await Promise.race([new Promise((r) => ch.addEventListener("bufferedamountlow", r, { once: true })), delay(200)]);
      }
    }

    // Sends a generated file of `size` bytes (xorshift32 from `seed`) as `name`. Options:
    // chunkPayload (bytes a chunk, default 65512), timeout (ms for each answer).
    async send({ name, size, seed = 1, chunkPayload = MAX_PAYLOAD, timeout = 30_000 }) {
      const content = generate(size, seed);
      const sha256 = await sha256Hex(content);
      const transferId = crypto.randomUUID();
      const idBytes = uuidBytes(transferId);
      const from = this.controls.length;
      const answerOf = (types) => (rec) => rec.dir === "in" && rec.msg.transfer_id === transferId && types.includes(rec.msg.type);
      const offeredAt = now();
      this.sendControl({ type: "offer", transfer_id: transferId, filename: name, size, sha256 });
      const answer = (await this.waitControl(answerOf(["accept", "reject"]), from, timeout)).msg;
      const result = { transferId, sha256, size, answer, verdict: null, offeredAt, acceptedAt: now(), lastChunkAt: null, verdictAt: null };
      if (answer.type !== "accept") return result;
      for (let offset = 0; offset < size; offset += chunkPayload) {
        await this.room();
        this.channel.send(chunkFrame(idBytes, offset, content.subarray(offset, Math.min(size, offset + chunkPayload))));
      }
      result.lastChunkAt = now();
      this.sendControl({ type: "complete", transfer_id: transferId });
      result.verdict = (await this.waitControl(answerOf(["done", "error"]), from, timeout)).msg;
      result.verdictAt = now();
      return result;
    }
  }

  // ---- the host session's channel ----

  let session = null;
  const NativePeerConnection = window.RTCPeerConnection;

  class WatchedPeerConnection extends NativePeerConnection {
    constructor(...args) {
      super(...args);
      this.addEventListener("datachannel", (e) => {
        if (e.channel.label === "files") session = new Endpoint(e.channel);
      });
    }
  }
  window.RTCPeerConnection = WatchedPeerConnection;

  // ---- a direct pair of pages (the benchmark's reference) ----

  let pair = null; // {pc, endpoint}

  function gathered(pc) {
    if (pc.iceGatheringState === "complete") return Promise.resolve();
    return new Promise((resolve) => {
      pc.addEventListener("icegatheringstatechange", () => {
        if (pc.iceGatheringState === "complete") resolve();
      });
    });
  }

  async function waitOpen(getEndpoint, timeout) {
    const deadline = performance.now() + timeout;
    while (!getEndpoint() || !getEndpoint().isOpen()) {
      if (performance.now() > deadline) throw new Error(`the pair's "files" channel did not open within ${timeout} ms`);
      await delay(10);
    }
  }

  function endpointFor(on) {
    const ep = on === "pair" ? pair && pair.endpoint : session;
    if (!ep) throw new Error(on === "pair" ? "no pair connection" : 'no "files" channel from the host yet');
    return ep;
  }

  window.vorlanFiles = {
    // Whether the host's "files" channel is there and open.
    ready() {
      return !!session && session.isOpen();
    },
    // How the page answers offers: {answer: "accept" | "reject" | "none", reason, maxSize}.
    setPolicy(policy, on = "session") {
      const ep = endpointFor(on);
      ep.policy = { ...ep.policy, ...policy };
      return ep.policy;
    },
    // Sends a generated file (see Endpoint.send); resolves with the answers and page times (ms).
    send(options, on = "session") {
      return endpointFor(on).send(options);
    },
    // The control messages seen and sent from index `from` on: {t, dir, msg}.
    controls(from = 0, on = "session") {
      return endpointFor(on).controls.slice(from);
    },
    controlCount(on = "session") {
      return endpointFor(on).controls.length;
    },
    // The first incoming control message from index `from` on about `transferId` (any UUID
    // form) whose type is one of `types` (all when empty); fails after `timeout` ms.
    async waitControl({ transferId, types = [], from = 0, timeout = 10_000 }, on = "session") {
      const id = transferId && transferId.replace(/-/g, "").toLowerCase();
      const rec = await endpointFor(on).waitControl(
        (r) =>
          r.dir === "in" &&
          (!id || String(r.msg.transfer_id).replace(/-/g, "").toLowerCase() === id) &&
          (types.length === 0 || types.includes(r.msg.type)),
        from,
        timeout,
      );
      return rec;
    },
    // The incoming transfers so far (without their bytes).
    incoming(on = "session") {
      return endpointFor(on).incomingList();
    },
    // Waits until the incoming transfer named `filename` (or with `transferId`) has ended
    // (done, failed, rejected or unanswered); resolves with its record.
    async waitIncoming({ filename, transferId, timeout = 30_000 }, on = "session") {
      const ep = endpointFor(on);
      const deadline = performance.now() + timeout;
      for (;;) {
        const rec = ep.incomingOrder.find((r) => (transferId ? r.transferId === transferId : r.filename === filename));
        if (rec && ["done", "failed", "rejected", "unanswered"].includes(rec.state)) {
          const { data, ...rest } = rec;
          return rest;
        }
        if (performance.now() > deadline) throw new Error(`incoming ${filename ?? transferId} did not end within ${timeout} ms`);
        await delay(10);
      }
    },
    droppedChunks(on = "session") {
      return endpointFor(on).droppedChunks;
    },

    // The pair: the sending page calls pairOffer() and gives its SDP to the receiving page's
    // pairAnswer(); the answer goes back to pairFinish(). Candidates travel inside the SDP.
    async pairOffer() {
      const pc = new NativePeerConnection({ iceServers: [] });
      const channel = pc.createDataChannel("files", { ordered: true });
      pair = { pc, endpoint: new Endpoint(channel) };
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
      return pc.localDescription.sdp;
    },
    async pairAnswer(sdp, timeout = 15_000) {
      const pc = new NativePeerConnection({ iceServers: [] });
      pair = { pc, endpoint: null };
      pc.addEventListener("datachannel", (e) => {
        if (e.channel.label === "files") pair.endpoint = new Endpoint(e.channel);
      });
      await pc.setRemoteDescription({ type: "offer", sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      await gathered(pc);
      const answer = pc.localDescription.sdp;
      // The channel opens once the offerer has the answer; resolve now, waitPairOpen() follows.
      return answer;
    },
    async pairFinish(sdp, timeout = 15_000) {
      await pair.pc.setRemoteDescription({ type: "answer", sdp });
      await waitOpen(() => pair.endpoint, timeout);
      return true;
    },
    async waitPairOpen(timeout = 15_000) {
      await waitOpen(() => pair && pair.endpoint, timeout);
      return true;
    },
    pairClose() {
      if (pair) pair.pc.close();
      pair = null;
      return true;
    },
  };
})();
