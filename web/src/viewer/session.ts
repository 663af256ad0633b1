// The viewer's side of one remote-control session: signaling over a WebSocket, the peer
// connection that answers the host's offer, the "control" and "files" channels the host
// opens, the received video, and a small reconnect policy.
//
// Contract:
// - Everything runs on the page's one event loop. Nothing here blocks; the awaits of a connect
//   (proof, configuration, ICE servers) may interleave with other events.
// - One connection at a time. Each connect, disconnect, failure and dispose tears the current
//   connection down before anything else, and a connect still waiting on an await when a newer
//   one (or a teardown) comes is abandoned: it opens nothing.
// - Events of a socket, peer connection or channel that is no longer the current one are
//   ignored; teardown unhooks every handler before it closes, so its own closes are never
//   taken for losses.
// - Every outside thing (socket, peer connection, timers, animation frames, fetch, clipboard,
//   the backend commands, the console) comes in through ViewerDeps, so the whole machine runs
//   against scripted fakes in tests.
// - Input never sticks on the host: every button and key press sent is remembered until its
//   release is sent, and releaseHeld() (also run before disconnect and dispose) sends the
//   releases of all that are still held.
import type { IceServer, MonitorInfo, ViewerConfig } from "../bridge";
import {
  FileTransfers,
  memoryIncomingStore,
  randomUuidV4,
  type FileTransfer,
  type FileTransferDeps,
  type IncomingStore,
  type SendableFile,
} from "./files";
import { ControlGate, MAX_REMOTE_CANDIDATES, validateMonitors } from "./control";
import { loadIceServers } from "./iceServers";
import {
  CLIPBOARD_CAP_BYTES,
  MOUSE_MOVE_BUFFER_LIMIT,
  cutUtf8,
  type ClientMessage,
  type MouseButtonName,
} from "./input";

export type ViewerState = "idle" | "connecting" | "connected" | "error";
export type ChannelState = "closed" | "connecting" | "open";

export type ViewerError =
  | { key: "session_code_required" }
  | { key: "config_load_failed"; detail: string }
  | { key: "webrtc_failed" }
  | { key: "host_disconnected" }
  | { key: "host_rejected" }
  | { key: "connect_timeout"; stage: ConnectStage; seconds: number }
  | { key: "signaling"; code: string };

/**
 * What a connect waits for, each with its bound: the signaling server to bring the host
 * ("signaling": proof, configuration, socket and host_ready), the host to send its offer
 * ("host": its user decides), the peer connection to come up ("peer").
 */
export type ConnectStage = "signaling" | "host" | "peer";
export const CONNECT_STAGE_TIMEOUT_MS: Readonly<Record<ConnectStage, number>> = { signaling: 15_000, host: 60_000, peer: 30_000 };

export interface ReconnectAttempt {
  current: number;
  max: number;
}

/** What the session screen reads. */
export interface ViewerSnapshot {
  state: ViewerState;
  error: ViewerError | null;
  videoStream: MediaStream | null;
  /** The host's video ended or sent nothing for VIDEO_STALL_MS: the picture shown is old. */
  videoStalled: boolean;
  dcState: ChannelState;
  monitors: MonitorInfo[];
  activeMonitorIndex: number;
  reconnectAttempt: ReconnectAttempt | null;
  fileTransfers: FileTransfer[];
  /** How many control requests the host's user refused in this session. */
  controlDenied: number;
}

export const INITIAL_VIEWER_SNAPSHOT: ViewerSnapshot = Object.freeze({
  state: "idle",
  error: null,
  videoStream: null,
  videoStalled: false,
  dcState: "closed",
  monitors: [],
  activeMonitorIndex: 0,
  reconnectAttempt: null,
  fileTransfers: [],
  controlDenied: 0,
}) as ViewerSnapshot;

export type ClipboardSendResult =
  | { ok: false; reason: "unavailable" | "permission" | "empty" | "closed" }
  | { ok: true; text: string; truncated: boolean };

export const MAX_RECONNECT_ATTEMPTS = 3;
export const RECONNECT_DELAYS_MS: readonly number[] = [1000, 2000, 4000];

// ---- what the session needs from outside ---------------------------------------------------

/** The part of WebSocket the session uses. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: { code: number }) => void) | null;
  send(data: string): void;
  close(code?: number): void;
}

/** The part of RTCDataChannel the session uses. */
export interface ChannelLike {
  readonly label: string;
  readonly readyState: string;
  readonly bufferedAmount: number;
  bufferedAmountLowThreshold: number;
  binaryType: string;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onbufferedamountlow: ((ev: unknown) => void) | null;
  send(data: string | ArrayBuffer): void;
  close(): void;
}

/** The part of MediaStreamTrack the session uses. */
export interface TrackLike {
  readonly kind: string;
  onended?: ((ev: unknown) => void) | null;
  onmute?: ((ev: unknown) => void) | null;
  onunmute?: ((ev: unknown) => void) | null;
}

/** A video track muted this long (no media from the host) counts as stalled. */
export const VIDEO_STALL_MS = 5000;

export interface CandidateLike {
  candidate: string;
  sdpMid: string | null;
  sdpMLineIndex: number | null;
}

/** The part of RTCPeerConnection the session uses. */
export interface PeerLike {
  readonly connectionState: string;
  onconnectionstatechange: ((ev: unknown) => void) | null;
  ontrack: ((ev: { track: TrackLike; streams: readonly MediaStream[] }) => void) | null;
  onicecandidate: ((ev: { candidate: CandidateLike | null }) => void) | null;
  ondatachannel: ((ev: { channel: ChannelLike }) => void) | null;
  setRemoteDescription(desc: { type: "offer"; sdp: string }): Promise<void>;
  createAnswer(): Promise<{ type?: string; sdp?: string }>;
  setLocalDescription(desc: { type?: string; sdp?: string }): Promise<void>;
  addIceCandidate(c: { candidate: string; sdpMid: string | null; sdpMLineIndex: number | null }): Promise<void>;
  getStats(): Promise<unknown>;
  close(): void;
}

export type TimerHandle = unknown;

export interface ViewerDeps {
  createSocket(url: string): SocketLike;
  createPeer(config: { iceServers: IceServer[] }): PeerLike;
  setTimeout(fn: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
  requestFrame(fn: () => void): TimerHandle;
  cancelFrame(handle: TimerHandle): void;
  fetch: typeof fetch;
  computePasswordProof(hostId: string, password: string): Promise<string>;
  getViewerConfig(): Promise<ViewerConfig>;
  viewerDisconnect(): Promise<void>;
  touchSavedDevice(hostId: string): Promise<void>;
  addHistoryEntry(code: string): void;
  clipboard: { readText?: () => Promise<string>; writeText?: (text: string) => Promise<void> } | undefined;
  /** SHA-256 of bytes (the WebView's crypto digest). */
  sha256: FileTransferDeps["sha256"];
  /** A random UUID text; randomUuidV4 when absent. */
  randomUuid?: () => string;
  /** Hands a received file to the page's download (outside the desktop program). */
  download(blob: Blob, filename: string): void;
  /** Where received files are written as they arrive; the page's memory and download when absent. */
  incoming?: IncomingStore;
  log: Pick<Console, "log" | "info" | "warn" | "debug">;
  /** Milliseconds of a monotonic clock; performance.now when absent. */
  now?: () => number;
}

const SOCKET_OPEN = 1;

// ---- the host code -------------------------------------------------------------------------

/** The code as the session keeps and shows it: trimmed and upper-cased. */
export function sessionCode(code: string): string {
  return code.trim().toUpperCase();
}

/**
 * The host ID as signaling and the proof take it: the code without white space and dashes,
 * so "123-456-7890" reaches the host that registered "1234567890".
 */
export function signalingHostId(code: string): string {
  return code.replace(/[\s-]+/gu, "");
}

function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : String(err);
}

// ---- the session -----------------------------------------------------------------------------

type RemoteCandidate = { candidate: string; sdpMid: string | null; sdpMLineIndex: number | null };

/** How many of the host's candidates are held while its offer has not come yet. */
export const EARLY_CANDIDATE_LIMIT = 64;

interface Connection {
  socket: SocketLike | null;
  peer: PeerLike | null;
  control: ChannelLike | null;
  files: ChannelLike | null;
  target: string | null;
  iceServers: IceServer[];
  /** Whether the current peer connection has been handed the host's offer. */
  offerTaken: boolean;
  /** The host's candidates that came after host_ready but before its offer. */
  early: RemoteCandidate[];
  /** The host's candidates taken so far; beyond MAX_REMOTE_CANDIDATES the rest are dropped. */
  candidates: number;
  /** The lines said once for this connection. */
  said: Set<string>;
  /** Reads the "control" messages of this connection. */
  gate: ControlGate;
  /** Signaling messages that wait while an offer is being applied; null: none is. */
  waiting: unknown[] | null;
}

export class ViewerSession {
  private snap: ViewerSnapshot = INITIAL_VIEWER_SNAPSHOT;
  private readonly listeners = new Set<() => void>();

  private conn: Connection | null = null;
  /** Bumped by every teardown: a connect that sees another value was replaced. */
  private epoch = 0;
  private code: string | null = null;
  private pin: string | null = null;
  private attempts = 0;
  private reconnectTimer: TimerHandle | null = null;
  private stageTimer: TimerHandle | null = null;
  private gone = false;

  private pendingMove: { x: number; y: number } | null = null;
  private frame: TimerHandle | null = null;
  private readonly heldButtons = new Set<MouseButtonName>();
  private readonly heldKeys = new Set<number>();

  private readonly files: FileTransfers;

  constructor(private readonly deps: ViewerDeps) {
    this.files = new FileTransfers(
      {
        setTimeout: deps.setTimeout,
        clearTimeout: deps.clearTimeout,
        sha256: deps.sha256,
        randomUuid: deps.randomUuid ?? (() => randomUuidV4()),
        incoming: deps.incoming ?? memoryIncomingStore(deps.sha256, deps.download),
        log: deps.log,
      },
      (rows) => this.update({ fileTransfers: rows }),
    );
  }

  // ---- the record ----

  getSnapshot = (): ViewerSnapshot => this.snap;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private update(partial: Partial<ViewerSnapshot>): void {
    const next = { ...this.snap, ...partial };
    const changed = (Object.keys(partial) as Array<keyof ViewerSnapshot>).some((k) => next[k] !== this.snap[k]);
    if (!changed) return;
    this.snap = next;
    for (const l of [...this.listeners]) l();
  }

  // ---- lifetime ----

  /** Starts a fresh connection to the host `code`, with its PIN when given. */
  connect = (code: string, pin?: string | null): Promise<void> => this.start(code, pin ?? null, false);

  /** Leaves the session at the user's request. */
  disconnect = (): void => {
    this.releaseHeld();
    this.resetReconnect();
    this.teardown();
    this.deps.viewerDisconnect().catch((err) => this.deps.log.warn("[vorlan] viewer_disconnect invoke failed:", err));
    this.update({ error: null, state: "idle" });
  };

  /** The screen went away: everything is released; nothing is told to the backend. */
  dispose = (): void => {
    this.gone = true;
    this.releaseHeld();
    this.resetReconnect();
    this.teardown();
  };

  /** The screen is back (a component mounted again): connects are taken once more. */
  attach = (): void => {
    this.gone = false;
  };

  private async start(rawCode: string, rawPin: string | null, isReconnect: boolean): Promise<void> {
    if (this.gone) return;
    const code = sessionCode(rawCode);
    if (!code) {
      this.epoch++; // a connect still on its way is abandoned all the same
      this.update({ error: { key: "session_code_required" }, state: "error" });
      return;
    }
    // a fresh connect starts a new series of attempts; the PIN is remembered after that reset,
    // so that a reconnect before the first "connected" still carries it
    if (!isReconnect) this.resetReconnect();
    this.code = code;
    const pin = rawPin?.trim() || null;
    this.pin = pin;
    this.teardown();
    this.update({ error: null, state: "connecting", controlDenied: 0 });
    const epoch = this.epoch;
    this.awaitStage("signaling");
    const current = () => epoch === this.epoch && !this.gone;
    const hostId = signalingHostId(code);

    let proof: string | null = null;
    if (pin) {
      try {
        proof = await this.deps.computePasswordProof(hostId, pin);
      } catch (err) {
        this.deps.log.warn("[vorlan] compute_password_proof failed:", err);
      }
      if (!current()) return;
    }

    let config: ViewerConfig;
    try {
      config = await this.deps.getViewerConfig();
    } catch (err) {
      if (current()) this.fail({ key: "config_load_failed", detail: errorMessage(err) });
      return;
    }
    if (!current()) return;

    const iceServers = await loadIceServers(config.signalingUrl, config.iceServers ?? [], {
      fetch: this.deps.fetch,
      setTimeout: this.deps.setTimeout,
      clearTimeout: this.deps.clearTimeout,
      log: this.deps.log,
    });
    if (!current()) return;

    let socket: SocketLike;
    try {
      socket = this.deps.createSocket(config.signalingUrl);
    } catch (err) {
      this.fail({ key: "config_load_failed", detail: errorMessage(err) });
      return;
    }
    const conn: Connection = {
      socket,
      peer: null,
      control: null,
      files: null,
      target: null,
      iceServers,
      offerTaken: false,
      early: [],
      candidates: 0,
      said: new Set(),
      gate: new ControlGate(this.deps.now ?? (() => performance.now()), this.deps.log.warn),
      waiting: null,
    };
    this.conn = conn;
    const live = () => this.conn === conn && conn.socket === socket;

    socket.onopen = () => {
      if (!live()) return;
      this.deps.log.info("[vorlan] WS open → connect_to_host");
      this.sendSignal({ type: "connect_to_host", host_id: hostId, ...(proof ? { password_proof: proof } : {}) });
    };
    socket.onmessage = (ev) => {
      if (!live()) return;
      let msg: unknown;
      try {
        msg = JSON.parse(String(ev.data));
      } catch (err) {
        this.deps.log.warn("[vorlan] WS message parse failed:", ev.data, err);
        return;
      }
      this.takeSignal(conn, msg, live);
    };
    socket.onerror = () => {
      if (!live()) return;
      this.deps.log.warn("[vorlan] WS error");
    };
    socket.onclose = (ev) => {
      if (!live()) return;
      this.onSocketClosed(conn, ev.code);
    };
  }

  private onSocketClosed(conn: Connection, code: number): void {
    this.deps.log.info("[vorlan] WS closed", code);
    conn.socket = null;
    if (this.gone) return;
    if (conn.peer?.connectionState === "connected") {
      if (code !== 1000) this.disconnect();
      return;
    }
    // before "connected" every close, a normal one too, fails the attempt: nothing else would
    this.lost({ key: "config_load_failed", detail: `signaling websocket closed (code ${code})` });
  }

  /** A loss: a reconnect when one is left, else the failure. */
  private lost(error: ViewerError): void {
    if (this.reconnectTimer !== null) {
      // the connection is already condemned; the pending attempt replaces it
      this.deps.log.debug("[vorlan-reconnect] further loss ignored while an attempt waits:", error.key);
      return;
    }
    if (!this.scheduleReconnect()) this.fail(error);
  }

  /** Bounds what the current connect waits for next; a timeout fails the session with its stage. */
  private awaitStage(stage: ConnectStage | null): void {
    if (this.stageTimer !== null) this.deps.clearTimeout(this.stageTimer);
    this.stageTimer = null;
    if (!stage) return;
    const epoch = this.epoch;
    const ms = CONNECT_STAGE_TIMEOUT_MS[stage];
    this.stageTimer = this.deps.setTimeout(() => {
      this.stageTimer = null;
      if (epoch !== this.epoch || this.gone) return;
      this.deps.log.warn(`[vorlan] connect timed out waiting for the ${stage} stage (${ms} ms)`);
      this.fail({ key: "connect_timeout", stage, seconds: ms / 1000 });
    }, ms);
  }

  private scheduleReconnect(): boolean {
    if (!this.code || this.attempts >= MAX_RECONNECT_ATTEMPTS) return false;
    this.awaitStage(null);
    const n = ++this.attempts;
    const delay = RECONNECT_DELAYS_MS[Math.min(n, RECONNECT_DELAYS_MS.length) - 1];
    this.update({ reconnectAttempt: { current: n, max: MAX_RECONNECT_ATTEMPTS }, state: "connecting", error: null });
    this.deps.log.info(`[vorlan-reconnect] attempt ${n}/${MAX_RECONNECT_ATTEMPTS} in ${delay} ms`);
    if (this.reconnectTimer !== null) this.deps.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = this.deps.setTimeout(() => {
      this.reconnectTimer = null;
      if (this.code) void this.start(this.code, this.pin, true);
    }, delay);
    return true;
  }

  private resetReconnect(): void {
    if (this.reconnectTimer !== null) this.deps.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.attempts = 0;
    this.pin = null;
    this.update({ reconnectAttempt: null });
  }

  private fail(error: ViewerError): void {
    this.resetReconnect();
    this.teardown();
    this.update({ error, state: "error" });
  }

  private teardown(): void {
    this.epoch++;
    this.awaitStage(null);
    const conn = this.conn;
    this.conn = null;
    if (conn) {
      const quietly = (what: string, fn: () => void) => {
        try {
          fn();
        } catch (err) {
          this.deps.log.debug(`[vorlan] closing the ${what} failed:`, err);
        }
      };
      for (const [what, channel] of [
        ["control channel", conn.control],
        ["files channel", conn.files],
      ] as const) {
        if (!channel) continue;
        channel.onopen = channel.onclose = channel.onmessage = null;
        quietly(what, () => channel.close());
      }
      // waiting sends fail with "connection closed"; the rows go with the connection
      this.files.reset();
      const peer = conn.peer;
      if (peer) {
        peer.onconnectionstatechange = peer.ontrack = peer.onicecandidate = peer.ondatachannel = null;
        quietly("peer connection", () => peer.close());
      }
      const socket = conn.socket;
      if (socket) {
        socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
        quietly("signaling socket", () => socket.close());
      }
    }
    this.pendingMove = null;
    if (this.frame !== null) this.deps.cancelFrame(this.frame);
    this.frame = null;
    if (this.stateFrame !== null) this.deps.cancelFrame(this.stateFrame);
    this.stateFrame = this.pendingState = null;
    // the host forgets the session's input with it
    this.heldButtons.clear();
    this.heldKeys.clear();
    this.update({ videoStream: null, videoStalled: false, dcState: "closed" });
  }

  // ---- signaling ----

  private sendSignal(msg: Record<string, unknown>): void {
    const socket = this.conn?.socket;
    if (!socket || socket.readyState !== SOCKET_OPEN) {
      this.deps.log.warn("[vorlan] WS not open, dropping message", msg);
      return;
    }
    socket.send(JSON.stringify(msg));
  }

  private warnOnce(conn: Connection, line: string): void {
    if (conn.said.has(line)) return;
    conn.said.add(line);
    this.deps.log.warn(line);
  }

  /** Handles signaling messages one at a time, in order: what comes during an offer waits for it. */
  private takeSignal(conn: Connection, msg: unknown, live: () => boolean): void {
    if (conn.waiting) {
      conn.waiting.push(msg);
      return;
    }
    const applying = this.handleSignal(conn, msg);
    if (!applying) return;
    conn.waiting = [];
    void applying.then(() => {
      const rest = conn.waiting ?? [];
      conn.waiting = null;
      for (const next of rest) if (live()) this.takeSignal(conn, next, live);
    });
  }

  /** One signaling message; an offer returns the work of applying it. */
  private handleSignal(conn: Connection, msg: unknown): Promise<void> | void {
    if (typeof msg !== "object" || msg === null) return;
    const m = msg as Record<string, unknown>;
    switch (m.type) {
      case "host_ready":
        this.createPeer(conn, String(m.host_peer_id ?? ""));
        this.awaitStage("host");
        return;
      case "sdp":
        if (m.kind !== "offer") {
          this.deps.log.warn("[vorlan] unexpected SDP kind:", m.kind);
          return;
        }
        if (!conn.peer || !conn.target) {
          this.deps.log.warn("[vorlan] SDP arrived but no PC");
          return;
        }
        return this.answer(conn, conn.peer, typeof m.sdp === "string" ? m.sdp : "");
      case "ice_candidate": {
        const peer = conn.peer;
        if (!peer) return;
        if (++conn.candidates > MAX_REMOTE_CANDIDATES) {
          this.warnOnce(conn, `[vorlan] more than ${MAX_REMOTE_CANDIDATES} candidates from the host; the rest are dropped`);
          return;
        }
        const candidate: RemoteCandidate = {
          candidate: typeof m.candidate === "string" ? m.candidate : "",
          sdpMid: typeof m.sdp_mid === "string" ? m.sdp_mid : null,
          sdpMLineIndex: typeof m.sdp_m_line_index === "number" ? m.sdp_m_line_index : null,
        };
        // A candidate the host sent ahead of its offer would be refused (no remote description
        // yet) and lost: it is held and added right behind the offer.
        if (!conn.offerTaken) {
          if (conn.early.length < EARLY_CANDIDATE_LIMIT) conn.early.push(candidate);
          else this.warnOnce(conn, "[vorlan] too many candidates before the offer; the rest are dropped");
          return;
        }
        void this.addRemoteCandidate(conn, peer, candidate);
        return;
      }
      case "peer_disconnected":
        // A host that leaves before its offer did not take the viewer: its user refused (the
        // host renews its signaling connection on a refusal) or it went away meanwhile. Asking
        // again would only prompt its user once more.
        if (!conn.offerTaken) this.fail({ key: "host_rejected" });
        else this.lost({ key: "host_disconnected" });
        return;
      case "error":
        this.fail({ key: "signaling", code: String(m.code ?? "") });
        return;
      case "host_registered":
      case "viewer_connected":
        this.deps.log.warn("[vorlan] host-only message ignored:", m);
        return;
      default:
        return;
    }
  }

  private async addRemoteCandidate(conn: Connection, peer: PeerLike, candidate: RemoteCandidate): Promise<void> {
    try {
      await peer.addIceCandidate(candidate);
    } catch (err) {
      if (this.conn === conn && conn.peer === peer) this.deps.log.warn("[vorlan] addIceCandidate failed:", err);
    }
  }

  private async answer(conn: Connection, peer: PeerLike, sdp: string): Promise<void> {
    const live = () => this.conn === conn && conn.peer === peer;
    try {
      conn.offerTaken = true;
      this.awaitStage("peer");
      const applied = peer.setRemoteDescription({ type: "offer", sdp });
      // queued behind the offer in the peer connection's own operation chain
      for (const candidate of conn.early.splice(0)) void this.addRemoteCandidate(conn, peer, candidate);
      await applied;
      if (!live()) return;
      const answer = await peer.createAnswer();
      if (!live()) return;
      await peer.setLocalDescription(answer);
      if (!live()) return;
      this.sendSignal({ type: "sdp", target: conn.target, sdp: answer.sdp ?? "", kind: "answer" });
    } catch (err) {
      if (!live()) return;
      this.deps.log.warn("[vorlan] answering the offer failed:", err);
      this.fail({ key: "webrtc_failed" });
    }
  }

  // ---- the peer connection ----

  private createPeer(conn: Connection, hostPeerId: string): void {
    const old = conn.peer;
    if (old) {
      old.onconnectionstatechange = old.ontrack = old.onicecandidate = old.ondatachannel = null;
      try {
        old.close();
      } catch {
        // a peer that cannot close is dropped all the same
      }
    }
    conn.target = hostPeerId;
    conn.offerTaken = false;
    conn.early = [];
    let peer: PeerLike;
    try {
      peer = this.deps.createPeer({ iceServers: conn.iceServers });
    } catch (err) {
      this.deps.log.warn("[vorlan] creating the peer connection failed:", err);
      this.fail({ key: "webrtc_failed" });
      return;
    }
    conn.peer = peer;
    const live = () => this.conn === conn && conn.peer === peer;

    peer.ontrack = (ev) => {
      if (!live()) return;
      this.deps.log.info("[vorlan] track received", ev.track.kind);
      if (ev.streams.length > 0) this.update({ videoStream: ev.streams[0], videoStalled: false });
      if (ev.track.kind === "video") this.watchVideo(ev.track, live);
    };
    peer.onicecandidate = (ev) => {
      if (!live() || !ev.candidate) return;
      this.sendSignal({
        type: "ice_candidate",
        target: conn.target,
        candidate: ev.candidate.candidate,
        sdp_mid: ev.candidate.sdpMid ?? null,
        sdp_m_line_index: ev.candidate.sdpMLineIndex ?? null,
      });
    };
    peer.onconnectionstatechange = () => {
      if (!live()) return;
      const state = peer.connectionState;
      this.deps.log.info("[vorlan] pc state", state);
      if (state === "connected") {
        this.awaitStage(null);
        this.resetReconnect();
        this.update({ state: "connected", error: null });
        if (this.code) this.record(this.code);
      } else if (state === "failed") {
        this.lost({ key: "webrtc_failed" });
      }
    };
    peer.ondatachannel = (ev) => {
      if (!live()) return;
      const channel = ev.channel;
      if (channel.label === "files") this.takeFilesChannel(conn, channel);
      else if (channel.label === "control") this.takeControlChannel(conn, channel);
      else this.deps.log.warn("[vorlan] data channel ignored:", channel.label.slice(0, 64));
    };
  }

  /**
   * A video track that ends, or stays muted (no media) for VIDEO_STALL_MS, is shown as stalled
   * and counts as a loss of the connection: the reconnect policy decides.
   */
  private watchVideo(track: TrackLike, live: () => boolean): void {
    let timer: TimerHandle | null = null;
    const stalled = (why: string) => {
      if (!live() || this.snap.videoStalled) return;
      this.deps.log.warn("[vorlan] the host's video", why);
      this.update({ videoStalled: true });
      this.lost({ key: "webrtc_failed" });
    };
    track.onended = () => stalled("ended");
    track.onmute = () => {
      if (timer === null) timer = this.deps.setTimeout(() => stalled(`sent nothing for ${VIDEO_STALL_MS} ms`), VIDEO_STALL_MS);
    };
    track.onunmute = () => {
      if (timer !== null) this.deps.clearTimeout(timer);
      timer = null;
      if (live() && this.snap.videoStalled) this.update({ videoStalled: false });
    };
  }

  private record(code: string): void {
    try {
      this.deps.addHistoryEntry(code);
    } catch (err) {
      this.deps.log.warn("[vorlan] history entry failed:", err);
    }
    this.deps.touchSavedDevice(code).catch((err) => this.deps.log.warn("[vorlan] touch_saved_device failed:", err));
  }

  private takeFilesChannel(conn: Connection, channel: ChannelLike): void {
    if (conn.files && conn.files !== channel) {
      conn.files.onopen = conn.files.onclose = conn.files.onmessage = null;
    }
    conn.files = channel;
    channel.binaryType = "arraybuffer";
    this.files.attach(channel);
    channel.onmessage = (ev) => {
      if (this.conn !== conn || conn.files !== channel) return;
      this.files.onMessage(ev.data);
    };
    channel.onclose = () => {
      if (this.conn === conn && conn.files === channel) {
        conn.files = null;
        this.files.attach(null);
      }
    };
  }

  /** Sends one file to the host over "files"; rejects with the reason it failed. */
  sendFile = (file: SendableFile): Promise<void> => this.files.sendFile(file);

  private takeControlChannel(conn: Connection, channel: ChannelLike): void {
    if (conn.control && conn.control !== channel) {
      conn.control.onopen = conn.control.onclose = conn.control.onmessage = null;
    }
    conn.control = channel;
    const live = () => this.conn === conn && conn.control === channel;
    this.update({ dcState: channel.readyState === "open" ? "open" : "connecting" });
    channel.onopen = () => {
      if (live()) this.update({ dcState: "open" });
    };
    channel.onclose = () => {
      if (!live()) return;
      this.heldButtons.clear();
      this.heldKeys.clear();
      this.update({ dcState: "closed" });
      // The host closes "control" while the connection still stands only when it ends the
      // session on purpose; a lost connection takes its channels down with it.
      if (conn.peer?.connectionState === "connected") {
        this.deps.log.info("[vorlan] host closed the control channel: session ended by the host");
        this.fail({ key: "host_disconnected" });
      }
    };
    const onmessage = (ev: { data: unknown }) => {
      if (!live()) return;
      this.onControlMessage(conn, ev.data);
      // a host over its budget is not listened to until the next second: the page then pays
      // nothing for what it would drop anyway
      const spent = conn.gate.spentFor();
      if (spent > 0) {
        channel.onmessage = null;
        this.deps.setTimeout(() => {
          if (live()) channel.onmessage = onmessage;
        }, spent);
      }
    };
    channel.onmessage = onmessage;
  }

  private onControlMessage(conn: Connection, data: unknown): void {
    const msg = conn.gate.read(data);
    if (!msg) return;
    switch (msg.type) {
      case "monitors": {
        const list = validateMonitors(msg.monitors);
        if (!list.ok) {
          conn.gate.drop("malformed", `monitor list: ${list.reason}`);
          return;
        }
        const active = Number.isInteger(msg.active_index) ? (msg.active_index as number) : 0;
        this.deps.log.info("[vorlan] monitors:", list.monitors.length, "active:", active);
        this.updateInFrame({ monitors: list.monitors, activeMonitorIndex: active });
        return;
      }
      case "active_monitor":
        if (Number.isInteger(msg.index)) {
          this.deps.log.info("[vorlan] active_monitor ack:", msg.index);
          this.updateInFrame({ activeMonitorIndex: msg.index as number });
          return;
        }
        break;
      case "clipboard_update":
        if (typeof msg.content === "string") {
          void this.writeLocalClipboard(msg.content);
          return;
        }
        break;
      case "control_denied":
        this.deps.log.info("[vorlan] the host refused control");
        this.update({ controlDenied: this.snap.controlDenied + 1 });
        return;
    }
    conn.gate.drop("unknown", String(msg.type).slice(0, 64));
  }

  private pendingState: Partial<ViewerSnapshot> | null = null;
  private stateFrame: TimerHandle | null = null;

  /** A state change from the host's messages: applied at the next animation frame, all at once. */
  private updateInFrame(partial: Partial<ViewerSnapshot>): void {
    this.pendingState = { ...this.pendingState, ...partial };
    this.stateFrame ??= this.deps.requestFrame(() => {
      this.stateFrame = null;
      const pending = this.pendingState;
      this.pendingState = null;
      if (pending) this.update(pending);
    });
  }

  // ---- input and control ----

  private openControl(): ChannelLike | null {
    const control = this.conn?.control;
    return control && control.readyState === "open" ? control : null;
  }

  /**
   * Sends one message on "control"; moves are coalesced to one per animation frame. False when
   * the message was dropped (the channel is not open, or refused it).
   */
  sendInput = (message: ClientMessage): boolean => {
    const control = this.openControl();
    if (!control) return false;
    if (message.type === "mouse_move") {
      this.pendingMove = { x: message.x, y: message.y };
      if (this.frame === null) this.frame = this.deps.requestFrame(this.flushMove);
      return true;
    }
    this.flushMove();
    try {
      control.send(JSON.stringify(message));
    } catch (err) {
      this.deps.log.warn("[vorlan] sendInput failed:", err);
      return false;
    }
    if (message.type === "mouse_button") {
      if (message.pressed) this.heldButtons.add(message.button);
      else this.heldButtons.delete(message.button);
    } else if (message.type === "key") {
      if (message.pressed) this.heldKeys.add(message.code);
      else this.heldKeys.delete(message.code);
    }
    return true;
  };

  private flushMove = (): void => {
    if (this.frame !== null) this.deps.cancelFrame(this.frame);
    this.frame = null;
    const move = this.pendingMove;
    this.pendingMove = null;
    if (!move) return;
    const control = this.openControl();
    if (!control || control.bufferedAmount > MOUSE_MOVE_BUFFER_LIMIT) return;
    try {
      control.send(JSON.stringify({ type: "mouse_move", x: move.x, y: move.y }));
    } catch (err) {
      this.deps.log.warn("[vorlan] mouse_move flush failed:", err);
    }
  };

  /** Whether a key press with this code was sent and not yet released. */
  isKeyHeld = (code: number): boolean => this.heldKeys.has(code);

  /** Sends the release of every button and key still held on the host. */
  releaseHeld = (): void => {
    for (const button of [...this.heldButtons]) this.sendInput({ type: "mouse_button", button, pressed: false });
    for (const code of [...this.heldKeys]) this.sendInput({ type: "key", code, pressed: false });
  };

  selectMonitor = (index: number): void => void this.sendInput({ type: "select_monitor", index });

  requestControl = (): void => void this.sendInput({ type: "request_control" });

  /** Reads the local clipboard and sends its text to the host (cut to 64 KiB of UTF-8). */
  sendClipboard = async (): Promise<ClipboardSendResult> => {
    const read = this.deps.clipboard?.readText;
    if (!read) {
      this.deps.log.warn("[vorlan-clipboard] viewer send: navigator.clipboard.readText unavailable");
      return { ok: false, reason: "unavailable" };
    }
    let text: string;
    try {
      text = await read.call(this.deps.clipboard);
    } catch (err) {
      this.deps.log.warn("[vorlan-clipboard] viewer read failed:", err);
      return { ok: false, reason: "permission" };
    }
    if (!text) {
      this.deps.log.info("[vorlan-clipboard] viewer send: empty clipboard");
      return { ok: false, reason: "empty" };
    }
    const cut = cutUtf8(text, CLIPBOARD_CAP_BYTES);
    if (cut.truncated) {
      this.deps.log.warn(`[vorlan-clipboard] viewer send: payload ${cut.bytes} bytes > ${CLIPBOARD_CAP_BYTES} cap, truncated`);
    }
    this.deps.log.info(`[vorlan-clipboard] viewer send: ${cut.text.length} chars${cut.truncated ? " (truncated)" : ""}`);
    if (!this.sendInput({ type: "clipboard_update", content: cut.text })) {
      this.deps.log.warn("[vorlan-clipboard] viewer send: control channel not open, text dropped");
      return { ok: false, reason: "closed" };
    }
    return { ok: true, text: cut.text, truncated: cut.truncated };
  };

  private async writeLocalClipboard(content: string): Promise<void> {
    this.deps.log.info(`[vorlan-clipboard] viewer recv: ${content.length} chars`);
    const write = this.deps.clipboard?.writeText;
    if (!write) {
      this.deps.log.warn("[vorlan-clipboard] viewer write: navigator.clipboard.writeText unavailable");
      return;
    }
    try {
      await write.call(this.deps.clipboard, content);
      this.deps.log.info("[vorlan-clipboard] viewer write ok");
    } catch (err) {
      this.deps.log.warn("[vorlan-clipboard] viewer write failed:", err);
    }
  }

  /** The peer connection's statistics report; null without one or when the call fails. */
  getStats = async (): Promise<unknown> => {
    const peer = this.conn?.peer;
    if (!peer) return null;
    try {
      return await peer.getStats();
    } catch {
      return null;
    }
  };
}
