// Links of the "vorlan" scheme that reach the interface. Installed once when the
// main document loads; only the desktop program delivers links: the ones it was started
// with (asked for once) and the ones delivered while it runs ("deep-link://open").
//
// A link becomes a route of the main window. Account links that carry tokens sign the
// user in, but only when this program asked the account service for such a link within
// the last hour; any other such link is dropped with a warning.
import { isDesktop } from "./bridge";
import { accountRequestPending, clearAccountRequest } from "./auth/pending";
import { errorText, getAccountClient } from "./auth/client";

const SCHEME = "vorlan:";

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
    return code ? `/session?code=${encodeURIComponent(code)}` : null;
  } catch {
    return null;
  }
}

/** What the account step decided for a link. */
export type AuthOutcome = { route: string } | { ignored: string } | null;

/** The account client's one call used here. */
export interface SessionSetter {
  auth: {
    setSession(tokens: { access_token: string; refresh_token: string }): PromiseLike<{ error: unknown }>;
  };
}

export interface AuthDeps {
  client: SessionSetter | null;
  /** True when this program started an account request recently enough. */
  requestPending: () => boolean;
  /** Called once a link with tokens was taken. */
  requestDone: () => void;
}

const defaultDeps = (): AuthDeps => ({
  client: getAccountClient() as SessionSetter | null,
  requestPending: () => accountRequestPending(),
  requestDone: clearAccountRequest,
});

/**
 * For an account link carrying tokens or an error in its fragment: the route after
 * signing in (or the reason it was ignored). Null for every other link.
 */
export async function authFragmentRoute(link: string, deps: AuthDeps = defaultDeps()): Promise<AuthOutcome> {
  if (!link.toLowerCase().startsWith(SCHEME)) return null;
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  const fragment = url.hash.replace(/^#/, "");
  if (!fragment || (!fragment.includes("access_token=") && !fragment.includes("error="))) return null;
  const params = new URLSearchParams(fragment);
  const target = params.get("type") === "recovery" ? "/reset" : "/verify";
  if (params.has("error")) {
    const text = params.get("error_description") ?? params.get("error") ?? "";
    return { route: `${target}?error=${encodeURIComponent(text)}` };
  }
  const access = params.get("access_token");
  const refresh = params.get("refresh_token");
  if (!access || !refresh) return null;
  if (!deps.requestPending()) return { ignored: "no sign-in, sign-up or reset was started here within the last hour" };
  deps.requestDone();
  if (!deps.client) return { route: target };
  try {
    const { error } = await deps.client.auth.setSession({ access_token: access, refresh_token: refresh });
    if (error) {
      const message = errorText(error) ?? "";
      console.warn("[vorlan] setSession from deep link failed:", message);
      return { route: `${target}?error=${encodeURIComponent(message)}` };
    }
  } catch (err) {
    console.warn("[vorlan] setSession threw:", err);
    return { route: `${target}?error=${encodeURIComponent(errorText(err) ?? String(err))}` };
  }
  return { route: target };
}

/** Routes one link: sets the main window's location to its route. */
export async function handleDeepLink(link: string, deps?: AuthDeps): Promise<void> {
  const auth = await authFragmentRoute(link, deps);
  if (auth && "ignored" in auth) {
    console.warn("[vorlan] account link ignored:", auth.ignored);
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
