import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as bridge from "../src/bridge";
import { installFakeNative, type FakeNative } from "./fakeNative";

type Case = {
  name: string;
  call: () => Promise<unknown>;
  cmd: string;
  args?: Record<string, unknown>;
  answer?: unknown;
  result?: unknown;
  outside: unknown | { rejects: RegExp };
  /** How a failed command reaches the caller: passed on (default), or caught. */
  onError?: { value: unknown; log: string };
};

const snapshot = {
  hostId: "123-456-7890",
  password: "111-222",
  status: { kind: "connected", viewer_id: "v1" },
  signalingUrl: "wss://example.test/ws",
  logPath: null,
  monitors: [],
  activeMonitorIndex: 0,
  autoAccept: false,
  clipboardActive: true,
};
const pinInfo = { pin: "123-456", lastRotatedAt: 1700000000, autoRotateDays: 7 };
const service = { state: "running", binPath: "/opt/vorlan/vorlan-service", processId: 42 };
const device = { hostId: "1234567890", label: "Office", password: null, trust: "host", addedAt: 1, lastConnectedAt: null };
const manual = { preset: "manual", fps: 25, bitrateKbps: 3000 };
const labels = { status: "s", showWindow: "w", regenerate: "r", disconnect: "d", quit: "q" };

// What the wrappers answer outside the desktop program, written out: a changed built-in
// value must fail here, not be compared with itself.
const BROWSER_INFO = { platform: "browser", hostAvailable: false, version: "0.0.0-dev", signalingUrl: "wss://signal.vorlan.app/ws" };
const BROWSER_CONFIG = { signalingUrl: "wss://signal.vorlan.app/ws", iceServers: [{ urls: ["stun:stun.l.google.com:19302"] }] };
const MISSING = { state: "missing", binPath: null, processId: null };
const SAMPLE_PIN_INFO = { pin: "274-618", lastRotatedAt: expect.any(Number), autoRotateDays: null };
const SAMPLE_SNAPSHOT = {
  hostId: "482-915-3076",
  password: "274-618",
  status: { kind: "idle" },
  signalingUrl: "wss://signal.vorlan.app/ws",
  logPath: expect.any(String),
  monitors: [],
  activeMonitorIndex: null,
  autoAccept: false,
  clipboardActive: true,
};

const CASES: Case[] = [
  { name: "getAppInfo", call: () => bridge.getAppInfo(), cmd: "get_app_info", answer: { platform: "windows", hostAvailable: true, version: "0.6.1", signalingUrl: "wss://x/ws" }, result: { platform: "windows", hostAvailable: true, version: "0.6.1", signalingUrl: "wss://x/ws" }, outside: BROWSER_INFO },
  { name: "getViewerConfig", call: () => bridge.getViewerConfig(), cmd: "get_viewer_config", answer: { signalingUrl: "wss://x/ws", iceServers: [] }, result: { signalingUrl: "wss://x/ws", iceServers: [] }, outside: BROWSER_CONFIG },
  { name: "viewerDisconnect", call: () => bridge.viewerDisconnect(), cmd: "viewer_disconnect", result: undefined, outside: undefined },
  { name: "computePasswordProof", call: () => bridge.computePasswordProof("123-456-7890", "111 222"), cmd: "compute_password_proof", args: { hostId: "123-456-7890", password: "111 222" }, answer: "$argon2id$v=19$...", result: "$argon2id$v=19$...", outside: { rejects: /desktop app/ } },
  { name: "readDroppedFile", call: () => bridge.readDroppedFile("/tmp/a.bin"), cmd: "read_dropped_file", args: { path: "/tmp/a.bin" }, answer: "AAEC/w==", result: new Uint8Array([0, 1, 2, 255]), outside: null },
  { name: "startHost", call: () => bridge.startHost(), cmd: "start_host", result: undefined, outside: undefined },
  { name: "stopHost", call: () => bridge.stopHost(), cmd: "stop_host", result: undefined, outside: undefined },
  { name: "getHostSnapshot", call: () => bridge.getHostSnapshot(), cmd: "get_host_snapshot", answer: snapshot, result: snapshot, outside: SAMPLE_SNAPSHOT },
  { name: "acceptPending (no mode)", call: () => bridge.acceptPending(), cmd: "accept_pending", args: { mode: "host" }, result: undefined, outside: undefined },
  { name: "acceptPending normal", call: () => bridge.acceptPending("normal"), cmd: "accept_pending", args: { mode: "normal" }, result: undefined, outside: undefined },
  { name: "rejectPending", call: () => bridge.rejectPending(), cmd: "reject_pending", result: undefined, outside: undefined },
  { name: "disconnectActiveHost", call: () => bridge.disconnectActiveHost(), cmd: "disconnect_active_host", result: undefined, outside: undefined },
  { name: "regenerateCode", call: () => bridge.regenerateCode(), cmd: "regenerate_code", result: undefined, outside: undefined },
  { name: "getPasswordInfo", call: () => bridge.getPasswordInfo(), cmd: "get_password_info", answer: pinInfo, result: pinInfo, outside: SAMPLE_PIN_INFO },
  { name: "setPasswordAutoRotate", call: () => bridge.setPasswordAutoRotate(14), cmd: "set_password_auto_rotate", args: { days: 14 }, answer: { ...pinInfo, autoRotateDays: 14 }, result: { ...pinInfo, autoRotateDays: 14 }, outside: { ...SAMPLE_PIN_INFO, autoRotateDays: 14 } },
  { name: "setPasswordAutoRotate off", call: () => bridge.setPasswordAutoRotate(null), cmd: "set_password_auto_rotate", args: { days: null }, answer: { ...pinInfo, autoRotateDays: null }, result: { ...pinInfo, autoRotateDays: null }, outside: { ...SAMPLE_PIN_INFO, autoRotateDays: null } },
  { name: "getBandwidthProfile", call: () => bridge.getBandwidthProfile(), cmd: "get_bandwidth_profile", answer: manual, result: manual, outside: { preset: "auto" } },
  { name: "setBandwidthProfile", call: () => bridge.setBandwidthProfile(manual as bridge.BandwidthProfile), cmd: "set_bandwidth_profile", args: { profile: manual }, answer: { preset: "high" }, result: { preset: "high" }, outside: manual },
  { name: "getServiceState", call: () => bridge.getServiceState(), cmd: "get_service_state", answer: service, result: service, outside: MISSING },
  { name: "installService", call: () => bridge.installService(), cmd: "install_vorlan_service", answer: service, result: service, outside: MISSING },
  { name: "uninstallService", call: () => bridge.uninstallService(), cmd: "uninstall_vorlan_service", answer: service, result: service, outside: MISSING },
  { name: "startService", call: () => bridge.startService(), cmd: "start_vorlan_service", answer: service, result: service, outside: MISSING },
  { name: "stopService", call: () => bridge.stopService(), cmd: "stop_vorlan_service", answer: service, result: service, outside: MISSING },
  { name: "sendFileToViewer", call: () => bridge.sendFileToViewer("/tmp/x"), cmd: "send_file_to_viewer", args: { path: "/tmp/x" }, result: undefined, outside: { rejects: /host inside the Vorlan desktop app/ } },
  { name: "grantControl", call: () => bridge.grantControl(), cmd: "grant_control", result: undefined, outside: undefined },
  { name: "denyControl", call: () => bridge.denyControl(), cmd: "deny_control", result: undefined, outside: undefined },
  { name: "setTrayTooltip", call: () => bridge.setTrayTooltip("Vorlan Host"), cmd: "set_tray_tooltip", args: { text: "Vorlan Host" }, result: undefined, outside: undefined },
  { name: "setTrayMenuLabels", call: () => bridge.setTrayMenuLabels(labels), cmd: "set_tray_menu_labels", args: { labels }, result: undefined, outside: undefined },
  { name: "listSavedDevices", call: () => bridge.listSavedDevices(), cmd: "list_saved_devices", answer: [device], result: [device], outside: [], onError: { value: [], log: "[vorlan] list_saved_devices unavailable:" } },
  { name: "saveDevice without PIN", call: () => bridge.saveDevice({ hostId: "1234567890", label: "Office", trust: "host" }), cmd: "save_device", args: { hostId: "1234567890", label: "Office", password: null, trust: "host" }, answer: device, result: device, outside: null },
  { name: "saveDevice with PIN", call: () => bridge.saveDevice({ hostId: "1234567890", label: "", password: "123456", trust: "normal" }), cmd: "save_device", args: { hostId: "1234567890", label: "", password: "123456", trust: "normal" }, answer: device, result: device, outside: null },
  { name: "forgetDevice", call: () => bridge.forgetDevice("1234567890"), cmd: "forget_device", args: { hostId: "1234567890" }, result: undefined, outside: undefined },
  { name: "updateSavedDeviceTrust", call: () => bridge.updateSavedDeviceTrust("1234567890", "normal"), cmd: "update_saved_device_trust", args: { hostId: "1234567890", trust: "normal" }, result: undefined, outside: undefined },
  { name: "touchSavedDevice", call: () => bridge.touchSavedDevice("1234567890"), cmd: "touch_saved_device", args: { hostId: "1234567890" }, result: undefined, outside: undefined, onError: { value: undefined, log: "[vorlan] touch_saved_device failed:" } },
];

describe("inside the desktop program", () => {
  let native: FakeNative;
  beforeEach(() => {
    native = installFakeNative();
  });

  it("knows it is inside", () => {
    expect(bridge.isDesktop()).toBe(true);
    expect(bridge.windowLabel()).toBe("main");
  });

  describe.each(CASES)("$name", (c) => {
    it(`invokes ${c.cmd} and answers its result`, async () => {
      if (c.answer !== undefined) native.results.set(c.cmd, c.answer);
      await expect(c.call()).resolves.toEqual(c.result);
      expect(native.calls).toEqual([{ cmd: c.cmd, args: c.args ?? {} }]);
    });

    it("handles a failed command", async () => {
      native.failures.set(c.cmd, "boom: the backend said no");
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      if (c.onError) {
        await expect(c.call()).resolves.toEqual(c.onError.value);
        expect(warn).toHaveBeenCalledWith(c.onError.log, "boom: the backend said no");
      } else {
        // the rejection is the command's own error text, unchanged
        await expect(c.call()).rejects.toBe("boom: the backend said no");
      }
    });
  });

  it("turns an absent snapshot into null", async () => {
    native.results.set("get_host_snapshot", undefined);
    await expect(bridge.getHostSnapshot()).resolves.toBeNull();
    native.results.set("get_host_snapshot", null);
    await expect(bridge.getHostSnapshot()).resolves.toBeNull();
  });

  it.each([
    ["an ArrayBuffer", new Uint8Array([7, 8]).buffer, [7, 8]],
    ["a byte array", [7, 8, 9], [7, 8, 9]],
    ["empty base64", "", []],
    ["an empty list", [], []],
  ])("reads a dropped file sent as %s", async (_n, answer, bytes) => {
    native.results.set("read_dropped_file", answer);
    const got = await bridge.readDroppedFile("/x");
    expect(got).toBeInstanceOf(Uint8Array);
    expect(Array.from(got!)).toEqual(bytes);
  });

  it("refuses a dropped file whose list holds something other than bytes", async () => {
    native.results.set("read_dropped_file", [1, 256]);
    await expect(bridge.readDroppedFile("/x")).rejects.toThrow(/non-byte value at 1/);
  });

  it("delivers events to their subscribers until removed", async () => {
    const snaps: unknown[] = [];
    const perfs: unknown[] = [];
    let requests = 0;
    const offSnap = await bridge.onSnapshot((s) => snaps.push(s));
    const offPerf = await bridge.onPerf((p) => perfs.push(p));
    const offReq = await bridge.onControlRequest(() => requests++);
    native.emit("app:snapshot", snapshot);
    native.emit("app:perf", null);
    native.emit("app:perf", undefined);
    native.emit("app:perf", { fps: 30 });
    native.emit("app:control_request", null);
    offSnap();
    offPerf();
    offReq();
    native.emit("app:snapshot", snapshot);
    native.emit("app:control_request", null);
    expect(snaps).toEqual([snapshot]);
    expect(perfs).toEqual([null, null, { fps: 30 }]);
    expect(requests).toBe(1);
    expect(native.listenerCount("app:snapshot")).toBe(0);
  });

  describe("updater", () => {
    const release = { rid: 7, version: "0.7.0", currentVersion: "0.6.1", body: "Fixes", date: "2025-03-05" };

    it("reports no update when none is offered", async () => {
      await expect(bridge.checkForUpdate()).resolves.toBeNull();
    });

    it("reports an offered release", async () => {
      native.update = { ...release, body: null, date: null };
      await expect(bridge.checkForUpdate()).resolves.toEqual({ version: "0.7.0", currentVersion: "0.6.1", notes: null, date: null });
    });

    it("logs a failed check and reports no update", async () => {
      native.updaterCheck = async () => {
        throw new Error("manifest unreachable");
      };
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      await expect(bridge.checkForUpdate()).resolves.toBeNull();
      expect(warn).toHaveBeenCalledWith("[vorlan] updater check failed:", expect.any(Error));
    });

    it("reports progress with a known length", async () => {
      native.update = {
        ...release,
        events: [
          { event: "Started", data: { contentLength: 1000 } },
          { event: "Progress", data: { chunkLength: 333 } },
          { event: "Progress", data: { chunkLength: 667 } },
          { event: "Finished" },
        ],
      };
      const seen: bridge.UpdateProgress[] = [];
      await bridge.downloadAndInstallUpdate((p) => seen.push(p));
      expect(seen).toEqual([
        { status: "started", downloaded: 0, contentLength: 1000 },
        { status: "downloading", downloaded: 333, contentLength: 1000 },
        { status: "downloading", downloaded: 1000, contentLength: 1000 },
        { status: "finished", downloaded: 1000, contentLength: 1000 },
      ]);
    });

    it("keeps the length null when the server sends none", async () => {
      native.update = {
        ...release,
        events: [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 10 } }, { event: "Finished" }],
      };
      const seen: bridge.UpdateProgress[] = [];
      await bridge.downloadAndInstallUpdate((p) => seen.push(p));
      expect(seen.map((p) => p.contentLength)).toEqual([null, null, null]);
      expect(seen.map((p) => p.downloaded)).toEqual([0, 10, 10]);
    });

    it("rejects when the release was withdrawn between check and install", async () => {
      await expect(bridge.downloadAndInstallUpdate()).rejects.toThrow("no update available");
    });

    it("passes a failed installation on", async () => {
      native.update = { ...release, events: [{ event: "Started", data: {} }], failWith: "signature verification failed" };
      await expect(bridge.downloadAndInstallUpdate(() => {})).rejects.toBe("signature verification failed");
    });
  });
});

describe("outside the desktop program", () => {
  afterEach(() => vi.useRealTimers());

  it("knows it is outside", () => {
    expect(bridge.isDesktop()).toBe(false);
    expect(bridge.windowLabel()).toBeNull();
  });

  it.each(CASES)("$name answers its built-in value", async (c) => {
    if (typeof c.outside === "object" && c.outside !== null && "rejects" in c.outside) {
      await expect(c.call()).rejects.toThrow((c.outside as { rejects: RegExp }).rejects);
    } else {
      await expect(c.call()).resolves.toEqual(c.outside);
    }
  });

  it("holds the fixed browser values in its constants", () => {
    expect(bridge.BROWSER_APP_INFO).toEqual(BROWSER_INFO);
    expect(bridge.BROWSER_VIEWER_CONFIG).toEqual(BROWSER_CONFIG);
    expect(bridge.MISSING_SERVICE_STATE).toEqual(MISSING);
    expect(bridge.SAMPLE_PASSWORD_INFO).toEqual(SAMPLE_PIN_INFO);
    expect(bridge.DEFAULT_BANDWIDTH_PROFILE).toEqual({ preset: "auto" });
    expect(bridge.sampleSnapshot()).toEqual(SAMPLE_SNAPSHOT);
  });

  it("reads the rotation time of the sample PIN from when the script loaded", () => {
    const now = Math.floor(Date.now() / 1000);
    expect(bridge.SAMPLE_PASSWORD_INFO.lastRotatedAt).toBeLessThanOrEqual(now);
    expect(bridge.SAMPLE_PASSWORD_INFO.lastRotatedAt).toBeGreaterThan(now - 3600);
  });

  it("returns a new sample snapshot on every call", async () => {
    const a = await bridge.getHostSnapshot();
    const b = await bridge.getHostSnapshot();
    expect(a).not.toBe(b);
    expect(a).toEqual(b);
    expect(a!.status).toEqual({ kind: "idle" });
    expect(a!.hostId).toMatch(/^\d{3}-\d{3}-\d{4}$/);
    expect(a!.password).toMatch(/^\d{3}-\d{3}$/);
  });

  it("uses a secure signaling address ending in /ws and one STUN server on port 19302", () => {
    const url = new URL(bridge.DEFAULT_SIGNALING_URL);
    expect(url.protocol).toBe("wss:");
    expect(url.pathname).toBe("/ws");
    expect(bridge.BROWSER_VIEWER_CONFIG.iceServers).toHaveLength(1);
    expect(bridge.BROWSER_VIEWER_CONFIG.iceServers[0].urls).toEqual([expect.stringMatching(/^stun:[^:]+:19302$/)]);
  });

  it("never delivers events and gives a remover that does nothing", async () => {
    const off = await bridge.onSnapshot(() => {
      throw new Error("no event expected");
    });
    expect(() => off()).not.toThrow();
  });

  it("has no update to offer and installs nothing", async () => {
    await expect(bridge.checkForUpdate()).resolves.toBeNull();
    const progress = vi.fn();
    await expect(bridge.downloadAndInstallUpdate(progress)).resolves.toBeUndefined();
    expect(progress).not.toHaveBeenCalled();
  });
});
