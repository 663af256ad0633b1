// The session screen over a scripted client: the code it shows, the tools, the monitor
// picker, the transfer rows, and recordings that are saved however the live view ends.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, useNavigate } from "react-router-dom";
import i18n from "../src/shared/i18n";
import type { MonitorInfo } from "../src/bridge";
import { INITIAL_VIEWER_SNAPSHOT, type ClipboardSendResult, type ViewerSnapshot } from "../src/viewer/session";
import type { ViewerClient } from "../src/viewer/useViewerSession";
import { clipboardPreview, monitorThumbSize, transferLabel } from "../src/pages/session/LiveView";

// ---- the scripted client the screen holds ----

const order: string[] = [];
let snapshot: ViewerSnapshot = INITIAL_VIEWER_SNAPSHOT;
let rerender: (() => void) | null = null;
const client = {
  connect: vi.fn(async () => {}),
  disconnect: vi.fn(() => order.push("disconnect")),
  sendInput: vi.fn(),
  selectMonitor: vi.fn(),
  requestControl: vi.fn(),
  sendClipboard: vi.fn(async (): Promise<ClipboardSendResult> => ({ ok: true, text: "x".repeat(30), truncated: false })),
  getStats: vi.fn(async () => null),
  sendFile: vi.fn(async () => {}),
  releaseHeld: vi.fn(),
  isKeyHeld: vi.fn(() => false),
};

vi.mock("../src/viewer/useViewerSession", async () => {
  const { useEffect, useState } = await import("react");
  return {
    useViewerSession: (): ViewerClient => {
      const [, bump] = useState(0);
      useEffect(() => {
        rerender = () => bump((n) => n + 1);
      }, []);
      return { ...snapshot, ...client } as ViewerClient;
    },
  };
});

function setSnapshot(partial: Partial<ViewerSnapshot>) {
  snapshot = { ...snapshot, ...partial };
  act(() => rerender?.());
}

const { SessionPage } = await import("../src/pages/SessionPage");

let go: ((to: string) => void) | null = null;
function Nav() {
  const navigate = useNavigate();
  go = (to) => navigate(to);
  return null;
}

function open(code = "111-222-3333", state?: unknown) {
  return render(
    <MemoryRouter initialEntries={[{ pathname: "/session", search: `?code=${code}`, state }]}>
      <Nav />
      <SessionPage />
    </MemoryRouter>,
  );
}

const text = (key: string, o?: Record<string, unknown>) => i18n.t(key, o);
const VIDEO_STREAM = { getVideoTracks: () => [{}] } as unknown as MediaStream;

beforeEach(async () => {
  await i18n.changeLanguage("en");
  snapshot = INITIAL_VIEWER_SNAPSHOT;
  order.length = 0;
  for (const fn of Object.values(client)) fn.mockClear();
});

describe("the code the screen shows", () => {
  it("stays the host it connected to when a connect for another host changes the address", () => {
    open("111-222-3333");
    expect(client.connect).toHaveBeenCalledTimes(1);
    expect(client.connect).toHaveBeenCalledWith("111-222-3333", null);
    act(() => go!("/session?code=999-888-7777"));
    expect(client.connect).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("999-888-7777")).toBeNull();
    expect(screen.getAllByText("111-222-3333").length).toBeGreaterThan(0);
    setSnapshot({ state: "connected", dcState: "open" });
    expect(screen.getByTestId("session-code").textContent).toBe("111-222-3333");
    expect(screen.queryByText("999-888-7777")).toBeNull();
  });

  it("retries the connected host without the PIN", () => {
    open("111-222-3333", { password: "123-456" });
    expect(client.connect).toHaveBeenLastCalledWith("111-222-3333", "123-456");
    act(() => go!("/session?code=999-888-7777"));
    setSnapshot({ state: "error", error: { key: "webrtc_failed" } });
    fireEvent.click(screen.getByText(text("errors.retry")));
    expect(client.connect).toHaveBeenLastCalledWith("111-222-3333");
  });

  it("shows the auto-connect toast with the label only when a PIN came along", () => {
    const a = open("111-222-3333", { password: "1", label: " Office " });
    expect(screen.getByTestId("auto-connect-toast").textContent).toBe(text("saved_devices.auto_connecting_with_label", { label: "Office" }));
    a.unmount();
    open("111-222-3333");
    expect(screen.queryByTestId("auto-connect-toast")).toBeNull();
  });
});

describe("a screen opened by a link from outside", () => {
  it("shows the host's code and connects only on the click, with no PIN", () => {
    open("111-222-3333&link=1", { password: "123-456" });
    expect(screen.getByTestId("session-link-code").textContent).toBe("111-222-3333");
    expect(client.connect).not.toHaveBeenCalled();
    // another link meanwhile changes neither the code nor what a click connects to
    act(() => go!("/session?code=999-888-7777&link=1"));
    expect(screen.getByTestId("session-link-code").textContent).toBe("111-222-3333");
    expect(client.connect).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("session-link-connect"));
    expect(client.connect).toHaveBeenCalledTimes(1);
    expect(client.connect).toHaveBeenCalledWith("111-222-3333", "123-456");
    expect(screen.queryByTestId("session-link-confirm")).toBeNull();
  });

  it("goes back to the connections without connecting", () => {
    open("111-222-3333&link=1");
    fireEvent.click(screen.getAllByText(text("session.back_button"))[0]);
    expect(client.connect).not.toHaveBeenCalled();
    expect(client.disconnect).toHaveBeenCalled();
  });
});

describe("the live view's tools", () => {
  const two: MonitorInfo[] = [
    { index: 0, name: "A", width: 1920, height: 1080, isPrimary: true } as MonitorInfo,
    { index: 1, name: "B", width: 1280, height: 1024, isPrimary: false } as MonitorInfo,
  ];

  it.each([
    [two[0], { width: 200, height: 56 }],
    [two[1], { width: 133, height: 53 }],
    [{ ...two[1], width: 100, height: 10 }, { width: 32, height: 24 }],
  ])("sizes the picker's button for %j as %j", (m, want) => {
    expect(monitorThumbSize([...two, m], m)).toEqual(want);
  });

  it("says there is one monitor, or opens the picker and selects on a press", () => {
    open();
    setSnapshot({ state: "connected", monitors: [two[0]] });
    fireEvent.click(screen.getByTestId("tool-monitors"));
    expect(screen.getByTestId("session-toast").textContent).toBe(text("session.monitors_none"));
    expect(screen.queryByTestId("monitor-picker")).toBeNull();
    setSnapshot({ monitors: two, activeMonitorIndex: 0 });
    fireEvent.click(screen.getByTestId("tool-monitors"));
    expect(screen.getByTestId("monitor-0").getAttribute("data-active")).toBe("true");
    expect(screen.getByTestId("monitor-1").style.width).toBe("133px");
    fireEvent.click(screen.getByTestId("monitor-1"));
    expect(client.selectMonitor).toHaveBeenCalledWith(1);
    expect(screen.queryByTestId("monitor-picker")).toBeNull();
  });

  it("previews a sent clipboard text by its first 24 characters", async () => {
    expect(clipboardPreview("x".repeat(24))).toBe("x".repeat(24));
    open();
    setSnapshot({ state: "connected" });
    await act(async () => fireEvent.click(screen.getByTestId("tool-clipboard")));
    expect(screen.getByTestId("session-toast").textContent).toBe(text("session.clipboard_send_done", { preview: `${"x".repeat(24)}…` }));
  });

  it("says the clipboard could not go, not that it was sent, when the channel dropped the text", async () => {
    client.sendClipboard.mockImplementationOnce(async () => ({ ok: false, reason: "closed" }));
    open();
    setSnapshot({ state: "connected" });
    await act(async () => fireEvent.click(screen.getByTestId("tool-clipboard")));
    expect(screen.getByTestId("session-toast").textContent).toBe(text("session.clipboard_send_unavailable"));
  });

  it.each([
    [{ status: "offering" }, "viewer.transfer.offering"],
    [{ status: "uploading", bytesSent: 50, size: 200 }, "25%"],
    [{ status: "waiting_complete" }, "viewer.transfer.verifying"],
    [{ status: "done" }, "viewer.transfer.done"],
    [{ status: "error", error: "reject: too many transfers" }, "reject: too many transfers"],
    [{ status: "error" }, "viewer.transfer.generic_error"],
  ] as const)("labels a row %j", (row, want) => {
    const full = { id: "i", filename: "f", size: 100, bytesSent: 0, direction: "outgoing" as const, ...row };
    expect(transferLabel((k) => k, full)).toBe(want);
  });
});

describe("recordings", () => {
  const saved: string[] = [];
  class FakeRecorder {
    static isTypeSupported = (t: string) => t === "video/webm;codecs=vp8";
    state = "inactive";
    mimeType: string;
    ondataavailable: ((e: { data: Blob }) => void) | null = null;
    onstop: (() => void) | null = null;
    onerror: (() => void) | null = null;
    constructor(_s: MediaStream, o?: { mimeType?: string }) {
      this.mimeType = o?.mimeType ?? "";
    }
    start() {
      this.state = "recording";
    }
    stop() {
      this.state = "inactive";
      queueMicrotask(() => {
        this.ondataavailable?.({ data: new Blob(["frames"]) });
        this.onstop?.();
      });
    }
  }

  beforeEach(() => {
    saved.length = 0;
    vi.stubGlobal("MediaRecorder", FakeRecorder);
    URL.createObjectURL = vi.fn(() => "blob:rec");
    URL.revokeObjectURL = vi.fn();
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      saved.push(this.download);
      order.push("saved");
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  async function recording() {
    open("123-456-7890");
    setSnapshot({ state: "connected", videoStream: VIDEO_STREAM });
    fireEvent.click(screen.getByTestId("tool-record"));
    expect(screen.getByTestId("session-toast").textContent).toBe(text("session.recording_start_toast"));
    expect(screen.getByTestId("session-rec")).toBeTruthy();
  }

  it("leaving while recording saves the file before the session ends", async () => {
    await recording();
    await act(async () => fireEvent.click(screen.getByTestId("tool-disconnect")));
    expect(order).toEqual(["saved", "disconnect"]);
    expect(saved[0]).toMatch(/^vorlan-123-456-7890-\d{8}-\d{6}\.webm$/);
  });

  it.each(["connecting", "idle"] as const)("the session turning %s while recording still saves the file", async (state) => {
    await recording();
    setSnapshot({ state, reconnectAttempt: state === "connecting" ? { current: 1, max: 3 } : null });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(saved).toHaveLength(1);
    expect(client.disconnect).not.toHaveBeenCalled();
  });

  // The host ending the session ends the video track: the recorder goes "inactive" on its own and
  // hands over its last chunk and "stop" a moment later. Stopping in between keeps that chunk.
  it("a recorder that stopped on its own still hands its last chunk to the saved file", async () => {
    const blobs: Blob[] = [];
    URL.createObjectURL = vi.fn((b: Blob) => {
      blobs.push(b);
      return "blob:rec";
    });
    const started: FakeRecorder[] = [];
    const start = FakeRecorder.prototype.start;
    vi.spyOn(FakeRecorder.prototype, "start").mockImplementation(function (this: FakeRecorder) {
      started.push(this);
      start.call(this);
    });
    await recording();
    const recorder = started[0];
    recorder.state = "inactive";  // the track ended
    setSnapshot({ state: "idle" });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(saved).toHaveLength(0);  // still waiting for the recorder
    await act(async () => {
      recorder.ondataavailable?.({ data: new Blob(["the last second"]) });
      recorder.onstop?.();
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(saved).toHaveLength(1);
    expect(await blobs[0].text()).toBe("the last second");
  });

  it("a recorder that wrote nothing saves no file and says that it failed", async () => {
    vi.spyOn(FakeRecorder.prototype, "stop").mockImplementation(function (this: FakeRecorder) {
      this.state = "inactive";
      queueMicrotask(() => this.onstop?.());
    });
    await recording();
    await act(async () => {
      fireEvent.click(screen.getByTestId("tool-record"));
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(saved).toEqual([]);
    expect(screen.getByTestId("session-toast").textContent).toBe(text("session.recording_failed_toast", { reason: "nothing was recorded" }));
  });

  it("without a stream says so and stays in error until the next start", () => {
    open();
    setSnapshot({ state: "connected", videoStream: null });
    fireEvent.click(screen.getByTestId("tool-record"));
    expect(screen.getByTestId("session-toast").textContent).toBe(text("session.recording_no_stream"));
    expect(screen.queryByTestId("session-rec")).toBeNull();
  });
});
