// The update banner in the real program against a loopback release server. The releases are
// made by the release command (scripts/release) from the build's install folder, with the
// program built with the test updater settings (build/tests/support/vorlan-e2e-updating: the
// manifest at https://127.0.0.1:18443/..., the public half of the key pair the build made for
// the tests) as its `vorlan`, and a file `release.txt` that names the release. The program runs
// from an install made by unpacking the 0.6.1 archive. The server speaks HTTPS with a test CA
// made here and sends the package in pieces. A good package is downloaded with progress,
// verified, installed and the new program started; a package with one byte flipped, an older
// release offered as newer, and packages signed for another version or platform are refused
// with their text shown and the old folder kept. Needs the tests' private network namespace (a
// fixed port).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { copyFile, mkdir, mkdtemp, readFile, readdir, readlink, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import https from "node:https";
import net from "node:net";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { makeCertificates } from "./lib/certs.mjs";
import { BUILD_DIR, E2E_DIR, SOURCE_DIR, waitFor, withTimeout } from "./lib/harness.mjs";
import { present } from "./lib/programs.mjs";
import { startProgram } from "./lib/shell.mjs";

const run = promisify(execFile);
const UPDATING = join(BUILD_DIR, "tests/support/vorlan-e2e-updating");
const KEYS = join(BUILD_DIR, "tests/support/e2e-update");
const SHOTS = join(E2E_DIR, "test-results/update");
const PORT = 18443;
const MANIFEST = "/vorlan-downloads/linux/latest.json";
const URL_BASE = `https://127.0.0.1:${PORT}/vorlan-downloads/linux`;
const NOBODY = 65534;

/** The release server: the manifest, and the archives by name, each sent in pieces with pauses. */
function startReleaseServer({ key, cert }) {
  const state = { manifest: null, files: new Map(), fetched: [] };
  const server = https.createServer({ key, cert }, async (req, res) => {
    if (req.url === MANIFEST && state.manifest) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(state.manifest);
      return;
    }
    const file = req.url.startsWith("/vorlan-downloads/linux/") && state.files.get(basename(req.url));
    if (file) {
      state.fetched.push(req.url);
      res.writeHead(200, { "content-type": "application/gzip", "content-length": file.length });
      const piece = Math.ceil(file.length / 8);
      for (let at = 0; at < file.length; at += piece) {
        res.write(file.subarray(at, at + piece));
        await new Promise((r) => setTimeout(r, 150));
      }
      res.end();
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(PORT, "127.0.0.1", () => resolve({ state, stop: () => new Promise((r) => server.close(r)) })));
}

/** The link socket of a program started with `env` (as the program names it). */
function linkSocket(env) {
  const base = env.XDG_RUNTIME_DIR || env.XDG_CACHE_HOME || join(env.HOME, ".cache");
  return join(base, "vorlan", "links.sock");
}

/** Hands `link` to the copy listening at `socket`, as a later copy would; its answer, or null. */
function handLink(socket, link) {
  return new Promise((resolve) => {
    let answer = "";
    const c = net.createConnection(socket, () => c.end(link));
    c.setEncoding("utf8");
    c.on("data", (d) => (answer += d));
    c.on("end", () => resolve(answer));
    c.on("error", () => resolve(null));
    c.setTimeout(5_000, () => {
      c.destroy();
      resolve(null);
    });
  });
}

/** The processes whose program is `path`. */
async function processesOf(path) {
  const pids = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const exe = await readlink(`/proc/${entry}/exe`).catch(() => "");
    if (exe === path) pids.push(Number(entry));
  }
  return pids;
}

describe("the update banner with a loopback release", { skip: !existsSync(UPDATING) && "vorlan-e2e-updating not built (needs minisign)" }, () => {
  let work;
  let certs;
  let releases;
  let base; // the build's install folder
  const made = {}; // version -> { archive, bytes, manifest, signature }

  /** A release made by the release command: the build's install folder with the updating program and a marker. */
  async function release(version, { platformComment } = {}) {
    const folder = join(work, `src-${version}`);
    await run("cp", ["-a", base, folder]);
    await copyFile(UPDATING, join(folder, "vorlan"));
    await writeFile(join(folder, "release.txt"), `${version}\n`);
    const out = join(work, `out-${version}${platformComment ? "-other" : ""}`);
    const { stdout } = await run("bash", [join(SOURCE_DIR, "scripts/release"), version, join(KEYS, "key.sec"), "--from", folder, "--out", out, "--url-base", URL_BASE, "--notes", "Faster connects"], {
      timeout: 120_000,
    });
    const [archivePath, sigPath, manifestPath] = stdout.trim().split("\n");
    if (platformComment) {
      // the same archive signed with a comment for another platform, as a release for it would be
      await rm(sigPath);
      await run("minisign", ["-S", "-s", join(KEYS, "key.sec"), "-m", archivePath, "-x", sigPath, "-t", platformComment]);
    }
    return {
      archive: basename(archivePath),
      bytes: await readFile(archivePath),
      manifest: JSON.parse(await readFile(manifestPath, "utf8")),
      signature: (await readFile(sigPath)).toString("base64"),
    };
  }

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    work = await mkdtemp(join(tmpdir(), "vorlan-update-"));
    certs = await makeCertificates(work);
    releases = await startReleaseServer(certs);
    base = join(work, "install");
    await run("cmake", ["--install", BUILD_DIR, "--prefix", base], { timeout: 120_000 });
    made["0.6.1"] = await release("0.6.1");
    made["0.7.0"] = await release("0.7.0");
    made["0.6.0"] = await release("0.6.0");
    made["0.8.0"] = await release("0.8.0");
    made["aarch64"] = await release("0.7.0", { platformComment: "version:0.7.0 platform:linux-aarch64 file:vorlan-0.7.0-linux-aarch64.tar.gz" });
  });

  after(async () => {
    await releases?.stop();
    if (work) await rm(work, { recursive: true, force: true });
  });

  /**
   * Offers `r` with the manifest the release command wrote, or relabelled as version `offered`;
   * `bytes` in place of its archive.
   */
  function publish(r, { offered, bytes } = {}) {
    releases.state.files.clear();
    releases.state.files.set(r.archive, bytes ?? r.bytes);
    const manifest = structuredClone(r.manifest);
    if (offered) manifest.version = offered;
    manifest.platforms["linux-x86_64"].signature = r.signature;
    releases.state.manifest = JSON.stringify(manifest);
  }

  /** The program installed in a folder of its own, started, on its main page with the banner. */
  async function installedProgram(name, { uid } = {}) {
    // an install made from the 0.6.1 release archive (root's, as the test runs)
    const folder = join(work, name, "vorlan");
    await mkdir(folder, { recursive: true });
    const archive = join(work, `${name}.tar.gz`);
    await writeFile(archive, made["0.6.1"].bytes);
    await run("tar", ["-xzf", archive, "-C", folder]);
    await rm(archive);
    const machine = join(work, `${name}-machine`);
    const env = { VORLAN_TLS_CA_FILE: certs.ca, ProgramData: machine, VORLAN_SIGNALING_URL: "ws://127.0.0.1:9/ws" };
    if (uid !== undefined) {
      // another user runs it: it may read the folder and the CA, and write only its own files
      await mkdir(machine);
      await run("chown", [`${uid}:${uid}`, machine]);
      await run("chmod", ["755", work, join(work, name)]);
      await run("chmod", ["644", certs.ca]);
      env.QTWEBENGINE_DISABLE_SANDBOX = "1";
    }
    const app = await startProgram({ program: join(folder, "vorlan"), env, uid });
    const page = app.page("main");
    page.setDefaultTimeout(20_000);
    await present(page, '[data-testid="update-banner"]', { timeout: 30_000 });
    // Every status line the banner shows, in order, as it shows it (the page goes with the program).
    const texts = [];
    await page.exposeFunction("__seenUpdate", (t) => texts.push(t));
    await page.evaluate(() => {
      let last = null;
      new MutationObserver(() => {
        const t = document.querySelector('[data-testid="update-status"]')?.textContent;
        if (t && t !== last) window.__seenUpdate((last = t));
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    // The program may end under the test: never wait long on its page's connection.
    const stop = async () => {
      if (app.browser) await withTimeout(app.browser.close(), 5_000, "closing the page connection").catch(() => {});
      app.browser = null;
      await app.stop();
    };
    return { app, page, folder, texts, stop };
  }

  test("offers the release, downloads it with progress, verifies, installs and starts the new program", async () => {
    publish(made["0.7.0"]);
    const { app, page, folder, texts, stop } = await installedProgram("good");
    assert.equal(await readFile(join(folder, "release.txt"), "utf8"), "0.6.1\n");
    const before = new Set(await readdir(folder));
    try {
      const offer = await page.evaluate(() => document.querySelector('[data-testid="update-banner"]').textContent);
      assert.match(offer, /0\.7\.0/);
      assert.match(offer, /0\.6\.1/);
      await page.screenshot({ path: join(SHOTS, "01-offered.png") });
      await page.evaluate(() => document.querySelector('[data-testid="update-install"]').click());
      const exited = await waitFor(() => app.exited(), { timeout: 60_000, what: "the old program to end after the install" });
      assert.deepEqual(exited, { code: 0, signal: null });
      // Turkish by default: "İndiriliyor… %NN"
      assert.ok(texts.some((t) => /%\d+|\d+%/.test(t)), `progress in percent: ${JSON.stringify(texts)}`);
      // the new folder is in place (the whole install folder), the old one gone, nothing left beside
      assert.equal(await readFile(join(folder, "release.txt"), "utf8"), "0.7.0\n");
      assert.deepEqual(new Set(await readdir(folder)), before);
      assert.deepEqual(await readdir(join(folder, "..")), ["vorlan"]);
      // and the new program runs from it
      const started = await waitFor(async () => ((await processesOf(join(folder, "vorlan"))).length ? processesOf(join(folder, "vorlan")) : null), {
        timeout: 20_000,
        what: "the new program",
      });
      assert.ok(started.length > 0);
      // The old program let the link socket go before it started the new one, which now takes
      // the links of later copies.
      const answer = await waitFor(async () => ((await handLink(linkSocket(app.env), "vorlan://connect/1234567890")) === "ok\n" ? "ok" : null), {
        timeout: 20_000,
        what: "the new program taking a link",
      });
      assert.equal(answer, "ok");
    } finally {
      // the new program holds the old one's output pipes: end it, or nothing here ends
      for (const pid of await processesOf(join(folder, "vorlan"))) process.kill(pid, "SIGKILL");
      await stop();
    }
  });

  test("packages that must not replace the program are refused with their text, and the old folder stays", async () => {
    const flipped = Buffer.from(made["0.7.0"].bytes);
    flipped[Math.floor(flipped.length / 2)] ^= 0x01;
    const cases = [
      { name: "one byte flipped", publish: () => publish(made["0.7.0"], { bytes: flipped }), error: /signature verification failed/ },
      {
        name: "an older release offered as newer",
        publish: () => publish(made["0.6.0"], { offered: "0.7.0" }),
        error: /its signed version 0\.6\.0 is not newer than the running 0\.6\.1/,
      },
      {
        name: "signed for another version",
        publish: () => publish(made["0.8.0"], { offered: "0.7.0" }),
        error: /it is signed as 0\.8\.0, but 0\.7\.0 was offered/,
      },
      {
        name: "signed for another platform",
        publish: () => publish(made["aarch64"]),
        error: /it is signed for linux-aarch64, not for linux-x86_64/,
      },
    ];
    publish(made["0.7.0"], { bytes: flipped });
    const { app, page, folder, stop } = await installedProgram("refused");
    try {
      for (const [i, c] of cases.entries()) {
        if (i > 0) {
          // the banner asks once per load of the main document
          c.publish();
          await page.reload({ waitUntil: "load" });
          await present(page, '[data-testid="update-install"]', { timeout: 30_000 });
        }
        await page.evaluate(() => document.querySelector('[data-testid="update-install"]').click());
        await present(page, '[data-testid="update-error"]', { timeout: 60_000 });
        const error = await page.evaluate(() => document.querySelector('[data-testid="update-error"]').textContent);
        assert.match(error, c.error, c.name);
        await page.screenshot({ path: join(SHOTS, `02-refused-${i}.png`) });
        // the button is back, the program runs on, the old folder is untouched
        await present(page, '[data-testid="update-install"]');
        assert.equal(app.exited(), null, c.name);
        assert.equal(await readFile(join(folder, "release.txt"), "utf8"), "0.6.1\n", c.name);
        assert.deepEqual(await readdir(join(folder, "..")), ["vorlan"], `${c.name}: the unpacked folder is cleaned up`);
      }
    } finally {
      await stop();
    }
  });

  test("an install the running user may not replace still shows the release, and its install says how to update", { skip: process.getuid() !== 0 && "needs root to switch users" }, async () => {
    publish(made["0.7.0"]);
    const { app, page, folder, stop } = await installedProgram("foreign", { uid: NOBODY });
    try {
      const offer = await page.evaluate(() => document.querySelector('[data-testid="update-banner"]').textContent);
      assert.match(offer, /0\.7\.0/);
      const asked = releases.state.fetched.length;
      await page.evaluate(() => document.querySelector('[data-testid="update-install"]').click());
      await present(page, '[data-testid="update-error"]', { timeout: 30_000 });
      const error = await page.evaluate(() => document.querySelector('[data-testid="update-error"]').textContent);
      assert.match(error, new RegExp(`the program folder ${folder} cannot be replaced by this user: update it as the user who installed it`));
      assert.equal(releases.state.fetched.length, asked, "no package was downloaded");
      assert.equal(app.exited(), null);
      assert.equal(await readFile(join(folder, "release.txt"), "utf8"), "0.6.1\n");
      assert.deepEqual(await readdir(join(folder, "..")), ["vorlan"]);
      await page.screenshot({ path: join(SHOTS, "03-not-ours.png") });
    } finally {
      await stop();
    }
  });
});
