// The viewer's history: the hosts it has connected to, newest first, in local storage.
// Every storage error is swallowed: the history is a convenience, never a reason to fail.

export interface HistoryEntry {
  /** The host code as the session was opened with it (trimmed, upper-cased). */
  code: string;
  label?: string;
  /** ISO 8601, UTC, with milliseconds. */
  lastConnectedAt: string;
  successCount: number;
  unattended?: boolean;
}

export const HISTORY_KEY = "vorlan:history:v1";
export const HISTORY_LIMIT = 25;

function readEntry(value: unknown): HistoryEntry | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.code !== "string" || !v.code || typeof v.lastConnectedAt !== "string") return null;
  const entry: HistoryEntry = {
    code: v.code,
    lastConnectedAt: v.lastConnectedAt,
    successCount: typeof v.successCount === "number" && Number.isFinite(v.successCount) ? v.successCount : 1,
  };
  if (typeof v.label === "string" && v.label.trim()) entry.label = v.label;
  if (v.unattended === true) entry.unattended = true;
  return entry;
}

function ordered(entries: HistoryEntry[]): HistoryEntry[] {
  return [...entries]
    .sort((a, b) => (a.lastConnectedAt < b.lastConnectedAt ? 1 : a.lastConnectedAt > b.lastConnectedAt ? -1 : 0))
    .slice(0, HISTORY_LIMIT);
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
  const entries = loadHistory();
  const existing = entries.find((e) => e.code === code);
  const rest = entries.filter((e) => e.code !== code);
  const entry: HistoryEntry = {
    ...existing,
    code,
    lastConnectedAt: now.toISOString(),
    successCount: (existing?.successCount ?? 0) + 1,
  };
  saveHistory([entry, ...rest]);
}

/** Forgets every entry. */
export function clearHistory(): void {
  try {
    window.localStorage.removeItem(HISTORY_KEY);
  } catch {
    // storage unavailable
  }
}

export const DEMO_PEERS_KEY = "vorlan:ui-v2-mock-peers";

/** Whether the connections page shows made-up presence and sample peers. */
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
    // storage unavailable
  }
}
