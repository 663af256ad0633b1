// The content policy of the program's two documents, in the real program: each document carries
// it; its scripts are exactly the built ones' digests and its connections the program's own
// origin and the configured signaling, ICE and account endpoints; every route renders under it in
// both languages and both themes with no violation reported; a session reaches the signaling
// server and the account pages reach the account service through it; a script put into the page
// (inline, from the program's own files, by eval) is refused.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdir, readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { BUILD_DIR, E2E_DIR, SOURCE_DIR, startSignalingServer, waitFor, withTimeout } from "./lib/harness.mjs";
import { present, programEnv } from "./lib/programs.mjs";
import { startProgram, withoutHost } from "./lib/shell.mjs";

const { startFakeAccountService } = await import(join(SOURCE_DIR, "web/fake-account/server.mjs"));
const SHOTS = join(E2E_DIR, "test-results/content-policy");
const EMBEDDED = join(BUILD_DIR, "config/web-dist");

/** The account service built into this build's interface, read from the build's cache. */
async function builtInAccountUrl() {
  const cache = await readFile(join(BUILD_DIR, "CMakeCache.txt"), "utf8").catch(() => "");
  return /^VORLAN_ACCOUNT_URL:[A-Z]+=(.*)$/m.exec(cache)?.[1]?.trim() ?? "";
}

/** "'sha256-…'" of every script of the embedded web build. */
async function builtScriptSources() {
  const dir = join(EMBEDDED, "assets");
  const names = (await readdir(dir)).filter((n) => n.endsWith(".js")).sort();
  return Promise.all(names.map(async (n) => `'sha256-${createHash("sha256").update(await readFile(join(dir, n))).digest("base64")}'`));
}

const ROUTES = [
  "/connections",
  "/saved",
  "/team",
  "/audit",
  "/pairing",
  "/login",
  "/register",
  "/verify",
  "/reset",
  ...["account", "security", "service", "language", "theme", "video", "quality", "audio", "recordings", "shortcuts", "privacy", "advanced"].map(
    (tab) => `/settings?tab=${tab}`,
  ),
  "/session?code=123-456-7890&link=1",
  // (the session screen keeps what it was opened with: another page between the two)
  "/connections",
  // a session to a host that is not there: the page talks to the signaling server and the
  // ICE-server endpoint beside it
  "/session?code=123-456-7890",
];

// Records what the engine reports as refused by the policy, from the document's start on.
const RECORD_VIOLATIONS = `(() => {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample, at: location.hash, what: String(e.target?.outerHTML ?? e.target).slice(0, 300) });
  });
})();`;

const accountUrl = await builtInAccountUrl();
const loopbackAccount = /^http:\/\/127\.0\.0\.1:(\d+)\/?$/.exec(accountUrl);

describe("the documents' content policy", () => {
  let server;
  let fake;
  let app;
  let main;
  let overlay;
  const problems = [];
  const policyLines = [];

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    server = await startSignalingServer();
    if (loopbackAccount) fake = await startFakeAccountService({ port: Number(loopbackAccount[1]) });
    app = await startProgram({ env: programEnv(server.wsUrl) });
    main = app.page("main");
    overlay = app.page("overlay");
    main.setDefaultTimeout(20_000);
    for (const [label, page] of [["main", main], ["overlay", overlay]]) {
      await page.addInitScript(RECORD_VIOLATIONS);
      page.on("console", (m) => {
        if (/Content Security Policy|Refused to/i.test(m.text())) policyLines.push(`${label}: ${m.text()}`);
        if (m.type() === "error") problems.push(`${label}: ${m.text()}`);
      });
      page.on("pageerror", (e) => problems.push(`${label}: page error: ${e.message}`));
    }
    await withoutHost(main);
    // both documents again, now with the recorder from their start
    for (const page of [main, overlay]) await inPage(page, () => location.reload()).catch(() => {});
    for (const page of [main, overlay]) {
      await waitFor(() => page.evaluate(() => Array.isArray(window.__violations) && document.readyState === "complete").catch(() => false), {
        timeout: 30_000,
        what: "the page loaded again",
      });
    }
  });

  after(async () => {
    await app?.stop();
    await fake?.close();
    await server?.stop();
  });

  const inPage = (page, fn, arg) => withTimeout(page.evaluate(fn, arg), 20_000, "a script in the page");
  const policyOf = (page) => inPage(page, () => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? null);
  const violations = (page) => inPage(page, () => window.__violations ?? null);

  test("both documents carry the policy: the built scripts' digests, the configured endpoints, nothing else", async () => {
    const scripts = await builtScriptSources();
    assert.equal(scripts.length, 8);
    const signaling = new URL(server.wsUrl);
    const connect = ["'self'", `ws://${signaling.host}`, `http://${signaling.host}`];
    if (accountUrl) connect.push(new URL(accountUrl).origin);
    const expected = [
      "default-src 'self'",
      `script-src ${scripts.join(" ")}`,
      `connect-src ${[...new Set(connect)].join(" ")}`,
      "object-src 'none'",
      "frame-src 'none'",
      "base-uri 'none'",
    ].join("; ");
    for (const page of [main, overlay]) {
      assert.equal(await policyOf(page), expected);
      // the policy is the head's first element, ahead of every script and preload
      assert.equal(await inPage(page, () => document.head.firstElementChild.getAttribute("http-equiv")), "Content-Security-Policy");
    }
  });

  for (const locale of ["en", "tr"]) {
    for (const theme of ["light", "dark"]) {
      test(`every route renders under the policy, ${locale} and ${theme}, with no violation`, async () => {
        await inPage(main, (s) => localStorage.setItem("vorlan:settings:v1", JSON.stringify(s)), { locale, theme });
        await inPage(main, () => location.reload()).catch(() => {});
        await waitFor(
          () => main.evaluate((l) => document.documentElement.lang === l && document.querySelector("#root")?.childElementCount > 0, locale).catch(() => false),
          { timeout: 30_000, what: `the page in ${locale}` },
        );
        assert.equal(await inPage(main, () => document.documentElement.dataset.theme), theme);
        for (const route of ROUTES) {
          await inPage(main, (r) => (location.hash = `#${r}`), route);
          await waitFor(() => inPage(main, (r) => location.hash === `#${r}`, route), { what: `route ${route}` });
          await waitFor(() => inPage(main, () => (document.querySelector("#root")?.innerText ?? "").trim().length > 0), { what: `${route} rendered` });
          if (route === "/session?code=123-456-7890") {
            // the signaling server answered: the page reached it through the policy
            await present(main, '[data-testid="session-error"][data-error="host_not_found"]', { timeout: 30_000 });
          }
        }
        assert.deepEqual(await violations(main), []);
        assert.deepEqual(await violations(overlay), []);
        assert.deepEqual(policyLines, []);
        await main.screenshot({ path: join(SHOTS, `routes-${locale}-${theme}.png`) });
      });
    }
  }

  test("the account pages reach the account service through the policy", { skip: loopbackAccount ? false : "the interface is built without a loopback account service" }, async () => {
    await inPage(main, () => (location.hash = "#/login"));
    await present(main, "#login-email");
    const from = fake.log.length;
    await inPage(main, () => {
      const set = (sel, v) => {
        const el = document.querySelector(sel);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, v);
        el.dispatchEvent(new Event("input", { bubbles: true }));
      };
      set("#login-email", "nobody@example.test");
      set("#login-password", "not the password");
      document.querySelector('form button[type="submit"]').click();
    });
    await present(main, '[role="alert"]');
    assert.ok(fake.log.slice(from).some((r) => r.path === "/auth/v1/token"), "the sign-in reached the service");
    assert.deepEqual(await violations(main), []);
  });

  test("a script put into either page is refused: inline, from the program's own files, by eval", async () => {
    for (const page of [main, overlay]) {
      const before = (await violations(page)).length;
      const outcome = await inPage(page, async () => {
        const inline = document.createElement("script");
        inline.textContent = "window.__inlineRan = true;";
        document.body.appendChild(inline);
        const own = document.createElement("script");
        own.src = "./index.html?as-script";
        const ownDone = new Promise((resolve) => {
          own.onload = () => resolve("loaded");
          own.onerror = () => resolve("refused");
        });
        document.body.appendChild(own);
        // (in a task of the page's own: the debugger's evaluation itself may use eval)
        const evalRan = await new Promise((resolve) =>
          setTimeout(() => {
            try {
              resolve((0, eval)("1 + 1") === 2);
            } catch {
              resolve(false);
            }
          }, 0),
        );
        const handler = document.createElement("div");
        handler.setAttribute("onclick", "window.__handlerRan = true");
        document.body.appendChild(handler);
        handler.click();
        return { inline: window.__inlineRan ?? false, own: await ownDone, evalRan, handler: window.__handlerRan ?? false };
      });
      assert.deepEqual(outcome, { inline: false, own: "refused", evalRan: false, handler: false });
      await waitFor(async () => (await violations(page)).length >= before + 4, { what: "the four violations reported" });
      const directives = (await violations(page)).slice(before).map((v) => v.directive).sort();
      assert.deepEqual(directives, ["script-src-attr", "script-src-elem", "script-src-elem", "script-src"].sort());
    }
  });

  test("no console error beyond the refusals the tests asked for", () => {
    const expected = [/Refused to/, /status of 4\d\d/, /net::ERR_/, /Failed to load resource/];
    assert.deepEqual(problems.filter((p) => !expected.some((re) => re.test(p))), []);
  });
});
