// A scripted outside world for ViewerSession: sockets, peer connections and channels the test
// drives by hand, a manual clock and animation frames, the backend commands, and a console
// that keeps every line.
import { vi } from "vitest";
import type { IceServer, ViewerConfig } from "../src/bridge";
import type { CandidateLike, ChannelLike, PeerLike, SocketLike, TrackLike, ViewerDeps } from "../src/viewer/session";

export class FakeSocket implements SocketLike {
  readyState = 0;
  sent: Array<Record<string, unknown>> = [];
  closeCalls: Array<number | undefined> = [];
  onopen: SocketLike["onopen"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onerror: SocketLike["onerror"] = null;
  onclose: SocketLike["onclose"] = null;
  constructor(readonly url: string) {}
  send(data: string) {
    if (this.readyState !== 1) throw new Error("InvalidStateError");
    this.sent.push(JSON.parse(data));
  }
  close(code?: number) {
    this.closeCalls.push(code);
    this.readyState = 2;
  }
  // test side
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(msg: unknown) {
    this.onmessage?.({ data: typeof msg === "string" ? msg : JSON.stringify(msg) });
  }
  /** The close event, as the browser delivers it to whatever handler is set now. */
  closed(code: number) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  get isClosed() {
    return this.closeCalls.length > 0;
  }
  types() {
    return this.sent.map((m) => m.type);
  }
}

export class FakeChannel implements ChannelLike {
  readyState = "connecting";
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  binaryType = "blob";
  sent: Array<Record<string, unknown>> = [];
  binary: ArrayBuffer[] = [];
  onbufferedamountlow: ChannelLike["onbufferedamountlow"] = null;
  closeCalls = 0;
  failSends = false;
  onopen: ChannelLike["onopen"] = null;
  onclose: ChannelLike["onclose"] = null;
  onmessage: ChannelLike["onmessage"] = null;
  constructor(readonly label: string) {}
  send(data: string | ArrayBuffer) {
    if (this.failSends || this.readyState !== "open") throw new Error("channel not open");
    if (typeof data === "string") this.sent.push(JSON.parse(data));
    else this.binary.push(data);
  }
  close() {
    this.closeCalls++;
    this.readyState = "closing";
  }
  open() {
    this.readyState = "open";
    this.onopen?.({});
  }
  closedByPeer() {
    this.readyState = "closed";
    this.onclose?.({});
  }
  receive(data: unknown) {
    this.onmessage?.({ data: typeof data === "string" || data instanceof ArrayBuffer ? data : JSON.stringify(data) });
  }
}

type Step = "setRemoteDescription" | "createAnswer" | "setLocalDescription";

export class FakePeer implements PeerLike {
  connectionState = "new";
  remote: { type: string; sdp: string } | null = null;
  local: { type?: string; sdp?: string } | null = null;
  candidates: Array<{ candidate: string; sdpMid: string | null; sdpMLineIndex: number | null }> = [];
  closeCalls = 0;
  failAt: Step | null = null;
  answerSdp: string | undefined = "v=0 answer";
  onconnectionstatechange: PeerLike["onconnectionstatechange"] = null;
  ontrack: PeerLike["ontrack"] = null;
  onicecandidate: PeerLike["onicecandidate"] = null;
  ondatachannel: PeerLike["ondatachannel"] = null;
  constructor(readonly config: { iceServers: IceServer[] }) {}
  private step(name: Step) {
    return this.failAt === name ? Promise.reject(new Error(`${name} refused`)) : Promise.resolve();
  }
  /** Set when an offer is handed over: later candidates queue behind it, as in the browser. */
  offerStarted = false;
  async setRemoteDescription(desc: { type: "offer"; sdp: string }) {
    this.offerStarted = true;
    await this.step("setRemoteDescription");
    this.remote = desc;
  }
  async createAnswer() {
    await this.step("createAnswer");
    return { type: "answer", sdp: this.answerSdp };
  }
  async setLocalDescription(desc: { type?: string; sdp?: string }) {
    await this.step("setLocalDescription");
    this.local = desc;
  }
  async addIceCandidate(c: { candidate: string; sdpMid: string | null; sdpMLineIndex: number | null }) {
    if (!this.offerStarted) throw new Error("The remote description was null");
    if (c.candidate === "refused") throw new Error("bad candidate");
    this.candidates.push(c);
  }
  async getStats() {
    return new Map([["x", { type: "inbound-rtp" }]]);
  }
  close() {
    this.closeCalls++;
    this.connectionState = "closed";
  }
  // test side
  setState(state: string) {
    this.connectionState = state;
    this.onconnectionstatechange?.({});
  }
  channel(label: string) {
    const ch = new FakeChannel(label);
    this.ondatachannel?.({ channel: ch });
    return ch;
  }
  localCandidate(c: CandidateLike | null) {
    this.onicecandidate?.({ candidate: c });
  }
  track(streams: unknown[], track: TrackLike = { kind: "video" }) {
    this.ontrack?.({ track, streams: streams as MediaStream[] });
    return track;
  }
}

/** setTimeout and clearTimeout on a clock that only moves when the test says so. */
export class ManualClock {
  now = 0;
  private seq = 0;
  timers = new Map<number, { at: number; fn: () => void; ms: number }>();
  setTimeout = (fn: () => void, ms: number) => {
    const id = ++this.seq;
    this.timers.set(id, { at: this.now + ms, fn, ms });
    return id;
  };
  clearTimeout = (id: unknown) => {
    this.timers.delete(id as number);
  };
  /** Delays of the timers still pending. */
  pending() {
    return [...this.timers.values()].map((t) => t.ms);
  }
  /** Moves the clock by `ms`, running each timer that comes due in order. */
  async advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
      await settle();
    }
    this.now = end;
  }
}

/** Lets every pending promise chain run. */
export function settle(): Promise<void> {
  return new Promise((r) => setTimeout(r, 0));
}

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const CONFIG: ViewerConfig = {
  signalingUrl: "wss://signal.test:8443/ws",
  iceServers: [{ urls: ["stun:fallback.test:3478"] }],
};
export const ENDPOINT_SERVERS: IceServer[] = [{ urls: ["turn:turn.test:3478"], username: "u", credential: "c" }];

export function jsonResponse(body: unknown, status = 200): Response {
  return {
    ok: status >= 200 && status < 300,
    status,
    json: async () => (typeof body === "string" ? JSON.parse(body) : body),
  } as Response;
}

export interface Env {
  deps: ViewerDeps;
  sockets: FakeSocket[];
  peers: FakePeer[];
  clock: ManualClock;
  frames: Array<() => void>;
  runFrames(): void;
  logs: Array<{ level: string; args: unknown[] }>;
  logged(level: string, text: string): boolean;
  calls: {
    proof: ReturnType<typeof vi.fn>;
    config: ReturnType<typeof vi.fn>;
    disconnect: ReturnType<typeof vi.fn>;
    touch: ReturnType<typeof vi.fn>;
    history: ReturnType<typeof vi.fn>;
    fetch: ReturnType<typeof vi.fn>;
  };
  clipboard: { readText?: ReturnType<typeof vi.fn>; writeText?: ReturnType<typeof vi.fn> } | undefined;
  downloads: Array<{ blob: Blob; filename: string }>;
}

export function makeEnv(): Env {
  const sockets: FakeSocket[] = [];
  const peers: FakePeer[] = [];
  const clock = new ManualClock();
  const frames: Array<() => void> = [];
  const logs: Env["logs"] = [];
  const line = (level: string) => (...args: unknown[]) => {
    logs.push({ level, args });
  };
  const calls = {
    proof: vi.fn(async (hostId: string, pin: string) => `$argon2id$proof-of-${hostId}-${pin}`),
    config: vi.fn(async () => ({ ...CONFIG })),
    disconnect: vi.fn(async () => {}),
    touch: vi.fn(async (_hostId: string) => {}),
    history: vi.fn((_code: string) => {}),
    fetch: vi.fn(async (_url: string, _init?: RequestInit) => jsonResponse({ iceServers: ENDPOINT_SERVERS, ttlSeconds: 60 })),
  };
  const env: Env = {
    sockets,
    peers,
    clock,
    frames,
    logs,
    calls,
    clipboard: { readText: vi.fn(async () => "hello"), writeText: vi.fn(async () => {}) },
    downloads: [],
    runFrames() {
      for (const fn of frames.splice(0)) fn();
    },
    logged(level, text) {
      return logs.some((l) => l.level === level && l.args.map(String).join(" ").includes(text));
    },
    deps: undefined as unknown as ViewerDeps,
  };
  env.deps = {
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    createPeer: (config) => {
      const p = new FakePeer(config);
      peers.push(p);
      return p;
    },
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    requestFrame: (fn) => {
      frames.push(fn);
      return fn;
    },
    cancelFrame: (handle) => {
      const i = frames.indexOf(handle as () => void);
      if (i >= 0) frames.splice(i, 1);
    },
    fetch: calls.fetch as unknown as typeof fetch,
    computePasswordProof: calls.proof,
    getViewerConfig: calls.config,
    viewerDisconnect: calls.disconnect,
    touchSavedDevice: calls.touch,
    addHistoryEntry: calls.history,
    get clipboard() {
      return env.clipboard as ViewerDeps["clipboard"];
    },
    sha256: (bytes) => crypto.subtle.digest("SHA-256", bytes as BufferSource),
    download: (blob, filename) => {
      env.downloads.push({ blob, filename });
    },
    log: { log: line("log"), info: line("info"), warn: line("warn"), debug: line("debug") },
    now: () => clock.now,
  };
  return env;
}
