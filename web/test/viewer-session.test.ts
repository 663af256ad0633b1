// The viewer's session machine against scripted sockets and peer connections: every state
// change, the reconnect schedule, the stale-event rule, and the ICE-server endpoint.
import { describe, expect, it } from "vitest";
import { ICE_FETCH_TIMEOUT_MS, iceServersUrl } from "../src/viewer/iceServers";
import { CONNECT_STAGE_TIMEOUT_MS, ViewerSession, signalingHostId, type ViewerSnapshot } from "../src/viewer/session";
import {
  CONFIG,
  ENDPOINT_SERVERS,
  FakePeer,
  FakeSocket,
  deferred,
  jsonResponse,
  makeEnv,
  settle,
  type Env,
} from "./viewerFakes";

const CODE = "123-456-7890";
const HOST_PEER = "host-peer-1";

function setup() {
  const env = makeEnv();
  const session = new ViewerSession(env.deps);
  const states: ViewerSnapshot[] = [];
  session.subscribe(() => states.push(session.getSnapshot()));
  return { env, session, states, snap: () => session.getSnapshot() };
}

const lastSocket = (env: Env): FakeSocket => env.sockets[env.sockets.length - 1];
const lastPeer = (env: Env): FakePeer => env.peers[env.peers.length - 1];

/** Runs connect up to an open socket that has sent connect_to_host. */
async function opened(env: Env, session: ViewerSession, code = CODE, pin?: string) {
  void session.connect(code, pin);
  await settle();
  const socket = lastSocket(env);
  socket.open();
  return socket;
}

/** The host's side of a handshake on an open socket: host_ready, the offer; returns the peer. */
async function offered(env: Env, socket: FakeSocket) {
  socket.receive({ type: "host_ready", host_peer_id: HOST_PEER });
  socket.receive({ type: "sdp", from: HOST_PEER, sdp: "v=0 offer", kind: "offer" });
  await settle();
  return lastPeer(env);
}

async function connected(env: Env, session: ViewerSession, pin?: string) {
  const socket = await opened(env, session, CODE, pin);
  const peer = await offered(env, socket);
  peer.setState("connected");
  return { socket, peer };
}

describe("the ICE-server endpoint", () => {
  it.each([
    ["wss://signal.test/ws", "https://signal.test/ice-servers"],
    ["wss://signal.test:8443/ws", "https://signal.test:8443/ice-servers"],
    ["ws://127.0.0.1:9000/ws/", "http://127.0.0.1:9000/ice-servers"],
    ["ws://h.test/api/ws", "http://h.test/api/ice-servers"],
    ["wss://h.test/signal", "https://h.test/signal"],
    ["wss://h.test/wsx", "https://h.test/wsx"],
    ["wss://h.test/ws?token=a%20b#frag", "https://h.test/ice-servers?token=a%20b#frag"],
    ["http://h.test/ws", "http://h.test/ice-servers"],
    ["custom://h.test:1/ws", "http://h.test:1/ice-servers"],
    ["not a url", "not a url"],
  ])("%s → %s", (signaling, endpoint) => {
    expect(iceServersUrl(signaling)).toBe(endpoint);
  });

  it.each([
    ["an empty list", () => jsonResponse({ iceServers: [] }), "empty iceServers list"],
    ["no list", () => jsonResponse({ ttlSeconds: 5 }), "empty iceServers list"],
    ["a 500", () => jsonResponse({ iceServers: ENDPOINT_SERVERS }, 500), "HTTP 500"],
    ["a body that is no JSON", () => jsonResponse("{nope"), "JSON"],
    ["a refused request", () => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch"],
  ])("after %s the configured servers are used and the socket opens all the same", async (_what, answer, why) => {
    const { env, session } = setup();
    env.calls.fetch.mockImplementation(async () => answer());
    const socket = await opened(env, session);
    expect(env.calls.fetch).toHaveBeenCalledWith("https://signal.test:8443/ice-servers", expect.objectContaining({ cache: "no-store" }));
    expect(env.logged("warn", "[vorlan] /ice-servers fetch failed, using fallback:")).toBe(true);
    expect(env.logs.find((l) => l.level === "warn")!.args.map(String).join(" ")).toContain(why);
    await offered(env, socket);
    expect(lastPeer(env).config).toEqual({ iceServers: CONFIG.iceServers });
  });

  it("gives up on an endpoint that does not answer within 10 s and goes on with the configured servers", async () => {
    const { env, session } = setup();
    env.calls.fetch.mockImplementation(() => new Promise(() => {}));
    void session.connect(CODE);
    await settle();
    expect(env.sockets).toHaveLength(0);
    expect(env.clock.pending()).toEqual([CONNECT_STAGE_TIMEOUT_MS.signaling, ICE_FETCH_TIMEOUT_MS]);
    await env.clock.advance(ICE_FETCH_TIMEOUT_MS - 1);
    expect(env.sockets).toHaveLength(0);
    await env.clock.advance(1);
    expect(env.sockets).toHaveLength(1);
    const init = env.calls.fetch.mock.calls[0][1] as RequestInit;
    expect(init.signal?.aborted).toBe(true);
    lastSocket(env).open();
    await offered(env, lastSocket(env));
    expect(lastPeer(env).config.iceServers).toEqual(CONFIG.iceServers);
  });

  it("uses the endpoint's list unchanged when it has one", async () => {
    const { env, session } = setup();
    const socket = await opened(env, session);
    await offered(env, socket);
    expect(lastPeer(env).config).toEqual({ iceServers: ENDPOINT_SERVERS });
    expect(env.logged("info", "[vorlan] ICE servers from signaling: 1 entries")).toBe(true);
    // the fetch's time-out is gone with the answer; the peer connection's bound runs
    expect(env.clock.pending()).toEqual([CONNECT_STAGE_TIMEOUT_MS.peer]);
  });
});

describe("connecting", () => {
  it("runs the whole handshake: proof, configuration, socket, answer, candidates, channels, video, connected", async () => {
    const { env, session, snap } = setup();
    void session.connect(" 123-456-7890 ", " 274-618 ");
    expect(snap().state).toBe("connecting");
    await settle();
    expect(env.calls.proof).toHaveBeenCalledWith("1234567890", "274-618");
    const socket = lastSocket(env);
    expect(socket.url).toBe(CONFIG.signalingUrl);
    socket.open();
    expect(socket.sent).toEqual([
      { type: "connect_to_host", host_id: "1234567890", password_proof: "$argon2id$proof-of-1234567890-274-618" },
    ]);
    expect(env.logged("info", "[vorlan] WS open → connect_to_host")).toBe(true);

    const peer = await offered(env, socket);
    expect(env.peers).toHaveLength(1);
    expect(peer.remote).toEqual({ type: "offer", sdp: "v=0 offer" });
    expect(peer.local).toEqual({ type: "answer", sdp: "v=0 answer" });
    expect(socket.sent[1]).toEqual({ type: "sdp", target: HOST_PEER, sdp: "v=0 answer", kind: "answer" });

    peer.localCandidate({ candidate: "candidate:1 1 udp 1 127.0.0.1 5000 typ host", sdpMid: "0", sdpMLineIndex: 0 });
    peer.localCandidate({ candidate: "candidate:2", sdpMid: null, sdpMLineIndex: null });
    peer.localCandidate(null);
    expect(socket.sent.slice(2)).toEqual([
      { type: "ice_candidate", target: HOST_PEER, candidate: "candidate:1 1 udp 1 127.0.0.1 5000 typ host", sdp_mid: "0", sdp_m_line_index: 0 },
      { type: "ice_candidate", target: HOST_PEER, candidate: "candidate:2", sdp_mid: null, sdp_m_line_index: null },
    ]);

    socket.receive({ type: "ice_candidate", from: HOST_PEER, candidate: "candidate:9", sdp_mid: "", sdp_m_line_index: 0 });
    socket.receive({ type: "ice_candidate", from: HOST_PEER, candidate: "candidate:10" });
    socket.receive({ type: "ice_candidate", from: HOST_PEER, candidate: "refused", sdp_mid: "0", sdp_m_line_index: 0 });
    await settle();
    expect(peer.candidates).toEqual([
      { candidate: "candidate:9", sdpMid: "", sdpMLineIndex: 0 },
      { candidate: "candidate:10", sdpMid: null, sdpMLineIndex: null },
    ]);
    expect(env.logged("warn", "[vorlan] addIceCandidate failed:")).toBe(true);

    const control = peer.channel("control");
    expect(snap().dcState).toBe("connecting");
    control.open();
    expect(snap().dcState).toBe("open");
    const files = peer.channel("files");
    expect(files.binaryType).toBe("arraybuffer");

    const stream = { id: "stream-1" };
    peer.track([]);
    expect(snap().videoStream).toBeNull();
    peer.track([stream, { id: "other" }]);
    expect(snap().videoStream).toBe(stream);

    peer.setState("connecting");
    expect(snap().state).toBe("connecting");
    peer.setState("connected");
    expect(snap()).toMatchObject({ state: "connected", error: null, reconnectAttempt: null });
    expect(env.calls.history).toHaveBeenCalledWith(CODE);
    expect(env.calls.touch).toHaveBeenCalledWith(CODE);

    peer.setState("disconnected"); // left to recover by itself
    expect(snap().state).toBe("connected");
    control.closedByPeer();
    expect(snap().dcState).toBe("closed");
  });

  it("refuses a code of spaces without calling anything or opening a socket", async () => {
    const { env, session, snap } = setup();
    await session.connect("   ", "123456");
    expect(snap()).toMatchObject({ state: "error", error: { key: "session_code_required" } });
    expect([env.calls.proof, env.calls.config, env.calls.fetch].map((f) => f.mock.calls.length)).toEqual([0, 0, 0]);
    expect(env.sockets).toHaveLength(0);
  });

  it.each([
    ["no PIN", undefined, false],
    ["a PIN of spaces", "   ", false],
    ["a PIN whose proof fails", "111111", true],
  ])("with %s connect_to_host goes without password_proof", async (_what, pin, proofFails) => {
    const { env, session } = setup();
    if (proofFails) env.calls.proof.mockRejectedValue("compute_password_proof needs the Vorlan desktop app");
    const socket = await opened(env, session, CODE, pin);
    expect(socket.sent).toEqual([{ type: "connect_to_host", host_id: "1234567890" }]);
    expect(env.calls.proof).toHaveBeenCalledTimes(proofFails ? 1 : 0);
    expect(env.logged("warn", "[vorlan] compute_password_proof failed:")).toBe(proofFails);
  });

  it.each([
    ["123-456-7890", "1234567890"],
    ["123 456 7890", "1234567890"],
    ["1234567890", "1234567890"],
    ["12\u00a034-56", "123456"],
    ["abc-def", "ABCDEF"],
  ])("sends the code %j to signaling as %j", async (code, hostId) => {
    const { env, session } = setup();
    const socket = await opened(env, session, code);
    expect(socket.sent[0]).toEqual({ type: "connect_to_host", host_id: hostId });
    expect(signalingHostId(code.trim().toUpperCase())).toBe(hostId);
  });

  it("fails with config_load_failed when the configuration cannot be read, and opens no socket", async () => {
    const { env, session, snap } = setup();
    env.calls.config.mockRejectedValue(new Error("backend gone"));
    await session.connect(CODE);
    await settle();
    expect(snap()).toMatchObject({ state: "error", error: { key: "config_load_failed", detail: "backend gone" } });
    expect(env.sockets).toHaveLength(0);
    expect(env.calls.fetch).not.toHaveBeenCalled();
  });

  it("fails with config_load_failed when the WebSocket refuses the signaling URL", async () => {
    const { env, session, snap } = setup();
    env.deps.createSocket = () => {
      throw new SyntaxError("The URL 'nope' is invalid.");
    };
    await session.connect(CODE);
    await settle();
    expect(snap()).toMatchObject({ state: "error", error: { key: "config_load_failed", detail: "The URL 'nope' is invalid." } });
  });

  it.each(["setRemoteDescription", "createAnswer", "setLocalDescription"] as const)(
    "ends in webrtc_failed when %s fails, sends no answer and closes everything",
    async (step) => {
      const { env, session, snap } = setup();
      const socket = await opened(env, session);
      socket.receive({ type: "host_ready", host_peer_id: HOST_PEER });
      lastPeer(env).failAt = step;
      socket.receive({ type: "sdp", from: HOST_PEER, sdp: "v=0 offer", kind: "offer" });
      await settle();
      expect(snap()).toMatchObject({ state: "error", error: { key: "webrtc_failed" } });
      expect(socket.types()).toEqual(["connect_to_host"]);
      expect(socket.isClosed).toBe(true);
      expect(lastPeer(env).closeCalls).toBe(1);
      expect(env.logged("warn", "[vorlan] answering the offer failed:")).toBe(true);
      await env.clock.advance(10_000);
      expect(env.sockets).toHaveLength(1); // no reconnect
    },
  );

  it("sends an empty SDP text when the answer has none", async () => {
    const { env, session } = setup();
    const socket = await opened(env, session);
    socket.receive({ type: "host_ready", host_peer_id: HOST_PEER });
    lastPeer(env).answerSdp = undefined;
    socket.receive({ type: "sdp", from: HOST_PEER, sdp: "v=0 offer", kind: "offer" });
    await settle();
    expect(socket.sent[1]).toEqual({ type: "sdp", target: HOST_PEER, sdp: "", kind: "answer" });
  });

  it("handles each signaling message by its type", async () => {
    const { env, session, snap } = setup();
    const socket = await opened(env, session);
    socket.receive({ type: "ice_candidate", from: HOST_PEER, candidate: "candidate:early", sdp_mid: "0", sdp_m_line_index: 0 });
    socket.receive({ type: "sdp", from: HOST_PEER, sdp: "v=0", kind: "offer" });
    socket.receive({ type: "sdp", from: HOST_PEER, sdp: "v=0", kind: "answer" });
    socket.receive({ type: "host_registered", host_id: "1" });
    socket.receive({ type: "viewer_connected", viewer_peer_id: "v" });
    socket.receive("{not json");
    socket.receive({ type: "something_new" });
    socket.receive([1, 2]);
    await settle();
    expect(env.peers).toHaveLength(0);
    for (const text of [
      "[vorlan] SDP arrived but no PC",
      "[vorlan] unexpected SDP kind: answer",
      "[vorlan] host-only message ignored:",
      "[vorlan] WS message parse failed: {not json",
    ]) {
      expect(env.logged("warn", text), text).toBe(true);
    }
    expect(env.logs.filter((l) => l.level === "warn")).toHaveLength(5);
    expect(snap().state).toBe("connecting");
    expect(socket.types()).toEqual(["connect_to_host"]);

    socket.receive({ type: "error", code: "host_not_found", message: "no such host" });
    expect(snap()).toMatchObject({ state: "error", error: { key: "signaling", code: "host_not_found" }, reconnectAttempt: null });
    expect(socket.isClosed).toBe(true);
    await env.clock.advance(10_000);
    expect(env.sockets).toHaveLength(1); // a signaling error is never retried
  });

  it("holds the host's candidates that come between host_ready and its offer, and adds them behind the offer", async () => {
    const { env, session, snap } = setup();
    const socket = await opened(env, session);
    socket.receive({ type: "host_ready", host_peer_id: HOST_PEER });
    socket.receive({ type: "ice_candidate", from: HOST_PEER, candidate: "candidate:a", sdp_mid: "0", sdp_m_line_index: 0 });
    socket.receive({ type: "ice_candidate", from: HOST_PEER, candidate: "candidate:b", sdp_mid: "0", sdp_m_line_index: 0 });
    await settle();
    const peer = lastPeer(env);
    expect(peer.candidates).toEqual([]);
    socket.receive({ type: "sdp", from: HOST_PEER, sdp: "v=0 offer", kind: "offer" });
    socket.receive({ type: "ice_candidate", from: HOST_PEER, candidate: "candidate:c", sdp_mid: "0", sdp_m_line_index: 0 });
    await settle();
    expect(peer.candidates.map((c) => c.candidate)).toEqual(["candidate:a", "candidate:b", "candidate:c"]);
    expect(env.logged("warn", "[vorlan] addIceCandidate failed:")).toBe(false);
    expect(socket.types()).toEqual(["connect_to_host", "sdp"]);

    // a new host_ready starts a new peer connection with nothing held from the old one
    socket.receive({ type: "host_ready", host_peer_id: "host-peer-2" });
    socket.receive({ type: "ice_candidate", from: "host-peer-2", candidate: "candidate:d", sdp_mid: "0", sdp_m_line_index: 0 });
    socket.receive({ type: "sdp", from: "host-peer-2", sdp: "v=0 offer", kind: "offer" });
    await settle();
    expect(lastPeer(env).candidates.map((c) => c.candidate)).toEqual(["candidate:d"]);
    expect(snap().state).toBe("connecting");
  });

  it("drops a signaling send while the socket is not open, with a warning", async () => {
    const { env, session } = setup();
    void session.connect(CODE);
    await settle();
    const socket = lastSocket(env);
    socket.receive({ type: "host_ready", host_peer_id: HOST_PEER });
    lastPeer(env).localCandidate({ candidate: "candidate:1", sdpMid: "0", sdpMLineIndex: 0 });
    expect(socket.sent).toEqual([]);
    expect(env.logged("warn", "[vorlan] WS not open, dropping message")).toBe(true);
  });

  it("records every connected: one success and one touch per connection, reconnects included", async () => {
    const { env, session } = setup();
    const { socket } = await connected(env, session);
    socket.receive({ type: "peer_disconnected", peer_id: HOST_PEER });
    await env.clock.advance(1000);
    const again = lastSocket(env);
    again.open();
    (await offered(env, again)).setState("connected");
    expect(env.calls.history.mock.calls).toEqual([[CODE], [CODE]]);
    expect(env.calls.touch.mock.calls).toEqual([[CODE], [CODE]]);
  });

  it("logs a failed touch_saved_device and stays connected", async () => {
    const { env, session, snap } = setup();
    env.calls.touch.mockRejectedValue("no such device");
    await connected(env, session);
    await settle();
    expect(snap().state).toBe("connected");
    expect(env.logged("warn", "[vorlan] touch_saved_device failed: no such device")).toBe(true);
  });
});

describe("reconnects", () => {
  it("gives peer_disconnected after the offer, before connected, three attempts after 1, 2 and 4 s, each with the PIN, then host_disconnected", async () => {
    const { env, session, snap } = setup();
    let socket = await opened(env, session, CODE, "274618");
    const seen: unknown[] = [];
    for (const [n, delay] of [
      [1, 1000],
      [2, 2000],
      [3, 4000],
    ]) {
      await offered(env, socket);
      socket.receive({ type: "peer_disconnected", peer_id: HOST_PEER });
      expect(snap()).toMatchObject({ state: "connecting", error: null, reconnectAttempt: { current: n, max: 3 } });
      expect(env.logged("info", `[vorlan-reconnect] attempt ${n}/3 in ${delay} ms`)).toBe(true);
      expect(env.clock.pending()).toEqual([delay]);
      const before = env.sockets.length;
      await env.clock.advance(delay - 1);
      expect(env.sockets).toHaveLength(before); // the old connection is left alone until then
      expect(socket.isClosed).toBe(false);
      await env.clock.advance(1);
      expect(socket.isClosed).toBe(true);
      socket = lastSocket(env);
      expect(env.sockets).toHaveLength(before + 1);
      socket.open();
      seen.push(socket.sent[0]);
    }
    expect(seen).toEqual(Array(3).fill({ type: "connect_to_host", host_id: "1234567890", password_proof: "$argon2id$proof-of-1234567890-274618" }));
    await offered(env, socket);
    socket.receive({ type: "peer_disconnected", peer_id: HOST_PEER });
    expect(snap()).toMatchObject({ state: "error", error: { key: "host_disconnected" }, reconnectAttempt: null });
    expect(socket.isClosed).toBe(true);
    expect(env.clock.pending()).toEqual([]);
  });

  it("gives a connected session's loss three attempts of its own, without the proof", async () => {
    const { env, session, snap } = setup();
    const first = await connected(env, session, "274618");
    first.peer.setState("failed");
    expect(snap()).toMatchObject({ state: "connecting", reconnectAttempt: { current: 1, max: 3 } });
    await env.clock.advance(1000);
    let socket = lastSocket(env);
    socket.open();
    expect(socket.sent[0]).toEqual({ type: "connect_to_host", host_id: "1234567890" });
    expect(env.calls.proof).toHaveBeenCalledTimes(1);
    (await offered(env, socket)).setState("connected");
    expect(snap()).toMatchObject({ state: "connected", reconnectAttempt: null });

    // a second loss starts from attempt 1 again and runs to the end
    for (const delay of [1000, 2000, 4000]) {
      lastPeer(env).setState("failed");
      await env.clock.advance(delay);
      socket = lastSocket(env);
      socket.open();
      socket.receive({ type: "host_ready", host_peer_id: HOST_PEER });
    }
    lastPeer(env).setState("failed");
    expect(snap()).toMatchObject({ state: "error", error: { key: "webrtc_failed" } });
  });

  it.each([
    ["socket open", 1000],
    ["socket open", 1006],
    ["host ready", 1000],
    ["offer answered", 1000],
  ])("a signaling close before connected (%s, code %i) is a failed attempt, and the last one ends on the error screen", async (stage, code) => {
    const { env, session, snap } = setup();
    void session.connect(CODE);
    await settle();
    const reach = async (socket: (typeof env.sockets)[number]) => {
      socket.open();
      if (stage === "host ready") socket.receive({ type: "host_ready", host_peer_id: HOST_PEER });
      if (stage === "offer answered") await offered(env, socket);
    };
    for (const [n, delay] of [
      [1, 1000],
      [2, 2000],
      [3, 4000],
    ]) {
      await reach(lastSocket(env));
      lastSocket(env).closed(code);
      expect(snap()).toMatchObject({ state: "connecting", error: null, reconnectAttempt: { current: n, max: 3 } });
      expect(env.clock.pending()).toEqual([delay]);
      await env.clock.advance(delay);
    }
    await reach(lastSocket(env));
    lastSocket(env).closed(code);
    expect(snap()).toMatchObject({
      state: "error",
      error: { key: "config_load_failed", detail: `signaling websocket closed (code ${code})` },
      reconnectAttempt: null,
    });
    expect(env.logged("info", `[vorlan] WS closed ${code}`)).toBe(true);
    expect(env.clock.pending()).toEqual([]);
  });

  it("a signaling close with no attempt left fails with the close code", async () => {
    const { env, session, snap } = setup();
    void session.connect(CODE);
    await settle();
    for (const delay of [1000, 2000, 4000]) {
      lastSocket(env).closed(1006);
      await env.clock.advance(delay);
    }
    lastSocket(env).closed(1006);
    expect(snap()).toMatchObject({
      state: "error",
      error: { key: "config_load_failed", detail: "signaling websocket closed (code 1006)" },
    });
    expect(env.sockets).toHaveLength(4);
  });

  it("a normal signaling close while connected leaves the session running on its peer connection", async () => {
    const { env, session, snap } = setup();
    const { socket, peer } = await connected(env, session);
    socket.closed(1000);
    expect(snap()).toMatchObject({ state: "connected", error: null, reconnectAttempt: null });
    expect(peer.closeCalls).toBe(0);
    expect(env.calls.disconnect).not.toHaveBeenCalled();
  });

  it("a signaling close while connected ends the session in idle, as a disconnect", async () => {
    const { env, session, snap } = setup();
    const { socket, peer } = await connected(env, session);
    socket.closed(1006);
    expect(snap()).toMatchObject({ state: "idle", error: null, reconnectAttempt: null, videoStream: null, dcState: "closed" });
    expect(peer.closeCalls).toBe(1);
    expect(env.calls.disconnect).toHaveBeenCalledTimes(1);
    await env.clock.advance(10_000);
    expect(env.sockets).toHaveLength(1);
  });

  it("a fresh connect resets the count; Retry after an error starts a new series without the PIN", async () => {
    const { env, session, snap } = setup();
    let socket = await opened(env, session, CODE, "274618");
    for (const delay of [1000, 2000, 4000]) {
      await offered(env, socket);
      socket.receive({ type: "peer_disconnected", peer_id: HOST_PEER });
      await env.clock.advance(delay);
      socket = lastSocket(env);
      socket.open();
    }
    await offered(env, socket);
    socket.receive({ type: "peer_disconnected", peer_id: HOST_PEER });
    expect(snap().error).toEqual({ key: "host_disconnected" });
    socket = await opened(env, session, CODE);
    expect(socket.sent[0]).toEqual({ type: "connect_to_host", host_id: "1234567890" });
    await offered(env, socket);
    socket.receive({ type: "peer_disconnected", peer_id: HOST_PEER });
    expect(snap().reconnectAttempt).toEqual({ current: 1, max: 3 });
  });
});

describe("how the host ends or refuses, and the bounds of a connect", () => {
  it.each([
    ["a first request", false],
    ["a reconnect after a connected session", true],
  ])("a host that leaves before its offer refused the viewer (%s): the refusal shows at once, nothing is asked again", async (_what, wasConnected) => {
    const { env, session, snap } = setup();
    let socket: FakeSocket;
    if (wasConnected) {
      (await connected(env, session)).peer.setState("failed");
      await env.clock.advance(1000);
      socket = lastSocket(env);
      socket.open();
    } else {
      socket = await opened(env, session, CODE);
    }
    socket.receive({ type: "host_ready", host_peer_id: HOST_PEER });
    socket.receive({ type: "peer_disconnected", peer_id: HOST_PEER });
    expect(snap()).toMatchObject({ state: "error", error: { key: "host_rejected" }, reconnectAttempt: null });
    expect(socket.isClosed).toBe(true);
    expect(env.clock.pending()).toEqual([]);
    const sockets = env.sockets.length;
    await env.clock.advance(60_000);
    expect(env.sockets).toHaveLength(sockets);
  });

  it("a host that closes \"control\" while the connection stands ended the session: host_disconnected at once, no reconnect", async () => {
    const { env, session, snap } = setup();
    const { socket, peer } = await connected(env, session);
    const control = peer.channel("control");
    control.open();
    control.closedByPeer();
    expect(snap()).toMatchObject({ state: "error", error: { key: "host_disconnected" }, reconnectAttempt: null, dcState: "closed" });
    expect(peer.closeCalls).toBe(1);
    expect(socket.isClosed).toBe(true);
    // the server's notice that follows reaches nobody, and nothing is tried again
    socket.receive({ type: "peer_disconnected", peer_id: HOST_PEER });
    await env.clock.advance(60_000);
    expect(env.sockets).toHaveLength(1);
    expect(snap().error).toEqual({ key: "host_disconnected" });
  });

  it("a \"control\" that closes with a connection already lost is a loss: the reconnect policy runs", async () => {
    const { env, session, snap } = setup();
    const { peer } = await connected(env, session);
    const control = peer.channel("control");
    control.open();
    peer.setState("disconnected");
    control.closedByPeer();
    expect(snap()).toMatchObject({ state: "connected", dcState: "closed" });
    peer.setState("failed");
    expect(snap()).toMatchObject({ state: "connecting", reconnectAttempt: { current: 1, max: 3 } });
  });

  type Stage = "signaling" | "host" | "peer";
  it.each<[string, Stage, (env: Env, socket: FakeSocket) => Promise<void>]>([
    ["a socket that never opens", "signaling", async () => {}],
    ["a server that never brings the host", "signaling", async (_env, socket) => socket.open()],
    ["a host whose user never answers", "host", async (_env, socket) => {
      socket.open();
      socket.receive({ type: "host_ready", host_peer_id: HOST_PEER });
    }],
    ["a peer connection that never comes up", "peer", async (env, socket) => {
      socket.open();
      (await offered(env, socket)).setState("connecting");
    }],
  ])("%s ends on the error screen after its bound, with the stage as the reason", async (_what, stage, reach) => {
    const { env, session, snap } = setup();
    void session.connect(CODE, "274618");
    await settle();
    const socket = lastSocket(env);
    await reach(env, socket);
    const bound = CONNECT_STAGE_TIMEOUT_MS[stage];
    await env.clock.advance(bound - 1);
    expect(snap()).toMatchObject({ state: "connecting", error: null });
    await env.clock.advance(1);
    expect(snap()).toMatchObject({ state: "error", error: { key: "connect_timeout", stage, seconds: bound / 1000 }, reconnectAttempt: null });
    expect(socket.isClosed).toBe(true);
    expect(env.peers.every((p) => p.closeCalls === 1)).toBe(true);
    expect(env.clock.pending()).toEqual([]);
  });

  it("each stage restarts the bound; a connected session has none, and a reconnect starts from the first", async () => {
    const { env, session, snap } = setup();
    const socket = await opened(env, session);
    await env.clock.advance(CONNECT_STAGE_TIMEOUT_MS.signaling - 1);
    socket.receive({ type: "host_ready", host_peer_id: HOST_PEER });
    await env.clock.advance(CONNECT_STAGE_TIMEOUT_MS.host - 1);
    socket.receive({ type: "sdp", from: HOST_PEER, sdp: "v=0 offer", kind: "offer" });
    await settle();
    await env.clock.advance(CONNECT_STAGE_TIMEOUT_MS.peer - 1);
    lastPeer(env).setState("connected");
    expect(env.clock.pending()).toEqual([]);
    await env.clock.advance(10 * CONNECT_STAGE_TIMEOUT_MS.host);
    expect(snap().state).toBe("connected");
    lastPeer(env).setState("failed");
    expect(env.clock.pending()).toEqual([1000]); // the reconnect's delay, no bound while it waits
    await env.clock.advance(1000);
    expect(env.clock.pending()).toEqual([CONNECT_STAGE_TIMEOUT_MS.signaling]);
  });

  it("counts the host's refusals of control, from zero for each connect", async () => {
    const { env, session, snap } = setup();
    const { peer } = await connected(env, session);
    const control = peer.channel("control");
    control.open();
    control.receive(JSON.stringify({ type: "control_denied" }));
    control.receive(JSON.stringify({ type: "control_denied" }));
    expect(snap().controlDenied).toBe(2);
    expect(env.logged("info", "[vorlan] the host refused control")).toBe(true);
    await opened(env, session);
    expect(snap().controlDenied).toBe(0);
  });
});

describe("stale events and abandoned connects", () => {
  it("never counts a teardown's own close, or any event of a replaced socket or peer, as a loss", async () => {
    const { env, session, snap } = setup();
    const { socket: old, peer: oldPeer } = await connected(env, session);
    const oldControl = oldPeer.channel("control");
    oldControl.open();
    // keep the old handlers, as events already queued in the page would reach them
    const { onclose, onmessage } = old;
    const { onconnectionstatechange } = oldPeer;
    const controlClose = oldControl.onclose;

    oldPeer.setState("failed");
    await env.clock.advance(1000);
    const fresh = lastSocket(env);
    expect(old.closeCalls).toEqual([undefined]); // closed without a code
    expect(oldPeer.closeCalls).toBe(1);
    expect(oldControl.closeCalls).toBe(1);
    expect(snap().reconnectAttempt).toEqual({ current: 1, max: 3 });

    old.closed(1006); // the close that teardown caused, as the browser reports it
    onclose?.({ code: 1005 });
    onmessage?.({ data: JSON.stringify({ type: "peer_disconnected", peer_id: HOST_PEER }) });
    onmessage?.({ data: JSON.stringify({ type: "error", code: "rate_limited" }) });
    oldPeer.connectionState = "failed";
    onconnectionstatechange?.({});
    controlClose?.({});
    expect(snap()).toMatchObject({ state: "connecting", error: null, reconnectAttempt: { current: 1, max: 3 } });
    expect(env.clock.pending()).toEqual([CONNECT_STAGE_TIMEOUT_MS.signaling]); // only the fresh connect's bound

    fresh.open();
    (await offered(env, fresh)).setState("connected");
    oldPeer.connectionState = "connected";
    onconnectionstatechange?.({});
    expect(env.calls.history).toHaveBeenCalledTimes(2);
    expect(snap().state).toBe("connected");
  });

  it("ignores further losses of a connection whose reconnect is already waiting", async () => {
    const { env, session, snap } = setup();
    const socket = await opened(env, session);
    await offered(env, socket);
    socket.receive({ type: "peer_disconnected", peer_id: HOST_PEER });
    lastPeer(env).setState("failed");
    socket.closed(1006);
    expect(snap().reconnectAttempt).toEqual({ current: 1, max: 3 });
    expect(env.clock.pending()).toEqual([1000]);
  });

  it("abandons a connect that a newer one replaced: only one socket is ever opened", async () => {
    const { env, session } = setup();
    const firstConfig = deferred<typeof CONFIG>();
    env.calls.config.mockImplementationOnce(() => firstConfig.promise);
    void session.connect("111-111-1111");
    await settle();
    const socket = await opened(env, session, "222-222-2222");
    firstConfig.resolve({ ...CONFIG, signalingUrl: "wss://first.test/ws" });
    await settle();
    expect(env.sockets.map((s) => s.url)).toEqual([CONFIG.signalingUrl]);
    expect(socket.sent[0]).toEqual({ type: "connect_to_host", host_id: "2222222222" });
  });

  it.each([
    ["the proof", "proof"],
    ["the configuration", "config"],
    ["the ICE servers", "fetch"],
  ] as const)("abandons a connect still waiting on %s when the user disconnects", async (_what, wait) => {
    const { env, session, snap } = setup();
    const gate = deferred<never>();
    env.calls[wait].mockImplementationOnce(() => gate.promise);
    void session.connect(CODE, "274618");
    await settle();
    session.disconnect();
    expect(snap().state).toBe("idle");
    gate.reject(new Error("late"));
    await settle();
    expect(env.sockets).toHaveLength(0);
    expect(snap()).toMatchObject({ state: "idle", error: null });
  });

  it("abandons a connect still waiting when the screen goes away, and takes no connect after", async () => {
    const { env, session } = setup();
    const gate = deferred<typeof CONFIG>();
    env.calls.config.mockImplementationOnce(() => gate.promise);
    void session.connect(CODE);
    await settle();
    session.dispose();
    gate.resolve(CONFIG);
    await settle();
    await session.connect(CODE);
    await settle();
    expect(env.sockets).toHaveLength(0);
    expect(env.calls.disconnect).not.toHaveBeenCalled();
  });

  it("applies signaling messages one at a time: what comes while an offer is applied waits for it", async () => {
    const { env, session } = setup();
    const socket = await opened(env, session);
    socket.receive({ type: "host_ready", host_peer_id: HOST_PEER });
    socket.receive({ type: "sdp", from: HOST_PEER, sdp: "v=0 offer", kind: "offer" });
    socket.receive({ type: "sdp", from: HOST_PEER, sdp: "v=0 offer 2", kind: "offer" }); // a renegotiation on its heels
    socket.receive({ type: "host_ready", host_peer_id: "host-peer-2" }); // before the answers are ready
    expect(env.peers).toHaveLength(1);
    await settle();
    // both offers were answered on the first peer, in order, and only then was it replaced
    expect(socket.types()).toEqual(["connect_to_host", "sdp", "sdp"]);
    expect(env.peers[0].closeCalls).toBe(1);
    expect(env.peers).toHaveLength(2);
    expect(session.getSnapshot().state).toBe("connecting");
  });
});

describe("leaving", () => {
  it("disconnect closes everything in order, tells the backend and ends in idle", async () => {
    const { env, session, snap } = setup();
    const { socket, peer } = await connected(env, session);
    const control = peer.channel("control");
    const files = peer.channel("files");
    control.open();
    session.disconnect();
    expect(snap()).toMatchObject({ state: "idle", error: null, videoStream: null, dcState: "closed", reconnectAttempt: null });
    expect([control.closeCalls, files.closeCalls, peer.closeCalls, socket.closeCalls]).toEqual([1, 1, 1, [undefined]]);
    expect(env.calls.disconnect).toHaveBeenCalledTimes(1);
    socket.closed(1005);
    expect(snap().state).toBe("idle");
  });

  it("disconnect logs a failed viewer_disconnect and is idle all the same", async () => {
    const { env, session, snap } = setup();
    env.calls.disconnect.mockRejectedValue("invoke failed");
    await connected(env, session);
    session.disconnect();
    await settle();
    expect(snap().state).toBe("idle");
    expect(env.logged("warn", "[vorlan] viewer_disconnect invoke failed: invoke failed")).toBe(true);
  });

  it("a close that throws does not stop the rest of the teardown", async () => {
    const { env, session } = setup();
    const { socket, peer } = await connected(env, session);
    const control = peer.channel("control");
    control.close = () => {
      throw new Error("boom");
    };
    peer.close = () => {
      throw new Error("boom");
    };
    session.disconnect();
    expect(socket.isClosed).toBe(true);
  });

  it("getStats answers the peer's report, and null without a peer or when it fails", async () => {
    const { env, session } = setup();
    expect(await session.getStats()).toBeNull();
    const { peer } = await connected(env, session);
    expect(await session.getStats()).toBeInstanceOf(Map);
    peer.getStats = () => Promise.reject(new Error("closed"));
    expect(await session.getStats()).toBeNull();
  });
});

