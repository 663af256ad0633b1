// The built interface in headless Chromium: every route in both languages and both
// themes, the shell's behaviour inside the desktop program (with a stand-in for the
// injected object), and sign-in and sign-out against the stand-in account service.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { startFakeAccountService } from "../fake-account/server.mjs";
import { RESULTS_DIR, WEB_DIR, buildWithAccount, launchBrowser, openPage, startStaticServer } from "./support.mjs";

const DIST = join(WEB_DIR, "dist");
const tables = {
  tr: JSON.parse(await readFile(join(WEB_DIR, "src/shared/locales/tr.json"), "utf8")),
  en: JSON.parse(await readFile(join(WEB_DIR, "src/shared/locales/en.json"), "utf8")),
};
const text = (lang, key) => key.split(".").reduce((t, k) => t[k], tables[lang]);
const ALL_KEYS = (function flatten(t, p = "") {
  return Object.entries(t).flatMap(([k, v]) => (typeof v === "string" ? [p + k] : flatten(v, `${p}${k}.`)));
})(tables.tr);

let browser;
let plain;
before(async () => {
  assert.ok(existsSync(join(DIST, "index.html")) && existsSync(join(DIST, "overlay.html")), "run `vite build` first");
  await mkdir(RESULTS_DIR, { recursive: true });
  browser = await launchBrowser();
  plain = await startStaticServer(DIST);
});
after(async () => {
  await browser?.close();
  await plain?.close();
});

async function expectClean(errors, what) {
  assert.deepEqual(errors, [], `${what}: console errors`);
}

async function expectNoRawKeys(page, what) {
  const body = await page.locator("body").innerText();
  const raw = ALL_KEYS.filter((k) => body.includes(k));
  assert.deepEqual(raw, [], `${what}: translation keys shown instead of texts`);
}

const ROUTES = [
  { name: "connections", path: "/connections", ready: "main h1" },
  { name: "saved", path: "/saved", ready: "main h1" },
  { name: "team", path: "/team", ready: '[data-testid="auth-gate-signin"]' },
  { name: "audit", path: "/audit", ready: '[data-testid="auth-gate-signin"]' },
  { name: "settings", path: "/settings", ready: "main h1" },
  { name: "pairing", path: "/pairing", ready: "main h1" },
  { name: "login", path: "/login", ready: "main h1" },
  { name: "register", path: "/register", ready: "main h1" },
  { name: "verify", path: "/verify", ready: "main h1" },
  { name: "reset", path: "/reset", ready: "main h1" },
  { name: "session", path: "/session?code=123-456-7890", ready: "text=123-456-7890", fullWindow: true },
];

// Four pages at a time, fewer on a smaller machine: more than its cores starve each page.
describe("every route in both languages and both themes", { concurrency: Math.min(4, availableParallelism()) }, () => {
  for (const route of ROUTES) {
    for (const lang of ["tr", "en"]) {
      for (const theme of ["light", "dark"]) {
        test(`${route.name} ${lang} ${theme}`, async () => {
          const { context, page, errors } = await openPage(browser, { settings: { locale: lang, theme } });
          try {
            await page.goto(`${plain.url}/index.html#${route.path}`);
            await page.locator(route.ready).first().waitFor();
            await page.evaluate(() => document.fonts.ready);
            const root = await page.evaluate(() => ({
              lang: document.documentElement.lang,
              theme: document.documentElement.dataset.theme,
              title: document.title,
            }));
            assert.deepEqual(root, { lang, theme, title: "Vorlan" });
            if (!route.fullWindow) {
              const nav = page.getByRole("navigation", { name: text(lang, "nav.aria_label") });
              for (const key of ["nav.connections", "nav.saved", "nav.team", "nav.audit", "nav.settings"]) {
                await nav.getByRole("link", { name: text(lang, key) }).waitFor();
              }
            }
            await expectNoRawKeys(page, route.name);
            await page.screenshot({ path: join(RESULTS_DIR, `${route.name}-${lang}-${theme}.png`) });
            await expectClean(errors, route.name);
          } finally {
            await context.close();
          }
        });
      }
    }
  }

  for (const lang of ["tr", "en"]) {
    test(`overlay ${lang}`, async () => {
      const { context, page, errors } = await openPage(browser, { settings: { locale: lang, theme: "dark" } });
      try {
        await page.goto(`${plain.url}/overlay.html`);
        const badge = page.getByRole("status", { name: text(lang, "overlay.sharing_aria") });
        await badge.waitFor();
        assert.equal((await badge.innerText()).trim(), text(lang, "overlay.sharing_badge"));
        const root = await page.evaluate(() => ({
          lang: document.documentElement.lang,
          theme: document.documentElement.getAttribute("data-theme"),
          title: document.title,
          pointer: getComputedStyle(document.body).pointerEvents,
        }));
        assert.deepEqual(root, { lang, theme: null, title: "Vorlan overlay", pointer: "none" });
        await page.screenshot({ path: join(RESULTS_DIR, `overlay-${lang}.png`) });
        await expectClean(errors, "overlay");
      } finally {
        await context.close();
      }
    });
  }
});

describe("frame", () => {
  test("starts in Turkish with the system theme when nothing is stored", async () => {
    const { context, page, errors } = await openPage(browser, { colorScheme: "dark" });
    try {
      await page.goto(`${plain.url}/index.html#/connections`);
      await page.locator("main h1").waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "tr");
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
      await page.getByRole("link", { name: "Bağlantılar" }).waitFor();
      await expectClean(errors, "defaults");
    } finally {
      await context.close();
    }
  });

  test("the system theme follows the operating system without a reload; a fixed theme does not", async () => {
    for (const [stored, expectAfter] of [
      ["system", "dark"],
      ["light", "light"],
    ]) {
      const { context, page } = await openPage(browser, { settings: { theme: stored }, colorScheme: "light" });
      try {
        await page.goto(`${plain.url}/index.html#/connections`);
        await page.locator("main h1").waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
        await page.evaluate(() => (window.__marker = 1));
        await page.emulateMedia({ colorScheme: "dark" });
        await page.waitForFunction((t) => document.documentElement.dataset.theme === t, expectAfter);
        assert.equal(await page.evaluate(() => window.__marker), 1, "the page was not reloaded");
      } finally {
        await context.close();
      }
    }
  });

  test("reduced motion removes the token transitions", async () => {
    const { context, page } = await openPage(browser);
    try {
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.goto(`${plain.url}/index.html#/connections`);
      await page.locator("main h1").waitFor();
      const durations = await page.evaluate(() =>
        ["--dur-snap", "--dur-smooth", "--dur-gentle", "--dur-flow"].map((v) =>
          getComputedStyle(document.documentElement).getPropertyValue(v).trim(),
        ),
      );
      assert.deepEqual(durations, ["0ms", "0ms", "0ms", "0ms"]);
    } finally {
      await context.close();
    }
  });

  test("the root route opens pairing before onboarding and connections after, replacing the entry", async () => {
    for (const [onboarded, target] of [
      [false, "#/pairing"],
      [true, "#/connections"],
    ]) {
      const { context, page } = await openPage(browser, { onboarded });
      try {
        await page.goto(`${plain.url}/index.html#/saved`);
        await page.locator("main h1").waitFor();
        await page.evaluate(() => (window.location.hash = "#/"));
        await page.waitForFunction((t) => window.location.hash === t, target);
        await page.goBack();
        await page.waitForFunction(() => window.location.hash === "#/saved");
      } finally {
        await context.close();
      }
    }
  });

  test("an unknown route ends on the connections page", async () => {
    const { context, page, errors } = await openPage(browser);
    try {
      await page.goto(`${plain.url}/index.html#/no/such/page`);
      await page.waitForFunction(() => window.location.hash === "#/connections");
      await page.locator("main h1").waitFor();
      await expectClean(errors, "catch-all");
    } finally {
      await context.close();
    }
  });

  test("the session route without a code goes to the connections page", async () => {
    const { context, page } = await openPage(browser);
    try {
      await page.goto(`${plain.url}/index.html#/session`);
      await page.waitForFunction(() => window.location.hash === "#/connections");
    } finally {
      await context.close();
    }
  });

  test("the query does not hide the current navigation entry", async () => {
    const { context, page } = await openPage(browser, { settings: { locale: "en" } });
    try {
      await page.goto(`${plain.url}/index.html#/settings?tab=account`);
      const link = page.getByRole("link", { name: "Settings" });
      await link.waitFor();
      assert.equal(await link.getAttribute("aria-current"), "page");
      assert.equal(await page.getByRole("link", { name: "Connections" }).getAttribute("aria-current"), null);
    } finally {
      await context.close();
    }
  });

  test("choosing English switches every text at once and survives a reload", async () => {
    const { context, page, errors } = await openPage(browser);
    try {
      await page.emulateMedia({ reducedMotion: "reduce" }); // no colour transitions in the picture
      await page.goto(`${plain.url}/index.html#/settings`);
      await page.waitForFunction(() => window.location.hash === "#/settings?tab=language");
      await page.getByRole("link", { name: "Ayarlar" }).waitFor();
      await page.getByRole("combobox", { name: "Dil" }).click();
      await page.getByRole("option", { name: "English" }).click();
      await page.getByRole("link", { name: "Settings" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
      await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
      await expectNoRawKeys(page, "settings in English");

      await page.getByRole("button", { name: /^Theme$/ }).click();
      await page.waitForFunction(() => window.location.hash === "#/settings?tab=theme");
      await page.getByRole("button", { name: /^Dark/ }).click();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
      await page.screenshot({ path: join(RESULTS_DIR, "settings-theme-en-dark.png") });

      await page.reload();
      await page.getByRole("link", { name: "Settings" }).waitFor();
      const root = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dataset.theme]);
      assert.deepEqual(root, ["en", "dark"]);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("vorlan:settings:v1")));
      assert.deepEqual(stored, { scaleMode: "fit", showStats: false, locale: "en", analyticsOptIn: false, theme: "dark" });
      await expectClean(errors, "language switch");
    } finally {
      await context.close();
    }
  });

  test("an unknown settings tab opens the language tab and stays in the address", async () => {
    const { context, page } = await openPage(browser, { settings: { locale: "en" } });
    try {
      await page.goto(`${plain.url}/index.html#/settings?tab=nonsense`);
      await page.getByRole("combobox", { name: "Language" }).waitFor();
      assert.equal(await page.evaluate(() => window.location.hash), "#/settings?tab=nonsense");
    } finally {
      await context.close();
    }
  });

  test("without an account service sign-in is offered but disabled", async () => {
    const { context, page } = await openPage(browser, { settings: { locale: "en" } });
    try {
      await page.goto(`${plain.url}/index.html#/team`);
      const menu = page.getByTestId("user-menu-anonymous");
      await menu.waitFor();
      assert.equal(await menu.isDisabled(), true);
      assert.equal(await menu.getAttribute("title"), text("en", "user_menu.login_disabled_hint"));
      const cta = page.getByTestId("auth-gate-signin").getByRole("button", { name: "Sign in" });
      assert.equal(await cta.isDisabled(), true);
      assert.equal(await cta.getAttribute("title"), text("en", "user_menu.login_disabled_hint"));
    } finally {
      await context.close();
    }
  });
});

describe("the session route against a scripted signaling server", () => {
  test("sends the normalised host ID and shows a signaling error with its detail; Back leaves", async () => {
    const { context, page, errors, signalingSent } = await openPage(browser, {
      settings: { locale: "en" },
      signaling: {
        onMessage: (msg, ws) => {
          if (msg.type === "connect_to_host") ws.send(JSON.stringify({ type: "error", code: "host_not_found", message: "no such host" }));
        },
      },
    });
    try {
      await page.goto(`${plain.url}/index.html#/session?code=123-456-7890`);
      const card = page.getByRole("alert");
      await card.getByText(text("en", "errors.host_not_found.title")).waitFor();
      assert.deepEqual(signalingSent, [{ type: "connect_to_host", host_id: "1234567890" }]);
      assert.equal(await card.getAttribute("data-error"), "host_not_found");
      await card.getByText("123-456-7890").waitFor();
      assert.equal(await card.getByRole("button", { name: text("en", "errors.retry") }).count(), 0);
      await expectNoRawKeys(page, "session error");
      await page.screenshot({ path: join(RESULTS_DIR, "session-error-en.png") });
      await card.getByRole("button", { name: text("en", "session.back_button") }).click();
      await page.waitForFunction(() => window.location.hash === "#/connections");
      await expectClean(errors, "session error");
    } finally {
      await context.close();
    }
  });

  test("a host that leaves before it makes an offer has refused: the refusal shows at once and nothing reconnects", async () => {
    const { context, page, errors, signalingSent, signalingSockets: sockets } = await openPage(browser, {
      settings: { locale: "en" },
      signaling: {
        onMessage: (msg, ws, index) => {
          if (index === 0) ws.send(JSON.stringify({ type: "peer_disconnected", peer_id: "gone" }));
        },
      },
    });
    try {
      await page.goto(`${plain.url}/index.html#/session?code=1234567890`);
      const card = page.getByRole("alert");
      await card.getByText(text("en", "errors.host_rejected.title")).waitFor();
      assert.equal(await card.getAttribute("data-error"), "host_rejected");
      await page.screenshot({ path: join(RESULTS_DIR, "session-refused-en.png") });
      // Past the first reconnect's 1 s: no second socket, no second request.
      await new Promise((r) => setTimeout(r, 2_000));
      assert.equal(sockets.length, 1);
      assert.equal(signalingSent.length, 1);
      await expectClean(errors, "session refused");
    } finally {
      await context.close();
    }
  });
});

describe("inside the desktop program", () => {
  const connected = {
    hostId: "123-456-7890",
    password: "111-222",
    status: { kind: "connected", viewer_id: "viewer-1" },
    signalingUrl: "wss://example.test/ws",
    logPath: null,
    monitors: [],
    activeMonitorIndex: 0,
    autoAccept: false,
    clipboardActive: true,
  };

  test("the pill follows the host state on shell pages and is hidden on pairing", async () => {
    const { context, page, errors } = await openPage(browser, { settings: { locale: "en" }, native: { snapshot: connected } });
    try {
      await page.goto(`${plain.url}/index.html#/connections`);
      const pill = page.getByTestId("session-pill");
      await pill.waitFor();
      assert.match(await pill.innerText(), /Session live\s*· Back to session/);
      assert.equal(await pill.getAttribute("title"), "Back to session");

      await page.waitForFunction(() => window.__VORLAN_NATIVE__.__listeners("app:snapshot") === 1);
      await page.evaluate((s) => window.__VORLAN_NATIVE__.__emit("app:snapshot", { ...s, status: { kind: "pending_viewer", viewer_id: "v2" } }), connected);
      await page.getByText("Awaiting approval").waitFor();

      await page.evaluate((s) => window.__VORLAN_NATIVE__.__emit("app:snapshot", { ...s, status: { kind: "idle" } }), connected);
      await pill.waitFor({ state: "detached" });

      await page.evaluate((s) => window.__VORLAN_NATIVE__.__emit("app:snapshot", { ...s, status: { kind: "connecting", viewer_id: "v3" } }), connected);
      await page.getByText("Connecting").first().waitFor();
      await page.screenshot({ path: join(RESULTS_DIR, "pill-connecting-en.png") });
      // the shell's pages never start the host; only the pairing page does, once it is shown
      const calls = await page.evaluate(() => window.__VORLAN_NATIVE__.__calls.map((c) => c.cmd));
      assert.ok(!calls.includes("start_host"), "the shell never starts the host");
      await pill.click();
      await page.waitForFunction(() => window.location.hash === "#/pairing");
      await pill.waitFor({ state: "detached" });
      await expectClean(errors, "pill");
    } finally {
      await context.close();
    }
  });

  test("a failing first snapshot leaves the pill hidden and subscribes to nothing", async () => {
    const { context, page } = await openPage(browser, {
      settings: { locale: "tr" },
      native: { snapshot: connected, fail: { get_host_snapshot: "backend gone" } },
    });
    try {
      const warned = page.waitForEvent("console", (m) => m.text().includes("get_host_snapshot failed"));
      await page.goto(`${plain.url}/index.html#/connections`);
      await page.locator("main h1").waitFor();
      await warned;
      assert.equal(await page.getByTestId("session-pill").count(), 0);
      assert.equal(await page.evaluate(() => window.__VORLAN_NATIVE__.__listeners("app:snapshot")), 0);
    } finally {
      await context.close();
    }
  });
});

describe("accounts against the stand-in account service", () => {
  let fake;
  let build;
  let site;
  before(async () => {
    fake = await startFakeAccountService();
    build = await buildWithAccount(fake.url, fake.key);
    site = await startStaticServer(build.outDir);
  });
  after(async () => {
    await site?.close();
    await build?.remove();
    await fake?.close();
  });

  test("sign in, use the user menu, sign out", async () => {
    const email = "ada@example.test";
    fake.addUser({ email, password: "analytical engine", display_name: "Ada  King Lovelace" });
    const { context, page, errors } = await openPage(browser, { settings: { locale: "en", theme: "light" } });
    try {
      await page.goto(`${site.url}/index.html#/team`);
      await page.getByTestId("auth-gate-signin").waitFor();
      await page.getByTestId("auth-gate-signin").getByRole("link", { name: "Sign in" }).click();
      await page.waitForFunction(() => window.location.hash === "#/login");

      await page.locator("#login-email").fill(email);
      await page.locator("#login-password").fill("wrong password");
      await page.getByRole("button", { name: "Sign in", exact: true }).click();
      await page.getByRole("alert").getByText(text("en", "auth.error.invalid_login")).waitFor();

      await page.locator("#login-password").fill("analytical engine");
      await page.getByRole("button", { name: "Sign in", exact: true }).click();
      await page.waitForFunction(() => window.location.hash === "#/connections");
      await page.getByTestId("user-menu-name").getByText("Ada  King Lovelace").waitFor();
      const menuButton = page.getByRole("button", { name: /Ada\s+King Lovelace/ });
      assert.match(await menuButton.innerText(), /^AK\b/);
      assert.equal(await menuButton.getAttribute("aria-expanded"), "false");

      await page.getByRole("link", { name: "Team" }).click();
      await page.getByTestId("auth-gate-coming").getByText("Team coming soon").waitFor();
      await page.screenshot({ path: join(RESULTS_DIR, "team-signed-in-en.png") });

      // the menu closes on Escape and on a press outside it
      await menuButton.click();
      await page.getByRole("menu").waitFor();
      assert.equal(await menuButton.getAttribute("aria-expanded"), "true");
      await page.screenshot({ path: join(RESULTS_DIR, "user-menu-open-en.png") });
      await page.keyboard.press("Escape");
      await page.getByRole("menu").waitFor({ state: "detached" });
      await menuButton.click();
      await page.locator("main").click({ position: { x: 400, y: 300 } });
      await page.getByRole("menu").waitFor({ state: "detached" });

      // the account item leads to the account tab of the settings
      await menuButton.click();
      await page.getByRole("menuitem", { name: "Account" }).click();
      await page.waitForFunction(() => window.location.hash === "#/settings?tab=account");

      // sign out from the menu
      await menuButton.click();
      await page.getByRole("menuitem", { name: "Sign out" }).click();
      await page.waitForFunction(() => window.location.hash === "#/connections");
      await page.getByTestId("user-menu-anonymous").waitFor();
      assert.equal(await page.getByTestId("user-menu-anonymous").isDisabled(), false);
      assert.ok(fake.log.some((r) => r.path === "/auth/v1/logout"), "the service was told");
      assert.ok(fake.log.every((r) => r.clientInfo === "vorlan-app"));

      // a reload stays signed out
      await page.reload();
      await page.getByTestId("user-menu-anonymous").waitFor();
      await expectClean(
        // the refused password is the service's 400, which the browser reports
        errors.filter((e) => !/status of 400|HTTP 400: .*grant_type=password/.test(e)),
        "account flow",
      );
    } finally {
      await context.close();
    }
  });

  test("a stored session makes the interface start signed in", async () => {
    const email = "grace@example.test";
    fake.addUser({ email, password: "cobol forever", display_name: null });
    const { context, page, errors } = await openPage(browser, { settings: { locale: "tr" } });
    try {
      await page.goto(`${site.url}/index.html#/login`);
      await page.locator("#login-email").fill(email);
      await page.locator("#login-password").fill("cobol forever");
      await page.getByRole("button", { name: "Giriş yap", exact: true }).click();
      await page.getByTestId("user-menu-name").getByText("grace").waitFor();
      await page.reload();
      await page.getByTestId("user-menu-name").getByText("grace").waitFor();
      await expectClean(errors, "stored session");
    } finally {
      await context.close();
    }
  });
});
