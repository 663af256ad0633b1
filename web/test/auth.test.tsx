import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import type { SupabaseClient, User } from "@supabase/supabase-js";
import { AuthProvider, useAuth, type AuthContextValue } from "../src/auth/AuthProvider";
import { ACCOUNT_REQUESTS_KEY, AccountLinks } from "../src/auth/pending";
import { NOT_CONFIGURED_ERROR, boundedFetch, createAccountClient, errorText, toUserView } from "../src/auth/client";
import { handleDeepLink, linkDeps } from "../src/deeplinks";
import { startFakeAccountService, type FakeAccountService } from "../fake-account/server.mjs";

let fake: FakeAccountService;
beforeAll(async () => {
  fake = await startFakeAccountService();
});
afterAll(() => fake.close());
afterEach(() => {
  fake.clearFailures();
  fake.log.length = 0;
});

let seq = 0;
function newUser(displayName: string | null | undefined = "Ada Lovelace") {
  const email = `user${++seq}@example.test`;
  const id = fake.addUser({ email, password: "correct horse", display_name: displayName ?? undefined });
  return { email, id, password: "correct horse" };
}

/** Renders a provider and hands the test the latest context value. */
function mount(client: SupabaseClient | null) {
  const ref: { current: AuthContextValue | null } = { current: null };
  function Probe() {
    ref.current = useAuth();
    return <span data-testid="status">{ref.current.status}</span>;
  }
  const view = render(
    <AuthProvider client={client}>
      <Probe />
    </AuthProvider>,
  );
  return { ctx: () => ref.current!, ...view };
}

const client = () => createAccountClient(fake.url, fake.key);
const settled = (ctx: () => AuthContextValue) => waitFor(() => expect(ctx().status).not.toBe("loading"));

describe("account context against the account service", () => {
  it("starts loading, then anonymous without a stored session", async () => {
    const { ctx } = mount(client());
    expect(ctx().status).toBe("loading");
    await settled(ctx);
    expect(ctx()).toMatchObject({ status: "anonymous", session: null, user: null, isConfigured: true });
  });

  it("signs in, shows the profile's name, and signs out", async () => {
    const u = newUser("Ada Lovelace");
    const { ctx } = mount(client());
    await settled(ctx);

    const bad = await act(() => ctx().signIn(u.email, "wrong"));
    expect(bad.error).toBe("Invalid login credentials");
    expect(ctx().status).toBe("anonymous");

    const ok = await act(() => ctx().signIn(u.email, u.password));
    expect(ok).toEqual({ error: null });
    await waitFor(() => expect(ctx().user?.displayName).toBe("Ada Lovelace"));
    expect(ctx().status).toBe("authenticated");
    expect(ctx().user?.email).toBe(u.email);
    expect(ctx().user?.id).toBe(u.id);
    // every request names this client
    expect(fake.log.length).toBeGreaterThan(0);
    expect(fake.log.every((r) => r.clientInfo === "vorlan-app")).toBe(true);
    const profileRead = fake.log.find((r) => r.path === "/rest/v1/profiles" && r.method === "GET");
    expect(profileRead?.query).toMatchObject({ id: `eq.${u.id}` });

    const out = await act(() => ctx().signOut());
    expect(out).toEqual({ error: null });
    await waitFor(() => expect(ctx().status).toBe("anonymous"));
    expect(ctx().user).toBeNull();
    expect(fake.log.some((r) => r.path === "/auth/v1/logout")).toBe(true);
  });

  it("reports an unconfirmed e-mail as the service words it", async () => {
    const email = `pending${++seq}@example.test`;
    fake.addUser({ email, password: "pw123456", confirmed: false });
    const { ctx } = mount(client());
    await settled(ctx);
    const r = await act(() => ctx().signIn(email, "pw123456"));
    expect(r.error).toBe("Email not confirmed");
  });

  it("starts signed in from a stored session", async () => {
    const u = newUser("Grace Hopper");
    const first = mount(client());
    await settled(first.ctx);
    await act(() => first.ctx().signIn(u.email, u.password));
    await waitFor(() => expect(first.ctx().status).toBe("authenticated"));
    first.unmount();

    const again = mount(client());
    expect(again.ctx().status).toBe("loading");
    await waitFor(() => expect(again.ctx().user?.displayName).toBe("Grace Hopper"));
    expect(again.ctx().status).toBe("authenticated");
  });

  it.each([
    ["no display name in the profile", null],
    ["an empty display name", ""],
  ])("falls back to the e-mail's local part with %s", async (_n, name) => {
    const u = newUser(name);
    const { ctx } = mount(client());
    await settled(ctx);
    await act(() => ctx().signIn(u.email, u.password));
    await waitFor(() => expect(ctx().status).toBe("authenticated"));
    expect(ctx().user?.displayName).toBe(u.email.split("@")[0]);
  });

  it("treats a failing profile read as a missing profile and logs it", async () => {
    const u = newUser("Hidden Name");
    fake.failRoute("GET", "/rest/v1/profiles", 500);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { ctx } = mount(client());
    await settled(ctx);
    await act(() => ctx().signIn(u.email, u.password));
    await waitFor(() => expect(warn).toHaveBeenCalledWith("[vorlan] profile fetch failed:", expect.any(String)));
    expect(ctx().user?.displayName).toBe(u.email.split("@")[0]);
  });

  it("never lets a late profile answer bring a signed-out user back", async () => {
    const u = newUser("Slow Profile");
    fake.delayRoute("GET", "/rest/v1/profiles", 300);
    const { ctx } = mount(client());
    await settled(ctx);
    await act(() => ctx().signIn(u.email, u.password));
    await waitFor(() => expect(ctx().status).toBe("authenticated"));
    await act(() => ctx().signOut());
    await waitFor(() => expect(ctx().status).toBe("anonymous"));
    await act(() => new Promise((r) => setTimeout(r, 450)));
    expect(ctx().status).toBe("anonymous");
    expect(ctx().user).toBeNull();
  });

  it("gives up on a service that does not answer", async () => {
    const u = newUser("Patient");
    fake.delayRoute("POST", "/auth/v1/token", 3000);
    const { ctx } = mount(createAccountClient(fake.url, fake.key, 200));
    await settled(ctx);
    const started = Date.now();
    const r = await act(() => ctx().signIn(u.email, u.password));
    expect(Date.now() - started).toBeLessThan(2000);
    expect(r.error).toMatch(/did not answer within/);
    expect(ctx().status).toBe("anonymous");
  });

  it("names the bound even where the engine rejects an aborted request with its own text", async () => {
    // the program's Chromium rejects an aborted fetch with "The user aborted a request.",
    // whatever reason the abort carried
    const engineFetch = vi.fn(
      (_input: RequestInfo | URL, init?: RequestInit) =>
        new Promise<Response>((_resolve, reject) =>
          init?.signal?.addEventListener("abort", () => reject(new DOMException("The user aborted a request.", "AbortError"))),
        ),
    );
    vi.stubGlobal("fetch", engineFetch);
    try {
      await expect(boundedFetch(50)("http://127.0.0.1:9/x")).rejects.toThrow("the account service did not answer within 50 ms");
      // an abort of the caller's own keeps the engine's answer
      const own = new AbortController();
      const pending = boundedFetch(5000)("http://127.0.0.1:9/x", { signal: own.signal });
      own.abort();
      await expect(pending).rejects.toThrow("The user aborted a request.");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  describe("updateProfile", () => {
    it("changes nothing when no display name is given", async () => {
      const u = newUser("Keep Me");
      const { ctx } = mount(client());
      await settled(ctx);
      await act(() => ctx().signIn(u.email, u.password));
      await waitFor(() => expect(ctx().user?.displayName).toBe("Keep Me"));
      fake.log.length = 0;
      expect(await act(() => ctx().updateProfile())).toEqual({ error: null });
      expect(await act(() => ctx().updateProfile({}))).toEqual({ error: null });
      expect(fake.log.filter((r) => r.method === "PATCH")).toEqual([]);
    });

    it("stores a new name and the user follows; an empty name is stored too", async () => {
      const u = newUser("Old Name");
      const { ctx } = mount(client());
      await settled(ctx);
      await act(() => ctx().signIn(u.email, u.password));
      await waitFor(() => expect(ctx().user?.displayName).toBe("Old Name"));

      expect(await act(() => ctx().updateProfile({ displayName: "New Name" }))).toEqual({ error: null });
      expect(fake.profileOf(u.id)?.display_name).toBe("New Name");
      await waitFor(() => expect(ctx().user?.displayName).toBe("New Name"));

      expect(await act(() => ctx().updateProfile({ displayName: "" }))).toEqual({ error: null });
      expect(fake.profileOf(u.id)?.display_name).toBe("");
    });

    it("answers not_authenticated while signed out", async () => {
      const { ctx } = mount(client());
      await settled(ctx);
      await expect(ctx().updateProfile({ displayName: "x" })).resolves.toEqual({ error: "not_authenticated" });
    });
  });

  const waiting = () => JSON.parse(window.localStorage.getItem(ACCOUNT_REQUESTS_KEY) ?? "[]") as unknown[];

  it("signs up with the display name and a verify link bound to this request", async () => {
    const { ctx } = mount(client());
    await settled(ctx);
    const email = `new${++seq}@example.test`;
    expect(waiting()).toEqual([]);
    expect(await act(() => ctx().signUp(email, "long enough pw", "Linus"))).toEqual({ error: null });
    // the link the e-mail carries back is now awaited, under its own state and verifier
    expect(waiting()).toEqual([{ state: expect.stringMatching(/^[\w-]{22}$/), kind: "signup", at: expect.any(Number), verifier: expect.any(String) }]);
    const req = fake.log.find((r) => r.path === "/auth/v1/signup")!;
    expect(req.query.redirect_to).toMatch(/^vorlan:\/\/auth\/verify\?state=[\w-]{22}$/);
    expect(req.body).toMatchObject({ email, data: { display_name: "Linus" }, code_challenge_method: "s256" });
    expect(ctx().status).toBe("anonymous");

    const again = await act(() => ctx().signUp(email, "long enough pw", "Linus"));
    expect(again.error).toBe("User already registered");
    expect(waiting()).toHaveLength(1);
  });

  it("asks for a reset e-mail with a reset link bound to this request", async () => {
    const { ctx } = mount(client());
    await settled(ctx);
    expect(await act(() => ctx().resetPassword("someone@example.test"))).toEqual({ error: null });
    expect(waiting()).toEqual([{ state: expect.any(String), kind: "recovery", at: expect.any(Number), verifier: expect.stringMatching(/\/recovery"$/) }]);
    const req = fake.log.find((r) => r.path === "/auth/v1/recover")!;
    expect(req.query.redirect_to).toMatch(/^vorlan:\/\/auth\/reset\?state=[\w-]{22}$/);
    expect(req.body).toMatchObject({ email: "someone@example.test", code_challenge_method: "s256" });
  });
});

describe("the mailed links, handed to the program", () => {
  /** What a browser opening the mail's link is sent on to: the program's link. */
  async function follow(mailLink: string): Promise<string> {
    const answer = await fetch(mailLink, { redirect: "manual" });
    expect(answer.status).toBe(303);
    return answer.headers.get("location")!;
  }
  const mailTo = (email: string, type: "signup" | "recovery") => [...fake.mails].reverse().find((m) => m.to === email && m.type === type)!.link;
  const exchanges = () => fake.log.filter((r) => r.path === "/auth/v1/token" && r.query.grant_type === "pkce").length;
  beforeEach(() => {
    window.location.hash = "#/connections";
  });

  /** Our program: a provider over a client, and the request of `kind` made through it. */
  async function program() {
    const c = client();
    const view = mount(c);
    await settled(view.ctx);
    const deps = linkDeps(c);
    const ask = async (kind: "signup" | "recovery") => {
      if (kind === "signup") {
        const email = `new${++seq}@example.test`;
        expect(await act(() => view.ctx().signUp(email, "long enough pw", "Linus"))).toEqual({ error: null });
        return { email, link: await follow(mailTo(email, "signup")) };
      }
      const u = newUser("Reset Me");
      expect(await act(() => view.ctx().resetPassword(u.email))).toEqual({ error: null });
      return { email: u.email, link: await follow(mailTo(u.email, "recovery")) };
    };
    const hand = (link: string) => act(() => handleDeepLink(link, deps));
    return { ctx: view.ctx, ask, hand };
  }

  it.each([
    ["the sign-up confirmation", "signup", /^vorlan:\/\/auth\/verify\?state=[\w-]+&code=[\w-]+$/, "#/verify"],
    ["the reset", "recovery", /^vorlan:\/\/auth\/reset\?state=[\w-]+&code=[\w-]+$/, "#/reset"],
  ] as const)("%s link in the code form signs in once; the same link again is ignored", async (_what, kind, form, hash) => {
    const { ctx, ask, hand } = await program();
    const { email, link } = await ask(kind);
    expect(link).toMatch(form);
    await hand(link);
    expect(window.location.hash).toBe(hash);
    await waitFor(() => expect(ctx().status).toBe("authenticated"));
    expect(ctx().user?.email).toBe(email);
    await act(() => ctx().signOut());
    await waitFor(() => expect(ctx().status).toBe("anonymous"));

    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const before = exchanges();
    window.location.hash = "#/connections";
    await hand(link);
    expect(warn).toHaveBeenCalledWith("[vorlan] deep link ignored:", expect.stringContaining("code=…"));
    expect(window.location.hash).toBe("#/connections");
    expect(exchanges()).toBe(before);
    expect(ctx().status).toBe("anonymous");
  });

  it("takes each of two waiting requests' links with its own verifier, in either order", async () => {
    const { ctx, ask, hand } = await program();
    const first = await ask("recovery");
    const second = await ask("signup");
    await hand(second.link);
    await waitFor(() => expect(ctx().user?.email).toBe(second.email));
    await hand(first.link);
    await waitFor(() => expect(ctx().user?.email).toBe(first.email));
    expect(window.location.hash).toBe("#/reset");
  });

  it("fails the exchange of a code carried under another request's state", async () => {
    const { ctx, ask, hand } = await program();
    const a = await ask("recovery");
    const b = await ask("recovery");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const stateOf = (link: string) => new URL(link).searchParams.get("state")!;
    const codeOf = (link: string) => new URL(link).searchParams.get("code")!;
    await hand(`vorlan://auth/reset?state=${stateOf(b.link)}&code=${codeOf(a.link)}`);
    expect(window.location.hash).toMatch(/^#\/reset\?error=/);
    expect(warn).toHaveBeenCalledWith("[vorlan] code exchange from deep link failed:", expect.stringContaining("code verifier"));
    expect(ctx().status).toBe("anonymous");
  });

  it.each([
    ["a stranger's link", "stranger"],
    ["a link with the wrong state", "wrong state"],
    ["a link without its state", "no state"],
  ] as const)("ignores %s and still takes the request's own link afterwards", async (_what, kind) => {
    const { ctx, ask, hand } = await program();
    const mine = await ask("recovery");
    let foreign: string;
    if (kind === "stranger") {
      // Another program, with its own storage, asks for a reset of its own account.
      const memory = new Map<string, string>();
      const store = {
        getItem: (k: string) => memory.get(k) ?? null,
        setItem: (k: string, v: string) => void memory.set(k, v),
        removeItem: (k: string) => void memory.delete(k),
      } as unknown as Storage;
      const stranger = newUser("Stranger");
      const theirLinks = new AccountLinks(store);
      const theirs = createAccountClient(fake.url, fake.key, undefined, theirLinks);
      await theirLinks.request("recovery", "vorlan://auth/reset", (returnTo) =>
        theirs.auth.resetPasswordForEmail(stranger.email, { redirectTo: returnTo }),
      );
      foreign = await follow(mailTo(stranger.email, "recovery"));
    } else {
      const url = new URL(mine.link);
      if (kind === "wrong state") url.searchParams.set("state", "AAAAAAAAAAAAAAAAAAAAAA");
      else url.searchParams.delete("state");
      foreign = url.href;
    }
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const before = exchanges();
    await hand(foreign);
    expect(warn).toHaveBeenCalledWith("[vorlan] deep link ignored:", expect.any(String));
    expect(exchanges()).toBe(before);
    expect(window.location.hash).toBe("#/connections");
    expect(ctx().status).toBe("anonymous");

    await hand(mine.link);
    await waitFor(() => expect(ctx().user?.email).toBe(mine.email));
  });
});

describe("without an account service", () => {
  it("is anonymous and answers every operation with an error text", async () => {
    const { ctx } = mount(null);
    await settled(ctx);
    expect(ctx()).toMatchObject({ status: "anonymous", isConfigured: false, user: null });
    for (const op of [
      ctx().signIn("a@b.c", "x"),
      ctx().signUp("a@b.c", "x", "y"),
      ctx().signOut(),
      ctx().resetPassword("a@b.c"),
      ctx().refreshProfile(),
    ]) {
      await expect(op).resolves.toEqual({ error: NOT_CONFIGURED_ERROR });
    }
    await expect(ctx().updateProfile({ displayName: "x" })).resolves.toEqual({ error: "not_authenticated" });
  });
});

describe("helpers", () => {
  it("refuses useAuth outside the provider", () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    function Lonely() {
      useAuth();
      return null;
    }
    expect(() => render(<Lonely />)).toThrow("useAuth must be used inside <AuthProvider>");
    err.mockRestore();
  });

  const user = (email?: string) => ({ id: "u1", email }) as unknown as User;
  it.each([
    ["profile name", user("ada@example.test"), { id: "u1", display_name: "Ada" }, "Ada"],
    ["no profile", user("ada.l@example.test"), null, "ada.l"],
    ["profile without name", user("x@y.z"), { id: "u1", display_name: null }, "x"],
    ["no e-mail", user(undefined), null, "Anonim"],
    ["empty e-mail", user(""), null, "Anonim"],
  ])("toUserView: %s", (_n, u, profile, name) => {
    const view = toUserView(u, profile);
    expect(view.displayName).toBe(name);
    expect(view.id).toBe("u1");
  });

  it.each([
    [null, null],
    [undefined, null],
    ["plain text", "plain text"],
    [new Error("an error"), "an error"],
    [{ message: "an object" }, "an object"],
    [42, "Unknown error"],
    [{ code: 1 }, "Unknown error"],
  ])("errorText(%s)", (input, text) => expect(errorText(input)).toBe(text));
});

void screen;
