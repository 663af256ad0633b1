// The account pages inside the real program against the stand-in account service
// (web/fake-account): sign up, verify by the mailed link, sign in and out, password reset through
// the mailed link handed to the program as a desktop hands it (the code form a real service
// sends, bound to the request made here), a stranger's, a replayed and a wrong-state link each
// ignored, the texts of a wrong password, of a service that does not answer and of one that is
// gone.
//
// The account service's address is built into the web interface. These tests need a build whose
// address is a loopback one (configure with -DVORLAN_ACCOUNT_URL=http://127.0.0.1:<port>
// -DVORLAN_ACCOUNT_KEY=<the stand-in's key, FAKE_PUBLISHABLE_KEY>); the stand-in then listens
// on that port. With any other build they are skipped.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { BUILD_DIR, E2E_DIR, SOURCE_DIR, waitFor, withTimeout } from "./lib/harness.mjs";
import { installCheckVisibility, startAgain, startProgram, withoutHost } from "./lib/shell.mjs";

const { startFakeAccountService } = await import(join(SOURCE_DIR, "web/fake-account/server.mjs"));

const SHOTS = join(E2E_DIR, "test-results/account");
const en = JSON.parse(await readFile(join(SOURCE_DIR, "web/src/shared/locales/en.json"), "utf8"));
const ACCOUNT_BOUND_MS = 30_000;

/** The account service built into this build's interface, when it is one on loopback. */
async function builtInAccountService() {
  const cache = await readFile(join(BUILD_DIR, "CMakeCache.txt"), "utf8").catch(() => "");
  const value = (name) => new RegExp(`^${name}:[A-Z]+=(.*)$`, "m").exec(cache)?.[1]?.trim() ?? "";
  const url = value("VORLAN_ACCOUNT_URL");
  const key = value("VORLAN_ACCOUNT_KEY");
  const m = /^http:\/\/127\.0\.0\.1:(\d+)\/?$/.exec(url);
  return m && key ? { port: Number(m[1]), key } : null;
}

const service = await builtInAccountService();
const skip = service ? false : "the interface is built without a loopback account service (see the file's header)";

describe("the account pages in the program", { skip }, () => {
  let fake;
  let app;
  let main;
  const problems = [];
  const consoleLines = [];
  const inPage = (fn, arg) => withTimeout(main.evaluate(fn, arg), 20_000, "a script in the main window's page");

  const go = async (route) => {
    await inPage((r) => (location.hash = `#${r}`), route);
    await waitFor(() => inPage((r) => location.hash === `#${r}`, route), { what: `route ${route}` });
  };
  const hashIs = (hash, opts = {}) => waitFor(() => inPage((h) => location.hash === h, hash), { what: `the address ${hash}`, ...opts });
  const type = async (selector, value) => {
    await waitFor(() => inPage((s) => document.querySelector(s) !== null, selector), { what: selector });
    await inPage(
      ({ selector, value }) => {
        const el = document.querySelector(selector);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, value);
        el.dispatchEvent(new Event("input", { bubbles: true }));
      },
      { selector, value },
    );
  };
  const clickText = (label) =>
    waitFor(
      () =>
        inPage((l) => {
          const b = [...document.querySelectorAll("button, a")].find((e) => e.textContent.trim() === l && !e.disabled);
          b?.click();
          return Boolean(b);
        }, label),
      { what: `an enabled "${label}"` },
    );
  const textShown = (t, opts = {}) => waitFor(() => inPage((x) => document.body.innerText.includes(x), t), { what: `"${t}" on the page`, ...opts });
  const alertText = (opts = {}) => waitFor(() => inPage(() => document.querySelector('[role="alert"]')?.textContent ?? null), { what: "an alert", ...opts });
  const signedIn = () => inPage(() => document.querySelector('[data-testid="user-menu-name"]')?.textContent ?? null);

  /** Where the service sends a browser that opens a mail's link: the program's link. */
  async function follow(mailLink) {
    const answer = await withTimeout(fetch(mailLink, { redirect: "manual" }), 10_000, "the mail's link");
    assert.equal(answer.status, 303);
    return answer.headers.get("location");
  }
  const ignoredSince = (from) =>
    waitFor(() => consoleLines.slice(from).some((l) => l.includes("[vorlan] deep link ignored:")), { what: "the log line of the ignored link" });

  async function signIn(email, password) {
    await go("/login");
    await type("#login-email", email);
    await type("#login-password", password);
    await clickText(en.auth.login.submit);
  }

  async function signOutFromSettings() {
    await go("/settings?tab=account");
    await clickText(en.user_menu.sign_out);
    await hashIs("#/connections");
    await waitFor(() => inPage(() => document.querySelector('[data-testid="user-menu-anonymous"]') !== null), { what: "signed out" });
  }

  before(async () => {
    await mkdir(SHOTS, { recursive: true });
    fake = await startFakeAccountService({ port: service.port, key: service.key });
    app = await startProgram();
    main = app.page("main");
    main.on("console", (m) => {
      consoleLines.push(`${m.type()} ${m.text()}`);
      if (m.type() === "error") problems.push(m.text());
    });
    main.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    await installCheckVisibility(main);
    await inPage(() => localStorage.setItem("vorlan:settings:v1", JSON.stringify({ locale: "en", theme: "light" })));
    await inPage(() => location.reload()).catch(() => {});
    await waitFor(() => main.evaluate(() => document.documentElement.lang === "en" && document.querySelector("#root")?.childElementCount > 0).catch(() => false), {
      timeout: 20_000,
      what: "the page in English",
    });
    await installCheckVisibility(main);
    await withoutHost(main);
  });

  after(async () => {
    await app?.stop();
    await fake?.close();
  });

  const email = "ada@example.test";
  const password = "analytical engine";

  test("sign up, verify by link, rename, sign out", async () => {
    await go("/register");
    await type("#register-name", "  Ada Lovelace ");
    await type("#register-email", email);
    await type("#register-password", password);
    assert.equal(await inPage((l) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === l).disabled, en.auth.register.submit), true);
    await inPage(() => document.querySelector("#register-consent").click());
    await clickText(en.auth.register.submit);
    await textShown(en.auth.register.check_email_title);
    await main.screenshot({ path: join(SHOTS, "register-sent.png") });
    const signup = fake.log.find((r) => r.path === "/auth/v1/signup");
    assert.match(signup.query.redirect_to, /^vorlan:\/\/auth\/verify\?state=[\w-]{22}$/);
    assert.deepEqual([signup.body.email, signup.body.data], [email, { display_name: "Ada Lovelace" }]);
    assert.ok(fake.log.every((r) => r.clientInfo === "vorlan-app"));

    // not confirmed yet
    await signIn(email, password);
    assert.equal(await alertText(), en.auth.error.email_not_confirmed);

    // the e-mail's link: the browser is sent on to the program with a code for this request
    const link = await follow(fake.mails.findLast((m) => m.to === email && m.type === "signup").link);
    assert.match(link, /^vorlan:\/\/auth\/verify\?state=[\w-]{22}&code=[\w-]+$/);
    await go("/connections");
    const handed = await startAgain(app, link);
    assert.deepEqual([handed.code, handed.signal], [0, null], handed.err.slice(-2000));
    await hashIs("#/verify");
    await textShown(en.auth.verify.title_success);
    await waitFor(async () => (await signedIn()) === "Ada Lovelace", { what: "signed in as Ada Lovelace" });
    await main.screenshot({ path: join(SHOTS, "verify-success.png") });
    await clickText(en.auth.verify.continue);
    await hashIs("#/connections");

    // the account tab renames through the profile
    await go("/settings?tab=account");
    await waitFor(() => inPage(() => document.querySelector('[data-testid="account-email"]')?.textContent), { what: "the account card" });
    assert.equal(await inPage(() => document.querySelector('[data-testid="account-email"]').textContent), email);
    await type("#account-display-name", " Augusta Ada ");
    await clickText(en.settings.v2.account_save);
    await textShown(en.settings.v2.account_saved);
    const userId = fake.log.find((r) => r.path === "/rest/v1/profiles" && r.method === "PATCH").query.id.replace(/^eq\./, "");
    assert.equal(fake.profileOf(userId).display_name, "Augusta Ada");
    await waitFor(async () => (await signedIn()) === "Augusta Ada", { what: "the new name in the menu" });
    await main.screenshot({ path: join(SHOTS, "account-tab-signed-in.png") });

    await signOutFromSettings();
    assert.ok(fake.log.some((r) => r.path === "/auth/v1/logout"));
  });

  test("a wrong password shows its text; the right one signs in", async () => {
    await signIn(email, "wrong password");
    assert.equal(await alertText(), en.auth.error.invalid_login);
    await main.screenshot({ path: join(SHOTS, "login-wrong-password.png") });
    await type("#login-password", password);
    await clickText(en.auth.login.submit);
    await hashIs("#/connections");
    await waitFor(async () => (await signedIn()) === "Augusta Ada", { what: "signed in" });
    await signOutFromSettings();
  });

  test("reset: the mailed recovery link signs in and opens the new-password form; the new password is the one that works", async () => {
    await go("/reset");
    await type("#reset-email", email);
    await clickText(en.auth.reset.request_submit);
    await textShown(en.auth.reset.sent_title);
    const recover = fake.log.findLast((r) => r.path === "/auth/v1/recover");
    assert.match(recover.query.redirect_to, /^vorlan:\/\/auth\/reset\?state=[\w-]{22}$/);
    assert.equal(recover.body.email, email);
    assert.equal(recover.body.code_challenge_method, "s256");
    const mail = fake.mails.findLast((m) => m.to === email && m.type === "recovery");
    assert.ok(mail, "the service sent the recovery mail");

    // The user opens the mail's link in a browser; the service sends it on to the program's
    // scheme with a code, and the desktop starts the program with that link.
    const link = await follow(mail.link);
    await go("/connections");
    assert.match(link, /^vorlan:\/\/auth\/reset\?state=[\w-]{22}&code=[\w-]+$/);
    const handed = await startAgain(app, link);
    assert.deepEqual([handed.code, handed.signal], [0, null], handed.err.slice(-2000));
    await hashIs("#/reset");
    await waitFor(async () => (await signedIn()) === "Augusta Ada", { what: "signed in by the link" });
    await textShown(en.auth.reset.set_title);
    await main.screenshot({ path: join(SHOTS, "reset-from-link.png") });

    await type("#set-password", "difference engine");
    await type("#set-password-confirm", "difference engin");
    await textShown(en.auth.reset.mismatch);
    await type("#set-password-confirm", "difference engine");
    await clickText(en.auth.reset.set_submit);
    await textShown(en.auth.reset.set_done);
    await hashIs("#/connections", { timeout: 5000 });
    assert.ok(fake.log.some((r) => r.path === "/auth/v1/user" && r.method === "PUT" && r.body?.password === "difference engine"));
    await signOutFromSettings();

    // The same link again: the request it answered was used up, so it is dropped unread.
    const from = consoleLines.length;
    const exchanges = fake.log.filter((r) => r.path === "/auth/v1/token" && r.query.grant_type === "pkce").length;
    const again = await startAgain(app, link);
    assert.equal(again.code, 0, again.err.slice(-2000));
    await ignoredSince(from);
    assert.equal(await inPage(() => location.hash), "#/connections");
    assert.equal(fake.log.filter((r) => r.path === "/auth/v1/token" && r.query.grant_type === "pkce").length, exchanges);
    assert.equal(await inPage(() => document.querySelector('[data-testid="user-menu-anonymous"]') !== null), true);

    // The mail's link a second time: the service sends its error on instead, which carries no
    // link type, so the program shows it on the verify page.
    const spent = await follow(mail.link);
    assert.match(spent, /^vorlan:\/\/auth\/reset\?state=[\w-]+#error=access_denied&/);
    assert.equal((await startAgain(app, spent)).code, 0);
    const expired = "Email link is invalid or has expired";
    await hashIs(`#/verify?error=${encodeURIComponent(expired)}`);
    assert.equal(await alertText(), en.auth.verify.body_error.replace("{{detail}}", expired));

    await signIn(email, password);
    assert.equal(await alertText(), en.auth.error.invalid_login);
    await type("#login-password", "difference engine");
    await clickText(en.auth.login.submit);
    await hashIs("#/connections");
    await waitFor(async () => (await signedIn()) === "Augusta Ada", { what: "signed in with the new password" });
    await signOutFromSettings();
  });

  test("a stranger's link and a link with the wrong state are ignored; the request's own link still gets in", async () => {
    // A stranger asks the service for a reset of their own account, elsewhere (their request's
    // state is theirs), and sends the user the link it mails back.
    const strangerEmail = "stranger@example.test";
    fake.addUser({ email: strangerEmail, password: "their password", display_name: "Stranger" });
    const strangerRequest = await fetch(`${fake.url}/auth/v1/recover?redirect_to=${encodeURIComponent("vorlan://auth/reset?state=their-own-state-0000000")}`, {
      method: "POST",
      headers: { apikey: fake.key, "Content-Type": "application/json" },
      body: JSON.stringify({ email: strangerEmail, code_challenge: "their-challenge", code_challenge_method: "plain" }),
    });
    assert.equal(strangerRequest.status, 200);
    const stranger = await follow(fake.mails.findLast((m) => m.to === strangerEmail).link);
    // and one in the token form, the stand-in's answer to a request without a challenge
    await fetch(`${fake.url}/auth/v1/recover?redirect_to=${encodeURIComponent("vorlan://auth/reset?state=their-own-state-0000000")}`, {
      method: "POST",
      headers: { apikey: fake.key, "Content-Type": "application/json" },
      body: JSON.stringify({ email: strangerEmail }),
    });
    const strangerTokens = await follow(fake.mails.findLast((m) => m.to === strangerEmail).link);
    assert.match(strangerTokens, /#access_token=/);

    // our own request, whose link comes back with its state changed
    await go("/reset");
    await type("#reset-email", email);
    await clickText(en.auth.reset.request_submit);
    await textShown(en.auth.reset.sent_title);
    const own = await follow(fake.mails.findLast((m) => m.to === email && m.type === "recovery").link);
    const wrongState = own.replace(/state=[\w-]+/, "state=AAAAAAAAAAAAAAAAAAAAAA");
    await go("/connections");

    const exchanges = () => fake.log.filter((r) => r.path === "/auth/v1/token").length;
    const before = exchanges();
    for (const link of [stranger, strangerTokens, wrongState]) {
      const from = consoleLines.length;
      assert.equal((await startAgain(app, link)).code, 0);
      await ignoredSince(from);
      assert.equal(await inPage(() => location.hash), "#/connections");
    }
    assert.equal(exchanges(), before, "no ignored link reached the service");
    assert.equal(await inPage(() => document.querySelector('[data-testid="user-menu-anonymous"]') !== null), true);
    const stored = await inPage(() => Object.keys(localStorage).filter((k) => k.includes("auth-token")));
    assert.deepEqual(stored, [], "no account session was stored");

    assert.equal((await startAgain(app, own)).code, 0);
    await hashIs("#/reset");
    await waitFor(async () => (await signedIn()) === "Augusta Ada", { what: "signed in by the request's own link" });
    await signOutFromSettings();
  });

  test("a link's error text is shown as text in the verify card", async () => {
    const hostile = '<img src=x onerror="window.__pwned=1"><b>expired</b>';
    await go(`/verify?error=${encodeURIComponent(hostile)}`);
    const shown = await alertText();
    assert.equal(shown, en.auth.verify.body_error.replace("{{detail}}", hostile));
    assert.equal(await inPage(() => document.querySelector('[role="alert"] img, [role="alert"] b')), null);
    assert.equal(await inPage(() => window.__pwned ?? null), null);
    await main.screenshot({ path: join(SHOTS, "verify-error-text.png") });
  });

  /** A real click at the middle of the element `selector`. */
  async function realClick(selector) {
    const box = await inPage((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    }, selector);
    await withTimeout(main.mouse.click(box.x, box.y), 10_000, `a click on ${selector}`);
  }

  test("outside links open in the system's programs, never in the program", async () => {
    await go("/register");
    await realClick('a[target="_blank"]');
    // a mail link and links of other schemes, followed in place and in a new window
    for (const [href, target] of [
      ["mailto:support@vorlan.app", "_blank"],
      ["mailto:privacy@vorlan.app", "_self"],
      ["file:///etc/hostname", "_blank"],
      ["ftp://127.0.0.1/file", "_blank"],
    ]) {
      await inPage(
        ({ href, target }) => {
          const a = document.createElement("a");
          Object.assign(a, { href, target, id: "probe-link", textContent: "link" });
          a.style.cssText = "position:fixed;left:10px;top:10px;z-index:99999;padding:20px;background:#fff";
          document.body.appendChild(a);
        },
        { href, target },
      );
      await realClick("#probe-link");
      await inPage(() => document.getElementById("probe-link").remove());
    }
    const wanted = ["https://vorlan.app/privacy", "mailto:support@vorlan.app", "mailto:privacy@vorlan.app"];
    await waitFor(async () => {
      const opened = await app.openedLinks();
      return wanted.every((l) => opened.includes(l));
    }, { what: "the links handed to the system" });
    await main.waitForTimeout(500);
    assert.deepEqual((await app.openedLinks()).sort(), wanted.sort());
    assert.equal(app.browser.contexts().flatMap((c) => c.pages()).length, 2, "no window was opened");
    assert.ok(main.url().startsWith("vorlan-app://localhost/index.html"), main.url());
  });

  test("a service that does not answer is given up after the bound, with its text", async () => {
    fake.delayRoute("POST", "/auth/v1/token", ACCOUNT_BOUND_MS + 20_000);
    const started = Date.now();
    await signIn(email, "difference engine");
    const shown = await alertText({ timeout: ACCOUNT_BOUND_MS + 10_000 });
    const took = Date.now() - started;
    assert.match(shown, /did not answer within 30 s/);
    assert.ok(took >= ACCOUNT_BOUND_MS - 1000 && took < ACCOUNT_BOUND_MS + 8000, `gave up after ${took} ms`);
    assert.equal(await inPage(() => document.querySelector('[data-testid="user-menu-anonymous"]') !== null), true);
    await main.screenshot({ path: join(SHOTS, "login-no-answer.png") });
    fake.clearFailures();
  });

  test("a service that is gone shows the network's text", async () => {
    await fake.close();
    await signIn(email, "difference engine");
    const shown = await alertText();
    assert.ok(shown.length > 0 && shown !== en.auth.error.invalid_login, shown);
    await main.screenshot({ path: join(SHOTS, "login-service-gone.png") });
    fake = await startFakeAccountService({ port: service.port, key: service.key });
  });

  test("no console error beyond the refused requests", () => {
    // Reported by the engine or the account library, not by the interface: the service's
    // refusals (400), the requests to the service that was gone, and the file link refused.
    const expected = [
      /status of 4\d\d/,
      /Failed to load resource/,
      /net::ERR_/,
      /^TypeError: Failed to fetch/,
      /^Error: the account service did not answer within 30 s/,
      /^Not allowed to load local resource: file:/,
    ];
    const unexpected = problems.filter((p) => !expected.some((re) => re.test(p)));
    assert.deepEqual(unexpected, []);
  });
});
