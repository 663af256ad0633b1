// The program as the Debian package installs it (scripts/test's package phase installs the
// package, runs this file, and removes it): found through its desktop entry and on PATH, and
// started from there on Xvfb as a user who is not root, its page answers from the installed
// folder alone. VORLAN_INSTALLED_DIR names the install folder (default /opt/vorlan).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { readFile, realpath, stat } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";
import { waitFor, withTimeout } from "../lib/harness.mjs";
import { startProgram } from "../lib/shell.mjs";

const run = promisify(execFile);
const INSTALLED = process.env.VORLAN_INSTALLED_DIR || "/opt/vorlan";
const ENTRY = "/usr/share/applications/vorlan.desktop";
const NOBODY = 65534;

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
});
