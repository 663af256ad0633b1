// What the viewer takes from the host over "control" and signaling, and how much of it: a host
// the user connected to can send anything, at any rate, and the page must stay usable.
//
// - ControlGate reads each "control" message against a per-second budget, a size bound and a
//   nesting bound, before any JSON is parsed, and says once per kind and session what it drops.
// - validateMonitors takes a host's monitor list only when every entry reads as a monitor.
// Pure and synchronous; the session owns one gate per connection.
import type { MonitorInfo } from "../bridge";

/** "control" messages read per second; the host sends a handful in real use. */
export const CONTROL_BUDGET_PER_SECOND = 500;
/** The longest "control" text read (a clipboard of 64 KiB, escaped, fits well). */
export const MAX_CONTROL_MESSAGE_CHARS = 1024 * 1024;
/** The deepest nesting of arrays and objects read; the host's messages have three levels. */
export const MAX_CONTROL_DEPTH = 8;
/** The most monitors a list may hold. */
export const MAX_MONITORS = 64;
/** The largest monitor side, in pixels. */
export const MAX_MONITOR_SIDE = 65_535;
/** Candidates taken from the host per connection, before and after its offer together. */
export const MAX_REMOTE_CANDIDATES = 300;

export type DropKind = "over_budget" | "oversized" | "too_deep" | "malformed" | "unknown" | "binary";

/** Whether `text` nests arrays and objects no deeper than `max` (strings are skipped). */
export function nestsWithin(text: string, max: number): boolean {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++; // backslash: the next character is escaped
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x7b || c === 0x5b) {
      if (++depth > max) return false;
    } else if (c === 0x7d || c === 0x5d) {
      depth--;
    }
  }
  return true;
}

/** One connection's reader of "control" messages. */
export class ControlGate {
  private windowStart = Number.NEGATIVE_INFINITY;
  private count = 0;
  private readonly said = new Set<DropKind>();

  constructor(
    private readonly now: () => number,
    private readonly warn: (...args: unknown[]) => void,
    private readonly budget = CONTROL_BUDGET_PER_SECOND,
  ) {}

  /** The message as an object with a `type`, or null when it is dropped. */
  read(data: unknown): Record<string, unknown> | null {
    const t = this.now();
    if (t - this.windowStart >= 1000) {
      this.windowStart = t;
      this.count = 0;
    }
    if (++this.count > this.budget) return this.drop("over_budget", `more than ${this.budget} per second`);
    if (typeof data !== "string") return this.drop("binary", "binary data");
    if (data.length > MAX_CONTROL_MESSAGE_CHARS) return this.drop("oversized", `${data.length} characters`);
    if (!nestsWithin(data, MAX_CONTROL_DEPTH)) return this.drop("too_deep", `nested deeper than ${MAX_CONTROL_DEPTH}`);
    let parsed: unknown;
    try {
      parsed = JSON.parse(data);
    } catch {
      return this.drop("malformed", data.slice(0, 80));
    }
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed) || typeof (parsed as { type?: unknown }).type !== "string") {
      return this.drop("malformed", data.slice(0, 80));
    }
    return parsed as Record<string, unknown>;
  }

  /** While the budget is spent: the milliseconds until the next second's budget, else 0. */
  spentFor(): number {
    return this.count > this.budget ? Math.max(0, this.windowStart + 1000 - this.now()) : 0;
  }

  /** Drops one message; the first of each kind says so, the rest go quietly. */
  drop(kind: DropKind, detail: string): null {
    if (!this.said.has(kind)) {
      this.said.add(kind);
      this.warn(`[vorlan] control message dropped (${kind}; further ones go unlogged):`, detail);
    }
    return null;
  }
}

const isIndex = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 0 && (v as number) <= MAX_MONITOR_SIDE;
const isSide = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 1 && (v as number) <= MAX_MONITOR_SIDE;
const isOffset = (v: unknown): v is number => v === undefined || (Number.isInteger(v) && Math.abs(v as number) <= 1_000_000);

/**
 * The host's monitor list when it reads as one: at most MAX_MONITORS entries, each with an
 * integer index (no two alike), integer sides of 1 to 65535 pixels, a text name and at most one
 * flagged primary (a boolean). Otherwise the reason it is refused.
 */
export function validateMonitors(list: unknown): { ok: true; monitors: MonitorInfo[] } | { ok: false; reason: string } {
  if (!Array.isArray(list)) return { ok: false, reason: "not a list" };
  if (list.length > MAX_MONITORS) return { ok: false, reason: `${list.length} monitors, more than ${MAX_MONITORS}` };
  const monitors: MonitorInfo[] = [];
  const seen = new Set<number>();
  let primaries = 0;
  for (const [i, m] of list.entries()) {
    if (typeof m !== "object" || m === null || Array.isArray(m)) return { ok: false, reason: `entry ${i} is not a monitor` };
    const e = m as Record<string, unknown>;
    if (!isIndex(e.index) || seen.has(e.index)) return { ok: false, reason: `entry ${i}: bad index` };
    if (!isSide(e.width) || !isSide(e.height)) return { ok: false, reason: `entry ${i}: bad size` };
    if (e.name !== undefined && typeof e.name !== "string") return { ok: false, reason: `entry ${i}: bad name` };
    if (e.isPrimary !== undefined && typeof e.isPrimary !== "boolean") return { ok: false, reason: `entry ${i}: bad primary flag` };
    if (!isOffset(e.x) || !isOffset(e.y)) return { ok: false, reason: `entry ${i}: bad position` };
    if (e.isPrimary === true && ++primaries > 1) return { ok: false, reason: "more than one primary monitor" };
    seen.add(e.index);
    monitors.push({
      index: e.index,
      name: typeof e.name === "string" ? e.name.slice(0, 256) : "",
      width: e.width,
      height: e.height,
      x: (e.x as number | undefined) ?? 0,
      y: (e.y as number | undefined) ?? 0,
      isPrimary: e.isPrimary === true,
    });
  }
  return { ok: true, monitors };
}
