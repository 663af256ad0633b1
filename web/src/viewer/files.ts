// File transfer over the "files" channel, both ways: the viewer offers the files its user drops,
// waits for the host's accept, streams the chunks and waits for the host's verdict; and it
// accepts the host's offers and hands every chunk to an IncomingStore as it arrives: inside the
// desktop program the program writes it to a partial file in the download folder, checks size and
// SHA-256 and renames it (incoming_file_* commands); `done` goes to the host only after that.
//
// Contract:
// - Runs on the page's one event loop; owned by one ViewerSession, which attaches the current
//   "files" channel, feeds it every message of that channel, and calls reset() on teardown.
// - Every wait is bounded (the host's answers) or ends with the channel (the buffer wait: a
//   reset or a closed channel wakes it).
// - Sending keeps the channel's queue well under Chromium's 16 MiB send-queue cap: above
//   SEND_HIGH_WATER it waits for "bufferedamountlow" (threshold SEND_LOW_WATER).
// - A host's offer over MAX_INCOMING_FILE_BYTES (the host's own send limit), or beyond
//   MAX_INCOMING_AT_ONCE running receives, is refused with a reject; chunks are accepted only at
//   the expected offset and never past the offered size.
// - The page holds no incoming file: chunks wait only while the store's previous write runs,
//   and go to it joined, at most WRITE_BATCH_BYTES per write. A receive that no message moved
//   for INCOMING_IDLE_MS is dropped with its row; a failed receive leaves nothing in the store.
// - The rows are bounded (MAX_TRANSFER_ROWS; finished rows go first) and show names without
//   format characters.

export const CHUNK_HEADER_BYTES = 24;
export const CHUNK_PAYLOAD_BYTES = 65_536 - CHUNK_HEADER_BYTES; // 65512
/** Above this many queued bytes a send waits for the channel to drain. */
export const SEND_HIGH_WATER = 4 * 1024 * 1024;
/** The channel's bufferedamountlow threshold the wait is woken by. */
export const SEND_LOW_WATER = 1024 * 1024;
/** A buffer wait looks again after this long even without the event. */
export const SEND_RECHECK_MS = 250;
/** The largest file the host itself sends; larger offers are refused. */
export const MAX_INCOMING_FILE_BYTES = 1024 * 1024 * 1024;
/** A row's byte count is brought up to date at most once per this many bytes (and at the end). */
export const PROGRESS_STEP_BYTES = 1024 * 1024;
/** Receives running at once; a further offer is refused. */
export const MAX_INCOMING_AT_ONCE = 3;
/** A receive that no message moved for this long is dropped, with its row. */
export const INCOMING_IDLE_MS = 30_000;
/** The most bytes handed to the store in one write. */
export const WRITE_BATCH_BYTES = 4 * 1024 * 1024;
/**
 * The most received bytes the page holds while the store writes: a host that sends faster than
 * the program writes (the channel has no receive-side flow control) fails its transfer with an
 * error instead of filling the page's memory. The bound is high: the program's write falls behind
 * a host on a fast link (a real host's 200 MB file on loopback left more than 64 MiB waiting), and
 * a transfer failed for that is a file lost; the page still never holds more than this.
 */
export const MAX_QUEUED_BYTES = 512 * 1024 * 1024;
/** The most rows kept; finished rows are dropped first. */
export const MAX_TRANSFER_ROWS = 20;
export const ACCEPT_WAIT_MS = 10_000;
export const DONE_WAIT_MS = 30_000;

export type TransferStatus = "offering" | "uploading" | "waiting_complete" | "done" | "error";
export type TransferDirection = "outgoing" | "incoming";

export interface FileTransfer {
  id: string;
  filename: string;
  size: number;
  bytesSent: number;
  status: TransferStatus;
  direction: TransferDirection;
  error?: string;
}

/** The part of RTCDataChannel the transfers use. */
export interface FilesChannelLike {
  readonly readyState: string;
  readonly bufferedAmount: number;
  bufferedAmountLowThreshold: number;
  onbufferedamountlow: ((ev: unknown) => void) | null;
  send(data: string | ArrayBuffer): void;
}

/** A file to send: a browser File, or anything with its name, size and bytes. */
export interface SendableFile {
  name: string;
  size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

/**
 * Where received files are written while they arrive. Each call rejects with the reason, which
 * goes to the host as the transfer's error.
 */
export interface IncomingStore {
  /** Opens a receive; resolves with the name the file will be saved under. */
  begin(id: string, filename: string, size: number): Promise<string>;
  /** One chunk frame (id, offset, payload); the payload may join several chunks. */
  write(frame: Uint8Array): Promise<void>;
  /** Checks size and digest; resolves once the file is whole under its final name (returned). */
  finish(id: string, sha256: string): Promise<string>;
  /** Drops the receive and all it wrote. */
  abort(id: string): Promise<void>;
}

export interface FileTransferDeps {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  sha256(bytes: Uint8Array): Promise<ArrayBuffer>;
  randomUuid(): string;
  incoming: IncomingStore;
  log: Pick<Console, "log" | "info" | "warn" | "debug">;
}

/** A name as the page shows it: without format characters (bidirectional controls and the like). */
export function shownName(name: string): string {
  return name.replace(/\p{Cf}/gu, "");
}

/**
 * The store of a page outside the desktop program: the file is collected in memory, checked,
 * and handed to the page's download.
 */
export function memoryIncomingStore(sha256: FileTransferDeps["sha256"], download: (blob: Blob, filename: string) => void): IncomingStore {
  const files = new Map<string, { name: string; parts: Uint8Array[]; size: number; received: number }>();
  return {
    async begin(id, filename, size) {
      const name = shownName(filename.slice(Math.max(filename.lastIndexOf("/"), filename.lastIndexOf("\\")) + 1)) || "download";
      files.set(id, { name, parts: [], size, received: 0 });
      return name;
    },
    async write(frame) {
      const chunk = decodeChunk(frame.buffer.slice(frame.byteOffset, frame.byteOffset + frame.byteLength) as ArrayBuffer);
      const f = chunk && files.get(chunk.id);
      if (!chunk || !f) throw new Error("unknown transfer");
      f.parts.push(chunk.payload);
      f.received += chunk.payload.length;
    },
    async finish(id, sha) {
      const f = files.get(id);
      files.delete(id);
      if (!f) throw new Error("unknown transfer");
      if (f.received !== f.size) throw new Error(`size mismatch: got ${f.received}, expected ${f.size}`);
      const joined = new Uint8Array(f.received);
      let at = 0;
      for (const p of f.parts) {
        joined.set(p, at);
        at += p.length;
      }
      if (toHex(await sha256(joined)) !== sha.toLowerCase()) throw new Error("SHA256 mismatch");
      download(new Blob([joined]), f.name);
      return f.name;
    },
    async abort(id) {
      files.delete(id);
    },
  };
}

// ---- the wire forms ----

/** The 16 bytes of a UUID in the order of its text; "invalid UUID: {text}" for anything else. */
export function uuidToBytes(text: string): Uint8Array {
  const hex = text.replace(/-/g, "");
  if (!/^[0-9a-fA-F]{32}$/.test(hex)) throw new Error(`invalid UUID: ${text}`);
  const out = new Uint8Array(16);
  for (let i = 0; i < 16; i++) out[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return out;
}

/** Hyphenated lower-case text (8-4-4-4-12) of 16 UUID bytes. */
export function bytesToUuid(bytes: Uint8Array): string {
  const hex = Array.from(bytes.subarray(0, 16), (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** A random version-4 UUID from getRandomValues. */
export function randomUuidV4(random: (b: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const b = random(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return bytesToUuid(b);
}

/** One FileChunk frame: id, offset (u64 little-endian), payload. */
export function encodeChunk(id: Uint8Array, offset: number, payload: Uint8Array): ArrayBuffer {
  const frame = new Uint8Array(CHUNK_HEADER_BYTES + payload.length);
  frame.set(id, 0);
  new DataView(frame.buffer).setBigUint64(16, BigInt(offset), true);
  frame.set(payload, CHUNK_HEADER_BYTES);
  return frame.buffer;
}

export function decodeChunk(frame: ArrayBuffer): { id: string; offset: number; payload: Uint8Array } | null {
  if (frame.byteLength < CHUNK_HEADER_BYTES) return null;
  const bytes = new Uint8Array(frame);
  const offset = new DataView(frame).getBigUint64(16, true);
  return {
    id: bytesToUuid(bytes.subarray(0, 16)),
    offset: offset > BigInt(Number.MAX_SAFE_INTEGER) ? Number.MAX_SAFE_INTEGER : Number(offset),
    payload: bytes.subarray(CHUNK_HEADER_BYTES),
  };
}

export function toHex(buf: ArrayBuffer): string {
  return Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, "0")).join("");
}

/** "{n} B", "{x} KB", "{x} MB" (one decimal) or "{x} GB" (two), in powers of 1024. */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

/** A row's progress in whole percent, 0..100. */
export function transferProgress(t: Pick<FileTransfer, "bytesSent" | "size">): number {
  if (t.size <= 0) return 0;
  return Math.min(100, Math.round((t.bytesSent / t.size) * 100));
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// ---- the transfers ----

interface Waiter {
  accepted: () => void;
  done: () => void;
  failed: (message: string) => void;
}

interface Incoming {
  id: string;
  idBytes: Uint8Array;
  size: number;
  sha256: string;
  received: number;
  /** The byte count the row shows. */
  shown: number;
  /** Payloads that arrived while the store's previous write ran, and their first offset. */
  queued: Uint8Array[];
  queuedBytes: number;
  queuedAt: number;
  /** The running open or write; settles once everything queued so far is written. */
  busy: Promise<void> | null;
  /** Why the receive failed in the store, once it did. */
  failed: string | null;
  idle: unknown;
}

export class FileTransfers {
  private channel: FilesChannelLike | null = null;
  private rows: FileTransfer[] = [];
  private readonly outgoing = new Map<string, Waiter>();
  private readonly incoming = new Map<string, Incoming>();
  /** Received bytes of all receives not yet handed to the store. */
  private queuedTotal = 0;
  /** Sends waiting for the channel to drain. */
  private drainWaiters: Array<() => void> = [];

  constructor(
    private readonly deps: FileTransferDeps,
    private readonly onRows: (rows: FileTransfer[]) => void,
  ) {}

  /** The channel of the current connection (null: none). */
  attach(channel: FilesChannelLike | null): void {
    if (this.channel) this.channel.onbufferedamountlow = null;
    this.channel = channel;
    if (channel) {
      channel.bufferedAmountLowThreshold = SEND_LOW_WATER;
      channel.onbufferedamountlow = () => this.wakeDrainers();
    }
    this.wakeDrainers();
  }

  /** The connection ended: every waiting send fails with "connection closed"; all is forgotten. */
  reset(): void {
    this.attach(null);
    const waiters = [...this.outgoing.values()];
    this.outgoing.clear();
    for (const entry of [...this.incoming.values()]) void this.dropIncoming(entry);
    for (const w of waiters) w.failed("connection closed");
    if (this.rows.length) {
      this.rows = [];
      this.onRows(this.rows);
    }
  }

  private wakeDrainers(): void {
    const waiters = this.drainWaiters;
    this.drainWaiters = [];
    for (const w of waiters) w();
  }

  private setRow(id: string, partial: Partial<FileTransfer>): void {
    let changed = false;
    const rows = this.rows.map((r) => {
      if (r.id !== id) return r;
      changed = true;
      return { ...r, ...partial };
    });
    if (!changed) return;
    this.rows = rows;
    this.onRows(rows);
  }

  private addRow(row: FileTransfer): void {
    const rows = [...this.rows, { ...row, filename: shownName(row.filename) }];
    // the oldest finished rows go first, then the oldest of all
    while (rows.length > MAX_TRANSFER_ROWS) {
      const finished = rows.findIndex((r) => r.status === "done" || r.status === "error");
      rows.splice(finished >= 0 ? finished : 0, 1);
    }
    this.rows = rows;
    this.onRows(this.rows);
  }

  private removeRow(id: string): void {
    const rows = this.rows.filter((r) => r.id !== id);
    if (rows.length === this.rows.length) return;
    this.rows = rows;
    this.onRows(rows);
  }

  private sendControl(message: Record<string, unknown>, ch: FilesChannelLike | null = this.channel): void {
    if (!ch || ch.readyState !== "open") return;
    try {
      ch.send(JSON.stringify(message));
    } catch (err) {
      this.deps.log.warn("[vorlan] files DC send failed:", err);
    }
  }

  // ---- sending ----

  /** Sends one file; resolves when the host has verified it, rejects with the reason otherwise. */
  sendFile = async (file: SendableFile): Promise<void> => {
    const ch = this.channel;
    if (!ch || ch.readyState !== "open") throw new Error("files data channel not open");
    const bytes = new Uint8Array(await file.arrayBuffer());
    const sha256 = toHex(await this.deps.sha256(bytes));
    // the connection may have changed while the file was read and hashed
    if (this.channel !== ch || ch.readyState !== "open") throw new Error("files data channel not open");
    const id = this.deps.randomUuid();
    const idBytes = uuidToBytes(id);
    const size = bytes.length;
    this.deps.log.info("[vorlan] sendFile", file.name, "size", size, "sha256", sha256, "id", id);

    let onAccepted!: () => void;
    let onDone!: () => void;
    let onFailed!: (message: string) => void;
    const accepted = new Promise<void>((res, rej) => {
      onAccepted = res;
      onFailed = (m) => rej(new Error(m));
    });
    const done = new Promise<void>((res, rej) => {
      onDone = res;
      const failAccept = onFailed;
      onFailed = (m) => {
        failAccept(m);
        rej(new Error(m));
      };
    });
    // a failure after one of them settled must not surface as an unhandled rejection
    accepted.catch(() => {});
    done.catch(() => {});
    this.outgoing.set(id, { accepted: onAccepted, done: onDone, failed: onFailed });
    this.addRow({ id, filename: file.name, size, bytesSent: 0, status: "offering", direction: "outgoing" });
    this.sendControl({ type: "offer", transfer_id: id, filename: file.name, size, sha256 }, ch);

    const lifecycle = (message: string): Error => {
      this.deps.log.warn("[vorlan] sendFile lifecycle error:", message);
      this.setRow(id, { status: "error", error: message });
      this.outgoing.delete(id);
      return new Error(message);
    };

    try {
      await this.within(accepted, ACCEPT_WAIT_MS, "offer not accepted within 10s");
    } catch (err) {
      throw lifecycle(errorText(err));
    }

    try {
      let offset = 0;
      let shown = 0;
      while (offset < size) {
        await this.drain(ch);
        const end = Math.min(size, offset + CHUNK_PAYLOAD_BYTES);
        ch.send(encodeChunk(idBytes, offset, bytes.subarray(offset, end)));
        offset = end;
        // every row change redraws the screen: not once per chunk
        if (offset - shown >= PROGRESS_STEP_BYTES || offset === size) {
          shown = offset;
          this.setRow(id, { bytesSent: offset });
        }
      }
      this.deps.log.info("[vorlan] sendFile complete", id, "bytesSent", offset, "of", size);
    } catch (err) {
      // the channel closed under the send
      throw lifecycle(errorText(err));
    }
    this.sendControl({ type: "complete", transfer_id: id }, ch);
    this.setRow(id, { status: "waiting_complete" });

    try {
      await this.within(done, DONE_WAIT_MS, "complete ack timeout 30s");
    } catch (err) {
      throw lifecycle(errorText(err));
    }
  };

  /** Waits until the channel's queue is at most SEND_HIGH_WATER; fails when the channel goes. */
  private async drain(ch: FilesChannelLike): Promise<void> {
    while (ch.bufferedAmount > SEND_HIGH_WATER) {
      if (this.channel !== ch || ch.readyState !== "open") throw new Error("files data channel closed");
      await new Promise<void>((resolve) => {
        const timer = this.deps.setTimeout(resolve, SEND_RECHECK_MS);
        this.drainWaiters.push(() => {
          this.deps.clearTimeout(timer);
          resolve();
        });
      });
    }
    if (this.channel !== ch || ch.readyState !== "open") throw new Error("files data channel closed");
  }

  private within(p: Promise<void>, ms: number, timeoutMessage: string): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const timer = this.deps.setTimeout(() => reject(new Error(timeoutMessage)), ms);
      p.then(
        () => {
          this.deps.clearTimeout(timer);
          resolve();
        },
        (err) => {
          this.deps.clearTimeout(timer);
          reject(err);
        },
      );
    });
  }

  // ---- messages ----

  /** One message of the "files" channel: text is control, binary is a chunk. */
  onMessage = (data: unknown): void => {
    if (typeof data === "string") {
      this.onControl(data);
    } else if (data instanceof ArrayBuffer) {
      this.onChunk(data);
    } else if (ArrayBuffer.isView(data)) {
      this.onChunk(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength) as ArrayBuffer);
    } else if (typeof Blob !== "undefined" && data instanceof Blob) {
      void data.arrayBuffer().then((buf) => this.onChunk(buf));
    }
  };

  private onControl(text: string): void {
    let m: Record<string, unknown>;
    try {
      const parsed: unknown = JSON.parse(text);
      if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) throw new Error("not an object");
      m = parsed as Record<string, unknown>;
    } catch (err) {
      this.deps.log.warn("[vorlan] files DC parse:", err);
      return;
    }
    const id = typeof m.transfer_id === "string" ? m.transfer_id.toLowerCase() : null;
    if (!id) {
      this.deps.log.warn("[vorlan] files message without transfer_id:", m.type);
      return;
    }
    const waiter = this.outgoing.get(id);
    switch (m.type) {
      case "accept":
        this.deps.log.info("[vorlan] file accepted:", id);
        this.setRow(id, { status: "uploading" });
        waiter?.accepted();
        return;
      case "reject": {
        const message = `reject: ${String(m.reason ?? "")}`;
        this.deps.log.info("[vorlan] file rejected:", m.reason);
        this.setRow(id, { status: "error", error: message });
        if (waiter) {
          this.outgoing.delete(id);
          waiter.failed(message);
        }
        return;
      }
      case "done":
        this.deps.log.info("[vorlan] file done:", id);
        this.setRow(id, { status: "done" });
        if (waiter) {
          this.outgoing.delete(id);
          waiter.done();
        }
        return;
      case "error": {
        const message = String(m.message ?? "");
        this.deps.log.info("[vorlan] file error:", message);
        this.setRow(id, { status: "error", error: message });
        if (waiter) {
          this.outgoing.delete(id);
          waiter.failed(message);
        }
        return;
      }
      case "offer":
        this.onOffer(id, m);
        return;
      case "complete":
        void this.onComplete(id);
        return;
      default:
        return;
    }
  }

  private onOffer(id: string, m: Record<string, unknown>): void {
    const filename = typeof m.filename === "string" ? m.filename : "";
    const size = m.size;
    const sha256 = typeof m.sha256 === "string" ? m.sha256.toLowerCase() : "";
    this.deps.log.info("[vorlan] incoming file offer:", shownName(filename).slice(0, 256), size, id);
    let reason: string | null = null;
    let idBytes: Uint8Array | null = null;
    try {
      idBytes = uuidToBytes(id);
    } catch {
      reason = "invalid transfer_id";
    }
    if (!reason && (typeof size !== "number" || !Number.isSafeInteger(size) || size < 0)) reason = "invalid size";
    else if (!reason && (size as number) > MAX_INCOMING_FILE_BYTES) reason = `file too large: ${size} > ${MAX_INCOMING_FILE_BYTES} bytes`;
    else if (!reason && !/^[0-9a-f]{64}$/.test(sha256)) reason = "invalid sha256";
    else if (!reason && !this.incoming.has(id) && this.incoming.size >= MAX_INCOMING_AT_ONCE) reason = "too many transfers";
    if (reason || !idBytes) {
      this.deps.log.warn("[vorlan] incoming file refused:", reason);
      this.sendControl({ type: "reject", transfer_id: id, reason });
      return;
    }
    // an offer again under the same id starts that transfer over, once the store let go of it
    const old = this.incoming.get(id);
    const prior = old ? this.dropIncoming(old) : Promise.resolve();
    const entry: Incoming = {
      id,
      idBytes,
      size: size as number,
      sha256,
      received: 0,
      shown: 0,
      queued: [],
      queuedBytes: 0,
      queuedAt: 0,
      busy: null,
      failed: null,
      idle: null,
    };
    this.incoming.set(id, entry);
    const row: FileTransfer = { id, filename, size: size as number, bytesSent: 0, status: "uploading", direction: "incoming" };
    this.removeRow(id);
    this.addRow(row);
    this.touchIncoming(entry);
    const ch = this.channel;
    entry.busy = prior.then(() => this.deps.incoming.begin(id, filename, entry.size)).then(
      (name) => {
        if (this.incoming.get(id) !== entry) return;
        entry.busy = entry.queued.length > 0 ? this.writeQueued(entry) : null;
        this.setRow(id, { filename: shownName(name) });
        this.sendControl({ type: "accept", transfer_id: id }, ch);
      },
      (err) => {
        if (this.incoming.get(id) !== entry) return;
        this.incoming.delete(id);
        this.deps.clearTimeout(entry.idle);
        const why = errorText(err);
        this.deps.log.warn("[vorlan] incoming file refused:", why);
        this.setRow(id, { status: "error", error: why });
        this.sendControl({ type: "reject", transfer_id: id, reason: why }, ch);
      },
    );
  }

  /** Restarts the receive's idle time. */
  private touchIncoming(entry: Incoming): void {
    this.deps.clearTimeout(entry.idle);
    entry.idle = this.deps.setTimeout(() => {
      if (this.incoming.get(entry.id) !== entry) return;
      this.deps.log.warn("[vorlan] incoming file idle, dropped:", entry.id, "after", entry.received, "of", entry.size, "bytes");
      void this.dropIncoming(entry);
      this.removeRow(entry.id);
      this.sendControl({ type: "error", transfer_id: entry.id, message: "transfer idle, dropped" });
    }, INCOMING_IDLE_MS);
  }

  /** Forgets a receive and drops what the store holds of it. */
  private dropIncoming(entry: Incoming): Promise<void> {
    this.incoming.delete(entry.id);
    this.deps.clearTimeout(entry.idle);
    this.queuedTotal -= entry.queuedBytes;
    entry.queued = [];
    entry.queuedBytes = 0;
    const abort = () => this.deps.incoming.abort(entry.id).catch((err) => this.deps.log.warn("[vorlan] dropping an incoming file failed:", err));
    // after the open or write that runs, so nothing it makes is left behind
    return entry.busy ? entry.busy.then(abort, abort) : abort();
  }

  private onChunk(frame: ArrayBuffer): void {
    const chunk = decodeChunk(frame);
    if (!chunk) {
      this.deps.log.warn("[vorlan] chunk too short:", frame.byteLength);
      return;
    }
    const entry = this.incoming.get(chunk.id);
    if (!entry || entry.failed) return;
    if (chunk.offset !== entry.received) {
      this.deps.log.warn("[vorlan] incoming chunk offset mismatch:", chunk.offset, "expected", entry.received);
      return;
    }
    if (entry.received + chunk.payload.length > entry.size) {
      // never take more than was offered
      this.deps.log.warn("[vorlan] incoming chunk past the offered size:", entry.received + chunk.payload.length, ">", entry.size);
      return;
    }
    if (entry.queued.length === 0) entry.queuedAt = entry.received;
    if (this.queuedTotal + chunk.payload.length > MAX_QUEUED_BYTES) {
      this.failIncoming(entry, `write too slow: over ${MAX_QUEUED_BYTES} bytes waiting`);
      return;
    }
    entry.queued.push(chunk.payload);
    entry.queuedBytes += chunk.payload.length;
    this.queuedTotal += chunk.payload.length;
    entry.received += chunk.payload.length;
    this.touchIncoming(entry);
    if (entry.received - entry.shown >= PROGRESS_STEP_BYTES || entry.received === entry.size) {
      entry.shown = entry.received;
      this.setRow(chunk.id, { bytesSent: entry.received });
    }
    if (!entry.busy) entry.busy = this.writeQueued(entry);
  }

  /** Writes what is queued, a batch at a time, until nothing is left. */
  private async writeQueued(entry: Incoming): Promise<void> {
    while (entry.queued.length > 0 && this.incoming.get(entry.id) === entry) {
      let take = 0;
      let bytes = 0;
      while (take < entry.queued.length && (take === 0 || bytes + entry.queued[take].length <= WRITE_BATCH_BYTES)) bytes += entry.queued[take++].length;
      const parts = entry.queued.splice(0, take);
      const at = entry.queuedAt;
      entry.queuedAt += bytes;
      entry.queuedBytes -= bytes;
      this.queuedTotal -= bytes;
      const frame = new Uint8Array(CHUNK_HEADER_BYTES + bytes);
      frame.set(entry.idBytes, 0);
      new DataView(frame.buffer).setBigUint64(16, BigInt(at), true);
      let pos = CHUNK_HEADER_BYTES;
      for (const p of parts) {
        frame.set(p, pos);
        pos += p.length;
      }
      try {
        await this.deps.incoming.write(frame);
      } catch (err) {
        if (this.incoming.get(entry.id) !== entry) return;
        entry.busy = null;
        this.failIncoming(entry, `write failed: ${errorText(err)}`);
        return;
      }
    }
    entry.busy = null;
  }

  /** Ends a receive with `message` to the host; the store lets go of all it wrote. */
  private failIncoming(entry: Incoming, message: string): void {
    this.deps.log.warn("[vorlan] incoming file failed:", message);
    entry.failed = message;
    void this.dropIncoming(entry);
    this.setRow(entry.id, { status: "error", error: message });
    this.sendControl({ type: "error", transfer_id: entry.id, message });
  }

  private async onComplete(id: string): Promise<void> {
    const entry = this.incoming.get(id);
    if (!entry) {
      this.sendControl({ type: "error", transfer_id: id, message: "unknown transfer" });
      return;
    }
    const ch = this.channel;
    const failed = (message: string) => {
      this.setRow(id, { status: "error", error: message });
      this.sendControl({ type: "error", transfer_id: id, message }, ch);
    };
    if (entry.received !== entry.size) {
      void this.dropIncoming(entry);
      failed(`size mismatch: got ${entry.received}, expected ${entry.size}`);
      return;
    }
    this.deps.clearTimeout(entry.idle);
    // everything received is written before the store checks it
    for (let busy = entry.busy; busy; busy = entry.busy === busy ? null : entry.busy) await busy;
    if (this.incoming.get(id) !== entry) return; // failed, dropped or reset meanwhile
    this.incoming.delete(id);
    let name: string;
    try {
      name = await this.deps.incoming.finish(id, entry.sha256);
    } catch (err) {
      failed(errorText(err));
      return;
    }
    this.setRow(id, { status: "done", filename: shownName(name) });
    this.sendControl({ type: "done", transfer_id: id }, ch);
  }
}

/** Saves a blob through the page's download: an object URL, a link with the name, one click. */
export function downloadBlob(blob: Blob, filename: string, setTimeoutFn: (fn: () => void, ms: number) => unknown = (fn, ms) => window.setTimeout(fn, ms)): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = filename;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeoutFn(() => URL.revokeObjectURL(url), 1000);
}
