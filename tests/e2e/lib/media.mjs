// Helpers for the media tests and benchmarks: the page's window.vorlanMedia (viewer/media.js),
// the host's "app:perf" events, the host's log lines on stderr, and small statistics.
import { colorClose, parseColor, waitFor } from "./harness.mjs";

/** The fields of an "app:perf" payload, in the order the host writes them. */
export const PERF_FIELDS = [
  "backendLabel",
  "tier",
  "width",
  "height",
  "targetFps",
  "targetBitrateKbps",
  "encodeMsAvg",
  "encodeMsPeak",
  "fps",
  "kbps",
  "framesEncoded",
  "framesSent",
  "keyframes",
  "bytesSent",
];
/** Whole-number fields of "app:perf"; the others but the two texts are 32-bit floats (or null). */
export const PERF_INTEGERS = ["width", "height", "targetFps", "targetBitrateKbps", "framesEncoded", "framesSent", "keyframes", "bytesSent"];
export const PERF_FLOATS = ["encodeMsAvg", "encodeMsPeak", "fps", "kbps"];

/** Calls window.vorlanMedia[method](...args) in the viewer's page. */
export function media(viewer, method, ...args) {
  return viewer.page.evaluate(([m, a]) => window.vorlanMedia[m](...a), [method, args]);
}

/** The host's "app:perf" events from event index `since` on ({at, payload}). */
export function perfEvents(host, since = 0) {
  return host
    .events()
    .slice(since)
    .filter((e) => e.event === "app:perf");
}

/** Waits for a non-null "app:perf" (from index `since`); resolves with the event. */
export function waitForPerf(host, { since = 0, timeout = 15_000, pred = () => true } = {}) {
  return host.waitForEvent((e) => e.event === "app:perf" && e.payload !== null && pred(e.payload), {
    since,
    timeout,
    what: '"app:perf" with statistics',
  });
}

// ---- the host's log (stderr) ----------------------------------------------------------------

const LOG_LINE = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z\s+(\w+) (\S+): (.*)$/;

/**
 * The host's log lines as records {time (ms since 1970, fractional), level, target, text}, those
 * at or after `after` (ms since 1970) when given. The host logs with the wall clock, so times
 * compare with Date.now() of this process.
 */
export function hostLog(host, { after } = {}) {
  const out = [];
  for (const line of host.stderr().split("\n")) {
    const m = LOG_LINE.exec(line);
    if (!m) continue;
    const time = Date.parse(`${m[1].slice(0, 23)}Z`) + Number(m[1].slice(23)) / 1000;
    if (after !== undefined && time < after) continue;
    out.push({ time, level: m[2], target: m[3], text: m[4] });
  }
  return out;
}

/** Whether a log record's message is `message` (its fields follow after a space). */
export function isMessage(record, message) {
  return record.text === message || record.text.startsWith(`${message} `);
}

/** The value of field `name` of a log record (fields are written name=value, space-separated). */
export function logField(record, name) {
  const m = new RegExp(`(?:^| )${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}=(\\S*)`).exec(record.text);
  return m ? m[1] : null;
}

/** Waits until the host logged `message` (at or after `after`); resolves with the record. */
export function waitForLog(host, message, { after, timeout = 10_000 } = {}) {
  return waitFor(() => hostLog(host, { after }).find((r) => isMessage(r, message)) ?? null, {
    timeout,
    what: `the host's log line "${message}"`,
  });
}

// ---- pictures -----------------------------------------------------------------------------

/** A region in the middle of a picture of `width` x `height`, away from the stamp in the top row. */
export function middleRect(width, height, size = 160) {
  return { x: Math.floor((width - size) / 2), y: Math.floor((height - size) / 2), w: size, h: size };
}

/**
 * Paints `color` on the host's screen (`paint(color)`) and times it to the first presented frame
 * that shows it in `rect`. Resolves with {paintMs (the paint command itself), shownMs (from the
 * start of the paint to the display of that frame), receivedMs (to its arrival), color}. Times
 * come from this process's and the page's wall clocks, which are the same clock.
 */
export async function timePaint(viewer, paint, color, { tolerance = 28, rect, timeout = 10_000 } = {}) {
  const expected = parseColor(color);
  await media(viewer, "watchColor", expected, tolerance, rect);
  const start = Date.now();
  await paint(color);
  const painted = Date.now();
  let last = null;
  const watched = await waitFor(
    async () => {
      last = await media(viewer, "watched");
      return last?.seen ? last : null;
    },
    { timeout, interval: 20, what: `the picture to show ${color}` },
  ).catch((e) => {
    e.message += ` (last seen ${JSON.stringify(last)})`;
    throw e;
  });
  const seen = watched.seen;
  return {
    paintMs: painted - start,
    shownMs: seen.shownWall - start,
    receivedMs: seen.receivedWall === null ? null : seen.receivedWall - start,
    color: seen.color,
    close: colorClose(seen.color, expected, tolerance),
  };
}

// ---- statistics ---------------------------------------------------------------------------

/** The q-quantile (0..1) of `values` by the nearest rank; null for none. */
export function quantile(values, q) {
  const v = values.filter((x) => x !== null && x !== undefined && Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  return v[Math.min(v.length - 1, Math.max(0, Math.ceil(q * v.length) - 1))];
}

export const median = (values) => quantile(values, 0.5);
