// Drops on the desktop program's windows, for the tests and the benchmark: a real X drag of
// files onto a window (the X helper is the XDND drag source), the page's record of its
// "window://drag-drop" events, and command calls from a page.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { XTOOL_PROGRAM } from "./harness.mjs";

const run = promisify(execFile);

/** Drags `paths` from the X helper onto the window titled `title` and drops them at (x, y). */
export async function dropOnWindow(display, paths, { title = "Vorlan", x = 400, y = 300 } = {}) {
  const { stdout } = await run(XTOOL_PROGRAM, [display, "drop", title, String(x), String(y), ...paths], { timeout: 20_000 });
  assert.equal(stdout.trim(), "dropped");
}

/** Records the page's "window://drag-drop" events in window.__drops. */
export function recordDrops(page) {
  return page.evaluate(() => {
    window.__drops = [];
    return window.__VORLAN_NATIVE__.listen("window://drag-drop", (e) => window.__drops.push(e)).then(() => undefined);
  });
}

/** Calls a command in the page; resolves {ok, value} or {ok: false, error}, where a byte result
 * is described by {type, size, sha256} (the page hashes it, so no bytes cross to the test). */
export function invokeIn(page, cmd, args) {
  return page.evaluate(
    async ([c, a]) => {
      try {
        const v = await window.__VORLAN_NATIVE__.invoke(c, a);
        if (v instanceof Uint8Array) {
          const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", v));
          const sha256 = Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
          return { ok: true, value: { type: "Uint8Array", size: v.byteLength, sha256 } };
        }
        return { ok: true, value: v };
      } catch (e) {
        return { ok: false, error: e };
      }
    },
    [cmd, args],
  );
}

