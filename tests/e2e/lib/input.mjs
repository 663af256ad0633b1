// Helpers of the input, monitor and clipboard tests: an ordinary X client on the host's display
// (vorlan-e2e-xclient: records button and key events, owns and reads the CLIPBOARD, paints the
// screen in rectangles), the host's log lines, and the test page's offer edit.
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";
import { BUILD_DIR, TimeoutError, waitFor } from "./harness.mjs";

export const XCLIENT_PROGRAM = join(BUILD_DIR, "tests/support/vorlan-e2e-xclient");

function requireXClient() {
  if (!existsSync(XCLIENT_PROGRAM)) throw new Error(`the X client helper is not built: ${XCLIENT_PROGRAM} (ninja -C build)`);
}

/**
 * A long-running vorlan-e2e-xclient (modes "record" and "own"): its JSON lines in lines(),
 * waitForLine(pred), and stop() (closes stdin; the program ends and its window or ownership
 * goes with it).
 */
async function startXClient(display, args, { ready, timeout = 10_000 } = {}) {
  requireXClient();
  const child = spawn(XCLIENT_PROGRAM, [display, ...args], { stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => (stderr += d));
  child.stdin.on("error", () => {});
  const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  createInterface({ input: child.stdout, crlfDelay: Infinity }).on("line", (line) => {
    try {
      lines.push(JSON.parse(line));
    } catch {
      lines.push({ type: "unreadable", line });
    }
  });
  const handle = {
    lines: (from = 0) => lines.slice(from),
    mark: () => lines.length,
    stderr: () => stderr,
    /** Waits for a line (from index `from`) that `pred` accepts; resolves with it. */
    waitForLine(pred, { from = 0, timeout: limit = 10_000, what = "a line of the X client" } = {}) {
      return waitFor(() => lines.slice(from).find(pred) ?? null, { timeout: limit, what }).catch((e) => {
        if (e instanceof TimeoutError) e.message += `\nX client lines: ${JSON.stringify(lines.slice(from))}\n${stderr}`;
        throw e;
      });
    },
    async stop() {
      child.stdin.end();
      const done = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 3_000))]);
      if (!done) {
        child.kill("SIGKILL");
        await exited;
      }
    },
  };
  try {
    await Promise.race([
      handle.waitForLine(ready, { timeout, what: `the X client's "${args[0]}" to be ready` }),
      exited.then((e) => {
        throw new Error(`the X client ended early: ${JSON.stringify(e)}\n${stderr}`);
      }),
    ]);
  } catch (e) {
    await handle.stop();
    throw e;
  }
  return handle;
}

/**
 * Maps a window over `rect` ({x, y, width, height}; default the whole screen) that takes the
 * input focus and records the button and key events it receives:
 * {type: "button", pressed, button, x, y, root_x, root_y} and {type: "key", pressed, keycode, keysym}.
 */
export function recordInput(display, rect) {
  const args = ["record"];
  if (rect) args.push(String(rect.x), String(rect.y), String(rect.width), String(rect.height));
  return startXClient(display, args, { ready: (l) => l.type === "ready" });
}

/** Owns the CLIPBOARD of `display` with `bytes` (a string is taken as UTF-8) until stop(). */
export function ownClipboard(display, bytes) {
  const hex = Buffer.from(bytes).toString("hex");
  return startXClient(display, ["own", hex], { ready: (l) => l.type === "owned" });
}

/** The CLIPBOARD's text on `display` as a Buffer (empty when the owner has no text), or null when nobody owns it. */
export async function readClipboard(display, { timeout = 5_000 } = {}) {
  requireXClient();
  const { stdout } = await promisify(execFile)(XCLIENT_PROGRAM, [display, "read", String(timeout)], {
    timeout: timeout + 5_000,
  });
  const answer = JSON.parse(stdout.trim());
  if (!answer.owned) return null;
  if (answer.refused) return Buffer.alloc(0);
  return Buffer.from(answer.hex, "hex");
}

/** Waits until the CLIPBOARD of `display` holds `text`; resolves with it. */
export async function waitForClipboard(display, text, { timeout = 10_000 } = {}) {
  let last = null;
  try {
    await waitFor(
      async () => {
        last = await readClipboard(display);
        return last !== null && last.toString("utf8") === text;
      },
      { timeout, interval: 50, what: "the host's clipboard to hold the text" },
    );
  } catch (e) {
    if (e instanceof TimeoutError) e.message += ` (last read: ${last === null ? "no owner" : JSON.stringify(last.toString("utf8").slice(0, 200))})`;
    throw e;
  }
  return text;
}

/** Paints the root window of `display` in rectangles: [{color: "#rrggbb", x, y, width, height}]. */
export async function paintRects(display, rects) {
  requireXClient();
  const specs = rects.map((r) => `${r.color.replace(/^#/, "")}@${r.x},${r.y},${r.width}x${r.height}`);
  await promisify(execFile)(XCLIENT_PROGRAM, [display, "paint", ...specs], { timeout: 10_000 });
}

// ---- The host's log ----------------------------------------------------------------------------

/** The host's stderr lines that contain `message` (its log lines: "<time> <LEVEL> <target>: <message> k=v ..."). */
export function logLines(host, message) {
  return host
    .stderr()
    .split("\n")
    .filter((l) => l.includes(`: ${message}`));
}

/** A log line's fields after the message, as texts: "a=1 b=x y" gives {a: "1", b: "x y"}. */
export function logFields(line, message) {
  const rest = line.slice(line.indexOf(`: ${message}`) + message.length + 2);
  const fields = {};
  const re = / ([A-Za-z_]+)=/g;
  const found = [...rest.matchAll(re)];
  found.forEach((m, i) => {
    const end = i + 1 < found.length ? found[i + 1].index : rest.length;
    fields[m[1]] = rest.slice(m.index + m[0].length, end);
  });
  return fields;
}

/**
 * Waits until the host has logged `message` more than `after` times (a count taken earlier
 * with logLines(host, message).length) in a line whose fields `pred` accepts; resolves with
 * those fields.
 */
export async function waitForLog(host, message, { after = 0, pred = () => true, timeout = 10_000 } = {}) {
  try {
    return await waitFor(
      () => {
        const found = logLines(host, message)
          .slice(after)
          .map((l) => logFields(l, message))
          .find(pred);
        return found ?? null;
      },
      { timeout, what: `the host to log "${message}"` },
    );
  } catch (e) {
    if (e instanceof TimeoutError) e.message += `\n${host.stderr().split("\n").slice(-30).join("\n")}`;
    throw e;
  }
}

// ---- The test page's input forwarding ------------------------------------------------------------

/** Edits the host's later offers in this page with a function body over `sdp` (null: none). */
export async function editOffer(viewer, body) {
  await viewer.page.waitForFunction(() => !!window.vorlanInput);
  await viewer.page.evaluate((b) => window.vorlanInput.editOffer(b), body);
}

/** The button and key events of X recorder lines, short: "press 1 @x,y", "key release a". */
export const inputEvents = (lines) =>
  lines
    .filter((l) => l.type === "button" || l.type === "key")
    .map((l) => (l.type === "button" ? `${l.pressed ? "press" : "release"} ${l.button} @${l.root_x},${l.root_y}` : `key ${l.pressed ? "press" : "release"} ${l.keysym}`));
