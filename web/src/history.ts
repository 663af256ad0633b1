// The viewer's history: the hosts it has connected to, newest first, in local storage.
// Every storage error is swallowed: the history is a convenience, never a reason to fail.
//
// One host is one entry: a host ID is kept as its ten digits, so "123-456-7890" and
// "1234567890" count as the same host. Any other code is kept trimmed and upper-cased.

export interface HistoryEntry {
  /** The host code: ten digits for a host ID, else trimmed and upper-cased as typed. */
  code: string;
  label?: string;
  /** ISO 8601, UTC, with milliseconds. */
  lastConnectedAt: string;
  successCount: number;
  unattended?: boolean;
}

export const HISTORY_KEY = "vorlan:history:v1";
export const HISTORY_LIMIT = 25;
export const DEMO_PEERS_KEY = "vorlan:ui-v2-mock-peers";

/** The history's form of a code: a host ID as its ten digits; "" for a blank code. */
export function normalizeHistoryCode(code: string): string {
  const trimmed = code.trim().toUpperCase();
  const digits = trimmed.replace(/[\s-]+/g, "");
  return /^[0-9]{10}$/.test(digits) ? digits : trimmed;
}

function readEntry(value: unknown): HistoryEntry | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.code !== "string" || typeof v.lastConnectedAt !== "string") return null;
  const code = normalizeHistoryCode(v.code);
  if (!code) return null;
  const entry: HistoryEntry = {
    code,
    lastConnectedAt: v.lastConnectedAt,
    successCount: typeof v.successCount === "number" && Number.isFinite(v.successCount) ? v.successCount : 1,
  };
  if (typeof v.label === "string" && v.label.trim()) entry.label = v.label;
  if (v.unattended === true) entry.unattended = true;
  return entry;
}

const newestFirst = (a: HistoryEntry, b: HistoryEntry) =>
  a.lastConnectedAt < b.lastConnectedAt ? 1 : a.lastConnectedAt > b.lastConnectedAt ? -1 : 0;

/** Newest first, one entry per code (an older duplicate adds its count), at most the limit. */
function ordered(entries: HistoryEntry[]): HistoryEntry[] {
  const byCode = new Map<string, HistoryEntry>();
  for (const entry of [...entries].sort(newestFirst)) {
    const kept = byCode.get(entry.code);
    if (!kept) byCode.set(entry.code, { ...entry });
    else kept.successCount += entry.successCount;
  }
  return [...byCode.values()].slice(0, HISTORY_LIMIT);
}

export function loadHistory(): HistoryEntry[] {
  try {
    const raw = window.localStorage.getItem(HISTORY_KEY);
    if (!raw) return [];
    const stored: unknown = JSON.parse(raw);
    if (!Array.isArray(stored)) return [];
    return ordered(stored.map(readEntry).filter((e): e is HistoryEntry => e !== null));
  } catch {
    return [];
  }
}

function saveHistory(entries: HistoryEntry[]): void {
  try {
    window.localStorage.setItem(HISTORY_KEY, JSON.stringify(ordered(entries)));
  } catch {
    // storage full or denied
  }
}

/** Records one successful connection to `code`: now, and one more success. */
export function addHistoryEntry(code: string, now: Date = new Date()): void {
  const key = normalizeHistoryCode(code);
  if (!key) return;
  const entries = loadHistory();
  const existing = entries.find((e) => e.code === key);
  const rest = entries.filter((e) => e.code !== key);
  const entry: HistoryEntry = {
    ...existing,
    code: key,
    lastConnectedAt: now.toISOString(),
    successCount: (existing?.successCount ?? 0) + 1,
  };
  saveHistory([entry, ...rest]);
}

/** Removes every entry of `code` (in any of its written forms). */
export function forgetHistoryEntry(code: string): void {
  const key = normalizeHistoryCode(code);
  saveHistory(loadHistory().filter((e) => e.code !== key));
}

export function clearHistory(): void {
  try {
    window.localStorage.removeItem(HISTORY_KEY);
  } catch {
    // storage denied
  }
}

// ---- demo mode -------------------------------------------------------------------

export function isDemoPeersEnabled(): boolean {
  try {
    return window.localStorage.getItem(DEMO_PEERS_KEY) === "1";
  } catch {
    return false;
  }
}

export function setDemoPeersEnabled(on: boolean): void {
  try {
    if (on) window.localStorage.setItem(DEMO_PEERS_KEY, "1");
    else window.localStorage.removeItem(DEMO_PEERS_KEY);
  } catch {
    // storage denied
  }
}

export const DEMO_DEVICE_NAMES = [
  "Windows 11 · Ofis",
  "Windows 11 · Ev",
  "Ubuntu 24.04 · Stüdyo",
  "macOS 14 · MBP",
  "Windows 10 · Salon PC",
] as const;

const MINUTE = 60_000;

/** Six sample peers, their times counted back from `now`. */
export function demoPeers(now: number = Date.now()): HistoryEntry[] {
  const ago = (ms: number) => new Date(now - ms).toISOString();
  return [
    { code: "XTR-9QZ-PAW", label: "Ofis PC", lastConnectedAt: ago(MINUTE), successCount: 14, unattended: true },
    { code: "QRR-G8V-PFK", label: "Annemin laptop'u", lastConnectedAt: ago(15 * MINUTE), successCount: 6 },
    { code: "MFN-2JK-7TH", label: "Stüdyo iMac", lastConnectedAt: ago(120 * MINUTE), successCount: 3 },
    { code: "BCD-3EF-GHJ", label: "Salon PC", lastConnectedAt: ago(26 * 60 * MINUTE), successCount: 22 },
    { code: "ZZZ-XXX-YYY", lastConnectedAt: ago(5 * 24 * 60 * MINUTE), successCount: 1 },
    { code: "AAA-BBB-CCC", lastConnectedAt: ago(30 * 24 * 60 * MINUTE), successCount: 2 },
  ];
}

/** 32-bit FNV-1a over the UTF-16 code units of `text`. */
export function fnv1a32(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

export type PresenceStatus = "online" | "offline" | "paired";

export interface Peer extends HistoryEntry {
  presence: { status: PresenceStatus; rttMs?: number; device?: string };
}

/** The entries as peers. No presence service exists: only demo mode shows anyone online. */
export function withPresence(entries: HistoryEntry[], demo: boolean = isDemoPeersEnabled()): Peer[] {
  const list = demo && entries.length === 0 ? demoPeers() : entries;
  return list.map((entry) => {
    if (!demo) return { ...entry, presence: { status: "offline" } };
    const h = fnv1a32(entry.code);
    const status: PresenceStatus = entry.unattended ? "paired" : h % 10 < 4 ? "online" : "offline";
    const presence: Peer["presence"] = { status, device: DEMO_DEVICE_NAMES[h % 5] };
    if (status === "online") presence.rttMs = 20 + (h % 120);
    return { ...entry, presence };
  });
}

export type StatKey = "sessions_this_week" | "total_connects" | "success_rate" | "avg_rtt";

export interface Statistic {
  key: StatKey;
  value: string;
  isMock: boolean;
}

const WEEK_MS = 7 * 86_400_000;

/** The four tiles, always from the stored history (never the demo list). */
export function connectionStats(demo: boolean = isDemoPeersEnabled(), now: number = Date.now()): Statistic[] {
  const entries = loadHistory();
  const thisWeek = entries.filter((e) => {
    const at = Date.parse(e.lastConnectedAt);
    return Number.isFinite(at) && now - at < WEEK_MS;
  }).length;
  const total = entries.reduce((sum, e) => sum + (e.successCount ?? 0), 0);
  return [
    { key: "sessions_this_week", value: String(thisWeek), isMock: false },
    { key: "total_connects", value: String(total), isMock: false },
    { key: "success_rate", value: demo ? "93%" : "—", isMock: true },
    { key: "avg_rtt", value: demo ? "31 ms" : "—", isMock: true },
  ];
}

/** A past time as a short relative text; the translation function gives the words. */
export function relativeTime(iso: string, t: (key: string, o?: Record<string, unknown>) => string, now: number = Date.now()): string {
  const at = Date.parse(iso);
  if (!Number.isFinite(at)) return "—";
  const m = Math.floor((now - at) / 60_000);
  if (m < 1) return t("history.just_now");
  if (m < 60) return t("history.min_ago", { count: m });
  const h = Math.floor(m / 60);
  if (h < 24) return t("history.hour_ago", { count: h });
  return t("history.day_ago", { count: Math.floor(h / 24) });
}
