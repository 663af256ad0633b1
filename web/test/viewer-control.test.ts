// What the viewer takes from a host that sends anything at any rate: the "control" budget and
// the checks made before a message is parsed, the batching of the host's state changes into
// one render per animation frame, the monitor list's validation, the bound on the host's ICE
// candidates, and which data channel is "control". Runs a real ViewerSession against the
// scripted socket, peer and channels of viewerFakes.
import { describe, expect, it } from "vitest";
import {
  CONTROL_BUDGET_PER_SECOND,
  ControlGate,
  MAX_CONTROL_DEPTH,
  MAX_CONTROL_MESSAGE_CHARS,
  MAX_MONITORS,
  MAX_REMOTE_CANDIDATES,
  nestsWithin,
  validateMonitors,
} from "../src/viewer/control";
import { EARLY_CANDIDATE_LIMIT, VIDEO_STALL_MS, ViewerSession, type TrackLike } from "../src/viewer/session";
import { makeEnv, settle, type Env } from "./viewerFakes";

const MONITOR = { index: 0, name: "LEFT", width: 1920, height: 1080, x: 0, y: 0, isPrimary: true };
const RIGHT = { index: 1, name: "RIGHT", width: 1280, height: 1024, x: 1920, y: 0, isPrimary: false };

function gate() {
  let now = 0;
  const warnings: unknown[][] = [];
  const g = new ControlGate(() => now, (...args) => warnings.push(args));
  return { g, warnings, at: (ms: number) => (now = ms) };
}

describe("the control budget", () => {
  it.each([
    // [what, bursts of [time ms, messages], messages read]
    ["a burst within the budget is read whole", [[0, CONTROL_BUDGET_PER_SECOND]], CONTROL_BUDGET_PER_SECOND],
    ["a flood is cut at the budget", [[0, 100_000]], CONTROL_BUDGET_PER_SECOND],
    ["the budget is per second: the next second reads again", [[0, 1000], [999, 10], [1000, 1000]], 2 * CONTROL_BUDGET_PER_SECOND],
    ["a steady real-use rate is never cut", Array.from({ length: 20 }, (_, i) => [i * 100, 20]), 400],
  ] as Array<[string, number[][], number]>)("%s", (_what, bursts, read) => {
    const { g, warnings, at } = gate();
    let n = 0;
    for (const [time, count] of bursts) {
      at(time);
      for (let i = 0; i < count; i++) if (g.read('{"type":"active_monitor","index":0}')) n++;
    }
    expect(n).toBe(read);
    expect(warnings.length).toBe(read < bursts.reduce((a, [, c]) => a + c, 0) ? 1 : 0);
  });
});

describe("what the gate reads", () => {
  const deep = (n: number) => "[".repeat(n) + "]".repeat(n);
  it.each([
    ["a message", '{"type":"monitors","monitors":[{"index":0}]}', "ok"],
    ["nesting at the bound", `{"type":"x","v":${deep(MAX_CONTROL_DEPTH - 1)}}`, "ok"],
    ["nesting one past the bound", `{"type":"x","v":${deep(MAX_CONTROL_DEPTH)}}`, "too_deep"],
    ["nesting 100,000 deep", `{"type":"x","v":${deep(100_000)}}`, "too_deep"],
    ["brackets inside a string", `{"type":"clipboard_update","content":"${"[{".repeat(50)}\\"]]"}`, "ok"],
    ["text over the size bound", `{"type":"x","v":"${"a".repeat(MAX_CONTROL_MESSAGE_CHARS)}"}`, "oversized"],
    ["invalid JSON", "{type: monitors", "malformed"],
    ["JSON that is not an object", "[1,2]", "malformed"],
    ["an object without a text type", '{"type":5}', "malformed"],
    ["binary data", new ArrayBuffer(4), "binary"],
  ])("%s", (_what, data, want) => {
    const { g, warnings } = gate();
    const read = g.read(data);
    if (want === "ok") {
      expect(read).not.toBeNull();
      expect(warnings).toEqual([]);
    } else {
      expect(read).toBeNull();
      expect(String(warnings[0]?.[0])).toContain(`(${want};`);
    }
  });

  it.each([
    ['"[[["', 1, true],
    ['"\\"[[["', 1, true],
    ["[[]]", 2, true],
    ["[[[]]]", 2, false],
    ['{"a":{"b":{"c":1}}}', 3, true],
  ])("nestsWithin(%s, %i) is %s", (text, max, want) => {
    expect(nestsWithin(text, max)).toBe(want);
  });

  it("says one line per kind however many are dropped", () => {
    const { g, warnings, at } = gate();
    for (let i = 0; i < 1000; i++) {
      at(i * 10); // well within the budget
      g.read("not json");
      g.read(new ArrayBuffer(1));
      g.read(`[${deep(20)}]`);
    }
    expect(warnings).toHaveLength(3);
  });
});

describe("the monitor list", () => {
  it.each([
    ["two monitors", [MONITOR, RIGHT], null],
    ["an empty list", [], null],
    ["a list without positions or names", [{ index: 0, width: 800, height: 600 }], null],
    ["not a list", { 0: MONITOR }, "not a list"],
    ["a null entry", [MONITOR, null], "entry 1 is not a monitor"],
    ["a width that is an object", [{ ...MONITOR, width: { toString: 1 } }], "entry 0: bad size"],
    ["a width as text", [{ ...MONITOR, width: "1920" }], "entry 0: bad size"],
    ["a fractional height", [{ ...MONITOR, height: 10.5 }], "entry 0: bad size"],
    ["a zero width", [{ ...MONITOR, width: 0 }], "entry 0: bad size"],
    ["a side over 65535", [{ ...MONITOR, width: 65_536 }], "entry 0: bad size"],
    ["a negative index", [{ ...MONITOR, index: -1 }], "entry 0: bad index"],
    ["two monitors with one index", [MONITOR, { ...RIGHT, index: 0 }], "entry 1: bad index"],
    ['"isPrimary": "yes"', [{ ...MONITOR, isPrimary: "yes" }], "entry 0: bad primary flag"],
    ["two primaries", [MONITOR, { ...RIGHT, isPrimary: true }], "more than one primary monitor"],
    ["a name that is no text", [{ ...MONITOR, name: 5 }], "entry 0: bad name"],
    ["131,000 numbers", Array.from({ length: 131_000 }, (_, i) => i), `131000 monitors, more than ${MAX_MONITORS}`],
    [
      "10,000 monitors",
      Array.from({ length: 10_000 }, (_, i) => ({ ...RIGHT, index: i })),
      `10000 monitors, more than ${MAX_MONITORS}`,
    ],
  ])("%s", (_what, list, reason) => {
    const got = validateMonitors(list);
    if (reason === null) {
      expect(got.ok).toBe(true);
      if (got.ok) expect(got.monitors).toHaveLength((list as unknown[]).length);
    } else {
      expect(got).toEqual({ ok: false, reason });
    }
  });
});

async function live(env: Env = makeEnv()) {
  const session = new ViewerSession(env.deps);
  let renders = 0;
  session.subscribe(() => renders++);
  void session.connect("123-456-7890");
  await settle();
  const socket = env.sockets[0];
  socket.open();
  socket.receive({ type: "host_ready", host_peer_id: "host" });
  return { env, session, socket, renders: () => renders };
}

async function liveControl() {
  const s = await live();
  s.socket.receive({ type: "sdp", from: "host", sdp: "v=0", kind: "offer" });
  await settle();
  const peer = s.env.peers[0];
  peer.setState("connected");
  const control = peer.channel("control");
  control.open();
  return { ...s, peer, control };
}

describe("a host over its budget", () => {
  it("is not listened to until the next second, then read again", async () => {
    const { env, session, control } = await liveControl();
    control.receive({ type: "monitors", monitors: [MONITOR, RIGHT], active_index: 0 });
    for (let i = 0; i < CONTROL_BUDGET_PER_SECOND + 10; i++) control.receive({ type: "active_monitor", index: 0 });
    expect(control.onmessage).toBeNull();
    control.receive({ type: "active_monitor", index: 1 }); // nobody listens: dropped
    env.runFrames();
    expect(session.getSnapshot().activeMonitorIndex).toBe(0);
    await env.clock.advance(1000);
    expect(control.onmessage).not.toBeNull();
    control.receive({ type: "active_monitor", index: 1 });
    env.runFrames();
    expect(session.getSnapshot().activeMonitorIndex).toBe(1);
    expect(env.logs.filter((l) => String(l.args[0]).includes("(over_budget;"))).toHaveLength(1);
  });

  it("a listener still waiting for its second is not put back on a connection that ended", async () => {
    const { env, session, control } = await liveControl();
    for (let i = 0; i <= CONTROL_BUDGET_PER_SECOND; i++) control.receive({ type: "active_monitor", index: 0 });
    session.disconnect();
    await env.clock.advance(1000);
    expect(control.onmessage).toBeNull();
  });
});

describe("the host's state changes", () => {
  it("render at most once per animation frame, with the last value", async () => {
    const { env, session, control, renders } = await liveControl();
    const before = renders();
    control.receive({ type: "monitors", monitors: [MONITOR, RIGHT], active_index: 0 });
    for (let i = 0; i < 300; i++) control.receive({ type: "active_monitor", index: i % 2 });
    control.receive({ type: "active_monitor", index: 1 });
    expect(renders()).toBe(before);
    expect(env.frames).toHaveLength(1);
    env.runFrames();
    expect(renders()).toBe(before + 1);
    expect(session.getSnapshot()).toMatchObject({ monitors: [MONITOR, RIGHT], activeMonitorIndex: 1 });
    // a frame with nothing new renders nothing
    env.runFrames();
    expect(renders()).toBe(before + 1);
  });

  it("a change still waiting for its frame goes with the connection", async () => {
    const { env, session, control } = await liveControl();
    control.receive({ type: "monitors", monitors: [MONITOR, RIGHT], active_index: 1 });
    session.disconnect();
    env.runFrames();
    expect(session.getSnapshot()).toMatchObject({ monitors: [], activeMonitorIndex: 0, state: "idle" });
  });

  it("a bad monitor list leaves the last good one, with one line", async () => {
    const { env, session, control } = await liveControl();
    control.receive({ type: "monitors", monitors: [MONITOR, RIGHT], active_index: 1 });
    for (const bad of [[MONITOR, null], [{ ...MONITOR, width: { toString: 1 } }], [MONITOR, { ...RIGHT, isPrimary: "yes" }]]) {
      control.receive({ type: "monitors", monitors: bad, active_index: 0 });
    }
    env.runFrames();
    expect(session.getSnapshot()).toMatchObject({ monitors: [MONITOR, RIGHT], activeMonitorIndex: 1 });
    expect(env.logs.filter((l) => l.level === "warn" && String(l.args[0]).includes("(malformed;"))).toHaveLength(1);
  });
});

describe("the host's ICE candidates", () => {
  it.each([
    // [what, before the offer, after it, taken]: up to EARLY_CANDIDATE_LIMIT wait for the offer
    ["all before the offer", 1000, 0, EARLY_CANDIDATE_LIMIT],
    ["all after the offer", 0, 1000, MAX_REMOTE_CANDIDATES],
    ["some on each side", 200, 800, EARLY_CANDIDATE_LIMIT + MAX_REMOTE_CANDIDATES - 200],
    ["within the bound", 10, 100, 110],
  ])("%s: at most the bound are taken, the rest dropped with a line each side", async (_what, before, after, taken) => {
    const { env, socket } = await live();
    const candidate = (i: number) => ({ type: "ice_candidate", candidate: `candidate:${i} 1 udp 1 127.0.0.1 ${1000 + i} typ host`, sdp_mid: "0", sdp_m_line_index: 0 });
    for (let i = 0; i < before; i++) socket.receive(candidate(i));
    socket.receive({ type: "sdp", from: "host", sdp: "v=0", kind: "offer" });
    for (let i = before; i < before + after; i++) socket.receive(candidate(i));
    await settle();
    const peer = env.peers[0];
    expect(peer.candidates).toHaveLength(taken);
    const lines = env.logs.filter((l) => l.level === "warn" && String(l.args[0]).includes("candidates"));
    expect(lines.length).toBe((before > EARLY_CANDIDATE_LIMIT ? 1 : 0) + (before + after > MAX_REMOTE_CANDIDATES ? 1 : 0));
  });

  it("a new connection starts its own count", async () => {
    const { env, socket } = await live();
    socket.receive({ type: "sdp", from: "host", sdp: "v=0", kind: "offer" });
    for (let i = 0; i < MAX_REMOTE_CANDIDATES; i++) socket.receive({ type: "ice_candidate", candidate: `c${i}` });
    socket.receive({ type: "peer_disconnected" });
    await settle();
    await env.clock.advance(1000);
    await settle();
    const next = env.sockets[1];
    next.open();
    next.receive({ type: "host_ready", host_peer_id: "host" });
    next.receive({ type: "sdp", from: "host", sdp: "v=0", kind: "offer" });
    next.receive({ type: "ice_candidate", candidate: "fresh" });
    await settle();
    expect(env.peers.at(-1)!.candidates.map((c) => c.candidate)).toEqual(["fresh"]);
  });
});

describe("the data channels", () => {
  it.each(["chat", "", "Control", "files2"])("a channel labelled %j does not take over control", async (label) => {
    const { env, session, peer, control } = await liveControl();
    const other = peer.channel(label);
    other.open();
    other.receive({ type: "monitors", monitors: [MONITOR, RIGHT], active_index: 1 });
    env.runFrames();
    session.requestControl();
    expect(control.sent).toEqual([{ type: "request_control" }]);
    expect(other.sent).toEqual([]);
    expect(session.getSnapshot()).toMatchObject({ monitors: [], dcState: "open" });
    expect(env.logged("warn", "[vorlan] data channel ignored:")).toBe(true);
  });
});

describe("the host's video", () => {
  it.each([
    ["ends", (t: TrackLike) => t.onended?.({}), 0, true],
    ["is muted for the stall time", (t: TrackLike) => t.onmute?.({}), VIDEO_STALL_MS, true],
    ["is muted for less than the stall time, then comes back", (t: TrackLike) => t.onmute?.({}), VIDEO_STALL_MS - 100, false],
  ] as Array<[string, (t: TrackLike) => void, number, boolean]>)("%s", async (_what, act, wait, lost) => {
    const { env, session, peer } = await liveControl();
    const stream = { id: "s" } as unknown as MediaStream;
    const track = peer.track([stream]);
    act(track);
    await env.clock.advance(wait);
    if (!lost) track.onunmute?.({});
    await env.clock.advance(VIDEO_STALL_MS);
    if (lost) {
      // shown, and handed to the reconnect policy as a failed connection
      expect(env.logged("warn", "[vorlan] the host's video")).toBe(true);
      expect(env.logged("info", "[vorlan-reconnect] attempt 1/3")).toBe(true);
    } else {
      expect(session.getSnapshot()).toMatchObject({ state: "connected", videoStalled: false, videoStream: stream });
      expect(env.logged("warn", "[vorlan] the host's video")).toBe(false);
    }
  });

  it("shows the stall on the record while the connection stands", async () => {
    const { session, peer } = await liveControl();
    const track = peer.track([{ id: "s" } as unknown as MediaStream]);
    track.onended?.({});
    expect(session.getSnapshot().videoStalled).toBe(true);
  });
});
