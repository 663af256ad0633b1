// "vorlan" links in the real program: started with a connect link it shows the host's code and
// connects on the user's click only, while the program's own saved devices connect at once; a
// later copy started with a link hands it to the running one and ends; a connect link during a
// session leaves the running connection and its shown code alone; account links with tokens
// nobody here asked for are dropped, and an account error reaches the reset page.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { E2E_DIR, STUB_HOST_PROGRAM, startHost, startSignalingServer, waitFor } from "./lib/harness.mjs";
import { click, invoke, present, programEnv, text } from "./lib/programs.mjs";
import { VORLAN_PROGRAM, startAgain, startProgram } from "./lib/shell.mjs";

const SHOTS = join(E2E_DIR, "test-results/deeplinks");

describe("vorlan links", () => {
  let server;
  let host;
  let hostId;
  let machine;
  let app;
  let page;
  const consoleLines = [];

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    server = await startSignalingServer();
    host = await startHost({ signalingUrl: server.wsUrl, autoAccept: true, program: STUB_HOST_PROGRAM });
    await host.waitForRegistered();
    hostId = host.snapshot().hostId;
    assert.match(hostId, /^\d{3}-\d{3}-\d{4}$/);
    machine = await mkdtemp(join(tmpdir(), "vorlan-links-"));
    app = await startProgram({
      env: { ...programEnv(server.wsUrl), ProgramData: machine, VORLAN_AUTO_ACCEPT: undefined },
      args: [`vorlan://connect/${hostId}`],
    });
    page = app.page("main");
    page.on("console", (m) => consoleLines.push(`${m.type()} ${m.text()}`));
    page.setDefaultTimeout(20_000);
  });

  after(async () => {
    await app?.stop();
    await host?.stop();
    await server?.stop();
    if (machine) await rm(machine, { recursive: true, force: true });
  });

  const hash = () => page.evaluate(() => window.location.hash);
  const bodyText = () => page.evaluate(() => document.body.innerText);

  // How long a screen opened by a link is watched for a connection nobody clicked for.
  const UNASKED_WATCH_MS = 3_000;
  const hostConnected = () => host.snapshot()?.status?.kind === "connected";
  // The host's states once a viewer reaches it.
  const VIEWER_STATES = new Set(["pending_viewer", "connecting", "connected"]);
  const viewerReachedHostSince = (mark) => host.statuses(mark).some((k) => VIEWER_STATES.has(k));

  test("started with a connect link, the program shows the host's code and connects only on the click", async () => {
    await waitFor(async () => (await hash()) === `#/session?code=${hostId}&link=1`, { timeout: 30_000, what: "the session route" });
    await present(page, '[data-testid="session-link-confirm"]', { timeout: 30_000 });
    assert.equal(await text(page, '[data-testid="session-link-code"]'), hostId);
    await page.screenshot({ path: join(SHOTS, "01-link-asks.png") });
    // nothing reaches the host while the screen waits
    await page.waitForTimeout(UNASKED_WATCH_MS);
    assert.equal(viewerReachedHostSince(0), false, "the host got a viewer nobody clicked for");
    assert.equal(await page.evaluate(() => document.querySelector('[data-testid="session-live"]')), null);
    await click(page, '[data-testid="session-link-connect"]');
    await present(page, '[data-testid="session-live"]', { timeout: 30_000 });
    await waitFor(hostConnected, { what: "the host's session" });
    assert.ok((await bodyText()).includes(hostId));
    await page.screenshot({ path: join(SHOTS, "01-started-with-link.png") });
  });

  test("a connect link handed over during the session changes the address, not the connection or its code", async () => {
    const other = "999-888-7777";
    const second = await startAgain(app, `vorlan://connect/${other}`);
    assert.deepEqual([second.code, second.signal], [0, null], second.err.slice(-2000));
    await waitFor(async () => (await hash()) === `#/session?code=${other}&link=1`, { what: "the new address" });
    await present(page, '[data-testid="session-live"]');
    const text = await bodyText();
    assert.ok(text.includes(hostId), "the running connection's code stays shown");
    assert.ok(!text.includes(other), "the handed-over code is not shown as the connection's");
    await page.screenshot({ path: join(SHOTS, "02-link-during-session.png") });
  });

  test("a connect link handed over while no session runs asks too, then connects on the click", async () => {
    await click(page, '[data-testid="session-back"]');
    await waitFor(async () => (await hash()) === "#/connections", { what: "the connections page" });
    await waitFor(() => !hostConnected(), { what: "the host's session ended" });
    const mark = host.events().length;
    const digits = hostId.replace(/-/g, "");
    const second = await startAgain(app, `VORLAN://CONNECT/${digits}?from=test`);
    assert.equal(second.code, 0, second.err.slice(-2000));
    await waitFor(async () => (await hash()) === `#/session?code=${digits}&link=1`, { what: "the session route" });
    await present(page, '[data-testid="session-link-confirm"]');
    assert.equal(await text(page, '[data-testid="session-link-code"]'), digits);
    await page.waitForTimeout(UNASKED_WATCH_MS);
    assert.equal(viewerReachedHostSince(mark), false, "the host got a viewer nobody clicked for");
    await click(page, '[data-testid="session-link-connect"]');
    await present(page, '[data-testid="session-live"]', { timeout: 30_000 });
    await click(page, '[data-testid="session-back"]');
    await waitFor(async () => (await hash()) === "#/connections", { what: "the connections page" });
  });

  test("the program's own saved device still connects at once, without asking", async () => {
    await waitFor(() => !hostConnected(), { what: "the host's session ended" });
    const digits = hostId.replace(/-/g, "");
    await invoke(page, "save_device", { hostId: digits, label: "Link test host", password: null, trust: "normal" });
    await page.evaluate(() => (location.hash = "#/saved"));
    const row = `[data-testid="saved-row"][data-host-id="${digits}"]`;
    await present(page, row);
    await click(page, `${row} button:last-child`);
    await present(page, '[data-testid="session-live"]', { timeout: 30_000 });
    assert.equal(await page.evaluate(() => document.querySelector('[data-testid="session-link-confirm"]')), null);
    await waitFor(hostConnected, { what: "the host's session" });
    await click(page, '[data-testid="session-back"]');
    await waitFor(async () => (await hash()) === "#/connections", { what: "the connections page" });
  });

  test("an account link with tokens that nobody here asked for is dropped with a warning", async () => {
    const from = consoleLines.length;
    const second = await startAgain(app, "vorlan://auth/callback#access_token=forged&refresh_token=forged&type=recovery");
    assert.equal(second.code, 0);
    await waitFor(() => consoleLines.slice(from).some((l) => l.includes("[vorlan] deep link ignored:")), {
      what: "the warning",
    });
    assert.equal(await hash(), "#/connections");
    const stored = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.includes("auth-token")));
    assert.deepEqual(stored, [], "no account session was stored");
  });

  test("an account link carrying an error opens the reset page, which shows it", async () => {
    const second = await startAgain(app, "vorlan://auth/reset#error=access_denied&error_description=Link%20expired&type=recovery");
    assert.equal(second.code, 0);
    await waitFor(async () => (await hash()) === "#/reset?error=Link%20expired", { what: "the reset page" });
    await present(page, '[role="alert"]');
    assert.equal(await page.evaluate(() => document.querySelector('[role="alert"]').textContent), "Link expired");
    await page.screenshot({ path: join(SHOTS, "03-reset-error.png") });
  });

  test("a link of another scheme is never handed over: the copy starts on its own", async () => {
    // Not a vorlan link: the second copy does not forward it and opens its own windows, so it
    // is still running after the hand-over time.
    const child = spawn(VORLAN_PROGRAM, ["https://example.test/connect/1"], { env: { ...app.env, QTWEBENGINE_REMOTE_DEBUGGING: "" }, stdio: "ignore" });
    const exited = await Promise.race([
      new Promise((r) => child.once("exit", (code) => r({ code }))),
      new Promise((r) => setTimeout(() => r(null), 4_000)),
    ]);
    child.kill("SIGKILL");
    assert.equal(exited, null, "the copy did not end after handing the text over");
    assert.equal(await hash(), "#/reset?error=Link%20expired");
  });
});
