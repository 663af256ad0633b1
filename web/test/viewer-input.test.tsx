// The viewer's input and control channel: the picture mapping of every scale mode, the key
// rules, move coalescing and back-pressure, monitors and clipboard over "control", and the
// guards that keep input from sticking on the host.
import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import { useRef } from "react";
import type { ScaleMode } from "../src/shared/settings";
import { CLIPBOARD_CAP_BYTES, MOUSE_MOVE_BUFFER_LIMIT, cutUtf8, keyPressGoesToHost, mouseButtonName, pointerPosition } from "../src/viewer/input";
import { ViewerSession } from "../src/viewer/session";
import { useViewerInput } from "../src/viewer/useViewerInput";
import { makeEnv, settle, type Env, type FakeChannel } from "./viewerFakes";

// ---- the picture mapping ----

// An element of 1000 × 500 at (100, 50) showing a 1600 × 900 picture (16:9).
const BOX = { left: 100, top: 50, width: 1000, height: 500 };
const VIDEO = { width: 1600, height: 900 };

describe("pointer position over the picture", () => {
  // fit: the picture is 888.9 × 500, with bars of 55.6 px left and right
  // fill: the picture is 1000 × 562.5, cropped 31.25 px at the top and bottom
  // actual: the picture is 1600 × 900, centred: 300 px cut on each side, 200 px above and below
  it.each<[ScaleMode, number, number, { x: number; y: number } | null]>([
    ["fit", 600, 300, { x: 0.5, y: 0.5 }],
    ["fit", 100 + 500 - 888.8888888888889 / 2, 50, { x: 0, y: 0 }],
    ["fit", 100 + 500 + 888.8888888888889 / 2, 550, { x: 1, y: 1 }],
    ["fit", 120, 300, null], // the bar on the left
    ["fit", 1090, 300, null], // the bar on the right
    ["fill", 600, 300, { x: 0.5, y: 0.5 }],
    ["fill", 100, 50, { x: 0, y: 31.25 / 562.5 }],
    ["fill", 1100, 550, { x: 1, y: 1 - 31.25 / 562.5 }],
    ["actual", 600, 300, { x: 0.5, y: 0.5 }],
    ["actual", 100, 50, { x: 300 / 1600, y: 200 / 900 }],
    ["actual", 1100, 550, { x: 1300 / 1600, y: 700 / 900 }],
  ])("%s at (%d, %d)", (mode, cx, cy, want) => {
    const at = pointerPosition(mode, BOX, VIDEO, cx, cy);
    if (want === null) expect(at).toBeNull();
    else {
      expect(at!.x).toBeCloseTo(want.x, 9);
      expect(at!.y).toBeCloseTo(want.y, 9);
    }
  });

  it("maps a tall picture in a wide element with bars above and below in fit, and crops it in fill", () => {
    const tall = { width: 500, height: 1000 };
    const box = { left: 0, top: 0, width: 1000, height: 500 };
    expect(pointerPosition("fit", box, tall, 500, 250)).toEqual({ x: 0.5, y: 0.5 });
    expect(pointerPosition("fit", box, tall, 300, 250)).toBeNull(); // picture spans 375..625
    expect(pointerPosition("fill", box, tall, 0, 0)).toEqual({ x: 0, y: 0.375 }); // 2000 high, 750 cut above
  });

  it("sends nothing when a size is empty", () => {
    for (const [box, video] of [
      [{ ...BOX, width: 0 }, VIDEO],
      [BOX, { width: 0, height: 900 }],
      [BOX, { width: 1600, height: 0 }],
    ] as const) {
      expect(pointerPosition("fit", box, video, 600, 300)).toBeNull();
    }
  });
});

describe("keys and buttons", () => {
  it.each([
    ["a letter", { key: "a", keyCode: 65 }, true],
    ["which when keyCode is 0", { key: "x", keyCode: 0, which: 88 }, true],
    ["no code at all", { key: "Unidentified", keyCode: 0 }, false],
    ["F11", { key: "F11", keyCode: 122 }, false],
    ["F4 alone", { key: "F4", keyCode: 115 }, true],
    ["Alt+F4", { key: "F4", keyCode: 115, altKey: true }, false],
    ["Alt+Tab", { key: "Tab", keyCode: 9, altKey: true }, true],
    ["Meta+C", { key: "c", keyCode: 67, metaKey: true }, false],
  ])("%s goes to the host: %s", (_what, e, goes) => {
    expect(keyPressGoesToHost({ altKey: false, metaKey: false, ...e })).toBe(goes);
  });

  it("maps buttons 0, 1, 2 and no others", () => {
    expect([0, 1, 2, 3, 4].map(mouseButtonName)).toEqual(["left", "middle", "right", null, null]);
  });
});

describe("clipboard text cut", () => {
  it.each([
    ["short text", "hello", "hello", false],
    ["70 000 ASCII characters", "a".repeat(70_000), "a".repeat(65_536), true],
    // 65 535 ASCII bytes, then "é" (2 bytes) would end at byte 65 537
    ["a two-byte character across the cap", "a".repeat(65_535) + "é", "a".repeat(65_535), true],
    ["exactly the cap", "a".repeat(65_534) + "é", "a".repeat(65_534) + "é", false],
    ["a four-byte character across the cap", "a".repeat(65_533) + "😀", "a".repeat(65_533), true],
  ])("%s", (_what, text, want, truncated) => {
    const cut = cutUtf8(text, CLIPBOARD_CAP_BYTES);
    expect(cut.text === want).toBe(true);
    expect(cut.truncated).toBe(truncated);
    expect(new TextEncoder().encode(cut.text).length).toBeLessThanOrEqual(CLIPBOARD_CAP_BYTES);
  });
});

// ---- the control channel in the session ----

async function liveSession(env: Env = makeEnv()) {
  const session = new ViewerSession(env.deps);
  void session.connect("123-456-7890");
  await settle();
  const socket = env.sockets[0];
  socket.open();
  socket.receive({ type: "host_ready", host_peer_id: "host" });
  socket.receive({ type: "sdp", from: "host", sdp: "v=0", kind: "offer" });
  await settle();
  const peer = env.peers[0];
  peer.setState("connected");
  const control = peer.channel("control");
  return { env, session, peer, control, snap: () => session.getSnapshot() };
}

describe("sending on control", () => {
  it("drops every message while the channel is not open", async () => {
    const { env, session, control } = await liveSession();
    session.sendInput({ type: "mouse_move", x: 0.5, y: 0.5 });
    session.sendInput({ type: "key", code: 65, pressed: true });
    session.requestControl();
    env.runFrames();
    expect(control.sent).toEqual([]);
    expect(env.frames).toHaveLength(0);
  });

  it("coalesces moves to one per animation frame, carrying the last position", async () => {
    const { env, session, control } = await liveSession();
    control.open();
    for (const x of [0.1, 0.2, 0.3]) session.sendInput({ type: "mouse_move", x, y: 0.5 });
    expect(control.sent).toEqual([]);
    expect(env.frames).toHaveLength(1);
    env.runFrames();
    expect(control.sent).toEqual([{ type: "mouse_move", x: 0.3, y: 0.5 }]);
    env.runFrames();
    expect(control.sent).toHaveLength(1);
  });

  it("sends a pending move before a click, and sheds it under back-pressure while the click still goes", async () => {
    const { env, session, control } = await liveSession();
    control.open();
    session.sendInput({ type: "mouse_move", x: 0.25, y: 0.75 });
    session.sendInput({ type: "mouse_button", button: "left", pressed: true });
    expect(control.sent).toEqual([
      { type: "mouse_move", x: 0.25, y: 0.75 },
      { type: "mouse_button", button: "left", pressed: true },
    ]);
    expect(env.frames).toHaveLength(0); // the scheduled flush went with it

    control.bufferedAmount = MOUSE_MOVE_BUFFER_LIMIT + 1;
    session.sendInput({ type: "mouse_move", x: 0.9, y: 0.9 });
    session.sendInput({ type: "mouse_button", button: "left", pressed: false });
    session.sendInput({ type: "mouse_scroll", dx: 0, dy: 120 });
    expect(control.sent.slice(2)).toEqual([
      { type: "mouse_button", button: "left", pressed: false },
      { type: "mouse_scroll", dx: 0, dy: 120 },
    ]);
    control.bufferedAmount = MOUSE_MOVE_BUFFER_LIMIT;
    session.sendInput({ type: "mouse_move", x: 0.1, y: 0.1 });
    env.runFrames();
    expect(control.sent[4]).toEqual({ type: "mouse_move", x: 0.1, y: 0.1 });
  });

  it("logs a failed send and goes on", async () => {
    const { env, session, control } = await liveSession();
    control.open();
    session.sendInput({ type: "mouse_move", x: 0.5, y: 0.5 });
    control.failSends = true;
    env.runFrames();
    session.requestControl();
    expect(env.logged("warn", "[vorlan] mouse_move flush failed:")).toBe(true);
    expect(env.logged("warn", "[vorlan] sendInput failed:")).toBe(true);
  });

  it("sends the releases of every button and key still held, once, and before disconnect closes the channel", async () => {
    const { env, session, control } = await liveSession();
    control.open();
    session.sendInput({ type: "mouse_button", button: "left", pressed: true });
    session.sendInput({ type: "mouse_button", button: "right", pressed: true });
    session.sendInput({ type: "mouse_button", button: "right", pressed: false });
    session.sendInput({ type: "key", code: 16, pressed: true });
    session.sendInput({ type: "key", code: 65, pressed: true });
    session.sendInput({ type: "key", code: 65, pressed: true }); // auto-repeat
    expect(session.isKeyHeld(65)).toBe(true);
    const mark = control.sent.length;
    session.releaseHeld();
    expect(control.sent.slice(mark)).toEqual([
      { type: "mouse_button", button: "left", pressed: false },
      { type: "key", code: 16, pressed: false },
      { type: "key", code: 65, pressed: false },
    ]);
    session.releaseHeld();
    expect(control.sent).toHaveLength(mark + 3);

    session.sendInput({ type: "key", code: 17, pressed: true });
    session.disconnect();
    expect(control.sent.at(-1)).toEqual({ type: "key", code: 17, pressed: false });
    expect(control.closeCalls).toBe(1);
    expect(env.calls.disconnect).toHaveBeenCalled();
  });

  it("forgets held input when the channel closes: nothing is sent to a later channel", async () => {
    const { session, control } = await liveSession();
    control.open();
    session.sendInput({ type: "key", code: 65, pressed: true });
    control.closedByPeer();
    expect(session.isKeyHeld(65)).toBe(false);
  });
});

describe("messages from the host on control", () => {
  const MONITORS = [
    { index: 0, name: "LEFT", width: 1920, height: 1080, x: 0, y: 0, isPrimary: true },
    { index: 1, name: "RIGHT", width: 1280, height: 1024, x: 1920, y: 0, isPrimary: false },
  ];

  it("takes the monitor list, moves the selection only on the host's acknowledgement, and logs the rest", async () => {
    const { env, session, control, snap } = await liveSession();
    control.open();
    control.receive({ type: "monitors", monitors: MONITORS, active_index: 1 });
    env.runFrames(); // the host's state changes land at the next animation frame
    expect(snap()).toMatchObject({ monitors: MONITORS, activeMonitorIndex: 1 });
    expect(env.logged("info", "[vorlan] monitors: 2 active: 1")).toBe(true);

    session.selectMonitor(7);
    expect(control.sent).toEqual([{ type: "select_monitor", index: 7 }]);
    env.runFrames();
    expect(snap().activeMonitorIndex).toBe(1);
    session.selectMonitor(0);
    control.receive({ type: "active_monitor", index: 0 });
    env.runFrames();
    expect(snap().activeMonitorIndex).toBe(0);
    expect(env.logged("info", "[vorlan] active_monitor ack: 0")).toBe(true);

    // what cannot be read is dropped, with one line per kind for the session
    for (let i = 0; i < 3; i++) {
      for (const data of ["not json", '{"type":"other"}', new ArrayBuffer(3), '{"type":"active_monitor"}']) control.receive(data);
    }
    env.runFrames();
    const dropped = env.logs.filter((l) => l.level === "warn" && String(l.args[0]).startsWith("[vorlan] control message dropped"));
    expect(dropped.map((l) => l.args[0])).toEqual([
      "[vorlan] control message dropped (malformed; further ones go unlogged):",
      "[vorlan] control message dropped (unknown; further ones go unlogged):",
      "[vorlan] control message dropped (binary; further ones go unlogged):",
    ]);
    expect(snap().activeMonitorIndex).toBe(0);
  });

  it.each([
    ["writes it", () => vi.fn(async () => {}), "[vorlan-clipboard] viewer write ok", "info"],
    ["logs a refused write", () => vi.fn(async () => Promise.reject(new Error("denied"))), "[vorlan-clipboard] viewer write failed:", "warn"],
    ["logs a missing write function", () => undefined, "[vorlan-clipboard] viewer write: navigator.clipboard.writeText unavailable", "warn"],
  ])("clipboard text from the host: %s", async (_what, writer, line, level) => {
    const env = makeEnv();
    env.clipboard = { writeText: writer() };
    const { control } = await liveSession(env);
    control.open();
    control.receive({ type: "clipboard_update", content: "from the host" });
    await settle();
    expect(env.logged("info", "[vorlan-clipboard] viewer recv: 13 chars")).toBe(true);
    expect(env.logged(level, line)).toBe(true);
    if (env.clipboard.writeText) expect(env.clipboard.writeText).toHaveBeenCalledWith("from the host");
    expect(control.sent).toEqual([]);
  });
});

describe("sending the clipboard", () => {
  it.each([
    ["no read function", undefined, { ok: false, reason: "unavailable" }, "[vorlan-clipboard] viewer send: navigator.clipboard.readText unavailable"],
    ["a refused read", () => Promise.reject(new Error("NotAllowedError")), { ok: false, reason: "permission" }, "[vorlan-clipboard] viewer read failed:"],
    ["an empty clipboard", async () => "", { ok: false, reason: "empty" }, "[vorlan-clipboard] viewer send: empty clipboard"],
  ])("with %s", async (_what, read, result, line) => {
    const env = makeEnv();
    env.clipboard = read ? { readText: vi.fn(read) } : {};
    const { session, control } = await liveSession(env);
    control.open();
    expect(await session.sendClipboard()).toEqual(result);
    expect(env.logged(result.reason === "empty" ? "info" : "warn", line)).toBe(true);
    expect(control.sent).toEqual([]);
  });

  it("sends 70 000 characters as the first 65 536, marked truncated", async () => {
    const env = makeEnv();
    env.clipboard = { readText: vi.fn(async () => "b".repeat(70_000)) };
    const { session, control } = await liveSession(env);
    control.open();
    const result = await session.sendClipboard();
    expect(result).toEqual({ ok: true, text: "b".repeat(65_536), truncated: true });
    expect(control.sent).toEqual([{ type: "clipboard_update", content: "b".repeat(65_536) }]);
    expect(env.logged("warn", "[vorlan-clipboard] viewer send: payload 70000 bytes > 65536 cap, truncated")).toBe(true);
    expect(env.logged("info", "[vorlan-clipboard] viewer send: 65536 chars (truncated)")).toBe(true);
  });

  it.each([
    ["never opened", (_c: FakeChannel) => {}],
    ["closed by the host", (c: FakeChannel) => (c.open(), c.closedByPeer())],
    ["refusing the send", (c: FakeChannel) => (c.open(), (c.failSends = true))],
  ])("reports a text it could not send, on a channel %s", async (_what, channel) => {
    const env = makeEnv();
    const { session, control } = await liveSession(env);
    channel(control);
    expect(await session.sendClipboard()).toEqual({ ok: false, reason: "closed" });
    expect(control.sent).toEqual([]);
    expect(env.logged("warn", "[vorlan-clipboard] viewer send: control channel not open, text dropped")).toBe(true);
  });
});

// ---- the live view's event handling ----

interface Client {
  sendInput: ReturnType<typeof vi.fn>;
  releaseHeld: ReturnType<typeof vi.fn>;
  isKeyHeld: (code: number) => boolean;
}

function fakeClient(held: number[] = []): Client {
  return { sendInput: vi.fn(), releaseHeld: vi.fn(), isKeyHeld: (code) => held.includes(code) };
}

function LiveVideo({ client, mode, active = true }: { client: Client; mode: ScaleMode; active?: boolean }) {
  const ref = useRef<HTMLVideoElement>(null);
  const handlers = useViewerInput(client, ref, mode, active);
  return <video data-testid="video" ref={ref} {...handlers} />;
}

function mountVideo(client: Client, mode: ScaleMode = "fit") {
  const view = render(<LiveVideo client={client} mode={mode} />);
  const video = view.getByTestId("video") as HTMLVideoElement;
  Object.defineProperty(video, "videoWidth", { value: VIDEO.width });
  Object.defineProperty(video, "videoHeight", { value: VIDEO.height });
  video.getBoundingClientRect = () => ({ ...BOX, x: BOX.left, y: BOX.top, right: 1100, bottom: 550, toJSON: () => ({}) });
  const captured: number[] = [];
  video.setPointerCapture = (id: number) => void captured.push(id);
  return { view, video, captured };
}

describe("the live view's input handlers", () => {
  it.each<[ScaleMode, { x: number; y: number }]>([
    ["fit", { x: 0.5, y: 0.5 }],
    ["fill", { x: 0, y: 31.25 / 562.5 }],
    ["actual", { x: 300 / 1600, y: 200 / 900 }],
  ])("maps the pointer through the picture of %s, and a press sends its position first", (mode, want) => {
    const client = fakeClient();
    const { video, captured } = mountVideo(client, mode);
    const at = mode === "fit" ? { clientX: 600, clientY: 300 } : { clientX: 100, clientY: 50 };
    fireEvent.pointerDown(video, { pointerId: 7, ...at });
    fireEvent.mouseDown(video, { button: 0, ...at });
    expect(captured).toEqual([7]);
    const [move, press] = client.sendInput.mock.calls.map((c) => c[0]);
    expect(move.type).toBe("mouse_move");
    expect(move.x).toBeCloseTo(want.x, 9);
    expect(move.y).toBeCloseTo(want.y, 9);
    expect(press).toEqual({ type: "mouse_button", button: "left", pressed: true });
  });

  it("sends a release that ends outside the picture, the wheel as reported, and nothing for buttons 3 and 4", () => {
    const client = fakeClient();
    const { video } = mountVideo(client);
    fireEvent.mouseUp(video, { button: 2, clientX: 5, clientY: 5 });
    fireEvent.mouseDown(video, { button: 3 });
    fireEvent.mouseUp(video, { button: 4 });
    fireEvent.wheel(video, { deltaX: -3, deltaY: 250, deltaMode: 1 });
    fireEvent.pointerMove(video, { clientX: 120, clientY: 300 }); // on the bar: nothing
    expect(client.sendInput.mock.calls.map((c) => c[0])).toEqual([
      { type: "mouse_button", button: "right", pressed: false },
      { type: "mouse_scroll", dx: -3, dy: 250 },
    ]);
    expect(fireEvent.contextMenu(video)).toBe(false);
    expect(fireEvent.dragStart(video)).toBe(false);
  });

  it("sends keys from the whole document, leaves the local ones alone, and always sends a held key's release", () => {
    const client = fakeClient([65]);
    mountVideo(client);
    const sent = () => client.sendInput.mock.calls.map((c) => c[0]);
    expect(fireEvent.keyDown(document.body, { key: "a", keyCode: 65 })).toBe(false); // prevented
    expect(fireEvent.keyDown(document.body, { key: "a", keyCode: 65, repeat: true })).toBe(false);
    expect(fireEvent.keyDown(document.body, { key: "F11", keyCode: 122 })).toBe(true);
    expect(fireEvent.keyDown(document.body, { key: "F4", keyCode: 115, altKey: true })).toBe(true);
    expect(fireEvent.keyDown(document.body, { key: "c", keyCode: 67, metaKey: true })).toBe(true);
    expect(fireEvent.keyUp(document.body, { key: "c", keyCode: 67, metaKey: true })).toBe(true); // never pressed
    expect(fireEvent.keyUp(document.body, { key: "a", keyCode: 65, metaKey: true })).toBe(false); // held: released
    expect(sent()).toEqual([
      { type: "key", code: 65, pressed: true },
      { type: "key", code: 65, pressed: true },
      { type: "key", code: 65, pressed: false },
    ]);
  });

  it("releases everything held when the window loses focus, the page is hidden and the view goes away", () => {
    const client = fakeClient();
    const { view } = mountVideo(client);
    act(() => {
      window.dispatchEvent(new Event("blur"));
    });
    expect(client.releaseHeld).toHaveBeenCalledTimes(1);
    const visibility = vi.spyOn(document, "visibilityState", "get");
    visibility.mockReturnValue("visible");
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(client.releaseHeld).toHaveBeenCalledTimes(1);
    visibility.mockReturnValue("hidden");
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(client.releaseHeld).toHaveBeenCalledTimes(2);
    view.unmount();
    expect(client.releaseHeld).toHaveBeenCalledTimes(3);
    fireEvent.keyDown(document.body, { key: "a", keyCode: 65 });
    expect(client.sendInput).not.toHaveBeenCalled();
  });
});
