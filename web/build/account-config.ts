// Build-time settings of the optional account service. They are read from the
// environment of `vite build` and baked into the bundle, so they are checked here,
// before anything is written: the bundle must never carry a key that grants more
// than a publishable client key, nor send passwords over plain HTTP to another machine.

export interface AccountConfig {
  url: string;
  key: string;
}

export class AccountConfigError extends Error {}

const LOOPBACK_HOSTS = new Set(["localhost", "[::1]"]);

function isLoopbackHost(host: string): boolean {
  return LOOPBACK_HOSTS.has(host) || /^127(\.\d{1,3}){3}$/.test(host);
}

function jwtRole(token: string): string | null {
  const parts = token.split(".");
  if (parts.length !== 3) return null;
  try {
    const payload = JSON.parse(Buffer.from(parts[1], "base64url").toString("utf8"));
    return typeof payload?.role === "string" ? payload.role : null;
  } catch {
    return null;
  }
}

/** Reads VORLAN_ACCOUNT_URL and VORLAN_ACCOUNT_KEY. Both absent: null (no account service). */
export function readAccountConfig(env: Record<string, string | undefined>): AccountConfig | null {
  const url = (env.VORLAN_ACCOUNT_URL ?? "").trim();
  const key = (env.VORLAN_ACCOUNT_KEY ?? "").trim();
  if (!url && !key) return null;
  if (!url || !key) {
    throw new AccountConfigError("VORLAN_ACCOUNT_URL and VORLAN_ACCOUNT_KEY must be set together");
  }
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    throw new AccountConfigError(`VORLAN_ACCOUNT_URL is not a URL: ${url}`);
  }
  const secure = parsed.protocol === "https:";
  const loopbackHttp = parsed.protocol === "http:" && isLoopbackHost(parsed.hostname);
  if (!secure && !loopbackHttp) {
    throw new AccountConfigError("VORLAN_ACCOUNT_URL must be an https address (plain http only on loopback)");
  }
  if (parsed.username || parsed.password) {
    throw new AccountConfigError("VORLAN_ACCOUNT_URL must not carry credentials");
  }
  if (key.startsWith("sb_secret_") || jwtRole(key) === "service_role") {
    throw new AccountConfigError("VORLAN_ACCOUNT_KEY is a secret key; only a publishable client key may be built in");
  }
  if (!/^[\x21-\x7e]+$/.test(key)) {
    throw new AccountConfigError("VORLAN_ACCOUNT_KEY holds characters outside printable ASCII");
  }
  return { url: parsed.href.replace(/\/+$/, ""), key };
}
