// Links of the "vorlan" scheme: the prefix table, account links with tokens or errors,
// and the two ways links arrive from the desktop program.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ACCOUNT_REQUEST_KEY, ACCOUNT_REQUEST_WINDOW_MS, accountRequestPending, noteAccountRequest } from "../src/auth/pending";
import { authFragmentRoute, deepLinkRoute, handleDeepLink, initDeepLinks, type AuthDeps } from "../src/deeplinks";
import { installFakeNative } from "./fakeNative";

beforeEach(() => {
  window.location.hash = "";
});
afterEach(() => vi.restoreAllMocks());

describe("deepLinkRoute", () => {
  it.each([
    ["a connect link with a dashed host ID", "vorlan://connect/123-456-7890", "/session?code=123-456-7890"],
    ["an upper-case connect link with a query", "VORLAN://CONNECT/1234567890?pin=1", "/session?code=1234567890"],
    ["a connect link cut at &", "vorlan://connect/1234567890&x=1", "/session?code=1234567890"],
    ["a connect link cut at #", "vorlan://connect/1234567890#frag", "/session?code=1234567890"],
    ["a connect code needing encoding", "vorlan://connect/a b/c", "/session?code=a%20b%2Fc"],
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
  function deps(over: Partial<AuthDeps> & { result?: { error: unknown } | Error } = {}) {
    const setSession = vi.fn(async () => {
      if (over.result instanceof Error) throw over.result;
      return over.result ?? { error: null };
    });
    const d: AuthDeps = { client: { auth: { setSession } }, requestPending: () => true, requestDone: vi.fn(), ...over };
    return { d, setSession };
  }

  it.each([
    ["recovery tokens", `vorlan://auth/callback#${tokens}&type=recovery`, "/reset"],
    ["sign-up tokens", `vorlan://auth/callback#${tokens}&type=signup`, "/verify"],
  ])("signs in with %s and opens the page", async (_what, link, route) => {
    const { d, setSession } = deps();
    await expect(authFragmentRoute(link, d)).resolves.toEqual({ route });
    expect(setSession).toHaveBeenCalledWith({ access_token: "AT", refresh_token: "RT" });
    expect(d.requestDone).toHaveBeenCalled();
  });

  it("ignores tokens nobody here asked for, without calling the account service", async () => {
    const { d, setSession } = deps({ requestPending: () => false });
    const outcome = await authFragmentRoute(`vorlan://auth/callback#${tokens}&type=recovery`, d);
    expect(outcome).toEqual({ ignored: expect.stringContaining("within the last hour") });
    expect(setSession).not.toHaveBeenCalled();
  });

  it.each([
    ["an error with a description", "vorlan://auth/verify#error=access_denied&error_description=Link+expired", "/verify?error=Link%20expired"],
    ["an error without a description", "vorlan://auth/verify#error=access_denied", "/verify?error=access_denied"],
    ["a recovery error", "vorlan://auth/reset#error=x&error_description=Too%20late&type=recovery", "/reset?error=Too%20late"],
    ["an error on any vorlan link", "vorlan://connect/1234567890#error=x", "/verify?error=x"],
  ])("routes %s to its page, even without a pending request", async (_what, link, route) => {
    const { d } = deps({ requestPending: () => false });
    await expect(authFragmentRoute(link, d)).resolves.toEqual({ route });
  });

  it.each([
    ["no fragment", "vorlan://auth/callback"],
    ["a fragment without tokens or error", "vorlan://auth/callback#type=recovery"],
    ["a missing refresh token", "vorlan://auth/callback#access_token=AT&type=recovery"],
    ["another scheme", `https://example.test/#${tokens}`],
    ["an unparsable link", "vorlan://[bad#access_token=1"],
  ])("has no account route for %s", async (_what, link) => {
    const { d, setSession } = deps();
    await expect(authFragmentRoute(link, d)).resolves.toBeNull();
    expect(setSession).not.toHaveBeenCalled();
  });

  it.each([
    ["the service's error", { error: { message: "Invalid token" } }, "[vorlan] setSession from deep link failed:", "/verify?error=Invalid%20token"],
    ["a thrown error", new Error("network down"), "[vorlan] setSession threw:", "/verify?error=network%20down"],
  ])("carries %s to the page", async (_what, result, log, route) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { d } = deps({ result });
    await expect(authFragmentRoute(`vorlan://auth/callback#${tokens}`, d)).resolves.toEqual({ route });
    expect(warn).toHaveBeenCalledWith(log, expect.anything());
  });

  it("opens the page without signing in when no account service is built in", async () => {
    const { d } = deps({ client: null });
    await expect(authFragmentRoute(`vorlan://auth/callback#${tokens}&type=recovery`, d)).resolves.toEqual({ route: "/reset" });
  });
});

describe("the account request window", () => {
  it.each([
    ["just now", 0, true],
    ["59 minutes ago", ACCOUNT_REQUEST_WINDOW_MS - 60_000, true],
    ["61 minutes ago", ACCOUNT_REQUEST_WINDOW_MS + 60_000, false],
    ["in the future", -60_000, false],
  ])("counts a request started %s", (_what, age, pending) => {
    const now = 1_800_000_000_000;
    noteAccountRequest(now - age);
    expect(accountRequestPending(now)).toBe(pending);
  });

  it.each([["never"], ["garbage"]])("counts no request when storage holds %s", (value) => {
    if (value !== "never") window.localStorage.setItem(ACCOUNT_REQUEST_KEY, value);
    expect(accountRequestPending()).toBe(false);
  });
});

describe("handleDeepLink", () => {
  it("sets the location to the route", async () => {
    await handleDeepLink("vorlan://connect/123-456-7890");
    expect(window.location.hash).toBe("#/session?code=123-456-7890");
  });

  it("logs and leaves the location for a link without a route", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    window.location.hash = "#/saved";
    await handleDeepLink("vorlan://connect/");
    expect(window.location.hash).toBe("#/saved");
    expect(warn).toHaveBeenCalledWith("[vorlan] deep link ignored:", "vorlan://connect/");
  });

  it("drops a forged token link with a warning instead of falling back to the prefix table", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    window.location.hash = "#/connections";
    await handleDeepLink("vorlan://auth/callback#access_token=A&refresh_token=R&type=recovery");
    expect(window.location.hash).toBe("#/connections");
    expect(warn).toHaveBeenCalledWith("[vorlan] account link ignored:", expect.any(String));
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
    expect(window.location.hash).toBe("#/session?code=1112223333");
    expect(fake.listenerCount("deep-link://open")).toBe(1);
    fake.emit("deep-link://open", ["vorlan://connect/4445556666"]);
    await settle();
    expect(window.location.hash).toBe("#/session?code=4445556666");
    fake.emit("deep-link://open", "not a list");
    await settle();
    expect(window.location.hash).toBe("#/session?code=4445556666");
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
