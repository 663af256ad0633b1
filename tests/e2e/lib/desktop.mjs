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
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";
import { deflateSync } from "node:zlib";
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

/**
 * A private D-Bus bus: { address, stop() }. A session bus by default, which only our own user may
 * join; `{ anyUser: true }` lets every user connect, as on the system bus, for a program started
 * as another user.
 */
export async function startSessionBus({ anyUser = false } = {}) {
  let config;
  if (anyUser) {
    const dir = await mkdtemp(join(tmpdir(), "vorlan-bus-"));
    config = join(dir, "bus.conf");
    await writeFile(
      config,
      '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" ' +
        '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
        "<busconfig><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>" +
        '<policy context="default"><allow user="*"/><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy></busconfig>\n',
    );
  }
  const child = spawn("dbus-daemon", [config ? `--config-file=${config}` : "--session", "--nofork", "--nopidfile", "--print-address=1"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const exited = new Promise((r) => child.once("exit", r));
  const stopDaemon = stopper(child, exited);
  const stop = async () => {
    await stopDaemon();
    if (config) await rm(dirname(config), { recursive: true, force: true });
  };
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


// The stand-in manager's unit files, as systemd keeps them: LinkUnitFiles links a unit file by its
// name (a name linked to another file already is refused, and nothing changes), DisableUnitFiles
// drops the links of the names, and Reload loads every linked unit it does not know yet (its
// Description and ExecStart read from the file) and forgets every stopped unit no longer linked.
// StartUnit and StopUnit set a unit's state and main process. Every call is allowed, as polkit
// does for an administrator (the refusals are the C++ service-control tests' part).
const LINK = `import os
links = self.__dict__.setdefault('links', {})
ret = []
for f in args[0]:
    n = os.path.basename(f)
    if links.get(n, f) != f:
        raise dbus.exceptions.DBusException('File exists', name='org.freedesktop.DBus.Error.FileExists')
for f in args[0]:
    n = os.path.basename(f)
    if n not in links:
        links[n] = f
        ret.append(('symlink', '/etc/systemd/system/' + n, f))`;
const UNLINK = `links = self.__dict__.setdefault('links', {})
ret = []
for n in args[0]:
    if links.pop(n, None):
        ret.append(('unlink', '/etc/systemd/system/' + n, ''))`;
const RELOAD = `import re
links = self.__dict__.setdefault('links', {})
for n, f in links.items():
    if n in self.units:
        continue
    text = open(f).read()
    exe = re.search(r'^ExecStart="?(.*?)"?$', text, re.M).group(1)
    desc = re.search(r'^Description=(.*)$', text, re.M)
    p = '/org/freedesktop/systemd1/unit/' + n.replace('.', '_').replace('-', '_')
    self.units[n] = p
    self.AddObject(p, 'org.freedesktop.systemd1.Unit', {'Id': n, 'Names': [n], 'LoadState': 'loaded', 'ActiveState': 'inactive', 'Description': desc.group(1) if desc else n}, [])
    objects[p].AddProperties('org.freedesktop.systemd1.Service', {'MainPID': dbus.UInt32(0), 'ExecStart': dbus.Array([(exe, [exe], False, dbus.UInt64(0), dbus.UInt64(0), dbus.UInt64(0), dbus.UInt64(0), dbus.UInt32(0), dbus.Int32(0), dbus.Int32(0))], signature='(sasbttttuii)')})
for n in list(self.units):
    if n not in links and str(objects[self.units[n]].Get('org.freedesktop.systemd1.Unit', 'ActiveState')) == 'inactive':
        self.RemoveObject(self.units.pop(n))`;
const SET_ACTIVE = (state, pid) => `if args[0] not in self.units:
    raise dbus.exceptions.DBusException('Unit ' + args[0] + ' not found.', name='org.freedesktop.systemd1.NoSuchUnit')
p = self.units[args[0]]
objects[p].UpdateProperties('org.freedesktop.systemd1.Unit', {'ActiveState': '${state}'})
objects[p].UpdateProperties('org.freedesktop.systemd1.Service', {'MainPID': dbus.UInt32(${pid})})
ret = dbus.ObjectPath('/org/freedesktop/systemd1/job/1')`;

/**
 * A stand-in service manager on the bus at `address`: python-dbusmock's systemd template, owning
 * the manager's name, for a program started with DBUS_SYSTEM_BUS_ADDRESS set to `address`. It
 * knows no unit at first, and answers LinkUnitFiles, DisableUnitFiles, Reload, StartUnit and
 * StopUnit as above. { addService(name, program), links(), units(), stop() }: addService
 * registers the loaded, inactive unit "<name>.service" whose command line is `program`, as if
 * someone else had; links() is the linked unit files by name; units() the loaded units' states
 * by name.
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
  const MANAGER = "org.freedesktop.systemd1.Manager";
  const busctl = (...args) => withTimeout(run("busctl", [`--address=${address}`, ...args]), 10_000, `busctl ${args.join(" ")}`);
  const mock = (path, method, sig, ...args) => busctl("call", DEST, path, "org.freedesktop.DBus.Mock", method, sig, ...args.map(String));
  const add = (iface, name, inSig, outSig, code) => mock("/org/freedesktop/systemd1", "AddMethod", "sssss", iface, name, inSig, outSig, code);
  const json = async (member) => {
    const { stdout } = await busctl("--json=short", "call", DEST, "/org/freedesktop/systemd1", "org.vorlan.Test", member);
    return JSON.parse(JSON.parse(stdout).data[0]);
  };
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
    await add(
      MANAGER,
      "LoadUnit",
      "s",
      "o",
      "if args[0] not in self.units:\n    raise dbus.exceptions.DBusException('Unit ' + args[0] + ' not found.', name='org.freedesktop.systemd1.NoSuchUnit')\nret = self.units[args[0]]",
    );
    await add(MANAGER, "LinkUnitFiles", "asbb", "a(sss)", LINK);
    await add(MANAGER, "DisableUnitFiles", "asb", "a(sss)", UNLINK);
    await add(MANAGER, "Reload", "", "", RELOAD);
    await add(MANAGER, "StartUnit", "ss", "o", SET_ACTIVE("active", 4321));
    await add(MANAGER, "StopUnit", "ss", "o", SET_ACTIVE("inactive", 0));
    // The test's own view, asking no one.
    await add("org.vorlan.Test", "Links", "", "s", "import json\nret = json.dumps(self.__dict__.get('links', {}))");
    await add(
      "org.vorlan.Test",
      "Units",
      "",
      "s",
      "import json\nret = json.dumps({n: str(objects[p].Get('org.freedesktop.systemd1.Unit', 'ActiveState')) for n, p in self.units.items()})",
    );
  } catch (e) {
    await stop();
    throw e;
  }
  return {
    links: () => json("Links"),
    units: () => json("Units"),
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

// ---- A compositing manager and the screen's pixels ---------------------------------------------

// Small X jobs through libX11 itself (python's ctypes; no X bindings are installed for python).
//   cm-owner <screen>   prints the owner of the _NET_WM_CM_S<screen> selection: 0 when none
//   grab                prints "<width> <height> <bytes per line> <bits per pixel>\n" and the
//                       root window's pixels (ZPixmap) as the server composes them
const X_PROBE = String.raw`
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultScreen.argtypes = [ctypes.c_void_p]
x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
class XImage(ctypes.Structure):
    _fields_ = [(n, ctypes.c_int) for n in ("width", "height", "xoffset", "format")] + [("data", ctypes.c_void_p)] + [
        (n, ctypes.c_int) for n in ("byte_order", "bitmap_unit", "bitmap_bit_order", "bitmap_pad", "depth", "bytes_per_line", "bits_per_pixel")]
x.XGetImage.restype = ctypes.POINTER(XImage)
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
d = x.XOpenDisplay(None)
if not d:
    sys.exit("cannot open the display")
if sys.argv[1] == "cm-owner":
    atom = x.XInternAtom(d, ("_NET_WM_CM_S" + sys.argv[2]).encode(), 0)
    print(x.XGetSelectionOwner(d, atom))
else:
    s = x.XDefaultScreen(d)
    w, h = x.XDisplayWidth(d, s), x.XDisplayHeight(d, s)
    img = x.XGetImage(d, x.XDefaultRootWindow(d), 0, 0, w, h, 0xFFFFFFFF, 2)
    if not img:
        sys.exit("XGetImage failed")
    i = img.contents
    sys.stdout.buffer.write(b"%d %d %d %d\n" % (i.width, i.height, i.bytes_per_line, i.bits_per_pixel))
    sys.stdout.buffer.write(ctypes.string_at(i.data, i.bytes_per_line * i.height))
`;

const xProbe = (display, args, opts = {}) =>
  run("/usr/bin/python3", ["-c", X_PROBE, ...args], { env: { ...process.env, DISPLAY: display }, timeout: 10_000, ...opts });

/** Whether a compositing manager owns screen 0 of `display` (its _NET_WM_CM_S0 selection). */
export async function compositorRunning(display) {
  const { stdout } = await xProbe(display, ["cm-owner", "0"]);
  return stdout.trim() !== "0";
}

/**
 * xcompmgr on `display` (server-side composition: translucent windows blend over what lies
 * beneath), once it owns the screen's _NET_WM_CM_S0 selection: { stop() }, which waits until
 * the selection is free again.
 */
export async function startCompositor(display) {
  const child = spawn("xcompmgr", [], { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((r) => child.once("exit", r));
  const kill = stopper(child, exited);
  const stop = async () => {
    await kill();
    // The server frees the selection with its owner's connection; a display already gone has none.
    await waitFor(async () => !(await compositorRunning(display).catch(() => false)), {
      timeout: 10_000,
      what: "the compositor's selection released",
    });
  };
  try {
    await waitFor(
      async () => {
        if (child.exitCode !== null || child.signalCode !== null) throw new Error(`xcompmgr ended: ${err}`);
        return compositorRunning(display);
      },
      { timeout: 15_000, what: "xcompmgr owning _NET_WM_CM_S0" },
    );
  } catch (e) {
    await kill();
    throw e;
  }
  return { stop };
}

/**
 * The root window of `display` as the screen shows it: { width, height, pixel(x, y) → [r, g, b],
 * save(path) } (save writes a PNG).
 */
export async function grabScreen(display) {
  const { stdout } = await xProbe(display, ["grab"], { encoding: "buffer", maxBuffer: 64 * 1024 * 1024 });
  const nl = stdout.indexOf(10);
  const [width, height, stride, bpp] = stdout.subarray(0, nl).toString().split(" ").map(Number);
  if (bpp !== 32) throw new Error(`a screen of ${bpp} bits per pixel`);
  const data = stdout.subarray(nl + 1);
  // Xvfb's 24-bit screens keep pixels as little-endian 0x00RRGGBB words.
  const pixel = (x, y) => {
    const o = y * stride + x * 4;
    return [data[o + 2], data[o + 1], data[o]];
  };
  return { width, height, pixel, save: (path) => writeFile(path, encodePng(width, height, pixel)) };
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function pngChunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, "latin1");
  let crc = 0xffffffff;
  for (const b of Buffer.concat([head.subarray(4), body])) crc = CRC_TABLE[(crc ^ b) & 0xff] ^ (crc >>> 8);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE((crc ^ 0xffffffff) >>> 0, 0);
  return Buffer.concat([head, body, tail]);
}

function encodePng(width, height, pixel) {
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0, o = 0; y < height; y++) {
    rows[o++] = 0; // no filter
    for (let x = 0; x < width; x++, o += 3) rows.set(pixel(x, y), o);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", ihdr),
    pngChunk("IDAT", deflateSync(rows)),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

/** Whether two [r, g, b] colours are the same but for a small rounding difference. */
export const sameColour = (got, want, tolerance = 6) => got.every((v, i) => Math.abs(v - want[i]) <= tolerance);

/** [r, g, b] of "#rrggbb". */
export const rgbOf = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

/**
 * Covers the whole of `page`'s window with `colour` ("#rrggbb"), a fixed layer over its content
 * that takes no input; null takes the layer away. Resolves once the page has drawn a frame with it.
 */
export const coverPage = (page, colour) =>
  page.evaluate((c) => {
    let layer = document.getElementById("e2e-cover");
    if (!c) layer?.remove();
    else {
      if (!layer) {
        layer = document.createElement("div");
        layer.id = "e2e-cover";
        layer.style.cssText = "position:fixed;inset:0;z-index:2147483647;pointer-events:none";
        document.body.appendChild(layer);
      }
      layer.style.background = c;
    }
    return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
  }, colour);
