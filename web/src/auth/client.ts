// The account service client and the helpers around it.
import { createClient, type SupabaseClient, type User } from "@supabase/supabase-js";
import { ACCOUNT_KEY, ACCOUNT_URL } from "../config";
import { AccountLinks } from "./pending";

export interface Profile {
  id: string;
  display_name: string | null;
}

export type UserView = User & { displayName: string };

/** The answer of every context operation when no account service is configured. */
export const NOT_CONFIGURED_ERROR = "account service is not configured";

export const CLIENT_INFO = "vorlan-app";

/** How long one request to the account service may take before it is given up. */
export const ACCOUNT_REQUEST_TIMEOUT_MS = 30_000;

/** fetch with an upper bound on the time a request may take; the caller's own signal still applies. */
export function boundedFetch(timeoutMs: number): typeof fetch {
  return (input, init) => {
    const controller = new AbortController();
    let expired: Error | null = null;
    const timer = setTimeout(
      () => {
        const limit = timeoutMs >= 1000 ? `${Math.round(timeoutMs / 1000)} s` : `${timeoutMs} ms`;
        expired = new Error(`the account service did not answer within ${limit}`);
        controller.abort(expired);
      },
      timeoutMs,
    );
    const outer = init?.signal;
    if (outer) {
      if (outer.aborted) controller.abort(outer.reason);
      else outer.addEventListener("abort", () => controller.abort(outer.reason), { once: true });
    }
    // An engine that ignores the abort's reason (the program's Chromium 102) rejects with its
    // own "The user aborted a request."; the caller still gets the bound's text.
    return fetch(input, { ...init, signal: controller.signal })
      .catch((err: unknown) => {
        throw expired ?? err;
      })
      .finally(() => clearTimeout(timer));
  };
}

const linksOfClient = new WeakMap<SupabaseClient, AccountLinks>();

/**
 * A client of the account service. Its PKCE verifiers are kept per request by `links`
 * (see auth/pending.ts); everything else it stores goes to the page's storage as usual.
 */
export function createAccountClient(
  url: string,
  key: string,
  timeoutMs: number = ACCOUNT_REQUEST_TIMEOUT_MS,
  links: AccountLinks = new AccountLinks(),
): SupabaseClient {
  const client = createClient(url, key, {
    auth: {
      persistSession: true,
      autoRefreshToken: true,
      detectSessionInUrl: false,
      flowType: "pkce",
      storage: links.clientStorage(),
    },
    global: { headers: { "X-Client-Info": CLIENT_INFO }, fetch: boundedFetch(timeoutMs) },
  });
  linksOfClient.set(client, links);
  return client;
}

/** The mailed-link requests of a client made by `createAccountClient`; null for any other. */
export function accountLinksOf(client: SupabaseClient | null): AccountLinks | null {
  return client ? linksOfClient.get(client) ?? null : null;
}

let client: SupabaseClient | null | undefined;

/** The one account client of this page, created on first use; null when none is configured. */
export function getAccountClient(): SupabaseClient | null {
  if (client === undefined) {
    client = ACCOUNT_URL && ACCOUNT_KEY ? createAccountClient(ACCOUNT_URL, ACCOUNT_KEY) : null;
  }
  return client;
}

/** Turns any error into a text; no error gives null. */
export function errorText(err: unknown): string | null {
  if (err === null || err === undefined) return null;
  if (typeof err === "string") return err;
  if (typeof err === "object" && typeof (err as { message?: unknown }).message === "string") {
    return (err as { message: string }).message;
  }
  return "Unknown error";
}

/** The user record plus the name the interface shows for it. */
export function toUserView(user: User, profile: Profile | null): UserView {
  let displayName: string;
  if (profile && typeof profile.display_name === "string" && profile.display_name !== "") {
    displayName = profile.display_name;
  } else if (typeof user.email === "string" && user.email !== "") {
    displayName = user.email.split("@")[0];
  } else {
    displayName = "Anonim";
  }
  return { ...user, displayName };
}

/** The user's row of "profiles", or null when it is missing or cannot be read. */
export async function fetchProfile(accountClient: SupabaseClient, userId: string): Promise<Profile | null> {
  try {
    const { data, error } = await accountClient
      .from("profiles")
      .select("id, display_name")
      .eq("id", userId)
      .maybeSingle();
    if (error) {
      console.warn("[vorlan] profile fetch failed:", error.message);
      return null;
    }
    if (!data || typeof data !== "object") return null;
    const row = data as Record<string, unknown>;
    return {
      id: typeof row.id === "string" ? row.id : userId,
      display_name: typeof row.display_name === "string" ? row.display_name : null,
    };
  } catch (err) {
    console.warn("[vorlan] profile fetch failed:", errorText(err));
    return null;
  }
}
