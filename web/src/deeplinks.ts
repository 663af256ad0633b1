// Links of the "vorlan" scheme that reach the interface. Installed once when the
// main document loads; only the desktop program delivers links: the ones it was started
// with (asked for once) and the ones delivered while it runs ("deep-link://open").
//
// A link becomes a route of the main window. Links come from outside the program (any web
// page or mail can hold one), so:
// - a connect link opens the session screen with the host's code and waits for the user's
//   click (the program's own pages open the same screen without the mark and connect at once);
// - an account link that carries a credential (tokens in its fragment, a code or a token in its
//   query) is taken only with the state of a request started here that still waits for its
//   link (auth/pending.ts); a code is exchanged with that request's own verifier. Any other
//   such link, a replayed one included, is ignored.
import type { SupabaseClient } from "@supabase/supabase-js";
import { isDesktop } from "./bridge";
import { AccountLinks, STATE_PARAM, type PendingRequest } from "./auth/pending";
import { accountLinksOf, errorText, getAccountClient } from "./auth/client";

const SCHEME = "vorlan:";

/** The query parameter that marks a session route as opened by a link from outside. */
export const OUTSIDE_LINK_PARAM = "link";

type RoutePrefix = { prefix: string; kind: "account"; page: string } | { prefix: string; kind: "connect" };

/** Compared with the lower-cased link, in this order; the first that starts it wins. */
export const LINK_PREFIXES: readonly RoutePrefix[] = [
  { prefix: "vorlan://auth/verify", kind: "account", page: "/verify" },
  { prefix: "vorlan://auth/reset", kind: "account", page: "/reset" },
  { prefix: "vorlan://auth/callback", kind: "account", page: "/verify" },
  { prefix: "vorlan://connect/", kind: "connect" },
];

/** The route of a link by the prefix table, or null. */
export function deepLinkRoute(link: string): string | null {
  try {
    const lower = link.toLowerCase();
    const hit = LINK_PREFIXES.find((p) => lower.startsWith(p.prefix));
    if (!hit) return null;
    const rest = link.slice(hit.prefix.length);
    if (hit.kind === "account") return hit.page + rest;
    const code = rest.split(/[?&#]/, 1)[0];
    return code ? `/session?code=${encodeURIComponent(code)}&${OUTSIDE_LINK_PARAM}=1` : null;
  } catch {
    return null;
  }
}

/** What the account step decided for a link. */
export type AuthOutcome = { route: string } | { ignored: string } | null;

/** The account client's calls used here. */
export interface LinkClient {
  setSession(tokens: { access_token: string; refresh_token: string }): PromiseLike<{ error: unknown }>;
  /** Exchanges a code, the client reading `verifier` as the one it kept. */
  exchangeCode(code: string, verifier: string | null): PromiseLike<{ error: unknown }>;
}

export interface AuthDeps {
  client: LinkClient | null;
  /** Takes the waiting request of a state out of the waiting ones; null when none waits. */
  takeRequest: (state: string) => PendingRequest | null;
}

/** The account step's calls on `client` (one made by `createAccountClient`), or none. */
export function linkDeps(client: SupabaseClient | null): AuthDeps {
  const links = accountLinksOf(client) ?? new AccountLinks();
  return {
    client: client && {
      setSession: (tokens) => client.auth.setSession(tokens),
      exchangeCode: (code, verifier) => links.withVerifier(verifier, () => client.auth.exchangeCodeForSession(code)),
    },
    takeRequest: (state) => links.take(state),
  };
}

const defaultDeps = (): AuthDeps => linkDeps(getAccountClient());

/** Query parameters of an account link that sign in by themselves. */
const CREDENTIAL_PARAMS = ["code", "token", "token_hash"] as const;
/** Parameters whose values a log line never shows. */
const SECRET_PARAMS = ["access_token", "refresh_token", "provider_token", "provider_refresh_token", ...CREDENTIAL_PARAMS, STATE_PARAM];

/** A link as a log line may show it: the values of its secret parameters cut out. */
export function loggableLink(link: string): string {
  const names = SECRET_PARAMS.join("|");
  return link.replace(new RegExp(`([?&#](?:${names})=)[^&#]*`, "gi"), "$1…");
}

const NO_REQUEST = "it answers no request started here, or one already answered";

async function signIn(call: () => PromiseLike<{ error: unknown }>, what: string, target: string): Promise<AuthOutcome> {
  try {
    const { error } = await call();
    if (error) {
      const message = errorText(error) ?? "";
      console.warn(`[vorlan] ${what} from deep link failed:`, message);
      return { route: `${target}?error=${encodeURIComponent(message)}` };
    }
  } catch (err) {
    console.warn(`[vorlan] ${what} threw:`, err);
    return { route: `${target}?error=${encodeURIComponent(errorText(err) ?? String(err))}` };
  }
  return { route: target };
}

/**
 * For an account link carrying tokens or an error in its fragment, or a credential in its
 * query: the route after signing in (or why it was ignored). Null for every other link.
 */
export async function authFragmentRoute(link: string, deps: AuthDeps = defaultDeps()): Promise<AuthOutcome> {
  if (!link.toLowerCase().startsWith(SCHEME)) return null;
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  const state = url.searchParams.get(STATE_PARAM);
  const fragment = url.hash.replace(/^#/, "");
  if (fragment && (fragment.includes("access_token=") || fragment.includes("error="))) {
    const params = new URLSearchParams(fragment);
    const target = params.get("type") === "recovery" ? "/reset" : "/verify";
    if (params.has("error")) {
      const text = params.get("error_description") ?? params.get("error") ?? "";
      return { route: `${target}?error=${encodeURIComponent(text)}` };
    }
    const access = params.get("access_token");
    const refresh = params.get("refresh_token");
    if (!access || !refresh) return null;
    const request = state ? deps.takeRequest(state) : null;
    if (!request) return { ignored: NO_REQUEST };
    if (!deps.client) return { route: target };
    const client = deps.client;
    return signIn(() => client.setSession({ access_token: access, refresh_token: refresh }), "setSession", target);
  }

  const lower = link.toLowerCase();
  const account = LINK_PREFIXES.find((p) => p.kind === "account" && lower.startsWith(p.prefix));
  if (!account || !CREDENTIAL_PARAMS.some((p) => url.searchParams.has(p))) return null;
  const request = state ? deps.takeRequest(state) : null;
  if (!request) return { ignored: NO_REQUEST };
  const target = request.kind === "recovery" ? "/reset" : "/verify";
  const code = url.searchParams.get("code");
  if (code === null) {
    // a token the page itself confirms with the service
    const query = new URLSearchParams(url.searchParams);
    query.delete(STATE_PARAM);
    return { route: `${target}?${query.toString()}` };
  }
  if (!deps.client) return { route: target };
  const client = deps.client;
  return signIn(() => client.exchangeCode(code, request.verifier), "code exchange", target);
}

/** Routes one link: sets the main window's location to its route. */
export async function handleDeepLink(link: string, deps?: AuthDeps): Promise<void> {
  const auth = await authFragmentRoute(link, deps);
  if (auth && "ignored" in auth) {
    console.warn("[vorlan] deep link ignored:", loggableLink(link));
    return;
  }
  const route = auth ? auth.route : deepLinkRoute(link);
  if (!route) {
    console.warn("[vorlan] deep link ignored:", link);
    return;
  }
  window.location.hash = route;
}

export async function initDeepLinks(): Promise<void> {
  if (!isDesktop()) return;
  try {
    const links = await import("./bridge/framework/deepLink");
    const current = await links.getCurrent();
    for (const link of current ?? []) void handleDeepLink(link);
    await links.onOpenUrl((urls) => {
      for (const link of urls) if (typeof link === "string") void handleDeepLink(link);
    });
  } catch (err) {
    console.warn("[vorlan] deep link listener install failed:", err);
  }
}
