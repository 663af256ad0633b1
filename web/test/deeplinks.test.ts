// Links of the "vorlan" scheme: the prefix table, account links with tokens or errors bound to
// the request that asked for them, and the two ways links arrive from the desktop program.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ACCOUNT_REQUESTS_KEY, ACCOUNT_REQUEST_WINDOW_MS, AccountLinks, MAX_PENDING_REQUESTS, type LinkRequestKind } from "../src/auth/pending";
import { authFragmentRoute, deepLinkRoute, handleDeepLink, initDeepLinks, loggableLink, type AuthDeps } from "../src/deeplinks";
import { installFakeNative } from "./fakeNative";

beforeEach(() => {
  window.location.hash = "";
});
afterEach(() => vi.restoreAllMocks());

describe("deepLinkRoute", () => {
  it.each([
    ["a connect link with a dashed host ID", "vorlan://connect/123-456-7890", "/session?code=123-456-7890&link=1"],
    ["an upper-case connect link with a query", "VORLAN://CONNECT/1234567890?pin=1", "/session?code=1234567890&link=1"],
    ["a connect link cut at &", "vorlan://connect/1234567890&x=1", "/session?code=1234567890&link=1"],
    ["a connect link cut at #", "vorlan://connect/1234567890#frag", "/session?code=1234567890&link=1"],
    ["a connect code needing encoding", "vorlan://connect/a b/c", "/session?code=a%20b%2Fc&link=1"],
    ["a connect link with nothing after it", "vorlan://connect/", null],
    ["a connect link with only a query", "vorlan://connect/?code=1", null],
    ["a connect link without its slash", "vorlan://connect", null],
    ["a verify link with a query, case kept", "vorlan://auth/verify?type=SignUp", "/verify?type=SignUp"],
    ["an upper-case reset link", "VORLAN://AUTH/RESET?error=Expired", "/reset?error=Expired"],
    ["a callback link", "vorlan://auth/callback#type=x", "/verify#type=x"],
    ["a verify link running on without a separator", "vorlan://auth/verifyfoo", "/verifyfoo"],
    ["another vorlan path", "vorlan://settings/open", null],
    ["another scheme", "https://connect/1234567890", null],
    ["a look-alike scheme", "xvorlan://connect/1234567890", null],
    ["an empty text", "", null],
  ])("%s", (_what, link, route) => {
    expect(deepLinkRoute(link)).toBe(route);
  });
});

describe("authFragmentRoute", () => {
  const tokens = "access_token=AT&refresh_token=RT";
  const NOW = 1_800_000_000_000;

  /** Real waiting requests over the page's storage, and a scripted account client. */
  function setUp(over: { result?: { error: unknown } | Error; client?: null } = {}) {
    let now = NOW;
    const links = new AccountLinks(window.localStorage, () => now);
    const call = vi.fn(async () => {
      if (over.result instanceof Error) throw over.result;
      return over.result ?? { error: null };
    });
    const setSession = vi.fn((_t: { access_token: string; refresh_token: string }) => call());
    const exchangeCode = vi.fn((_code: string, _verifier: string | null) => call());
    const d: AuthDeps = {
      client: over.client === null ? null : { setSession, exchangeCode },
      takeRequest: (state) => links.take(state),
    };
    /** A request made here; its state (the client "writes" `verifier` while it runs). */
    const ask = async (kind: LinkRequestKind, verifier: string | null = null) => {
      let state = "";
      const storage = links.clientStorage();
      await links.request(kind, "vorlan://auth/x", async (returnTo) => {
        state = new URL(returnTo).searchParams.get("state")!;
        if (verifier !== null) storage.setItem("sb-x-auth-token-code-verifier", verifier);
        return { error: null };
      });
      return state;
    };
    return { d, setSession, exchangeCode, ask, links, later: (ms: number) => (now += ms) };
  }

  it.each([
    ["recovery tokens", "recovery", "vorlan://auth/reset", `${tokens}&type=recovery`, "/reset"],
    ["sign-up tokens", "signup", "vorlan://auth/callback", `${tokens}&type=signup`, "/verify"],
  ] as const)("signs in with %s carrying the request's state, once", async (_what, kind, base, fragment, route) => {
    const { d, setSession, ask } = setUp();
    const state = await ask(kind);
    const link = `${base}?state=${state}#${fragment}`;
    await expect(authFragmentRoute(link, d)).resolves.toEqual({ route });
    expect(setSession).toHaveBeenCalledWith({ access_token: "AT", refresh_token: "RT" });
    // the same link again: its request was answered
    await expect(authFragmentRoute(link, d)).resolves.toEqual({ ignored: expect.any(String) });
    expect(setSession).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a code", "signup", "vorlan://auth/verify", "code=C1", "/verify"],
    ["a recovery code", "recovery", "vorlan://auth/reset", "code=C1", "/reset"],
  ] as const)("exchanges %s with the verifier of the request its state names, once", async (_what, kind, base, query, route) => {
    const { d, exchangeCode, ask } = setUp();
    const first = await ask(kind, '"verifier-one"');
    const second = await ask(kind, '"verifier-two"');
    await expect(authFragmentRoute(`${base}?state=${first}&${query}`, d)).resolves.toEqual({ route });
    expect(exchangeCode).toHaveBeenLastCalledWith("C1", '"verifier-one"');
    await expect(authFragmentRoute(`${base}?${query}&state=${second}`, d)).resolves.toEqual({ route });
    expect(exchangeCode).toHaveBeenLastCalledWith("C1", '"verifier-two"');
    await expect(authFragmentRoute(`${base}?state=${first}&${query}`, d)).resolves.toEqual({ ignored: expect.any(String) });
    expect(exchangeCode).toHaveBeenCalledTimes(2);
  });

  it("hands a token link of a waiting request to the verify page, without its state", async () => {
    const { d, ask } = setUp();
    const state = await ask("signup");
    await expect(authFragmentRoute(`vorlan://auth/verify?token_hash=TH&type=signup&state=${state}`, d)).resolves.toEqual({
      route: "/verify?token_hash=TH&type=signup",
    });
  });

  it.each([
    ["tokens without a state", () => `vorlan://auth/callback#${tokens}&type=recovery`],
    ["tokens with another state", () => `vorlan://auth/callback?state=someone-elses#${tokens}&type=recovery`],
    ["a code without a state", () => "vorlan://auth/verify?code=C1"],
    ["a code with another state", () => "vorlan://auth/reset?state=someone-elses&code=C1"],
    ["a token hash without a state", () => "vorlan://auth/verify?token_hash=TH&type=signup"],
  ])("ignores %s, without calling the account service and leaving the waiting request", async (_what, link) => {
    const { d, setSession, exchangeCode, ask } = setUp();
    const state = await ask("recovery", '"v"');
    await expect(authFragmentRoute(link(), d)).resolves.toEqual({ ignored: expect.any(String) });
    expect(setSession).not.toHaveBeenCalled();
    expect(exchangeCode).not.toHaveBeenCalled();
    // the request's own link still gets in afterwards
    await expect(authFragmentRoute(`vorlan://auth/reset?state=${state}&code=C1`, d)).resolves.toEqual({ route: "/reset" });
  });

  it("ignores the link of a request older than the hour", async () => {
    const { d, ask, later, exchangeCode } = setUp();
    const state = await ask("signup", '"v"');
    later(ACCOUNT_REQUEST_WINDOW_MS + 1);
    await expect(authFragmentRoute(`vorlan://auth/verify?state=${state}&code=C1`, d)).resolves.toEqual({ ignored: expect.any(String) });
    expect(exchangeCode).not.toHaveBeenCalled();
  });

  it("keeps the newest requests when more wait than the bound", async () => {
    const { d, ask } = setUp();
    const states: string[] = [];
    for (let i = 0; i <= MAX_PENDING_REQUESTS; i++) states.push(await ask("signup", `"v${i}"`));
    expect(new Set(states).size).toBe(states.length);
    await expect(authFragmentRoute(`vorlan://auth/verify?state=${states[0]}&code=C`, d)).resolves.toEqual({ ignored: expect.any(String) });
    await expect(authFragmentRoute(`vorlan://auth/verify?state=${states[1]}&code=C`, d)).resolves.toEqual({ route: "/verify" });
  });

  it("makes no waiting request of a request the service refused", async () => {
    const links = new AccountLinks(window.localStorage);
    await links.request("recovery", "vorlan://auth/reset", async () => ({ error: { message: "refused" } }));
    expect(window.localStorage.getItem(ACCOUNT_REQUESTS_KEY)).toBeNull();
  });

  it.each([["garbage"], ["{}"], ['[{"state":1}]']])("reads no waiting request from storage holding %s", async (value) => {
    window.localStorage.setItem(ACCOUNT_REQUESTS_KEY, value);
    expect(new AccountLinks(window.localStorage).take("1")).toBeNull();
  });

  it.each([
    ["an error with a description", "vorlan://auth/verify#error=access_denied&error_description=Link+expired", "/verify?error=Link%20expired"],
    ["an error without a description", "vorlan://auth/verify#error=access_denied", "/verify?error=access_denied"],
    ["a recovery error", "vorlan://auth/reset#error=x&error_description=Too%20late&type=recovery", "/reset?error=Too%20late"],
    ["an error on any vorlan link", "vorlan://connect/1234567890#error=x", "/verify?error=x"],
  ])("routes %s to its page, even without a waiting request", async (_what, link, route) => {
    const { d } = setUp();
    await expect(authFragmentRoute(link, d)).resolves.toEqual({ route });
  });

  it.each([
    ["no fragment", "vorlan://auth/callback"],
    ["a fragment without tokens or error", "vorlan://auth/callback#type=recovery"],
    ["a missing refresh token", "vorlan://auth/callback#access_token=AT&type=recovery"],
    ["a verify link without a credential", "vorlan://auth/verify?type=signup"],
    ["a connect link with a code parameter", "vorlan://connect/1234567890?code=1"],
    ["another scheme", `https://example.test/?code=1#${tokens}`],
    ["an unparsable link", "vorlan://[bad#access_token=1"],
  ])("has no account route for %s", async (_what, link) => {
    const { d, setSession, exchangeCode } = setUp();
    await expect(authFragmentRoute(link, d)).resolves.toBeNull();
    expect(setSession).not.toHaveBeenCalled();
    expect(exchangeCode).not.toHaveBeenCalled();
  });

  it.each([
    ["the service's error on tokens", "fragment", { error: { message: "Invalid token" } }, "[vorlan] setSession from deep link failed:", "/reset?error=Invalid%20token"],
    ["a thrown error on tokens", "fragment", new Error("network down"), "[vorlan] setSession threw:", "/reset?error=network%20down"],
    ["the service's error on a code", "code", { error: { message: "bad verifier" } }, "[vorlan] code exchange from deep link failed:", "/reset?error=bad%20verifier"],
    ["a thrown error on a code", "code", new Error("network down"), "[vorlan] code exchange threw:", "/reset?error=network%20down"],
  ] as const)("carries %s to the page", async (_what, form, result, log, route) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { d, ask } = setUp({ result });
    const state = await ask("recovery");
    const link = form === "code" ? `vorlan://auth/reset?state=${state}&code=C` : `vorlan://auth/reset?state=${state}#${tokens}&type=recovery`;
    await expect(authFragmentRoute(link, d)).resolves.toEqual({ route });
    expect(warn).toHaveBeenCalledWith(log, expect.anything());
  });

  it("opens the page without signing in when no account service is built in", async () => {
    const { d, ask } = setUp({ client: null });
    const state = await ask("recovery");
    await expect(authFragmentRoute(`vorlan://auth/callback?state=${state}#${tokens}&type=recovery`, d)).resolves.toEqual({ route: "/reset" });
  });
});

describe("loggableLink", () => {
  it.each([
    ["tokens", "vorlan://auth/callback?state=S#access_token=AT&refresh_token=RT&type=recovery", "vorlan://auth/callback?state=…#access_token=…&refresh_token=…&type=recovery"],
    ["a code", "vorlan://auth/verify?code=C&state=S", "vorlan://auth/verify?code=…&state=…"],
    ["a token hash", "vorlan://auth/verify?token_hash=TH&type=signup", "vorlan://auth/verify?token_hash=…&type=signup"],
    ["a connect link", "vorlan://connect/123-456-7890", "vorlan://connect/123-456-7890"],
  ])("cuts the secret values out of %s", (_what, link, shown) => {
    expect(loggableLink(link)).toBe(shown);
  });
});

describe("handleDeepLink", () => {
  it("sets the location to the route", async () => {
    await handleDeepLink("vorlan://connect/123-456-7890");
    expect(window.location.hash).toBe("#/session?code=123-456-7890&link=1");
  });

  it("logs and leaves the location for a link without a route", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    window.location.hash = "#/saved";
    await handleDeepLink("vorlan://connect/");
    expect(window.location.hash).toBe("#/saved");
    expect(warn).toHaveBeenCalledWith("[vorlan] deep link ignored:", "vorlan://connect/");
  });

  it.each([
    ["a token link", "vorlan://auth/callback?state=S#access_token=A&refresh_token=R&type=recovery", "vorlan://auth/callback?state=…#access_token=…&refresh_token=…&type=recovery"],
    ["a code link", "vorlan://auth/reset?state=S&code=C", "vorlan://auth/reset?state=…&code=…"],
  ])("drops %s nobody here asked for with the log line, instead of falling back to the prefix table", async (_what, link, logged) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    window.location.hash = "#/connections";
    await handleDeepLink(link, { client: null, takeRequest: () => null });
    expect(window.location.hash).toBe("#/connections");
    expect(warn).toHaveBeenCalledWith("[vorlan] deep link ignored:", logged);
  });
});

describe("initDeepLinks", () => {
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("does nothing outside the desktop program", async () => {
    await initDeepLinks();
    expect(window.location.hash).toBe("");
  });

  it("routes the start links and each link delivered later", async () => {
    const fake = installFakeNative();
    fake.deepLinkGetCurrent = async () => ["vorlan://connect/1112223333"];
    await initDeepLinks();
    await settle();
    expect(window.location.hash).toBe("#/session?code=1112223333&link=1");
    expect(fake.listenerCount("deep-link://open")).toBe(1);
    fake.emit("deep-link://open", ["vorlan://connect/4445556666"]);
    await settle();
    expect(window.location.hash).toBe("#/session?code=4445556666&link=1");
    fake.emit("deep-link://open", "not a list");
    await settle();
    expect(window.location.hash).toBe("#/session?code=4445556666&link=1");
  });

  it("logs a failed install and carries on", async () => {
    const fake = installFakeNative();
    fake.deepLinkGetCurrent = async () => {
      throw new Error("no deep-link module");
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(initDeepLinks()).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[vorlan] deep link listener install failed:", expect.any(Error));
  });
});
