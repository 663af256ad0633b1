// The viewer's history of connected hosts: one entry per host, newest first, at most 25.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  DEMO_PEERS_KEY,
  HISTORY_KEY,
  HISTORY_LIMIT,
  addHistoryEntry,
  clearHistory,
  connectionStats,
  fnv1a32,
  forgetHistoryEntry,
  loadHistory,
  normalizeHistoryCode,
  relativeTime,
  withPresence,
} from "../src/history";

const at = (minute: number) => new Date(Date.UTC(2026, 0, 1, 12, minute));
const stored = () => JSON.parse(window.localStorage.getItem(HISTORY_KEY)!);

afterEach(() => vi.restoreAllMocks());

describe("history", () => {
  it("starts a new code at one success and counts each later connection, keeping its label", () => {
    addHistoryEntry("123-456-7890", at(0));
    addHistoryEntry("999-999-9999", at(1));
    const raw = stored();
    raw[1].label = "Office";
    raw[1].unattended = true;
    window.localStorage.setItem(HISTORY_KEY, JSON.stringify(raw));
    addHistoryEntry("123-456-7890", at(2));
    expect(loadHistory()).toEqual([
      { code: "1234567890", label: "Office", unattended: true, lastConnectedAt: "2026-01-01T12:02:00.000Z", successCount: 2 },
      { code: "9999999999", lastConnectedAt: "2026-01-01T12:01:00.000Z", successCount: 1 },
    ]);
  });

  it("keeps the newest 25: a 26th code pushes out the oldest, whatever order they were added in", () => {
    // added out of time order: the oldest time is added last but one
    for (let i = 0; i < HISTORY_LIMIT; i++) addHistoryEntry(`code-${String(i).padStart(2, "0")}x`, at(10 + i));
    addHistoryEntry("CODE-OLDEST", at(1));
    addHistoryEntry("CODE-NEWEST", at(59));
    const codes = loadHistory().map((e) => e.code);
    expect(codes).toHaveLength(HISTORY_LIMIT);
    expect(codes[0]).toBe("CODE-NEWEST");
    expect(codes).not.toContain("CODE-OLDEST");
    expect(codes).not.toContain("CODE-00X");
    expect(stored()).toHaveLength(HISTORY_LIMIT);
  });

  it.each([
    ["dashed host ID", "123-456-7890", "1234567890"],
    ["bare host ID", "1234567890", "1234567890"],
    ["host ID with blanks", "  123 456 7890 ", "1234567890"],
    ["lower-case code, dashes kept", " xtr-9qz-paw ", "XTR-9QZ-PAW"],
    ["nine digits are no host ID", "123-456-789", "123-456-789"],
    ["blank", "   ", ""],
  ])("normalises a %s", (_what, typed, key) => {
    expect(normalizeHistoryCode(typed)).toBe(key);
  });

  it("counts the written forms of one host ID as one host, and forgets it in any form", () => {
    addHistoryEntry("123-456-7890", at(0));
    addHistoryEntry("1234567890", at(1));
    addHistoryEntry(" 123 456 7890", at(2));
    expect(loadHistory()).toEqual([{ code: "1234567890", lastConnectedAt: "2026-01-01T12:02:00.000Z", successCount: 3 }]);
    forgetHistoryEntry("123-456-7890");
    expect(loadHistory()).toEqual([]);
  });

  it("merges entries stored earlier under two forms of one host, adding their counts", () => {
    window.localStorage.setItem(
      HISTORY_KEY,
      JSON.stringify([
        { code: "123-456-7890", lastConnectedAt: "2026-01-01T10:00:00.000Z", successCount: 2 },
        { code: "1234567890", label: "Desk", lastConnectedAt: "2026-01-01T11:00:00.000Z", successCount: 3 },
      ]),
    );
    expect(loadHistory()).toEqual([{ code: "1234567890", label: "Desk", lastConnectedAt: "2026-01-01T11:00:00.000Z", successCount: 5 }]);
  });

  it("ignores a blank code", () => {
    addHistoryEntry("  ", at(0));
    expect(window.localStorage.getItem(HISTORY_KEY)).toBeNull();
  });

  it.each([
    ["no JSON", "{oops"],
    ["no list", '{"code":"1"}'],
    ["entries without the required fields", '[{"code":""},{"lastConnectedAt":"x"},null,7,{"code":"A","lastConnectedAt":5}]'],
  ])("reads %s as an empty history, and adds to it", (_what, raw) => {
    window.localStorage.setItem(HISTORY_KEY, raw);
    expect(loadHistory()).toEqual([]);
    addHistoryEntry("1234567890", at(0));
    expect(loadHistory()).toHaveLength(1);
  });

  it("drops bad elements one by one, defaults missing fields and stores the cleaned list on the next write", () => {
    window.localStorage.setItem(
      HISTORY_KEY,
      JSON.stringify([
        { code: "AAA-BBB-CCC", lastConnectedAt: "2026-01-01T09:00:00.000Z", label: "  ", unattended: "yes", extra: 1 },
        { code: "BAD", lastConnectedAt: 12 },
        "text",
      ]),
    );
    expect(loadHistory()).toEqual([{ code: "AAA-BBB-CCC", lastConnectedAt: "2026-01-01T09:00:00.000Z", successCount: 1 }]);
    addHistoryEntry("QQQ-QQQ-QQQ", at(0));
    expect(stored()).toEqual([
      { code: "QQQ-QQQ-QQQ", lastConnectedAt: "2026-01-01T12:00:00.000Z", successCount: 1 },
      { code: "AAA-BBB-CCC", lastConnectedAt: "2026-01-01T09:00:00.000Z", successCount: 1 },
    ]);
  });

  it("leaves the history as it was when storage refuses to read or write", () => {
    addHistoryEntry("1234567890", at(0));
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(() => addHistoryEntry("1112223334", at(1))).not.toThrow();
    expect(() => forgetHistoryEntry("1234567890")).not.toThrow();
    setItem.mockRestore();
    expect(loadHistory().map((e) => e.code)).toEqual(["1234567890"]);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(loadHistory()).toEqual([]);
  });

  it("clears everything", () => {
    addHistoryEntry("1234567890", at(0));
    clearHistory();
    expect(window.localStorage.getItem(HISTORY_KEY)).toBeNull();
  });
});

describe("presence and statistics", () => {
  it("hashes with 32-bit FNV-1a over UTF-16 code units", () => {
    expect(fnv1a32("")).toBe(2166136261);
    expect(fnv1a32("a")).toBe(0xe40c292c);
    expect(fnv1a32("ğ")).not.toBe(fnv1a32("\u001f"));
  });

  it("shows every stored entry offline, without RTT or device, when demo mode is off", () => {
    addHistoryEntry("BCD-3EF-GHJ", at(0));
    expect(withPresence(loadHistory(), false)).toEqual([
      { code: "BCD-3EF-GHJ", lastConnectedAt: "2026-01-01T12:00:00.000Z", successCount: 1, presence: { status: "offline" } },
    ]);
    expect(withPresence([], false)).toEqual([]);
  });

  it("fills an empty history with the six demo peers and their fixed presence in demo mode", () => {
    const peers = withPresence([], true);
    expect(peers.map((p) => [p.code, p.presence.status, p.presence.rttMs])).toEqual([
      ["XTR-9QZ-PAW", "paired", undefined],
      ["QRR-G8V-PFK", "offline", undefined],
      ["MFN-2JK-7TH", "offline", undefined],
      ["BCD-3EF-GHJ", "online", 71],
      ["ZZZ-XXX-YYY", "online", 100],
      ["AAA-BBB-CCC", "offline", undefined],
    ]);
    expect(peers.every((p) => typeof p.presence.device === "string")).toBe(true);
  });

  it("counts this week's entries and all connections from storage, never from the demo list", () => {
    const now = Date.UTC(2026, 0, 10);
    window.localStorage.setItem(
      HISTORY_KEY,
      JSON.stringify([
        { code: "A-NEW-ONE", lastConnectedAt: new Date(now - 86_400_000).toISOString(), successCount: 4 },
        { code: "B-OLD-ONE", lastConnectedAt: new Date(now - 8 * 86_400_000).toISOString(), successCount: 3 },
        { code: "C-BAD-TIME", lastConnectedAt: "yesterday", successCount: 1 },
      ]),
    );
    expect(connectionStats(false, now)).toEqual([
      { key: "sessions_this_week", value: "1", isMock: false },
      { key: "total_connects", value: "8", isMock: false },
      { key: "success_rate", value: "—", isMock: true },
      { key: "avg_rtt", value: "—", isMock: true },
    ]);
    window.localStorage.clear();
    window.localStorage.setItem(DEMO_PEERS_KEY, "1");
    expect(connectionStats(true, now).map((s) => s.value)).toEqual(["0", "0", "93%", "31 ms"]);
  });

  const t = (key: string, o?: Record<string, unknown>) => (o ? `${key}:${o.count}` : key);
  const now = Date.UTC(2026, 0, 10, 12);
  it.each([
    ["59 seconds ago", new Date(now - 59_000).toISOString(), "history.just_now"],
    ["in the future", new Date(now + 3_600_000).toISOString(), "history.just_now"],
    ["59 minutes ago", new Date(now - 59 * 60_000).toISOString(), "history.min_ago:59"],
    ["60 minutes ago", new Date(now - 60 * 60_000).toISOString(), "history.hour_ago:1"],
    ["48 hours ago", new Date(now - 48 * 3_600_000).toISOString(), "history.day_ago:2"],
    ["an unreadable time", "soon", "—"],
  ])("reads a time %s", (_what, iso, text) => {
    expect(relativeTime(iso, t, now)).toBe(text);
  });
});
