// The update banner in the real program against a loopback release server: the program built
// with the test updater settings (build/tests/support/vorlan-e2e-updating: the manifest at
// https://127.0.0.1:18443/..., the public half of the key pair the build made for the tests),
// installed in a folder of its own. The server speaks HTTPS with a test CA made here and sends
// the package in pieces. A good package is downloaded with progress, verified, installed and
// the new program started; a package with one byte flipped is refused with its text shown and
// the old folder kept. Needs the tests' private network namespace (a fixed port).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { copyFile, mkdir, mkdtemp, readFile, readdir, readlink, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import https from "node:https";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { makeCertificates } from "./lib/certs.mjs";
import { BUILD_DIR, E2E_DIR, waitFor, withTimeout } from "./lib/harness.mjs";
import { present } from "./lib/programs.mjs";
import { startProgram } from "./lib/shell.mjs";

const run = promisify(execFile);
const UPDATING = join(BUILD_DIR, "tests/support/vorlan-e2e-updating");
const KEYS = join(BUILD_DIR, "tests/support/e2e-update");
const SHOTS = join(E2E_DIR, "test-results/update");
const PORT = 18443;
const MANIFEST = "/vorlan-downloads/linux/latest.json";

/** The release server: a manifest and a package, the package sent in pieces with pauses. */
function startReleaseServer({ key, cert }) {
  const state = { manifest: null, pkg: null };
  const server = https.createServer({ key, cert }, async (req, res) => {
    if (req.url === MANIFEST && state.manifest) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(state.manifest);
      return;
    }
    if (req.url === "/vorlan-0.7.0.tar.gz" && state.pkg) {
      res.writeHead(200, { "content-type": "application/gzip", "content-length": state.pkg.length });
      const piece = Math.ceil(state.pkg.length / 8);
      for (let at = 0; at < state.pkg.length; at += piece) {
        res.write(state.pkg.subarray(at, at + piece));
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
  let pkg;
  let signature;

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    work = await mkdtemp(join(tmpdir(), "vorlan-update-"));
    certs = await makeCertificates(work);
    releases = await startReleaseServer(certs);
    // The new release: the same program, and a file only the new folder has.
    const src = join(work, "release");
    await mkdir(src);
    await copyFile(UPDATING, join(src, "vorlan"));
    await run("chmod", ["755", join(src, "vorlan")]);
    await writeFile(join(src, "release.txt"), "0.7.0\n");
    const pkgPath = join(work, "vorlan-0.7.0.tar.gz");
    await run("tar", ["-czf", pkgPath, "-C", src, "."]);
    await run("minisign", ["-S", "-s", join(KEYS, "key.sec"), "-m", pkgPath]);
    pkg = await readFile(pkgPath);
    signature = (await readFile(`${pkgPath}.minisig`)).toString("base64");
  });

  after(async () => {
    await releases?.stop();
    if (work) await rm(work, { recursive: true, force: true });
  });

  function publish(body) {
    releases.state.pkg = body;
    releases.state.manifest = JSON.stringify({
      version: "0.7.0",
      notes: "Faster connects",
      pub_date: "2026-12-01T00:00:00Z",
      platforms: { "linux-x86_64": { url: `https://127.0.0.1:${PORT}/vorlan-0.7.0.tar.gz`, signature } },
    });
  }

  /** The program installed in a folder of its own, started, on its main page with the banner. */
  async function installedProgram(name) {
    const folder = join(work, name, "vorlan");
    await mkdir(folder, { recursive: true });
    await copyFile(UPDATING, join(folder, "vorlan"));
    await run("chmod", ["755", join(folder, "vorlan")]);
    await writeFile(join(folder, "old-only.txt"), "0.6.1\n");
    const app = await startProgram({
      program: join(folder, "vorlan"),
      env: { VORLAN_TLS_CA_FILE: certs.ca, ProgramData: join(work, `${name}-machine`), VORLAN_SIGNALING_URL: "ws://127.0.0.1:9/ws" },
    });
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
    publish(pkg);
    const { app, page, folder, texts, stop } = await installedProgram("good");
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
      // the new folder is in place, the old one gone, nothing left beside
      assert.equal(await readFile(join(folder, "release.txt"), "utf8"), "0.7.0\n");
      assert.equal(existsSync(join(folder, "old-only.txt")), false);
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

  test("a package with one byte flipped is refused with its text, and the old folder stays", async () => {
    const flipped = Buffer.from(pkg);
    flipped[Math.floor(flipped.length / 2)] ^= 0x01;
    publish(flipped);
    const { app, page, folder, stop } = await installedProgram("tampered");
    try {
      await page.evaluate(() => document.querySelector('[data-testid="update-install"]').click());
      await present(page, '[data-testid="update-error"]', { timeout: 60_000 });
      const error = await page.evaluate(() => document.querySelector('[data-testid="update-error"]').textContent);
      assert.match(error, /signature verification failed/);
      await page.screenshot({ path: join(SHOTS, "02-tampered.png") });
      // the button is back, the program runs on, the old folder is untouched
      await present(page, '[data-testid="update-install"]');
      assert.equal(app.exited(), null);
      assert.equal(await readFile(join(folder, "old-only.txt"), "utf8"), "0.6.1\n");
      assert.equal(existsSync(join(folder, "release.txt")), false);
      assert.deepEqual(await readdir(join(folder, "..")), ["vorlan"], "the unpacked folder is cleaned up");
    } finally {
      await stop();
    }
  });
});
