// Built-in values the bridge answers with outside the desktop program, so that
// every page renders in an ordinary browser.
import type {
  AppInfo,
  AppSnapshot,
  BandwidthProfile,
  PasswordInfo,
  ServiceState,
  ViewerConfig,
} from "./types";

/** The default signaling server; the backend uses the same one when none is configured. */
export const DEFAULT_SIGNALING_URL = "wss://signal.vorlan.app/ws";

/** The public STUN server the viewer falls back to. */
export const DEFAULT_STUN_URL = "stun:stun.l.google.com:19302";

export const BROWSER_VIEWER_CONFIG: ViewerConfig = {
  signalingUrl: DEFAULT_SIGNALING_URL,
  iceServers: [{ urls: [DEFAULT_STUN_URL] }],
};

export const BROWSER_APP_INFO: AppInfo = {
  platform: "browser",
  hostAvailable: false,
  version: "0.0.0-dev",
  signalingUrl: DEFAULT_SIGNALING_URL,
};

export const SAMPLE_HOST_ID = "482-915-3076";
export const SAMPLE_PIN = "274-618";

export const SAMPLE_PASSWORD_INFO: PasswordInfo = {
  pin: SAMPLE_PIN,
  lastRotatedAt: Math.floor(Date.now() / 1000),
  autoRotateDays: null,
};

export const DEFAULT_BANDWIDTH_PROFILE: BandwidthProfile = { preset: "auto" };

export const MISSING_SERVICE_STATE: ServiceState = {
  state: "missing",
  binPath: null,
  processId: null,
};

/** A fresh sample of the host state on every call. */
export function sampleSnapshot(): AppSnapshot {
  return {
    hostId: SAMPLE_HOST_ID,
    password: SAMPLE_PIN,
    status: { kind: "idle" },
    signalingUrl: DEFAULT_SIGNALING_URL,
    logPath: "C:\\Users\\vorlan\\AppData\\Roaming\\Vorlan\\logs",
    monitors: [],
    activeMonitorIndex: null,
    autoAccept: false,
    clipboardActive: true,
  };
}
