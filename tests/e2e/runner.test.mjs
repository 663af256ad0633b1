// The real host's session runner, driven end to end: the product's viewer (and, for twenty tabs
// closed without a word, the test viewer page) in headless Chromium through the loopback
// signaling server against vorlan-headless-host on a private Xvfb screen. Admission
// with and without the password proof, the host user's accept, reject and disconnect, a busy
// host, the main window brought forward, PIN rotation, the clean-up after a vanished viewer
// (and that twenty of them leave no threads, descriptors or memory behind), and the shut-down.
//
// These checks need the real host; with the stub (VORLAN_E2E_HOST pointing at it, or the
// headless host not built) the file is skipped.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { hostIsStub, hostProgram, openViewer, passwordProof, startStack, waitFor, withTimeout } from "./lib/harness.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";

const SKIP = hostIsStub(hostProgram()) ? "needs the real host (vorlan-headless-host); the stub has no session runner" : false;

// The calls that bring the main window forward when a viewer waits for the host user.
const ATTENTION = ["show", "unminimize", "set_focus", "request_user_attention:informational"];

describe("the host's session runner", { skip: SKIP }, () => {
  let stack;
  let proof;

  before(async () => {
    stack = await startStack({ screen: { width: 640, height: 360 }, screenColor: "#3060a0" });
    proof = await passwordProof(stack.hostId, stack.password);
  });
  after(async () => {
    await stack?.stop();
  });

  async function hostIdle() {
    await waitFor(() => stack.host.snapshot()?.status?.kind === "idle", { timeout: 15_000, what: "the host idle" });
  }

  // The product's session screen for the host, with the PIN `pin` (whose proof its bridge
  // answers, or `proof`) or without; closed when the test ends.
  async function viewerFor(t, { pin = null, proof: given } = {}) {
    const viewer = await openProductViewer(stack.browser, { signalingUrl: stack.server.wsUrl, hostId: stack.hostId, pin, proof: given });
    t.after(() => viewer.close());
    return viewer;
  }

  // The peer IDs of the peer_disconnected messages the viewer got, once there is one.
  async function peerDisconnected(viewer) {
    const ids = () => viewer.signaling().then((list) => list.filter((m) => m.type === "peer_disconnected").map((m) => m.peer_id));
    await waitFor(async () => (await ids()).length > 0, { what: "peer_disconnected at the viewer" });
    return ids();
  }

  // No offer reached the viewer.
  async function noOffer(viewer) {
    assert.deepEqual(
      (await viewer.signaling()).filter((m) => m.type === "sdp"),
      [],
      "no offer before the host user decides",
    );
  }

  // The peer ID the signaling server gave the newest viewer.
  async function newestViewerPeerId() {
    const viewers = (await stack.server.clients()).filter((c) => c.role === "viewer");
    return viewers.at(-1)?.peerId;
  }

  // How often the host's stderr holds `message` so far.
  function logCount(message) {
    return stack.host.stderr().split(message).length - 1;
  }

  // Waits until the host has logged `message` more often than `before` times.
  function waitForLog(message, before) {
    return waitFor(() => logCount(message) > before, { timeout: 10_000, what: `the host to log "${message}"` });
  }

  test("a viewer with the right proof is accepted at once and gets the monitors when control opens", async (t) => {
    await hostIdle();
    const since = stack.host.mark();
    const viewer = await viewerFor(t, { pin: stack.host.snapshot().password, proof });
    await viewer.waitForConnected();
    const connected = await stack.host.waitForStatus("connected", { since });
    assert.equal(connected.status.viewer_id, await newestViewerPeerId());
    assert.deepEqual(stack.host.statuses(since), ["connecting", "connected"], "never pending");
    assert.deepEqual(stack.host.windowCalls(since), [], "the host user is not asked");

    const monitors = stack.host.snapshot().monitors;
    assert.deepEqual(
      monitors.map((m) => [m.width, m.height, m.x, m.y]),
      [[640, 360, 0, 0]],
      "the snapshot lists the Xvfb screen",
    );
    const primary = monitors.find((m) => m.isPrimary) ?? monitors[0];
    assert.equal(connected.activeMonitorIndex, primary.index, "the stream runs on the primary monitor");

    await viewer.waitForChannels(["control"]);
    const first = await viewer.waitForMessage("control", () => true, { what: 'the "monitors" message' });
    assert.deepEqual(JSON.parse(first.data), { type: "monitors", monitors, active_index: primary.index });
    const stats = await viewer.waitForFrames(3);
    assert.deepEqual([stats.frameWidth, stats.frameHeight], [primary.width, primary.height]);

    const left = stack.host.mark();
    await viewer.leave();
    const idle = await stack.host.waitForStatus("idle", { since: left });
    assert.equal(idle.activeMonitorIndex, null, "no monitor streamed once the session is gone");
  });

  test("without a proof the main window comes forward; the host user accepts; a busy host turns a second viewer away", async (t) => {
    await hostIdle();
    const since = stack.host.mark();
    const viewer = await viewerFor(t);
    const pending = await stack.host.waitForStatus("pending_viewer", { since });
    assert.equal(pending.status.viewer_id, await newestViewerPeerId());
    await waitFor(() => stack.host.windowCalls(since).length >= ATTENTION.length, { what: "the main window brought forward" });
    assert.deepEqual(stack.host.windowCalls(since), ATTENTION);
    await noOffer(viewer);

    stack.host.command("accept host");
    await viewer.waitForConnected();
    const connected = await stack.host.waitForStatus("connected", { since });
    assert.equal(connected.status.viewer_id, pending.status.viewer_id);
    await viewer.waitForFrames(3);

    // A second viewer while the session runs: the host only logs it; nothing changes.
    const busy = stack.host.mark();
    const BUSY = "aktif oturum var, yeni viewer reddediliyor";
    const busyLogs = logCount(BUSY);
    const second = await viewerFor(t);
    await waitForLog(BUSY, busyLogs);
    assert.deepEqual(stack.host.statuses(busy), [], "no status change for the second viewer");
    assert.deepEqual(stack.host.windowCalls(busy), [], "the host user is not asked about the second viewer");
    await noOffer(second);
    assert.equal((await viewer.peer()).connectionState, "connected", "the running session goes on");
    await viewer.page.locator('[data-testid="session-live"][data-state="connected"]').waitFor();

    const left = stack.host.mark();
    await viewer.leave();
    await stack.host.waitForStatus("idle", { since: left });
    await second.leave();
  });

  test("a rejected viewer gets peer_disconnected and the host registers again on a new connection", async (t) => {
    await hostIdle();
    const before = await stack.server.waitRegistered(stack.hostId);
    const password = stack.host.snapshot().password;
    const since = stack.host.mark();
    const viewer = await viewerFor(t);
    await stack.host.waitForStatus("pending_viewer", { since });

    const rejected = stack.host.mark();
    stack.host.command("reject");
    assert.deepEqual(await peerDisconnected(viewer), [before], "the old host connection is the one that went");
    await noOffer(viewer);
    // the viewer shows the refusal and does not ask the host user again
    await viewer.closeOnceEnded("host_rejected");
    const idle = await stack.host.waitForRegistered({ since: rejected });
    assert.equal(idle.password, password, "a reject keeps the PIN");
    const again = await stack.server.waitRegistered(stack.hostId);
    assert.notEqual(again, before, "registered on a new connection");
    await waitFor(async () => (await stack.server.clients()).find((c) => c.peerId === before)?.state === "closed", {
      what: "the old host connection closed",
    });
  });

  test("'disconnect' ends the session and the host registers again on a new connection", async (t) => {
    await hostIdle();
    const before = await stack.server.waitRegistered(stack.hostId);
    const since = stack.host.mark();
    const viewer = await viewerFor(t, { pin: stack.host.snapshot().password, proof });
    await viewer.waitForConnected();
    await stack.host.waitForStatus("connected", { since });

    const ended = stack.host.mark();
    stack.host.command("disconnect");
    await stack.host.waitForRegistered({ since: ended });
    assert.notEqual(await stack.server.waitRegistered(stack.hostId), before);
    // The viewer hears of it first from the host closing "control" before its peer goes, and
    // leaves at once (before the server's peer_disconnected, which it no longer waits for).
    assert.equal(stack.host.snapshot().activeMonitorIndex, null);
    // the viewer shows that the host ended the session, and does not come back
    await viewer.closeOnceEnded("host_disconnected");
  });

  // stays on the test page: twenty viewers close their tabs without a word, on purpose, as fast
  // as a bare page can
  test("viewers that close their tab are cleaned up; twenty in a row leave no threads, descriptors or memory behind", async (t) => {
    const WARM_UP = 3;
    const RUNS = 20;
    // Thread pools and caches may settle a little; a leak of one thread or a few descriptors per
    // session over seventeen sessions still shows.
    const THREAD_SLACK = 4;
    const FD_SLACK = 8;
    // Resident memory between session 10 and session 20: caches have settled by then, while a
    // leaked frame buffer (3.5 MiB at 1280x720) per session would add 35 MiB.
    const RSS_SLACK_KIB = 24 * 1024;
    let baseline = null;
    let middle = null;
    const t0 = Date.now();
    for (let i = 0; i < RUNS; i++) {
      await hostIdle();
      if (i === WARM_UP) baseline = await stack.host.resources();
      if (i === RUNS / 2) middle = await stack.host.resources();
      const since = stack.host.mark();
      const viewer = await openViewer(stack.browser);
      try {
        await viewer.connect({ signalingUrl: stack.server.wsUrl, hostId: stack.hostId, proof });
        await viewer.waitForConnected();
        await stack.host.waitForStatus("connected", { since });
      } finally {
        await viewer.close(); // the tab goes away without a word
      }
      const idle = await stack.host.waitForStatus("idle", { since });
      assert.equal(idle.activeMonitorIndex, null);
    }
    let last = null;
    try {
      await waitFor(
        async () => {
          last = await stack.host.resources();
          return (
            last.threads <= baseline.threads + THREAD_SLACK &&
            last.fds <= baseline.fds + FD_SLACK &&
            last.rssKiB <= middle.rssKiB + RSS_SLACK_KIB
          );
        },
        { timeout: 10_000, interval: 200, what: "threads, descriptors and memory back near the baseline" },
      );
    } finally {
      t.diagnostic(
        `${RUNS} sessions in ${Date.now() - t0} ms; after ${WARM_UP} warm-up sessions: ${JSON.stringify(baseline)}; ` +
          `after ${RUNS / 2}: ${JSON.stringify(middle)}; ` +
          `after ${RUNS}: ${JSON.stringify(last)}`,
      );
    }
  });

  test("'regenerate' publishes a new password; a proof of the old one no longer admits at once", async (t) => {
    await hostIdle();
    const old = stack.host.snapshot().password;
    const since = stack.host.mark();
    stack.host.command("regenerate");
    const snap = await stack.host.waitForEvent((e) => e.event === "app:snapshot" && e.payload.password !== old, {
      since,
      what: "a snapshot with a new password",
    });
    assert.match(snap.payload.password, /^\d{3}-\d{3}$/);
    assert.equal(snap.payload.status.kind, "idle", "the status stays");
    const oldProof = proof;
    proof = await passwordProof(stack.hostId, snap.payload.password);

    // The old proof: asked for, like a viewer without one.
    const asked = stack.host.mark();
    const stale = await viewerFor(t, { pin: old, proof: oldProof });
    await stack.host.waitForStatus("pending_viewer", { since: asked });
    const gone = stack.host.mark();
    await stale.leave();
    await stack.host.waitForStatus("idle", { since: gone });

    // The new proof: in at once.
    const fresh = stack.host.mark();
    const viewer = await viewerFor(t, { pin: snap.payload.password, proof });
    await viewer.waitForConnected();
    await stack.host.waitForStatus("connected", { since: fresh });
    assert.ok(!stack.host.statuses(fresh).includes("pending_viewer"));
    const left = stack.host.mark();
    await viewer.leave();
    await stack.host.waitForStatus("idle", { since: left });
  });

  test("'stop' during a session shuts the host down: the viewer loses it, the last status is shutting_down, exit 0", async (t) => {
    await hostIdle();
    const since = stack.host.mark();
    const viewer = await viewerFor(t, { pin: stack.host.snapshot().password, proof });
    await viewer.waitForConnected();
    await stack.host.waitForStatus("connected", { since });
    const hostPeer = await stack.server.waitRegistered(stack.hostId);

    stack.host.command("stop");
    const exit = await withTimeout(stack.host.process.exitPromise, 15_000, "the host's exit after stop");
    assert.deepEqual(exit, { code: 0, signal: null }, stack.host.stderr().split("\n").slice(-20).join("\n"));
    // The exit can be seen before the last lines of the host's stdout are read.
    await waitFor(() => stack.host.statuses().at(-1) === "shutting_down", { timeout: 5_000, what: "the last status shutting_down" });
    // The host closed "control" before it went: the viewer shows the host's end and stays.
    assert.ok(hostPeer);
    await viewer.closeOnceEnded("host_disconnected");
  });
});
