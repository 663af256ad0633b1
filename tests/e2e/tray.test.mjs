// The tray icon of the real program on a private session bus, with a stand-in notification area
// (tests/support/sni_watcher.py) that sees the item and its menu the way a desktop's panel does,
// over StatusNotifierItem and dbusmenu; and the program on a desktop without one.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startSignalingServer, waitFor } from "./lib/harness.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";
import { hostEnv, invoke, ok, startNotificationArea, startSessionBus } from "./lib/desktop.mjs";
import { startProgram, withoutHost } from "./lib/shell.mjs";

const CREATED = [
  { label: "Vorlan — idle", enabled: false },
  { label: "Show window", enabled: true },
  { label: "Regenerate code", enabled: true },
  { label: "Disconnect session", enabled: false },
  { label: "Quit", enabled: true },
];
const CREATED_LABELS = {
  status: CREATED[0].label,
  showWindow: CREATED[1].label,
  regenerate: CREATED[2].label,
  disconnect: CREATED[3].label,
  quit: CREATED[4].label,
};

const status = async (page) => (await ok(page, "get_host_snapshot"))?.status.kind ?? null;

describe("the tray on a session bus with a notification area", () => {
  let bus, area, server, app, main, browser;

  before(async () => {
    bus = await startSessionBus();
    area = await startNotificationArea(bus.address);
    server = await startSignalingServer();
    app = await startProgram({ env: hostEnv(server, { DBUS_SESSION_BUS_ADDRESS: bus.address, VORLAN_AUTO_ACCEPT: "1" }) });
    main = app.page("main");
    // The pairing page, a fresh profile's first page, starts the host and puts the menu's texts in
    // its language: these tests start the host themselves and begin from the texts the menu is
    // created with.
    await withoutHost(main);
    await area.waitForItems(0);
    await ok(main, "set_tray_menu_labels", { labels: CREATED_LABELS });
  });

  after(async () => {
    await browser?.shutdown?.();
    await browser?.close?.().catch(() => {});
    await app?.stop();
    await server?.stop();
    await area?.stop();
    await bus?.stop();
  });

  test("no item shows before a host runs; then it registers with its five entries", async () => {
    assert.deepEqual(await area.items(), []);
    // The tooltip set while no icon shows applies once it does.
    await ok(main, "set_tray_tooltip", { text: "Vorlan — before start" });
    await ok(main, "start_host");
    const [item] = await area.waitForItems(1);
    const props = await area.item(item);
    assert.equal(props.status, "Active");
    assert.ok(props.tooltip.includes("Vorlan — before start"), JSON.stringify(props.tooltip));
    const entries = await area.menu(item);
    assert.deepEqual(
      entries.map(({ label, enabled }) => ({ label, enabled })),
      CREATED,
    );
  });

  test("the tooltip and the five texts follow the commands", async () => {
    const [item] = await area.waitForItems(1);
    await ok(main, "set_tray_tooltip", { text: "Vorlan — 123-456-7890" });
    const labels = { status: "Vorlan — boşta", showWindow: "Pencereyi göster", regenerate: "Kodu yenile", disconnect: "Oturumu kapat", quit: "Çıkış" };
    await ok(main, "set_tray_menu_labels", { labels });
    await waitFor(async () => (await area.item(item)).tooltip.includes("Vorlan — 123-456-7890"), { what: "the new tooltip" });
    await waitFor(async () => (await area.menu(item)).map((e) => e.label).join("|") === Object.values(labels).join("|"), {
      what: "the new texts",
    });
    // A record without `quit` changes nothing.
    const bad = await invoke(main, "set_tray_menu_labels", { labels: { ...labels, quit: undefined, status: "x" } });
    assert.equal(bad.err, "invalid args `labels` for command `set_tray_menu_labels`: missing field `quit`");
    assert.deepEqual((await area.menu(item)).map((e) => e.label), Object.values(labels));
    // The enabled states are the backend's.
    assert.deepEqual((await area.menu(item)).map((e) => e.enabled), CREATED.map((e) => e.enabled));
    await ok(main, "set_tray_menu_labels", { labels: CREATED_LABELS });
  });

  test("Regenerate code rotates the PIN of the running host", async () => {
    const [item] = await area.waitForItems(1);
    await waitFor(async () => (await status(main)) === "idle", { what: "the host registered" });
    const before = (await ok(main, "get_host_snapshot")).password;
    await area.click(item, "Regenerate code");
    await waitFor(async () => (await ok(main, "get_host_snapshot")).password !== before, { what: "a new PIN" });
  });

  test("stop_host takes the icon away, and the next start_host brings it back", async () => {
    await ok(main, "stop_host");
    await area.waitForItems(0);
    await ok(main, "start_host");
    const [item] = await area.waitForItems(1);
    assert.equal((await area.menu(item)).length, 5);
    await waitFor(async () => (await status(main)) === "idle", { what: "the host registered again" });
  });

  test("Disconnect session is enabled only while a viewer is connecting or connected, and ends the session", async () => {
    const [item] = await area.waitForItems(1);
    const disconnect = async () => (await area.menu(item)).find((e) => e.label === "Disconnect session").enabled;
    assert.equal(await disconnect(), false);
    browser = await launchBrowser();
    const { hostId } = await ok(main, "get_host_snapshot");
    const viewer = await openProductViewer(browser, { signalingUrl: server.wsUrl, hostId });
    try {
      await viewer.waitForConnected();
      await waitFor(async () => (await status(main)) === "connected", { what: "the host connected" });
      await waitFor(disconnect, { what: "Disconnect session enabled" });
      await area.click(item, "Disconnect session");
      await waitFor(async () => (await status(main)) === "idle", { what: "the host back to idle" });
      // the viewer shows that the host ended the session, and does not come back
      await viewer.closeOnceEnded("host_disconnected");
      await waitFor(async () => !(await disconnect()), { what: "Disconnect session disabled again" });
    } finally {
      await viewer.close();
    }
  });

  test("Quit shuts the host down and ends the program with 0", async () => {
    const [item] = await area.waitForItems(1);
    await area.click(item, "Quit").catch(() => {}); // the program may end before it answers
    const exited = await waitFor(() => app.exited(), { timeout: 10_000, what: "the program to end" });
    assert.deepEqual(exited, { code: 0, signal: null });
  });
});

describe("a desktop without a notification area", () => {
  test("the program runs on without an icon, says so once, and the tray commands still answer", async () => {
    const server = await startSignalingServer();
    const app = await startProgram({ env: hostEnv(server) });
    try {
      const main = app.page("main");
      await ok(main, "start_host");
      await waitFor(async () => (await status(main)) === "idle", { what: "the host registered" });
      assert.equal(await ok(main, "set_tray_tooltip", { text: "x" }), null);
      assert.equal(
        await ok(main, "set_tray_menu_labels", { labels: { status: "a", showWindow: "b", regenerate: "c", disconnect: "d", quit: "e" } }),
        null,
      );
      await ok(main, "stop_host");
      await ok(main, "start_host");
      await waitFor(async () => (await status(main)) === "idle", { what: "the host registered again" });
      const said = app.lines().filter((l) => l.includes("no notification area"));
      assert.equal(said.length, 1, said.join("\n"));
      assert.equal(app.exited(), null);
    } finally {
      await app.stop();
      await server.stop();
    }
  });
});
