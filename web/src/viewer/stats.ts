// The session's figures: the peer connection's WebRTC statistics turned into the numbers of
// the top bar and the statistics panel, and the capture-time stamp that a profiling host
// writes into the first pixels of each frame.
import { useEffect, useRef, useState, type RefObject } from "react";

export interface SessionStats {
  rttMs: number | null;
  bitrateKbps: number | null;
  packetLossPct: number | null;
  fps: number | null;
  resolution: { width: number; height: number } | null;
  framesDropped: number | null;
  jitterBufferMs: number | null;
  decodeMsAvg: number | null;
  freezeCount: number | null;
  freezeMs: number | null;
}

export const EMPTY_STATS: SessionStats = Object.freeze({
  rttMs: null,
  bitrateKbps: null,
  packetLossPct: null,
  fps: null,
  resolution: null,
  framesDropped: null,
  jitterBufferMs: null,
  decodeMsAvg: null,
  freezeCount: null,
  freezeMs: null,
}) as SessionStats;

/** What one poll keeps for the next one's interval figures. */
export interface StatsSample {
  bytesReceived: number;
  framesDecoded: number;
  totalDecodeTime: number;
  jitterBufferDelay: number;
  jitterBufferEmittedCount: number;
  timestamp: number;
}

export const STATS_POLL_MS = 1000;

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function entries(report: unknown): Array<Record<string, unknown>> {
  const out: Array<Record<string, unknown>> = [];
  if (report && typeof (report as { forEach?: unknown }).forEach === "function") {
    (report as { forEach(cb: (v: unknown) => void): void }).forEach((v) => {
      if (v && typeof v === "object") out.push(v as Record<string, unknown>);
    });
  }
  return out;
}

/**
 * The figures of one statistics report, with `prev` the sample of the poll before (or null);
 * returns the figures and the sample to keep (null when this report lacks the bytes, frames or
 * time stamp).
 */
export function readStats(report: unknown, prev: StatsSample | null): { stats: SessionStats; sample: StatsSample | null } {
  const stats: SessionStats = { ...EMPTY_STATS };
  let inbound: Record<string, unknown> | null = null;
  for (const e of entries(report)) {
    if (e.type === "candidate-pair" && e.state === "succeeded") {
      const rtt = num(e.currentRoundTripTime);
      if (rtt !== null) stats.rttMs = Math.round(rtt * 1000);
    } else if (e.type === "inbound-rtp" && e.kind === "video") {
      inbound = e;
    }
  }
  if (!inbound) return { stats, sample: null };
  const bytes = num(inbound.bytesReceived);
  const frames = num(inbound.framesDecoded);
  const timestamp = num(inbound.timestamp);
  const decode = num(inbound.totalDecodeTime);
  const jbDelay = num(inbound.jitterBufferDelay);
  const jbCount = num(inbound.jitterBufferEmittedCount);

  let frameRate: number | null = null;
  let sample: StatsSample | null = null;
  if (bytes !== null && frames !== null && timestamp !== null) {
    if (prev) {
      const dt = (timestamp - prev.timestamp) / 1000;
      if (dt > 0) {
        const dBytes = bytes - prev.bytesReceived;
        const dFrames = frames - prev.framesDecoded;
        if (dBytes >= 0) stats.bitrateKbps = Math.round((dBytes * 8) / dt / 1000);
        if (dFrames >= 0) frameRate = Math.round(dFrames / dt);
        if (decode !== null && dFrames > 0 && decode - prev.totalDecodeTime >= 0) {
          stats.decodeMsAvg = Math.round(((decode - prev.totalDecodeTime) / dFrames) * 1000);
        }
        if (jbDelay !== null && jbCount !== null) {
          const dDelay = jbDelay - prev.jitterBufferDelay;
          const dCount = jbCount - prev.jitterBufferEmittedCount;
          if (dDelay >= 0 && dCount > 0) stats.jitterBufferMs = Math.round((dDelay / dCount) * 1000);
        }
      }
    }
    sample = {
      bytesReceived: bytes,
      framesDecoded: frames,
      totalDecodeTime: decode ?? 0,
      jitterBufferDelay: jbDelay ?? 0,
      jitterBufferEmittedCount: jbCount ?? 0,
      timestamp,
    };
  }
  const received = num(inbound.packetsReceived);
  const lost = num(inbound.packetsLost);
  if (received !== null && lost !== null && received + lost > 0) {
    stats.packetLossPct = Math.round((lost / (received + lost)) * 1000) / 10;
  }
  stats.fps = num(inbound.framesPerSecond) ?? frameRate;
  const w = num(inbound.frameWidth);
  const h = num(inbound.frameHeight);
  if (w !== null && h !== null) stats.resolution = { width: w, height: h };
  stats.framesDropped = num(inbound.framesDropped);
  stats.freezeCount = num(inbound.freezeCount);
  const freezes = num(inbound.totalFreezesDuration);
  if (freezes !== null) stats.freezeMs = Math.round(freezes * 1000);
  return { stats, sample };
}

/** The estimate of glass-to-glass latency: half the RTT plus jitter buffer plus decode. */
export function latencyEstimate(s: Pick<SessionStats, "rttMs" | "jitterBufferMs" | "decodeMsAvg">): number | null {
  if (s.rttMs === null || s.jitterBufferMs === null || s.decodeMsAvg === null) return null;
  return Math.round(s.rttMs / 2 + s.jitterBufferMs + s.decodeMsAvg);
}

/** "{x} Mbps" with one decimal from 1000 kbit/s on, else "{n} kbps". */
export function formatBitrate(kbps: number): string {
  return kbps >= 1000 ? `${(kbps / 1000).toFixed(1)} Mbps` : `${Math.round(kbps)} kbps`;
}

export type Tone = "good" | "warn" | "bad";

/** Green below `good`, amber below `warn`, red otherwise. */
export function tone(value: number, good: number, warn: number): Tone {
  return value < good ? "good" : value < warn ? "warn" : "bad";
}

export const TONE_CLASS: Record<Tone, string> = { good: "text-emerald-400", warn: "text-amber-400", bad: "text-red-400" };

/** Polls `getStats` every second while enabled (a tick passes while a poll runs); all figures null without a report. */
export function useSessionStats(getStats: () => Promise<unknown>, enabled: boolean): SessionStats {
  const [stats, setStats] = useState<SessionStats>(EMPTY_STATS);
  const getter = useRef(getStats);
  getter.current = getStats;
  useEffect(() => {
    if (!enabled) return;
    let live = true;
    let prev: StatsSample | null = null;
    // A report still on its way makes the next ticks pass: polls never overlap, so each
    // sample follows the one before it.
    let polling = false;
    const poll = async () => {
      if (polling) return;
      polling = true;
      const report = await getter.current().catch(() => null);
      polling = false;
      if (!live) return;
      if (!report) {
        prev = null;
        setStats(EMPTY_STATS);
        return;
      }
      const read = readStats(report, prev);
      prev = read.sample;
      setStats(read.stats);
    };
    void poll();
    const timer = window.setInterval(() => void poll(), STATS_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [enabled]);
  return stats;
}

// ---- the capture-time stamp ----

export const STAMP_BITS = 32;
export const STAMP_MAX_AGE_MS = 60_000;
export const STAMP_PUBLISH_MS = 200;

/** The stamp of 32 RGBA pixels: red above 128 is a 1, pixel 0 the most significant bit. */
export function readStamp(rgba: Uint8ClampedArray | Uint8Array): number {
  let v = 0;
  for (let x = 0; x < STAMP_BITS; x++) v = ((v << 1) | (rgba[x * 4] > 128 ? 1 : 0)) >>> 0;
  return v >>> 0;
}

/** The latency of a stamp read at wall-clock `nowMs` (modulo 2^32); null for no stamp or one too old. */
export function stampLatency(stamp: number, nowMs: number): number | null {
  if (stamp === 0) return null;
  const now = Number(BigInt(Math.floor(nowMs)) % 4294967296n);
  const latency = (now - stamp + 4294967296) % 4294967296;
  return latency > STAMP_MAX_AGE_MS ? null : latency;
}

type FrameVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (cb: () => void) => number;
  cancelVideoFrameCallback?: (handle: number) => void;
};

/** The measured glass-to-glass latency from the host's stamp, in ms, or null. */
export function useLatencyStamp(videoRef: RefObject<HTMLVideoElement>, enabled: boolean): number | null {
  const [latency, setLatency] = useState<number | null>(null);
  useEffect(() => {
    setLatency(null);
    const video = videoRef.current as FrameVideo | null;
    if (!enabled || !video || typeof video.requestVideoFrameCallback !== "function" || typeof OffscreenCanvas === "undefined") return;
    const canvas = new OffscreenCanvas(STAMP_BITS, 1);
    const ctx = canvas.getContext("2d", { willReadFrequently: true }) as OffscreenCanvasRenderingContext2D | null;
    if (!ctx) return;
    let handle = 0;
    let live = true;
    let lastPublished = -Infinity;
    const onFrame = () => {
      if (!live) return;
      try {
        ctx.drawImage(video, 0, 0, STAMP_BITS, 1, 0, 0, STAMP_BITS, 1);
        const value = stampLatency(readStamp(ctx.getImageData(0, 0, STAMP_BITS, 1).data), Date.now());
        const now = performance.now();
        if (value !== null && now - lastPublished >= STAMP_PUBLISH_MS) {
          lastPublished = now;
          setLatency(value);
        }
      } catch {
        // a frame that cannot be read is skipped
      }
      handle = video.requestVideoFrameCallback!(onFrame);
    };
    handle = video.requestVideoFrameCallback(onFrame);
    return () => {
      live = false;
      video.cancelVideoFrameCallback?.(handle);
    };
  }, [videoRef, enabled]);
  return latency;
}
