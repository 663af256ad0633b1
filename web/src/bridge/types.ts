// Records exchanged with the backend. Field names are those of the command surface.

export type AppStatus =
  | { kind: "initializing" }
  | { kind: "idle" }
  | { kind: "pending_viewer"; viewer_id: string }
  | { kind: "connecting"; viewer_id: string }
  | { kind: "connected"; viewer_id: string }
  | { kind: "signaling_error"; message: string; code?: string }
  | { kind: "shutting_down" };

export type AppStatusKind = AppStatus["kind"];

export interface MonitorInfo {
  index: number;
  name: string;
  width: number;
  height: number;
  x: number;
  y: number;
  isPrimary: boolean;
}

export interface AppSnapshot {
  hostId?: string | null;
  password?: string | null;
  status: AppStatus;
  signalingUrl: string;
  logPath?: string | null;
  monitors: MonitorInfo[];
  activeMonitorIndex?: number | null;
  autoAccept: boolean;
  clipboardActive: boolean;
}

export interface AppInfo {
  platform: string;
  hostAvailable: boolean;
  version: string;
  signalingUrl: string;
}

export interface IceServer {
  urls: string[] | string;
  username?: string;
  credential?: string;
}

export interface ViewerConfig {
  signalingUrl: string;
  iceServers: IceServer[];
}

export interface PasswordInfo {
  pin: string;
  lastRotatedAt: number;
  autoRotateDays: number | null;
}

export type BandwidthProfile =
  | { preset: "auto" }
  | { preset: "low" }
  | { preset: "medium" }
  | { preset: "high" }
  | { preset: "manual"; fps: number; bitrateKbps: number };

export type ServiceStateName =
  | "missing"
  | "stopped"
  | "start_pending"
  | "stop_pending"
  | "running"
  | "continue_pending"
  | "pause_pending"
  | "paused";

export interface ServiceState {
  state: ServiceStateName | string;
  binPath: string | null;
  processId: number | null;
}

export type TrustLevel = "host" | "normal";

export interface SavedDevice {
  hostId: string;
  label: string;
  password: string | null;
  trust: TrustLevel;
  addedAt: number;
  lastConnectedAt: number | null;
}

export interface TrayMenuLabels {
  status: string;
  showWindow: string;
  regenerate: string;
  disconnect: string;
  quit: string;
}

export interface PerfTelemetry {
  backendLabel: string;
  tier: string;
  width: number;
  height: number;
  targetFps: number;
  targetBitrateKbps: number;
  encodeMsAvg: number;
  encodeMsPeak: number;
  fps: number;
  kbps: number;
  framesEncoded: number;
  framesSent: number;
  keyframes: number;
  bytesSent: number;
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
}

export interface UpdateProgress {
  status: "started" | "downloading" | "finished";
  downloaded: number;
  contentLength: number | null;
}
