// The backend bridge: the only code of the interface that talks to the desktop
// program. Every wrapper first asks whether the page runs inside the program; outside
// it, each answers with a built-in value, does nothing, or refuses.
import { nativeObject } from "./native";
import {
  BROWSER_APP_INFO,
  BROWSER_VIEWER_CONFIG,
  DEFAULT_BANDWIDTH_PROFILE,
  MISSING_SERVICE_STATE,
  SAMPLE_PASSWORD_INFO,
  sampleSnapshot,
} from "./defaults";
import type {
  AppInfo,
  AppSnapshot,
  BandwidthProfile,
  PasswordInfo,
  PerfTelemetry,
  SavedDevice,
  ServiceState,
  TrayMenuLabels,
  TrustLevel,
  UpdateInfo,
  UpdateProgress,
  ViewerConfig,
} from "./types";

export * from "./types";
export * from "./defaults";
export type { VorlanNative } from "./native";

export type Unlisten = () => void;

/** True when the page runs inside the desktop program. */
export function isDesktop(): boolean {
  return nativeObject() !== undefined;
}

/** The window the page runs in inside the desktop program, else null. */
export function windowLabel(): "main" | "overlay" | null {
  return nativeObject()?.windowLabel ?? null;
}

// The framework modules are loaded on first use; later calls reuse them.
let coreModule: Promise<typeof import("./framework/core")> | undefined;
let eventModule: Promise<typeof import("./framework/event")> | undefined;
let updaterModule: Promise<typeof import("./framework/updater")> | undefined;

const loadCore = () => (coreModule ??= import("./framework/core"));
const loadEvent = () => (eventModule ??= import("./framework/event"));
const loadUpdater = () => (updaterModule ??= import("./framework/updater"));

/** Invokes a backend command; only used inside the desktop program. */
export async function invokeCommand<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const core = await loadCore();
  return core.invoke<T>(cmd, args);
}

// ---- commands ----------------------------------------------------------------

export async function getAppInfo(): Promise<AppInfo> {
  if (!isDesktop()) return { ...BROWSER_APP_INFO };
  return invokeCommand<AppInfo>("get_app_info");
}

export async function getViewerConfig(): Promise<ViewerConfig> {
  if (!isDesktop()) {
    return {
      signalingUrl: BROWSER_VIEWER_CONFIG.signalingUrl,
      iceServers: BROWSER_VIEWER_CONFIG.iceServers.map((s) => ({ ...s })),
    };
  }
  return invokeCommand<ViewerConfig>("get_viewer_config");
}

export async function viewerDisconnect(): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("viewer_disconnect");
}

export async function computePasswordProof(hostId: string, password: string): Promise<string> {
  if (!isDesktop()) {
    throw new Error("compute_password_proof needs the Vorlan desktop app");
  }
  return invokeCommand<string>("compute_password_proof", { hostId, password });
}

/** Decodes the bytes of a dropped file, whichever binary form the program used. */
export function toBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) {
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }
  if (typeof value === "string") {
    const text = atob(value);
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out;
  }
  if (Array.isArray(value)) {
    const out = new Uint8Array(value.length);
    for (let i = 0; i < value.length; i++) {
      const b = value[i];
      if (typeof b !== "number" || !Number.isInteger(b) || b < 0 || b > 255) {
        throw new Error(`read_dropped_file returned a non-byte value at ${i}`);
      }
      out[i] = b;
    }
    return out;
  }
  throw new Error("read_dropped_file returned no file data");
}

export async function readDroppedFile(path: string): Promise<Uint8Array | null> {
  if (!isDesktop()) return null;
  return toBytes(await invokeCommand<unknown>("read_dropped_file", { path }));
}

// ---- files the host sends to this viewer, written by the program as they arrive ----

export async function incomingFileBegin(transferId: string, filename: string, size: number): Promise<string> {
  const r = await invokeCommand<{ name: string }>("incoming_file_begin", { transferId, filename, size });
  return r.name;
}

/** One chunk frame (transfer id, offset, payload), crossing to the program as bytes. */
export async function incomingFileWrite(frame: Uint8Array): Promise<void> {
  const core = await loadCore();
  await core.invoke("incoming_file_write", frame as unknown as Record<string, unknown>);
}

export async function incomingFileFinish(transferId: string, sha256: string): Promise<string> {
  const r = await invokeCommand<{ name: string }>("incoming_file_finish", { transferId, sha256 });
  return r.name;
}

export async function incomingFileAbort(transferId: string): Promise<void> {
  await invokeCommand("incoming_file_abort", { transferId });
}

export async function startHost(): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("start_host");
}

export async function stopHost(): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("stop_host");
}

export async function getHostSnapshot(): Promise<AppSnapshot | null> {
  if (!isDesktop()) return sampleSnapshot();
  const snapshot = await invokeCommand<AppSnapshot | null | undefined>("get_host_snapshot");
  return snapshot ?? null;
}

export async function acceptPending(mode: "host" | "normal" = "host"): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("accept_pending", { mode });
}

export async function rejectPending(): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("reject_pending");
}

export async function disconnectActiveHost(): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("disconnect_active_host");
}

export async function regenerateCode(): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("regenerate_code");
}

export async function getPasswordInfo(): Promise<PasswordInfo> {
  if (!isDesktop()) return { ...SAMPLE_PASSWORD_INFO };
  return invokeCommand<PasswordInfo>("get_password_info");
}

export async function setPasswordAutoRotate(days: number | null): Promise<PasswordInfo> {
  if (!isDesktop()) return { ...SAMPLE_PASSWORD_INFO, autoRotateDays: days };
  return invokeCommand<PasswordInfo>("set_password_auto_rotate", { days });
}

export async function getBandwidthProfile(): Promise<BandwidthProfile> {
  if (!isDesktop()) return { ...DEFAULT_BANDWIDTH_PROFILE };
  return invokeCommand<BandwidthProfile>("get_bandwidth_profile");
}

export async function setBandwidthProfile(profile: BandwidthProfile): Promise<BandwidthProfile> {
  if (!isDesktop()) return profile;
  return invokeCommand<BandwidthProfile>("set_bandwidth_profile", { profile });
}

function serviceCommand(cmd: string): () => Promise<ServiceState> {
  return async () => {
    if (!isDesktop()) return { ...MISSING_SERVICE_STATE };
    return invokeCommand<ServiceState>(cmd);
  };
}

export const getServiceState = serviceCommand("get_service_state");
export const installService = serviceCommand("install_vorlan_service");
export const uninstallService = serviceCommand("uninstall_vorlan_service");
export const startService = serviceCommand("start_vorlan_service");
export const stopService = serviceCommand("stop_vorlan_service");

export async function sendFileToViewer(path: string): Promise<void> {
  if (!isDesktop()) {
    throw new Error("sending files is for the host inside the Vorlan desktop app");
  }
  await invokeCommand("send_file_to_viewer", { path });
}

export async function grantControl(): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("grant_control");
}

/** Tells the session's viewer that its request for control was refused. */
export async function denyControl(): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("deny_control");
}

export async function setTrayTooltip(text: string): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("set_tray_tooltip", { text });
}

export async function setTrayMenuLabels(labels: TrayMenuLabels): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("set_tray_menu_labels", { labels });
}

export async function listSavedDevices(): Promise<SavedDevice[]> {
  if (!isDesktop()) return [];
  try {
    const devices = await invokeCommand<SavedDevice[] | null>("list_saved_devices");
    return Array.isArray(devices) ? devices : [];
  } catch (err) {
    console.warn("[vorlan] list_saved_devices unavailable:", err);
    return [];
  }
}

export interface SaveDeviceInput {
  hostId: string;
  label: string;
  password?: string | null;
  trust: TrustLevel;
}

export async function saveDevice(input: SaveDeviceInput): Promise<SavedDevice | null> {
  if (!isDesktop()) return null;
  return invokeCommand<SavedDevice>("save_device", {
    hostId: input.hostId,
    label: input.label,
    password: input.password ?? null,
    trust: input.trust,
  });
}

export async function forgetDevice(hostId: string): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("forget_device", { hostId });
}

export async function updateSavedDeviceTrust(hostId: string, trust: TrustLevel): Promise<void> {
  if (!isDesktop()) return;
  await invokeCommand("update_saved_device_trust", { hostId, trust });
}

export async function touchSavedDevice(hostId: string): Promise<void> {
  if (!isDesktop()) return;
  try {
    await invokeCommand("touch_saved_device", { hostId });
  } catch (err) {
    console.warn("[vorlan] touch_saved_device failed:", err);
  }
}

// ---- events ------------------------------------------------------------------

const noop: Unlisten = () => {};

async function subscribe<T>(event: string, cb: (payload: T) => void): Promise<Unlisten> {
  if (!isDesktop()) return noop;
  const events = await loadEvent();
  return events.listen<T>(event, cb);
}

export function onSnapshot(cb: (snapshot: AppSnapshot) => void): Promise<Unlisten> {
  return subscribe<AppSnapshot>("app:snapshot", (payload) => cb(payload));
}

export function onPerf(cb: (perf: PerfTelemetry | null) => void): Promise<Unlisten> {
  return subscribe<PerfTelemetry | null>("app:perf", (payload) => cb(payload ?? null));
}

export function onControlRequest(cb: () => void): Promise<Unlisten> {
  return subscribe<unknown>("app:control_request", () => cb());
}

// ---- updater -----------------------------------------------------------------

export async function checkForUpdate(): Promise<UpdateInfo | null> {
  if (!isDesktop()) return null;
  try {
    const updater = await loadUpdater();
    const update = await updater.check();
    if (!update) return null;
    return {
      version: update.version,
      currentVersion: update.currentVersion,
      notes: update.body ?? null,
      date: update.date ?? null,
    };
  } catch (err) {
    console.warn("[vorlan] updater check failed:", err);
    return null;
  }
}

export async function downloadAndInstallUpdate(
  onProgress?: (progress: UpdateProgress) => void,
): Promise<void> {
  if (!isDesktop()) return;
  const updater = await loadUpdater();
  const update = await updater.check();
  if (!update) throw new Error("no update available");
  let downloaded = 0;
  let contentLength: number | null = null;
  await update.downloadAndInstall((e) => {
    if (!onProgress) return;
    switch (e.event) {
      case "Started":
        contentLength = typeof e.data?.contentLength === "number" ? e.data.contentLength : null;
        onProgress({ status: "started", downloaded: 0, contentLength });
        break;
      case "Progress":
        downloaded += e.data.chunkLength;
        onProgress({ status: "downloading", downloaded, contentLength });
        break;
      case "Finished":
        onProgress({ status: "finished", downloaded, contentLength });
        break;
    }
  });
}
