// The desktop around the program in the tray and window tests: a private session bus with a
// stand-in notification area (tests/support/sni_watcher.py), a window manager on the program's
// display, and X11 probes. Every process has a stop(); every wait is bounded.
//
//   const bus = await startSessionBus();
//   const tray = await startNotificationArea(bus.address);
//   const app = await startProgram({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
//   const [item] = await tray.waitForItems(1);
//   const entries = await tray.menu(item);
import { execFile, spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";
import { SOURCE_DIR, waitFor, withTimeout } from "./harness.mjs";

const run = promisify(execFile);
const WATCHER = join(SOURCE_DIR, "tests/support/sni_watcher.py");

function stopper(child, exited) {
  return async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      await Promise.race([exited, new Promise((r) => setTimeout(r, 3_000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
  };
}

/** A private D-Bus session bus: { address, stop() }. */
export async function startSessionBus() {
  const child = spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=1"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const exited = new Promise((r) => child.once("exit", r));
  const stop = stopper(child, exited);
  try {
    const address = await withTimeout(
      new Promise((resolve, reject) => {
        createInterface({ input: child.stdout }).once("line", (l) => resolve(l.trim()));
        exited.then(() => reject(new Error("dbus-daemon ended")));
      }),
      10_000,
      "the session bus's address",
    );
    return { address, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

/**
 * The stand-in notification area on the bus at `address`: { items(), waitForItems(n), item(i),
 * menu(i), click(i, label), activate(i), stop() }. Requests are answered in order.
 */
export async function startNotificationArea(address) {
  const child = spawn("/usr/bin/python3", [WATCHER], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let err = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((r) => child.once("exit", r));
  const replies = [];
  let waiting = [];
  createInterface({ input: child.stdout }).on("line", (l) => {
    const w = waiting.shift();
    if (w) w(JSON.parse(l));
    else replies.push(JSON.parse(l));
  });
  const next = () => (replies.length ? Promise.resolve(replies.shift()) : new Promise((r) => waiting.push(r)));
  const stop = async () => {
    child.stdin.end();
    await stopper(child, exited)();
  };
  let chain = Promise.resolve();
  const request = (req) => {
    const answer = chain.then(async () => {
      child.stdin.write(JSON.stringify(req) + "\n");
      const out = await withTimeout(next(), 15_000, `the notification area's answer to ${req.op}`);
      if (out.error) throw new Error(`${req.op}: ${out.error}`);
      return out;
    });
    chain = answer.catch(() => {});
    return answer;
  };
  try {
    await withTimeout(next(), 15_000, `the notification area to start (${err})`);
  } catch (e) {
    await stop();
    throw new Error(`${e.message}\n${err}`);
  }
  const area = {
    items: async () => (await request({ op: "items" })).items,
    waitForItems: (n, opts = {}) =>
      waitFor(
        async () => {
          const items = await area.items();
          return items.length === n ? items : null;
        },
        { timeout: 15_000, what: `${n} registered tray item(s)`, ...opts },
      ),
    item: (i) => request({ op: "item", ...i }),
    menu: async (i) => {
      const { menu } = await area.item(i);
      return (await request({ op: "menu", service: i.service, path: menu })).entries.filter((e) => e.type !== "separator");
    },
    async click(i, label) {
      const { menu } = await area.item(i);
      const entry = (await area.menu(i)).find((e) => e.label === label);
      if (!entry) throw new Error(`no menu entry ${label}`);
      return request({ op: "click", service: i.service, menu, id: entry.id });
    },
    activate: (i) => request({ op: "activate", ...i }),
    stderr: () => err,
    stop,
  };
  return area;
}

/** openbox on `display`, once it has taken the screen: { stop() }. */
export async function startWindowManager(display) {
  const child = spawn("openbox", ["--sm-disable"], { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "ignore", "pipe"] });
  const exited = new Promise((r) => child.once("exit", r));
  await waitFor(
    async () => {
      try {
        const { stdout } = await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env: { ...process.env, DISPLAY: display } });
        return /window id/.test(stdout);
      } catch {
        return false;
      }
    },
    { timeout: 15_000, what: "openbox managing the screen" },
  );
  return { stop: stopper(child, exited) };
}

/** A left click at (x, y) of `display` through XTest (xdotool). */
export async function clickAt(display, x, y) {
  await run("xdotool", ["mousemove", "--sync", String(x), String(y), "click", "1"], { env: { ...process.env, DISPLAY: display } });
}

/**
 * Activates the mapped window titled exactly `title` through the window manager of `display`
 * (xdotool, by _NET_ACTIVE_WINDOW, as a taskbar's click does; Qt keeps an unmapped 1x1 window of
 * the same title). A window manager that has just started may not have taken the window over
 * yet, so the request is repeated until the window is the active one.
 */
export async function activateWindow(display, title) {
  const env = { ...process.env, DISPLAY: display };
  await waitFor(
    async () => {
      try {
        const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { env, timeout: 5_000 });
        const id = stdout.trim().split("\n")[0];
        if (!id) return false;
        await run("xdotool", ["windowactivate", id], { env, timeout: 5_000 });
        const { stdout: active } = await run("xdotool", ["getactivewindow"], { env, timeout: 5_000 });
        return active.trim() === id;
      } catch {
        return false;
      }
    },
    { timeout: 20_000, interval: 200, what: `the window "${title}" active on ${display}` },
  );
}

/** Whether the top-level window named `name` is override-redirect (kept from the window manager); null when none. */
export async function overrideRedirect(display, name) {
  try {
    const { stdout } = await run("xwininfo", ["-name", name, "-stats"], { env: { ...process.env, DISPLAY: display } });
    const m = stdout.match(/Override Redirect State: (yes|no)/);
    return m ? m[1] === "yes" : null;
  } catch {
    return null;
  }
}

/** The environment of a program that hosts through `server` on loopback only. */
export function hostEnv(server, extra = {}) {
  return {
    VORLAN_SIGNALING_URL: server.wsUrl,
    VORLAN_FALLBACK_STUN_URL: "stun:127.0.0.1:3478",
    VORLAN_ICE_LOCAL_ADDRESSES: "127.0.0.1",
    VORLAN_INPUT_DRY_RUN: "1",
    VORLAN_AUTO_ACCEPT: undefined,
    ...extra,
  };
}

/** A command through the page's bridge: { ok: result } or { err: text }. */
export const invoke = (page, cmd, args = {}) =>
  page.evaluate(([c, a]) => window.__VORLAN_NATIVE__.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ err: e })), [cmd, args]);

/** A command's result; its error text thrown. */
export async function ok(page, cmd, args) {
  const r = await invoke(page, cmd, args);
  if ("err" in r) throw new Error(`${cmd}: ${r.err}`);
  return r.ok;
}


/**
 * A stand-in service manager on the bus at `address`: python-dbusmock's systemd template, owning
 * the manager's name, for a program started with DBUS_SYSTEM_BUS_ADDRESS set to `address`. It
 * knows no unit at first. { addService(name, program), stop() }: addService registers the loaded,
 * inactive unit "<name>.service" whose command line is `program`.
 */
export async function startServiceManager(address) {
  const child = spawn("/usr/bin/python3", ["-m", "dbusmock", "--system", "--template", "systemd"], {
    env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((r) => child.once("exit", r));
  const stop = stopper(child, exited);
  const DEST = "org.freedesktop.systemd1";
  const busctl = (...args) => withTimeout(run("busctl", [`--address=${address}`, ...args]), 10_000, `busctl ${args.join(" ")}`);
  const mock = (path, method, sig, ...args) => busctl("call", DEST, path, "org.freedesktop.DBus.Mock", method, sig, ...args.map(String));
  try {
    await waitFor(
      async () => {
        if (child.exitCode !== null) throw new Error(`dbusmock ended: ${err.slice(-1000)}`);
        return busctl("status", DEST).then(
          () => true,
          () => false,
        );
      },
      { what: "the stand-in service manager on the bus" },
    );
    // What the template lacks: loading a unit by name (an unknown one is the manager's error).
    await mock(
      "/org/freedesktop/systemd1",
      "AddMethod",
      "sssss",
      "org.freedesktop.systemd1.Manager",
      "LoadUnit",
      "s",
      "o",
      "if args[0] not in self.units:\n    raise dbus.exceptions.DBusException('Unit ' + args[0] + ' not found.', name='org.freedesktop.systemd1.NoSuchUnit')\nret = self.units[args[0]]",
    );
  } catch (e) {
    await stop();
    throw e;
  }
  return {
    async addService(name, program) {
      const unit = `${name}.service`;
      await mock("/org/freedesktop/systemd1", "AddMockUnit", "s", unit);
      const path = `/org/freedesktop/systemd1/unit/${unit.replace(/[.-]/g, "_")}`; // the template's own naming
      const service = "org.freedesktop.systemd1.Service";
      await mock(path, "AddProperty", "ssv", service, "MainPID", "u", 0);
      await mock(path, "AddProperty", "ssv", service, "ExecStart", "a(sasbttttuii)", 1, program, 1, program, "false", 0, 0, 0, 0, 0, 0, 0);
    },
    stop,
  };
}
