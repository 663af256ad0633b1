// The host role of the desktop program, driven from its own page through the real bridge: the
// page starts the host, which registers at the loopback signaling server; the host's snapshots
// reach the page; the page accepts and rejects waiting viewers (the product's viewer in headless
// Chromium) and rotates the PIN, after which only a proof of the new PIN lets a viewer in.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, passwordProof, startSignalingServer, waitFor, withTimeout } from "./lib/harness.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";
import { startProgram, withoutHost } from "./lib/shell.mjs";

describe("the host commands inside the program", () => {
  let server;
  let app;
  let main;
  let browser;
  let hostId;
  let data;

  before(async () => {
    server = await startSignalingServer();
    // The program's stores and incoming folder, private to this run.
    data = await mkdtemp(join(tmpdir(), "vorlan-host-commands-"));
    app = await startProgram({
      env: {
        ProgramData: join(data, "ProgramData"),
        APPDATA: join(data, "AppData"),
        VORLAN_INCOMING_DIR: join(data, "incoming"),
        VORLAN_SIGNALING_URL: server.wsUrl,
        VORLAN_FALLBACK_STUN_URL: "stun:127.0.0.1:3478",
        VORLAN_ICE_LOCAL_ADDRESSES: "127.0.0.1",
        VORLAN_INPUT_DRY_RUN: "1",
        VORLAN_AUTO_ACCEPT: undefined,
      },
    });
    main = app.page("main");
    await withoutHost(main);
    browser = await launchBrowser();
    // Every snapshot the page receives, in order.
    await withTimeout(
      main.evaluate(async () => {
        window.__snaps = [];
        await window.__VORLAN_NATIVE__.listen("app:snapshot", (p) => window.__snaps.push(p));
      }),
      10_000,
      "the page's snapshot listener",
    );
  });

  after(async () => {
    await browser?.shutdown();
    await app?.stop();
    await server?.stop();
    if (data) await rm(data, { recursive: true, force: true });
  });

  // Every page script is bounded: a call the program never answers fails the test.
  const invoke = (cmd, args = {}) =>
    withTimeout(main.evaluate(([c, a]) => window.__VORLAN_NATIVE__.invoke(c, a), [cmd, args]), 20_000, `the page's ${cmd}`);
  const snapshots = () => withTimeout(main.evaluate(() => window.__snaps), 10_000, "the page's snapshots");
  async function waitForStatus(kind, since, what = `the page to see "${kind}"`) {
    return waitFor(
      async () => {
        const snaps = (await snapshots()).slice(since);
        return snaps.find((s) => s?.status?.kind === kind) ?? null;
      },
      { timeout: 15_000, what },
    );
  }

  // The product's session screen for the host, with `pin` (and the `proof` its bridge answers).
  async function viewerFor(t, options = {}) {
    const viewer = await openProductViewer(browser, { signalingUrl: server.wsUrl, hostId, ...options });
    t.after(() => viewer.close());
    return viewer;
  }

  // A refused viewer hears of it from the server before any offer: it shows the refusal and
  // asks the host no more.
  async function refusedAndClosed(viewer) {
    assert.notEqual((await viewer.peer())?.connectionState, "connected", "the refused viewer never got a session");
    await viewer.closeOnceEnded("host_rejected");
  }

  test("start_host from the page registers the host, and its first snapshot reaches the page", async () => {
    assert.equal(await invoke("get_host_snapshot"), null, "no host before the start");
    assert.equal(await invoke("start_host"), null);
    const first = await waitFor(async () => (await snapshots())[0] ?? null, { what: "the first snapshot in the page" });
    assert.equal(first.status.kind, "initializing");
    assert.match(first.hostId, /^\d{3}-\d{3}-\d{4}$|^\d{10}$/);
    hostId = first.hostId.replace(/\D/g, "");
    const peer = await server.waitRegistered(hostId);
    assert.ok(peer, "the server has the host's registration");
    const idle = await waitForStatus("idle", 0);
    assert.match(idle.password, /^\d{3}-\d{3}$/);
    // A second start while the host runs changes nothing (the server's list also keeps the host
    // the pairing page started before the tests stopped it).
    const hostsBefore = (await server.clients()).filter((c) => c.role === "host").length;
    assert.equal(await invoke("start_host"), null);
    const hosts = (await server.clients()).filter((c) => c.role === "host");
    assert.equal(hosts.length, hostsBefore);
    const snap = await invoke("get_host_snapshot");
    assert.equal(snap.hostId, first.hostId);
    assert.deepEqual(snap.status, { kind: "idle" });
  });

  test("the page rejects a waiting viewer, then accepts the next one", async (t) => {
    const since = (await snapshots()).length;
    const refused = await viewerFor(t);
    await waitForStatus("pending_viewer", since, "the first viewer waiting");
    assert.equal(await invoke("reject_pending"), null);
    await waitForStatus("idle", since, "the host idle again after the rejection");
    await server.waitRegistered(hostId);
    await refusedAndClosed(refused);

    const since2 = (await snapshots()).length;
    const viewer = await viewerFor(t);
    const pending = await waitForStatus("pending_viewer", since2, "the second viewer waiting");
    assert.equal(await invoke("accept_pending", { mode: "normal" }), null);
    const connecting = await waitForStatus("connecting", since2);
    assert.equal(connecting.status.viewer_id, pending.status.viewer_id);
    await viewer.waitForConnected();
    await waitForStatus("connected", since2);

    // The page ends the session; the host waits for the next viewer.
    const since3 = (await snapshots()).length;
    assert.equal(await invoke("disconnect_active_host"), null);
    await waitForStatus("idle", since3, "the host idle after the page ended the session");
  });

  test("rotate gives a new PIN, and only its proof lets the next viewer in", async (t) => {
    const old = (await invoke("get_host_snapshot")).password;
    const since = (await snapshots()).length;
    assert.equal(await invoke("regenerate_code"), null);
    const rotated = await waitFor(
      async () => (await snapshots()).slice(since).find((s) => s.password && s.password !== old) ?? null,
      { timeout: 15_000, what: "a snapshot with a new PIN" },
    );
    assert.match(rotated.password, /^\d{3}-\d{3}$/);
    assert.equal((await invoke("get_password_info")).pin, rotated.password);
    await waitForStatus("idle", since, "the host idle after the rotation");
    await server.waitRegistered(hostId);

    // The page's own proof of the old PIN: the viewer has to wait for the host user.
    const since2 = (await snapshots()).length;
    const staleProof = await invoke("compute_password_proof", { hostId, password: old });
    assert.equal(staleProof, await passwordProof(hostId, old), "the page's proof is the viewer's proof");
    const stale = await viewerFor(t, { pin: old, proof: staleProof });
    await waitForStatus("pending_viewer", since2, "the viewer with the old PIN waiting");
    assert.equal(await invoke("reject_pending"), null);
    await waitForStatus("idle", since2);
    await server.waitRegistered(hostId);
    await refusedAndClosed(stale);

    // The new PIN's proof is let in at once, without the host user.
    const since3 = (await snapshots()).length;
    const fresh = await viewerFor(t, {
      pin: rotated.password,
      proof: await invoke("compute_password_proof", { hostId, password: rotated.password }),
    });
    await fresh.waitForConnected();
    const statuses = (await snapshots()).slice(since3).map((s) => s.status.kind);
    assert.ok(!statuses.includes("pending_viewer"), `never pending: ${statuses}`);
    assert.ok(statuses.includes("connecting"), `${statuses}`);
  });

  test("stop_host from the page ends the host; the server sees it go", async () => {
    assert.equal(await invoke("stop_host"), null);
    assert.equal(await invoke("get_host_snapshot"), null);
    await waitFor(
      async () => (await server.clients()).filter((c) => c.role === "host" && c.state === "open").length === 0,
      { timeout: 15_000, what: "the host's connection closed" },
    );
  });
});
