// The value rules of the settings tabs: how typed numbers are read and limited, and how
// the backend's answers are checked before a tab shows them. Pure functions, no React.
import type { BandwidthProfile, PasswordInfo, PerfTelemetry, ServiceState } from "../../bridge";

export const AUTO_ROTATE_DEFAULT_DAYS = 30;
export const AUTO_ROTATE_MIN_DAYS = 1;
export const AUTO_ROTATE_MAX_DAYS = 365;
export const SERVICE_POLL_MS = 5000;

export type BandwidthPresetKey = BandwidthProfile["preset"];

/** What the preset buttons show; the encoder's real settings per preset are the streamer's. */
export const PRESET_DISPLAY: Readonly<Record<"low" | "medium" | "high", { fps: number; kbps: number }>> = {
  low: { fps: 15, kbps: 800 },
  medium: { fps: 20, kbps: 2000 },
  high: { fps: 30, kbps: 4000 },
};

export const FPS_RANGE = { min: 1, max: 120 } as const;
export const KBPS_RANGE = { min: 100, max: 50000 } as const;
export const MANUAL_DEFAULTS = { fps: 25, kbps: 3000 } as const;

/** A typed number field: the text read as a whole decimal number ("7.6" is 7), else 0. */
export function readWholeNumber(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) ? n : 0;
}

/** A finite number rounded into [min, max]; anything else gives the minimum. */
export function clampToRange(value: unknown, range: { min: number; max: number }): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return range.min;
  return Math.min(range.max, Math.max(range.min, Math.round(value)));
}

/** Rotation days: a finite number rounded into 1..365; anything else the default 30. */
export function clampRotateDays(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return AUTO_ROTATE_DEFAULT_DAYS;
  return Math.min(AUTO_ROTATE_MAX_DAYS, Math.max(AUTO_ROTATE_MIN_DAYS, Math.round(value)));
}

/** The text of a rejected call: an error's message, or the rejection itself as text. */
export function failureText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

/** Unix seconds as a medium date and a short time of the locale; ISO 8601 when that fails. */
export function formatRotatedAt(seconds: number, locale: string): string {
  const date = new Date(seconds * 1000);
  try {
    return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(date);
  } catch {
    try {
      return date.toISOString();
    } catch {
      return String(seconds);
    }
  }
}

const ENCODER_NAMES: ReadonlyArray<[ReadonlyArray<string>, string]> = [
  [["mf-hw", "mf(auto→hw)"], "settings.v2.encoder_display_mf_hw"],
  [["mf-sync", "mf(auto→sync)"], "settings.v2.encoder_display_mf_sync"],
  [["openh264", "mf(auto→openh264)"], "settings.v2.encoder_display_openh264"],
];

/** The text key of an encoder's display name, or null when the label is shown as it is. */
export function encoderDisplayKey(backendLabel: string): string | null {
  for (const [labels, key] of ENCODER_NAMES) if (labels.includes(backendLabel)) return key;
  return null;
}

// ---- the backend's answers -------------------------------------------------------------------

export class BadAnswerError extends Error {}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** A PasswordInfo as the tab can show it; an answer without a PIN text is refused. */
export function readPasswordInfo(value: unknown): PasswordInfo {
  if (!isRecord(value) || typeof value.pin !== "string") {
    throw new BadAnswerError("the program answered without a PIN");
  }
  return {
    pin: value.pin,
    lastRotatedAt: finite(value.lastRotatedAt) ? value.lastRotatedAt : 0,
    autoRotateDays: finite(value.autoRotateDays) && value.autoRotateDays > 0 ? value.autoRotateDays : null,
  };
}

/** A BandwidthProfile; an unknown preset, or a manual one without numbers, is refused. */
export function readBandwidthProfile(value: unknown): BandwidthProfile {
  if (isRecord(value)) {
    const preset = value.preset;
    if (preset === "auto" || preset === "low" || preset === "medium" || preset === "high") return { preset };
    if (preset === "manual" && finite(value.fps) && finite(value.bitrateKbps)) {
      return { preset, fps: value.fps, bitrateKbps: value.bitrateKbps };
    }
  }
  throw new BadAnswerError("the program answered with an unknown bandwidth profile");
}

/** A ServiceState; an answer without a state text is refused. */
export function readServiceState(value: unknown): ServiceState {
  if (!isRecord(value) || typeof value.state !== "string") {
    throw new BadAnswerError("the program answered without a service state");
  }
  return {
    state: value.state,
    binPath: typeof value.binPath === "string" ? value.binPath : null,
    processId: finite(value.processId) ? value.processId : null,
  };
}

const PERF_NUMBERS = [
  "width",
  "height",
  "targetFps",
  "targetBitrateKbps",
  "encodeMsAvg",
  "encodeMsPeak",
  "fps",
  "kbps",
  "framesEncoded",
  "keyframes",
] as const;

/** An "app:perf" payload the encoder panel can draw, or null (idle) for anything else. */
export function readPerf(value: unknown): PerfTelemetry | null {
  if (!isRecord(value) || typeof value.backendLabel !== "string") return null;
  if (!PERF_NUMBERS.every((k) => finite(value[k]))) return null;
  return value as unknown as PerfTelemetry;
}
