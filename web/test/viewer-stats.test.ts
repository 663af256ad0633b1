// The session's figures from WebRTC statistics reports, the capture-time stamp, and the
// recording's file name and container.
import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { recordingExtension, recordingFileName } from "../src/viewer/recording";
import {
  EMPTY_STATS,
  STATS_POLL_MS,
  formatBitrate,
  latencyEstimate,
  readStamp,
  readStats,
  stampLatency,
  tone,
  useSessionStats,
  type StatsSample,
} from "../src/viewer/stats";

const report = (...entries: Array<Record<string, unknown>>) => new Map(entries.map((e, i) => [String(i), e]));
const inbound = (fields: Record<string, unknown>) => ({ type: "inbound-rtp", kind: "video", ...fields });
const pair = (state: string, rtt: unknown) => ({ type: "candidate-pair", state, currentRoundTripTime: rtt });

describe("reading a statistics report", () => {
  const first = inbound({
    bytesReceived: 1_000_000,
    framesDecoded: 600,
    totalDecodeTime: 3,
    jitterBufferDelay: 18,
    jitterBufferEmittedCount: 600,
    timestamp: 10_000,
    packetsReceived: 990,
    packetsLost: 10,
  });
  const second = inbound({
    bytesReceived: 1_250_000,
    framesDecoded: 660,
    totalDecodeTime: 3.3,
    jitterBufferDelay: 19.8,
    jitterBufferEmittedCount: 660,
    timestamp: 11_000,
    packetsReceived: 990,
    packetsLost: 10,
  });

  it("gives no interval figures on the first poll and all of them from the second on", () => {
    const a = readStats(report(first), null);
    expect(a.stats).toMatchObject({ bitrateKbps: null, fps: null, decodeMsAvg: null, jitterBufferMs: null, packetLossPct: 1 });
    const b = readStats(report(second), a.sample);
    // 250 000 bytes in 1 s: 2000 kbit/s; 60 frames; 0.3 s of decode over 60; 1.8 s of buffer over 60
    expect(b.stats).toMatchObject({ bitrateKbps: 2000, fps: 60, decodeMsAvg: 5, jitterBufferMs: 30, packetLossPct: 1 });
    expect(formatBitrate(b.stats.bitrateKbps!)).toBe("2.0 Mbps");
  });

  it.each<[string, Record<string, unknown>, Partial<typeof EMPTY_STATS>]>([
    ["a reported frame rate wins", { framesPerSecond: 24 }, { fps: 24 }],
    ["the counters going back give no interval figure", { bytesReceived: 10, framesDecoded: 1 }, { bitrateKbps: null, fps: null, decodeMsAvg: null }],
    ["a report no newer gives none", { timestamp: 10_000 }, { bitrateKbps: null, fps: null }],
    ["no buffer counters, no buffer figure", { jitterBufferDelay: undefined, jitterBufferEmittedCount: undefined }, { jitterBufferMs: null }],
    ["size, drops and freezes as reported", { frameWidth: 1920, frameHeight: 1080, framesDropped: 3, freezeCount: 2, totalFreezesDuration: 1.25 }, {
      resolution: { width: 1920, height: 1080 },
      framesDropped: 3,
      freezeCount: 2,
      freezeMs: 1250,
    }],
  ])("%s", (_what, change, want) => {
    const a = readStats(report(first), null);
    const b = readStats(report({ ...second, ...change }), a.sample);
    expect(b.stats).toMatchObject(want);
  });

  it.each([
    [[pair("succeeded", 0.0404)], 40],
    [[pair("in-progress", 0.2), pair("succeeded", 0.012), pair("succeeded", 0.033)], 33],
    [[pair("succeeded", "fast")], null],
    [[], null],
  ])("round-trip time of %j is %s", (pairs, want) => {
    expect(readStats(report(...pairs, first), null).stats.rttMs).toBe(want);
  });

  it("forgets the previous sample when a report lacks the bytes, frames or time", () => {
    const a = readStats(report(first), null);
    const gap = readStats(report(inbound({ framesDecoded: 630, timestamp: 10_500 })), a.sample);
    expect(gap.sample).toBeNull();
    expect(readStats(report(second), gap.sample).stats.bitrateKbps).toBeNull();
  });

  it.each([
    [990, 10, 1],
    [0, 0, null],
    [1, 2, 66.7],
  ])("%d received and %d lost is %s %%", (received, lost, want) => {
    expect(readStats(report(inbound({ packetsReceived: received, packetsLost: lost })), null).stats.packetLossPct).toBe(want);
  });

  it("keeps the last video entry and ignores audio", () => {
    const prev: StatsSample = { bytesReceived: 0, framesDecoded: 0, totalDecodeTime: 0, jitterBufferDelay: 0, jitterBufferEmittedCount: 0, timestamp: 0 };
    const r = report({ type: "inbound-rtp", kind: "audio", bytesReceived: 99e9, framesDecoded: 0, timestamp: 1000 }, inbound({ bytesReceived: 125, framesDecoded: 1, timestamp: 1000 }));
    expect(readStats(r, prev).stats.bitrateKbps).toBe(1);
  });
});

describe("polling", () => {
  it("lets the ticks pass while a slow report is on its way, then goes on from its sample", async () => {
    vi.useFakeTimers();
    try {
      const answers: Array<(report: unknown) => void> = [];
      const getStats = vi.fn(() => new Promise<unknown>((resolve) => answers.push(resolve)));
      const { result, unmount } = renderHook(() => useSessionStats(getStats, true));
      expect(getStats).toHaveBeenCalledTimes(1);
      await act(async () => void vi.advanceTimersByTime(STATS_POLL_MS * 3));
      expect(getStats).toHaveBeenCalledTimes(1);

      await act(async () => answers[0](report(inbound({ bytesReceived: 1_000_000, framesDecoded: 600, timestamp: 10_000 }))));
      expect(result.current.bitrateKbps).toBeNull();
      await act(async () => void vi.advanceTimersByTime(STATS_POLL_MS));
      expect(getStats).toHaveBeenCalledTimes(2);
      await act(async () => answers[1](report(inbound({ bytesReceived: 1_250_000, framesDecoded: 660, timestamp: 11_000 }))));
      expect(result.current.bitrateKbps).toBe(2000);
      unmount();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the panel's arithmetic", () => {
  it.each([
    [{ rttMs: 40, jitterBufferMs: 30, decodeMsAvg: 5 }, 55, "good"],
    [{ rttMs: 100, jitterBufferMs: 60, decodeMsAvg: 5 }, 115, "warn"],
    [{ rttMs: 40, jitterBufferMs: null, decodeMsAvg: 5 }, null, null],
  ])("estimate of %j is %s", (s, want, shade) => {
    const est = latencyEstimate(s);
    expect(est).toBe(want);
    if (est !== null) expect(tone(est, 60, 120)).toBe(shade);
  });

  it.each([
    [999, "999 kbps"],
    [999.6, "1000 kbps"],
    [1000, "1.0 Mbps"],
    [12_345, "12.3 Mbps"],
  ])("%d kbit/s reads %s", (kbps, want) => expect(formatBitrate(kbps)).toBe(want));

  it.each([
    [49, "good"],
    [50, "warn"],
    [149, "warn"],
    [150, "bad"],
  ])("an RTT of %d ms is %s", (ms, want) => expect(tone(ms, 50, 150)).toBe(want));
});

describe("the capture-time stamp", () => {
  const pixels = (stamp: number) => {
    const rgba = new Uint8ClampedArray(32 * 4);
    for (let x = 0; x < 32; x++) rgba[x * 4] = (stamp >>> (31 - x)) & 1 ? 255 : 0;
    return rgba;
  };

  it.each([0x80000001, 0x12345678, 1, 0xffffffff])("reads %d back, pixel 0 the most significant bit", (stamp) => {
    expect(readStamp(pixels(stamp))).toBe(stamp);
  });

  it("takes red above 128 as a one", () => {
    const rgba = pixels(0);
    rgba[31 * 4] = 129;
    rgba[30 * 4] = 128;
    expect(readStamp(rgba)).toBe(1);
  });

  const now = 1_765_000_000_000;
  const low = now % 2 ** 32;
  it.each([
    ["a stamp of 0", 0, now, null],
    ["a fresh stamp", low - 42, now, 42],
    ["a stamp 70 s old", low - 70_000, now, null],
    ["a stamp across the 2^32 wrap", 2 ** 32 - 10, Math.ceil(now / 2 ** 32) * 2 ** 32 + 5, 15],
  ])("%s", (_what, stamp, at, want) => expect(stampLatency(stamp, at)).toBe(want));
});

describe("the recording's file", () => {
  it.each([
    ["123-456-7890", ".webm", "vorlan-123-456-7890-20250305-140709.webm"],
    ["ab c/d", ".webm", "vorlan-ABCD-20250305-140709.webm"],
    ["öğ ..", ".webm", "vorlan-session-20250305-140709.webm"],
    ["123-456-7890", ".mkv", "vorlan-123-456-7890-20250305-140709.mkv"],
  ])("%s with %s is saved as %s", (code, ext, want) => {
    expect(recordingFileName(code, new Date(2025, 2, 5, 14, 7, 9), ext)).toBe(want);
  });

  it.each([
    ["video/webm;codecs=vp9", ".webm"],
    ["video/webm", ".webm"],
    ["video/x-matroska;codecs=avc1", ".mkv"],
    ["video/mp4", ".mp4"],
    ["", ".webm"],
  ])("a recorder writing %j gives %s", (type, ext) => expect(recordingExtension(type)).toBe(ext));
});
