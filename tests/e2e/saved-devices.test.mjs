// The saved devices page in the real program, against its real store: a device added by
// hand, saved again under a new name, its trust switched back and forth, and forgotten; each
// step read back from devices.json. A PIN is never stored in clear.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { E2E_DIR, waitFor } from "./lib/harness.mjs";
import { click, count, present, text } from "./lib/programs.mjs";
import { startProgram, withoutHost } from "./lib/shell.mjs";

const SHOTS = join(E2E_DIR, "test-results/saved-devices");

describe("saved devices in the program", () => {
  let app;
  let page;
  let machine;
  let devicesFile;

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    machine = await mkdtemp(join(tmpdir(), "vorlan-saved-"));
    // No signaling server: the pairing page's host just keeps retrying; nothing here needs it.
    app = await startProgram({ env: { ProgramData: machine, VORLAN_SIGNALING_URL: "ws://127.0.0.1:9/ws", APPDATA: undefined } });
    devicesFile = join(app.home, ".config", "Vorlan", "devices.json");
    page = app.page("main");
    page.setDefaultTimeout(20_000);
    // off the pairing page a fresh profile opens on (and without the host it starts)
    await withoutHost(page);
    await page.evaluate(() => (window.location.hash = "#/saved"));
    await present(page, '[data-testid="add-device-form"]');
  });

  after(async () => {
    await app?.stop();
    if (machine) await rm(machine, { recursive: true, force: true });
  });

  // Types into a field the way React hears it (Playwright's fill needs more than Chromium 102 has).
  const fill = (selector, value) =>
    page.evaluate(
      ([s, v]) => {
        const el = document.querySelector(s);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, v);
        el.dispatchEvent(new Event("input", { bubbles: true }));
      },
      [selector, value],
    );

  const stored = async () => JSON.parse(await readFile(devicesFile, "utf8").catch(() => "[]"));
  const storedDevices = async () => {
    const j = await stored();
    return Array.isArray(j) ? j : j.devices ?? [];
  };

  async function save(hostId, label, pin) {
    await fill("#saved-device-label", label);
    await fill("#saved-device-host-id", hostId);
    await fill("#saved-device-password", pin);
    await click(page, '[data-testid="add-device-form"] button[type="submit"]');
    await waitFor(async () => (await text(page, '[data-testid="save-status"]')) === "Device saved." || (await text(page, '[data-testid="save-status"]'))?.includes("kaydedildi"), {
      what: "the saved confirmation",
    });
  }

  test("adds a device typed with a blank and a dash, with its PIN sealed", async () => {
    await save("123 456-7890", "Office", "111-222");
    await present(page, '[data-testid="saved-row"][data-host-id="1234567890"]');
    assert.equal(await text(page, '[data-testid="saved-name"]'), "Office");
    const devices = await storedDevices();
    assert.equal(devices.length, 1);
    assert.equal(devices[0].hostId ?? devices[0].host_id, "1234567890");
    assert.equal(devices[0].label, "Office");
    assert.equal(devices[0].trust, "host");
    assert.ok(!(await readFile(devicesFile, "utf8")).includes("111222"), "the PIN is not stored in clear");
    await page.screenshot({ path: join(SHOTS, "01-added.png") });
  });

  test("saving the same host ID again renames it, still one device", async () => {
    await save("1234567890", "Desk at home", "");
    await waitFor(async () => (await text(page, '[data-testid="saved-name"]')) === "Desk at home", { what: "the new name" });
    assert.equal(await count(page, '[data-testid="saved-row"]'), 1);
    const devices = await storedDevices();
    assert.equal(devices.length, 1);
    assert.equal(devices[0].label, "Desk at home");
  });

  test("switches trust to normal and back, each time in the file", async () => {
    for (const want of ["normal", "host"]) {
      await click(page, '[data-testid="saved-trust"]');
      await waitFor(async () => (await storedDevices())[0]?.trust === want, { what: `trust ${want} in devices.json` });
    }
  });

  test("refuses a PIN that is not six digits and names the reason", async () => {
    await fill("#saved-device-host-id", "5556667777");
    await fill("#saved-device-password", "12345");
    await click(page, '[data-testid="add-device-form"] button[type="submit"]');
    await present(page, '[data-testid="saved-error"]');
    assert.ok((await text(page, '[data-testid="saved-error"]')).length > 10);
    assert.equal((await storedDevices()).length, 1);
    await page.screenshot({ path: join(SHOTS, "02-refused-pin.png") });
    await fill("#saved-device-host-id", "");
    await fill("#saved-device-password", "");
  });

  test("forgets the device at once, and the file follows", async () => {
    await click(page, '[data-testid="saved-row"] button[aria-label]');
    await present(page, '[data-testid="saved-empty"]');
    await waitFor(async () => (await storedDevices()).length === 0, { what: "an empty devices.json" });
  });
});
