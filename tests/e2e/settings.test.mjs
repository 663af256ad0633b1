// The settings page inside the real program: every tab in both languages and both themes, and
// the settings that live in the program's files written through the real commands and read back
// from those files. The program keeps its host files in a private ProgramData folder.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { E2E_DIR, SOURCE_DIR, launchBrowser, startSignalingServer, waitFor, withTimeout } from "./lib/harness.mjs";
import { openProductViewer } from "./lib/product-viewer.mjs";
import { installCheckVisibility, startProgram, withoutHost } from "./lib/shell.mjs";
import { grabScreen, startServiceManager, startSessionBus } from "./lib/desktop.mjs";

const SHOTS = join(E2E_DIR, "test-results/settings");
const LOCALES = join(SOURCE_DIR, "web/src/shared/locales");
const tables = {
  tr: JSON.parse(await readFile(join(LOCALES, "tr.json"), "utf8")),
  en: JSON.parse(await readFile(join(LOCALES, "en.json"), "utf8")),
};
const text = (lang, key) => key.split(".").reduce((t, k) => t[k], tables[lang]);

const TABS = ["account", "security", "service", "language", "theme", "video", "quality", "audio", "recordings", "shortcuts", "privacy", "advanced", "danger"];

describe("the settings page in the program", () => {
  let app;
  let main;
  let programData;
  let systemBus;
  let manager;
  const problems = [];
  const inPage = (fn, arg) => withTimeout(main.evaluate(fn, arg), 20_000, "a script in the main window's page");
  const hostFile = (name) => join(programData, "Vorlan", name);
  const readJson = async (name) => JSON.parse(await readFile(hostFile(name), "utf8"));

  /** Opens a tab and waits until its navigation button is the current one. */
  async function openTab(tab) {
    await inPage((t) => (location.hash = `#/settings?tab=${t}`), tab);
    await waitFor(
      () =>
        inPage(
          (t) =>
            location.hash === `#/settings?tab=${t}` &&
            document.querySelector('[data-testid="settings-nav"] button[aria-current="page"]')?.dataset.tab === t,
          tab,
        ),
      { what: `the ${tab} tab` },
    ).catch(async (e) => {
      const seen = await inPage(() => [location.hash, document.body.innerText.slice(0, 300)]).catch((x) => String(x));
      throw new Error(`${e.message}; the page shows ${JSON.stringify(seen)}`);
    });
  }

  /** Types into an input the way React sees it, then leaves it. */
  const typeAndLeave = (selector, value) =>
    inPage(
      ({ selector, value }) => {
        const el = document.querySelector(selector);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, value);
        el.dispatchEvent(new Event("input", { bubbles: true }));
        el.dispatchEvent(new FocusEvent("focusout", { bubbles: true }));
      },
      { selector, value },
    );
  const click = (selector) => inPage((s) => document.querySelector(s).click(), selector);
  const bodyText = () => inPage(() => document.body.innerText);
  const pressedPreset = () =>
    inPage(() => document.querySelector('[data-testid^="bandwidth-"][aria-pressed="true"]')?.dataset.testid ?? null);
  const idle = (selector) => waitFor(() => inPage((s) => !document.querySelector(s)?.disabled, selector), { what: `${selector} usable` });

  /** Stores the interface settings and reloads the page, which reads them at start. */
  async function reloadWith(settings) {
    await inPage((s) => {
      localStorage.setItem("vorlan:settings:v1", JSON.stringify(s));
      window.__vorlanBeforeReload = true;
      setTimeout(() => location.reload(), 0);
    }, settings);
    await waitFor(
      () => main.evaluate(() => !window.__vorlanBeforeReload && document.querySelector("#root")?.childElementCount > 0).catch(() => false),
      { timeout: 20_000, what: "the page after a reload" },
    );
    await installCheckVisibility(main);
  }

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    programData = await mkdtemp(join(tmpdir(), "vorlan-settings-data-"));
    // The service tab talks to the service manager on the system bus: a private one here.
    systemBus = await startSessionBus();
    manager = await startServiceManager(systemBus.address);
    app = await startProgram({ env: { ProgramData: programData, DBUS_SYSTEM_BUS_ADDRESS: systemBus.address } });
    main = app.page("main");
    main.on("console", (m) => {
      if (m.type() === "error") problems.push(`console: ${m.text()}`);
    });
    main.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    await installCheckVisibility(main);
    await withoutHost(main);
  });

  after(async () => {
    await app?.stop();
    await manager?.stop();
    await systemBus?.stop();
    if (programData) await rm(programData, { recursive: true, force: true });
  });

  test("every tab renders in both languages and both themes without a console error", async () => {
    for (const lang of ["tr", "en"]) {
      for (const theme of ["light", "dark"]) {
        await reloadWith({ scaleMode: "fit", showStats: false, locale: lang, theme, analyticsOptIn: false });
        assert.deepEqual(await inPage(() => [document.documentElement.lang, document.documentElement.dataset.theme]), [lang, theme]);
        for (const tab of TABS) {
          await openTab(tab);
          await main.waitForTimeout(150);
          const body = await bodyText();
          assert.ok(body.includes(text(lang, `settings.v2.${tab}_tab`)), `${lang} ${theme} ${tab}: the tab's label`);
          assert.doesNotMatch(body, /settings\.v2\.|auth_gate\.|user_menu\./, `${lang} ${theme} ${tab}: raw keys`);
          await main.screenshot({ path: join(SHOTS, `${tab}-${lang}-${theme}.png`) });
        }
      }
    }
    assert.deepEqual(problems, []);
  });

  test("the language list opens on the program's own screen, readable, and takes a choice", async () => {
    // The screen itself, not the page's picture: a list the engine drew in a window of its own
    // would be missing from a page screenshot, and was a black box on this renderer.
    await reloadWith({ scaleMode: "fit", showStats: false, locale: "tr", theme: "light", analyticsOptIn: false });
    await openTab("language");
    await click('[data-testid="language-select"] [role="combobox"]');
    await waitFor(() => inPage(() => document.querySelector('[role="listbox"]') !== null), { what: "the open list" });
    const layout = await inPage(() => {
      const origin = { x: window.screenX + (window.outerWidth - window.innerWidth), y: window.screenY + (window.outerHeight - window.innerHeight) };
      const box = (el) => {
        const r = el.getBoundingClientRect();
        return { x: Math.round(origin.x + r.left), y: Math.round(origin.y + r.top), w: Math.round(r.width), h: Math.round(r.height) };
      };
      return {
        list: box(document.querySelector('[role="listbox"]')),
        options: [...document.querySelectorAll('[role="option"]')].map((o) => ({ label: o.textContent, ...box(o) })),
      };
    });
    const screen = await grabScreen(app.display);
    await screen.save(join(SHOTS, "select-open-screen.png"));
    await main.screenshot({ path: join(SHOTS, "select-open-page.png") });
    assert.deepEqual(
      layout.options.map((o) => o.label),
      [text("tr", "settings.language_tr"), text("tr", "settings.language_en")],
    );
    // each option is drawn: a light list with dark text in it, not one flat (black) colour
    for (const o of layout.options) {
      const colours = new Map();
      for (let y = o.y + 1; y < o.y + o.h - 1; y++)
        for (let x = o.x + 1; x < o.x + o.w - 1; x++) {
          const p = screen.pixel(x, y);
          const light = p[0] + p[1] + p[2] > 600;
          const dark = p[0] + p[1] + p[2] < 200;
          colours.set(light ? "light" : dark ? "dark" : "mid", (colours.get(light ? "light" : dark ? "dark" : "mid") ?? 0) + 1);
        }
      const what = `${o.label} at ${JSON.stringify(o)}: ${JSON.stringify([...colours])}`;
      assert.ok((colours.get("light") ?? 0) > o.w * o.h * 0.5, what);
      assert.ok((colours.get("dark") ?? 0) + (colours.get("mid") ?? 0) > 20, what);
    }
    await click('[role="option"][data-value="en"]');
    await waitFor(() => inPage(() => document.documentElement.lang === "en" && document.querySelector('[role="listbox"]') === null), {
      what: "English chosen and the list closed",
    });
    await click('[data-testid="language-select"] [role="combobox"]');
    await click('[role="option"][data-value="tr"]');
    await waitFor(() => inPage(() => document.documentElement.lang === "tr"), { what: "Turkish again" });
  });

  test("the bandwidth profile is written to its file and read back from it", async () => {
    await openTab("quality");
    await idle('[data-testid="bandwidth-high"]'); // usable once the stored profile is known
    assert.equal(await pressedPreset(), "bandwidth-auto");

    await click('[data-testid="bandwidth-high"]');
    await waitFor(async () => (await readJson("bandwidth_profile.json").catch(() => null))?.preset === "high", { what: "high in the file" });
    // the file is written before the program's reply crosses back; the page marks a profile only once saved
    await waitFor(async () => (await pressedPreset()) === "bandwidth-high", { what: "high marked once saved" });

    // manual with untouched fields, then values the program limits
    await click('[data-testid="bandwidth-manual"]');
    await waitFor(async () => (await readJson("bandwidth_profile.json")).preset === "manual", { what: "manual in the file" });
    assert.deepEqual(await readJson("bandwidth_profile.json"), { preset: "manual", fps: 25, bitrateKbps: 3000 });
    await idle("#bandwidth-fps");
    await typeAndLeave("#bandwidth-fps", "500");
    await waitFor(async () => (await readJson("bandwidth_profile.json")).fps === 120, { what: "120 fps in the file" });
    await idle("#bandwidth-kbps");
    await typeAndLeave("#bandwidth-kbps", "50");
    await waitFor(async () => (await readJson("bandwidth_profile.json")).bitrateKbps === 100, { what: "100 kbps in the file" });

    // a fresh tab reads the file
    await openTab("theme");
    await openTab("quality");
    await waitFor(async () => (await pressedPreset()) === "bandwidth-manual", { what: "manual read back" });
    await waitFor(() => inPage(() => [document.querySelector("#bandwidth-fps").value, document.querySelector("#bandwidth-kbps").value].join()) .then((v) => v === "120,100"), {
      what: "the manual values read back",
    });

    // a profile the program cannot store: its text, and the stored profile stays chosen
    await rm(hostFile("bandwidth_profile.json"));
    await mkdir(hostFile("bandwidth_profile.json"));
    await click('[data-testid="bandwidth-low"]');
    const shown = await waitFor(() => inPage(() => document.querySelector('[role="alert"]')?.textContent ?? null), {
      what: "the refusal's text",
    });
    assert.ok(shown.length > 0);
    assert.equal(await pressedPreset(), "bandwidth-manual");
    await rm(hostFile("bandwidth_profile.json"), { recursive: true });
    await click('[data-testid="bandwidth-low"]');
    await waitFor(async () => (await readJson("bandwidth_profile.json").catch(() => null))?.preset === "low", { what: "low in the file" });
    await waitFor(async () => (await inPage(() => document.querySelector('[role="alert"]'))) === null, { what: "the error cleared" });
    await main.screenshot({ path: join(SHOTS, "quality-refused-then-saved.png") });
  });

  test("automatic PIN rotation follows the store's rules in its file", async () => {
    await openTab("security");
    const meta = () => readJson("host.password.meta").catch(() => ({}));
    await idle("#security-auto");
    assert.equal(await inPage(() => document.querySelector("#security-auto").checked), false);
    await click("#security-auto");
    await waitFor(async () => (await meta()).autoRotateDays === 30, { what: "30 days in the file" });
    const steps = [
      ["400", 365],
      ["0", 1],
      ["7.6", 7],
    ];
    for (const [typed, stored] of steps) {
      await idle("#security-auto-days");
      await typeAndLeave("#security-auto-days", typed);
      await waitFor(async () => (await meta()).autoRotateDays === stored, { what: `${stored} days in the file after ${typed}` });
      await waitFor(() => inPage(() => document.querySelector("#security-auto-days").value).then((v) => v === String(stored)), {
        what: `the field shows ${stored}`,
      });
    }
    const info = await inPage(() => window.__VORLAN_NATIVE__.invoke("get_password_info", {}));
    assert.equal(info.autoRotateDays, 7);
    assert.match(info.pin, /^\d{3}-\d{3}$/);
    await click("#security-auto");
    await waitFor(async () => (await meta()).autoRotateDays == null, { what: "rotation off in the file" });
    assert.equal(await inPage(() => document.querySelector("#security-auto-days").value), "7");
    // the revealed PIN is the program's
    await inPage(() => document.querySelector('[data-testid="security-reveal"]').click());
    await waitFor(() => inPage(() => document.querySelector('[data-testid="security-pin"]').textContent).then((t) => t === info.pin), {
      what: "the program's PIN shown",
    });
    assert.deepEqual(problems, []);
  });

  test("the service tab follows the service manager: not installed, then installed and stopped, then out of reach", async () => {
    const badge = () => inPage(() => document.querySelector('[data-testid="service-badge"]')?.dataset.state ?? null);
    await openTab("service");
    await waitFor(async () => (await badge()) === "missing", { what: "the badge of a service not installed" });
    assert.equal(await inPage(() => document.querySelector('[role="alert"]')), null);

    // registered by someone else meanwhile: the tab's next look shows it, with its program
    const program = "/opt/vorlan/vorlan-service";
    await manager.addService("VorlanHost", program);
    await waitFor(async () => (await badge()) === "stopped", { timeout: 15_000, what: "the badge of a stopped service" });
    assert.ok((await bodyText()).includes(program), "the service's program is shown");
    await main.screenshot({ path: join(SHOTS, "service-live.png") });

    // the manager gone: the program's error is shown, and the last known state stays
    await manager.stop();
    await systemBus.stop();
    const shown = await waitFor(() => inPage(() => document.querySelector('[role="alert"]')?.textContent ?? null), {
      timeout: 15_000,
      what: "the error shown",
    });
    assert.match(shown, /^connect to service control manager: /);
    assert.equal(await badge(), "stopped");
    await main.screenshot({ path: join(SHOTS, "service-out-of-reach.png") });
  });

  test("the danger zone resets the onboarding: the root opens the pairing page again", async () => {
    await inPage(() => localStorage.setItem("vorlan:onboarded:v2", "1"));
    await openTab("danger");
    const lang = await inPage(() => document.documentElement.lang);
    const reset = await inPage(
      (label) => [...document.querySelectorAll("button")].findIndex((b) => b.textContent === label),
      text(lang, "settings.v2.danger_reset_onboarding"),
    );
    assert.ok(reset >= 0);
    await inPage((i) => document.querySelectorAll("button")[i].click(), reset);
    assert.equal(await inPage(() => localStorage.getItem("vorlan:onboarded:v2")), null);
    await inPage(() => (location.hash = "#/"));
    await waitFor(() => inPage(() => location.hash === "#/pairing"), { what: "the pairing page" });
    await withoutHost(main);
  });
});

describe("the encoder panel during a session", () => {
  let server;
  let app;
  let main;
  let browser;
  let data;
  const inPage = (fn, arg) => withTimeout(main.evaluate(fn, arg), 20_000, "a script in the main window's page");
  const invoke = (cmd, args = {}) => inPage(([c, a]) => window.__VORLAN_NATIVE__.invoke(c, a), [cmd, args]);
  const figures = () =>
    inPage(() =>
      document.querySelector('[data-testid="encoder-card"]')
        ? Object.fromEntries(
            ["encoder-name", "encoder-resolution", "encoder-fps", "encoder-bitrate", "encoder-frames"].map((id) => [
              id,
              document.querySelector(`[data-testid="${id}"]`).textContent,
            ]),
          )
        : null,
    );

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    server = await startSignalingServer();
    data = await mkdtemp(join(tmpdir(), "vorlan-settings-perf-"));
    app = await startProgram({
      env: {
        ProgramData: join(data, "ProgramData"),
        APPDATA: join(data, "AppData"),
        VORLAN_INCOMING_DIR: join(data, "incoming"),
        VORLAN_SIGNALING_URL: server.wsUrl,
        VORLAN_FALLBACK_STUN_URL: "stun:127.0.0.1:3478",
        VORLAN_ICE_LOCAL_ADDRESSES: "127.0.0.1",
        VORLAN_INPUT_DRY_RUN: "1",
        VORLAN_AUTO_ACCEPT: "1",
      },
      // A smaller screen streams for less: on two cores the page must still answer promptly.
      screen: { width: 1280, height: 720 },
    });
    main = app.page("main");
    await withoutHost(main);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.shutdown();
    await app?.stop();
    await server?.stop();
    if (data) await rm(data, { recursive: true, force: true });
  });

  test("idle without a session, live figures while a viewer watches, idle again after it leaves", async () => {
    await inPage(() => (location.hash = "#/settings?tab=quality"));
    await waitFor(() => inPage(() => document.querySelector('[data-testid="encoder-idle"]') !== null), { what: "the idle panel" });
    assert.equal(await invoke("start_host"), null);
    const snap = await waitFor(() => invoke("get_host_snapshot"), { what: "the host's snapshot" });
    const hostId = snap.hostId.replace(/\D/g, "");
    await server.waitRegistered(hostId);

    const viewer = await openProductViewer(browser, { signalingUrl: server.wsUrl, hostId });
    let passed = false;
    try {
      await viewer.waitForConnected();
      const first = await waitFor(figures, { timeout: 15_000, what: "the encoder card" });
      assert.match(first["encoder-resolution"], /^\d+×\d+$/);
      assert.match(first["encoder-bitrate"], /^\d+ kbps$/);
      const frames = (f) => Number(f["encoder-frames"].replace(/\D/g, ""));
      // the figures follow the events, about once a second
      const later = await waitFor(async () => {
        const f = await figures();
        return f && frames(f) > frames(first) ? f : null;
      }, { timeout: 20_000, what: "more frames in the panel" });
      assert.ok(frames(later) > frames(first));
      await main.screenshot({ path: join(SHOTS, "quality-live-encoder.png") });
      passed = true;
    } finally {
      await viewer.close();
      // A failure above must not leave the host running for the next test.
      if (!passed) await invoke("stop_host").catch(() => null);
    }
    await invoke("disconnect_active_host").catch(() => null);
    await waitFor(() => inPage(() => document.querySelector('[data-testid="encoder-idle"]') !== null), {
      timeout: 30_000,
      what: "the idle panel after the session",
    });
    await invoke("stop_host");
  });

  test("rotating the PIN asks the running host; with none it stays", async () => {
    const pin = async () => (await invoke("get_password_info")).pin;
    await waitFor(async () => (await invoke("get_host_snapshot")) === null, { what: "no host" });
    await inPage(() => (location.hash = "#/settings?tab=security"));
    await waitFor(() => inPage(() => document.querySelector('[data-testid="security-pin"]')?.textContent === "•••-•••"), { what: "the PIN loaded" });
    const before = await pin();
    const click = () => inPage(() => document.querySelector('[data-testid="security-rotate"]').click());
    await click();
    await waitFor(() => inPage(() => !document.querySelector('[data-testid="security-rotate"]').disabled), {
      what: "the rotation done",
    });
    assert.equal(await pin(), before, "no host, no rotation");
    assert.equal(await inPage(() => document.querySelector('[role="alert"]')), null);

    assert.equal(await invoke("start_host"), null);
    await waitFor(async () => (await invoke("get_host_snapshot"))?.status?.kind === "idle", { timeout: 15_000, what: "the host idle" });
    await click();
    const after = await waitFor(async () => {
      const p = await pin();
      return p !== before ? p : null;
    }, { what: "a new PIN from the host" });
    // a fresh tab shows it
    await inPage(() => (location.hash = "#/settings?tab=theme"));
    // the security tab has gone before it is opened again, so what is read below is the fresh tab's
    await waitFor(() => inPage(() => document.querySelector('[data-testid="security-pin"]') === null), { what: "the security tab closed" });
    await inPage(() => (location.hash = "#/settings?tab=security"));
    await waitFor(() => inPage(() => document.querySelector('[data-testid="security-pin"]')?.textContent === "•••-•••"), { what: "the PIN loaded again" });
    await inPage(() => document.querySelector('[data-testid="security-reveal"]').click());
    await waitFor(() => inPage((p) => document.querySelector('[data-testid="security-pin"]').textContent === p, after), { what: `the new PIN ${after} shown` });
    await invoke("stop_host");
  });
});
