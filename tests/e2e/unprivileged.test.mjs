// The desktop program as the desktop's user, never root: two copies of the real `vorlan`, each
// started as the user nobody on its own Xvfb screen, one hosting and one viewing through the
// loopback signaling server. Their web engines run sandboxed (no engine process was told
// --no-sandbox, and each page's renderer runs under its seccomp filter), even when the
// environment asks for the sandbox to be off. The program asks for
// no rights: it reports that it is not elevated and refuses to restart as administrator, and the
// host goes on.
import assert from "node:assert/strict";
import { chmod, copyFile, mkdtemp, readFile, readdir, readlink, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { paintScreen, startSignalingServer } from "./lib/harness.mjs";
import { waitForVideoColor } from "./lib/picture.mjs";
import { click, invoke, openSession, pairingCredentials, present, programEnv, startCopy } from "./lib/programs.mjs";
import { VORLAN_PROGRAM } from "./lib/shell.mjs";

const NOBODY = 65534;
const SCREEN = { width: 1920, height: 1080 };
const ROOT_RECT = { x: SCREEN.width - 160, y: SCREEN.height - 120, w: 96, h: 64 };
const VIDEO = '[data-testid="session-video"]';

/** The processes below `pid` (its children, theirs, ...): { pid, uid, cmdline, seccomp }. */
async function descendants(pid) {
  const all = [];
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const status = await readFile(`/proc/${name}/status`, "utf8");
      const field = (k) => status.match(new RegExp(`^${k}:\\s*(\\S+)`, "m"))?.[1];
      const cmdline = (await readFile(`/proc/${name}/cmdline`, "utf8")).split("\0").filter(Boolean);
      all.push({ pid: Number(name), ppid: Number(field("PPid")), uid: Number(field("Uid")), seccomp: Number(field("Seccomp")), cmdline });
    } catch {
      /* gone meanwhile */
    }
  }
  const below = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) {
      if (!below.has(p.pid) && below.has(p.ppid)) {
        below.add(p.pid);
        grew = true;
      }
    }
  }
  return all.filter((p) => p.pid !== pid && below.has(p.pid));
}

/**
 * Asserts that the copy's web engine runs sandboxed, as the copy's user: no engine process was
 * told --no-sandbox; the sandboxed zygote lives in a user namespace of its own; and the pages'
 * renderers (forked from it, so they show the zygote's command line) run under their seccomp-bpf
 * filter (Seccomp: 2), which Chromium installs only inside its sandbox. A copy without its
 * sandbox fails each of these.
 */
async function assertSandboxed(copy) {
  const pid = copy.app.proc.pid;
  const engine = (await descendants(pid)).filter((p) => p.cmdline[0]?.endsWith("/QtWebEngineProcess"));
  const shown = JSON.stringify(engine.map((p) => ({ pid: p.pid, uid: p.uid, seccomp: p.seccomp, cmdline: p.cmdline.join(" ") })), null, 1);
  assert.ok(engine.length > 0, `${copy.name}: no engine process`);
  for (const p of engine) {
    assert.ok(!p.cmdline.includes("--no-sandbox"), `${copy.name}: ${shown}`);
    assert.equal(p.uid, NOBODY, `${copy.name}: ${shown}`);
  }
  assert.ok(engine.filter((p) => p.seccomp === 2).length >= 1, `${copy.name}: no renderer under its filter: ${shown}`);
  const own = await readlink(`/proc/${pid}/ns/user`);
  const zygotes = engine.filter((p) => p.cmdline.includes("--type=zygote") && !p.cmdline.includes("--no-zygote-sandbox"));
  const namespaces = await Promise.all(zygotes.map((p) => readlink(`/proc/${p.pid}/ns/user`).catch(() => own)));
  assert.ok(namespaces.some((ns) => ns !== own), `${copy.name}: no zygote in a user namespace of its own: ${shown}`);
}

describe("the program as a user who is not root", { skip: process.getuid() !== 0 && "needs root to start copies as another user" }, () => {
  let server;
  let host;
  let viewer;
  let bin;

  before(async () => {
    server = await startSignalingServer();
    // A copy of the program the other user can reach, whatever the build tree's folders allow.
    bin = await mkdtemp(join(tmpdir(), "vorlan-unprivileged-"));
    await chmod(bin, 0o755);
    const program = join(bin, "vorlan");
    await copyFile(VORLAN_PROGRAM, program);
    await chmod(program, 0o755);
    const as = { uid: NOBODY, program };
    // The viewer's environment asks the engine to go without its sandbox, both ways it knows: the
    // program does not let it.
    const sandboxOff = {
      QTWEBENGINE_DISABLE_SANDBOX: "1",
      QTWEBENGINE_CHROMIUM_FLAGS: `${programEnv(server.wsUrl).QTWEBENGINE_CHROMIUM_FLAGS} --no-sandbox`,
    };
    [host, viewer] = await Promise.all([
      startCopy("host", server.wsUrl, SCREEN, {}, as),
      startCopy("viewer", server.wsUrl, undefined, sandboxOff, as),
    ]);
    await paintScreen(host.app.display, "#406080");
  });
  after(async () => {
    await Promise.all([host?.stop(), viewer?.stop()]);
    await server?.stop();
    if (bin) await rm(bin, { recursive: true, force: true });
  });

  test("both copies run their engine sandboxed, as the user, and ask for no rights", async () => {
    for (const copy of [host, viewer]) {
      await assertSandboxed(copy);
      assert.ok(!copy.app.lines().some((l) => /VORLAN_ALLOW_ROOT|without its sandbox/.test(l)), copy.app.lines().join("\n"));
      assert.deepEqual(await invoke(copy.page, "get_elevation_status"), { ok: true, v: { isElevated: false } });
    }
    assert.ok(
      viewer.app.lines().some((l) => / WARN engine flags that turn its sandbox off are ignored flags="--no-sandbox"$/.test(l)),
      viewer.app.lines().join("\n"),
    );
  });

  test("one hosts, the other views its screen live; restart_as_admin fails and the host goes on", async () => {
    const { code } = await pairingCredentials(host);
    assert.deepEqual(await invoke(host.page, "restart_as_admin"), {
      ok: false,
      e: "vorlan runs as the desktop's user and does not restart as administrator; service changes ask for authorisation when they run",
    });
    await openSession(viewer, code, null);
    await present(host.page, '[data-testid="pending-viewer-modal"]');
    await click(host.page, '[data-testid="accept-host"]');
    await present(viewer.page, '[data-testid="session-live"]');
    await present(host.page, '[data-testid="connected-host-view"]');
    await waitForVideoColor(viewer.page, VIDEO, "#406080", { rect: ROOT_RECT });
    await paintScreen(host.app.display, "#c03020");
    await waitForVideoColor(viewer.page, VIDEO, "#c03020", { rect: ROOT_RECT });
    // Still sandboxed with a session live (the viewer's page decodes the host's video).
    await assertSandboxed(viewer);
  });
});
