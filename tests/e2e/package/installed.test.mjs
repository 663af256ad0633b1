// The program as the Debian package installs it (scripts/test's package phase installs the
// package, runs this file, and removes it): found through its desktop entry and on PATH, and
// started from there on Xvfb as a user who is not root, its page answers from the installed
// folder alone. Its settings page, as that user too, installs, starts, stops and uninstalls the
// companion service the package put beside it, through the stand-in service manager of the
// settings tests on a private system bus: the manager links the unit file of the install folder
// and reads it, and nothing is written to /etc. VORLAN_INSTALLED_DIR names the install folder
// (default /opt/vorlan).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { chown, mkdtemp, readFile, realpath, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";
import { SOURCE_DIR, waitFor, withTimeout } from "../lib/harness.mjs";
import { startProgram, withoutHost } from "../lib/shell.mjs";
import { startServiceManager, startSessionBus } from "../lib/desktop.mjs";

const run = promisify(execFile);
const INSTALLED = process.env.VORLAN_INSTALLED_DIR || "/opt/vorlan";
const ENTRY = "/usr/share/applications/vorlan.desktop";
const NOBODY = 65534;
const tables = {
  tr: JSON.parse(await readFile(join(SOURCE_DIR, "web/src/shared/locales/tr.json"), "utf8")),
  en: JSON.parse(await readFile(join(SOURCE_DIR, "web/src/shared/locales/en.json"), "utf8")),
};
const text = (lang, key) => key.split(".").reduce((t, k) => t[k], tables[lang]);

/** The keys of a desktop entry's [Desktop Entry] group. */
function desktopEntry(text) {
  const keys = {};
  let inGroup = false;
  for (const line of text.split("\n")) {
    if (line.startsWith("[")) inGroup = line === "[Desktop Entry]";
    else if (inGroup && line.includes("=")) keys[line.slice(0, line.indexOf("="))] = line.slice(line.indexOf("=") + 1);
  }
  return keys;
}

describe("the installed package", () => {
  test("the desktop entry and PATH lead to the installed program, which starts as a user and answers", async () => {
    const entry = desktopEntry(await readFile(ENTRY, "utf8"));
    assert.match(entry.MimeType, /(^|;)x-scheme-handler\/vorlan;/);
    assert.equal(entry.Exec, `${INSTALLED}/vorlan %u`);
    assert.ok(existsSync(`/usr/share/icons/hicolor/scalable/apps/${entry.Icon}.svg`), "the entry's icon is installed");
    const program = entry.Exec.split(" ")[0];

    const { stdout } = await run("sh", ["-c", "command -v vorlan"], { env: { PATH: "/usr/local/bin:/usr/bin:/bin" } });
    assert.equal(await realpath(stdout.trim()), program, "vorlan on PATH is the installed program");
    for (const name of ["vorlan", "vorlan-service"]) {
      const st = await stat(join(INSTALLED, name));
      assert.equal(st.uid, 0, `${name} is root's`);
      assert.equal(st.mode & 0o022, 0, `${name} is writable by its owner alone`);
    }

    const app = await startProgram({ program, uid: NOBODY, env: { QTWEBENGINE_DISABLE_SANDBOX: "1" } });
    try {
      const main = app.page("main");
      const invoke = (cmd) => withTimeout(main.evaluate((c) => window.__VORLAN_NATIVE__.invoke(c, {}), cmd), 20_000, `the page's ${cmd}`);
      const info = await invoke("get_app_info");
      assert.equal(info.platform, "linux");
      assert.match(info.version, /^\d+\.\d+\.\d+/);
      assert.deepEqual(await invoke("get_elevation_status"), { isElevated: false });
      // the page is the embedded interface, drawn
      await waitFor(() => main.evaluate(() => document.querySelector("#root")?.childElementCount > 0), { timeout: 20_000, what: "the page drawn" });
      // setpriv became the program: the process started is the installed program, as that user
      assert.equal(await realpath(`/proc/${app.proc.pid}/exe`), program, "the running program is the installed one");
      assert.equal((await stat(`/proc/${app.proc.pid}`)).uid, NOBODY);
    } finally {
      await app.stop();
    }
  });

  test("the settings page installs, starts, stops and uninstalls the service beside the installed program", async () => {
    const data = await mkdtemp(join(tmpdir(), "vorlan-installed-"));
    await chown(data, NOBODY, NOBODY);
    const bus = await startSessionBus({ anyUser: true });
    let manager;
    let app;
    try {
      manager = await startServiceManager(bus.address);
      app = await startProgram({
        program: join(INSTALLED, "vorlan"),
        uid: NOBODY,
        env: { ProgramData: join(data, "machine"), DBUS_SYSTEM_BUS_ADDRESS: bus.address, QTWEBENGINE_DISABLE_SANDBOX: "1" },
      });
      assert.equal((await stat(`/proc/${app.proc.pid}`)).uid, NOBODY);
      const main = app.page("main");
      const inPage = (fn, arg) => withTimeout(main.evaluate(fn, arg), 20_000, "a script in the main window's page");
      await withoutHost(main);
      await inPage(() => (location.hash = "#/settings?tab=service"));
      const badge = () => inPage(() => document.querySelector('[data-testid="service-badge"]')?.dataset.state ?? null);
      const lang = await inPage(() => document.documentElement.lang);
      const press = async (key) => {
        const label = text(lang, `settings.v2.${key}`);
        await waitFor(
          () => inPage((l) => [...document.querySelectorAll("button")].some((b) => b.textContent === l && !b.disabled), label),
          { what: `the button ${label}` },
        );
        await inPage((l) => [...document.querySelectorAll("button")].find((b) => b.textContent === l).click(), label);
      };
      const reaches = (state) => waitFor(async () => (await badge()) === state, { timeout: 20_000, what: `the badge ${state}` });

      await reaches("missing");
      await press("service_install");
      await reaches("stopped");
      const service = join(INSTALLED, "vorlan-service");
      assert.ok((await inPage(() => document.body.innerText)).includes(service), "the registered program is the installed one");
      // the unit file the package installed, linked as it is, names the installed service
      const unitFile = join(INSTALLED, "VorlanHost.service");
      assert.deepEqual(await manager.links(), { "VorlanHost.service": unitFile });
      assert.match(await readFile(unitFile, "utf8"), new RegExp(`^ExecStart="${service}"$`, "m"));
      await press("service_start");
      await reaches("running");
      assert.deepEqual(await manager.units(), { "VorlanHost.service": "active" });
      await press("service_stop");
      await reaches("stopped");
      await press("service_uninstall");
      await reaches("missing");
      assert.deepEqual(await manager.links(), {}, "the unit file is unlinked");
      assert.deepEqual(await manager.units(), {}, "the manager forgot the unit");
      assert.equal(await inPage(() => document.querySelector('[role="alert"]')), null, "no error shown");
    } finally {
      await app?.stop();
      await manager?.stop();
      await bus.stop();
      await rm(data, { recursive: true, force: true });
    }
  });
});
