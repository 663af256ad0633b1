// A small stand-in for the hosted account service, for tests and interface work.
// It answers the auth and "profiles" calls the account client makes, on 127.0.0.1 only,
// and keeps everything in memory. Run it alone with: node fake-account/server.mjs [port]
import http from "node:http";
import { createHash, createHmac, randomBytes, randomUUID } from "node:crypto";
import { pathToFileURL } from "node:url";

const MAX_BODY = 1 << 20;
const TOKEN_SECRET = randomBytes(32);
export const FAKE_PUBLISHABLE_KEY = "sb_publishable_" + "fakeKeyForLocalTests_0123456789".slice(0, 31);

function b64url(buf) {
  return Buffer.from(buf).toString("base64url");
}

function signJwt(payload) {
  const head = b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
  const body = b64url(JSON.stringify(payload));
  const sig = b64url(createHmac("sha256", TOKEN_SECRET).update(`${head}.${body}`).digest());
  return `${head}.${body}.${sig}`;
}

function verifyJwt(token) {
  const parts = String(token).split(".");
  if (parts.length !== 3) return null;
  const sig = b64url(createHmac("sha256", TOKEN_SECRET).update(`${parts[0]}.${parts[1]}`).digest());
  if (sig !== parts[2]) return null;
  try {
    const payload = JSON.parse(Buffer.from(parts[1], "base64url").toString("utf8"));
    if (typeof payload.exp !== "number" || payload.exp * 1000 < Date.now()) return null;
    return payload;
  } catch {
    return null;
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error("body too large"));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

// How long an e-mailed link stays good: the hour the reset page's hint promises.
const RECOVERY_LINK_LIFETIME_MS = 60 * 60 * 1000;
// How long the code a link hands back may wait for its exchange.
const AUTH_CODE_LIFETIME_MS = 5 * 60 * 1000;

/** The PKCE challenge of a request's body, or null when the request asked for the token form. */
function pkceChallenge(body) {
  const challenge = body?.code_challenge;
  if (typeof challenge !== "string" || challenge === "") return null;
  return { challenge, method: String(body?.code_challenge_method ?? "plain").toLowerCase() };
}

function verifierMatches(pkce, verifier) {
  if (typeof verifier !== "string" || verifier === "") return false;
  if (pkce.method === "s256") return b64url(createHash("sha256").update(verifier).digest()) === pkce.challenge;
  return verifier === pkce.challenge;
}

export async function startFakeAccountService({ port = 0, key = FAKE_PUBLISHABLE_KEY, tokenLifetime = 3600, onSignUp, onMail } = {}) {
  const users = new Map(); // id -> user
  const profiles = new Map(); // id -> { id, display_name }
  const refreshTokens = new Map(); // token -> { userId, sessionId }
  const liveSessions = new Set(); // session ids
  const verifyTokens = new Map(); // token_hash -> { userId, type }
  const linkTokens = new Map(); // token -> { userId, type, redirectTo, expiresAt, used, pkce }
  const authCodes = new Map(); // code -> { userId, type, pkce, expiresAt }
  const mails = []; // what the service sent: { to, type, link }
  const log = [];
  const failures = new Map(); // "METHOD path" -> status
  const delays = new Map(); // "METHOD path" -> ms

  const now = () => new Date().toISOString();
  let serviceUrl = ""; // known once listening

  function publicUser(u) {
    return {
      id: u.id,
      aud: "authenticated",
      role: "authenticated",
      email: u.email,
      email_confirmed_at: u.confirmedAt,
      phone: "",
      confirmed_at: u.confirmedAt,
      last_sign_in_at: u.lastSignInAt,
      app_metadata: { provider: "email", providers: ["email"] },
      user_metadata: u.metadata,
      identities: [],
      created_at: u.createdAt,
      updated_at: u.updatedAt,
      is_anonymous: false,
    };
  }

  function addUser({ email, password, confirmed = true, display_name } = {}) {
    const id = randomUUID();
    const at = now();
    const user = {
      id,
      email,
      password,
      metadata: display_name === undefined ? {} : { display_name },
      confirmedAt: confirmed ? at : null,
      lastSignInAt: null,
      createdAt: at,
      updatedAt: at,
    };
    users.set(id, user);
    profiles.set(id, { id, display_name: display_name ?? null });
    return user;
  }

  function findByEmail(email) {
    const wanted = String(email ?? "").toLowerCase();
    for (const u of users.values()) if (u.email.toLowerCase() === wanted) return u;
    return null;
  }

  function issueSession(user) {
    const sessionId = randomUUID();
    liveSessions.add(sessionId);
    user.lastSignInAt = now();
    const exp = Math.floor(Date.now() / 1000) + tokenLifetime;
    const access_token = signJwt({
      sub: user.id,
      email: user.email,
      role: "authenticated",
      aud: "authenticated",
      session_id: sessionId,
      iat: Math.floor(Date.now() / 1000),
      exp,
    });
    const refresh_token = b64url(randomBytes(24));
    refreshTokens.set(refresh_token, { userId: user.id, sessionId });
    return { access_token, token_type: "bearer", expires_in: tokenLifetime, expires_at: exp, refresh_token, user: publicUser(user) };
  }

  function bearerUser(req) {
    const auth = req.headers.authorization ?? "";
    const m = /^Bearer (.+)$/.exec(auth);
    if (!m) return null;
    const claims = verifyJwt(m[1]);
    if (!claims || !liveSessions.has(claims.session_id)) return null;
    const user = users.get(claims.sub);
    return user ? { user, claims } : null;
  }

  function send(res, status, body, headers = {}) {
    const text = body === undefined ? "" : JSON.stringify(body);
    res.writeHead(status, {
      ...(text ? { "Content-Type": "application/json" } : {}),
      ...headers,
    });
    res.end(text);
  }

  const authError = (res, status, code, msg, extra = {}) => send(res, status, { code: status, error_code: code, msg, ...extra });

  async function handle(req, res, url, body) {
    const path = url.pathname;
    const method = req.method;
    const delay = delays.get(`${method} ${path}`);
    if (delay) await new Promise((r) => setTimeout(r, delay));
    const forced = failures.get(`${method} ${path}`);
    if (forced) return send(res, forced, { code: forced, message: "forced failure", msg: "forced failure" });

    // --- test control ---
    if (path === "/__test/users" && method === "POST") {
      const u = addUser(body ?? {});
      return send(res, 200, { id: u.id });
    }
    if (path === "/__test/verify-token" && method === "POST") {
      const u = findByEmail(body?.email);
      if (!u) return send(res, 404, { message: "no such user" });
      const token_hash = b64url(randomBytes(16));
      verifyTokens.set(token_hash, { userId: u.id, type: body?.type ?? "signup" });
      return send(res, 200, { token_hash });
    }
    if (path === "/__test/log" && method === "GET") return send(res, 200, log);
    if (path === "/__test/fail" && method === "POST") {
      if (body?.status) failures.set(`${body.method} ${body.path}`, body.status);
      else failures.delete(`${body?.method} ${body?.path}`);
      return send(res, 204);
    }

    // The link of a mailed e-mail (recovery, sign-up confirmation), opened in the user's browser
    // (so without the client's key). Like the hosted service it is good once; it sends the
    // browser on to the address the request named: with a one-time code in the query when the
    // request came with a PKCE challenge (the client exchanges it with its verifier), else
    // signed in with the tokens in the fragment; with the error in the fragment when the link
    // is used up or too old.
    if (path === "/auth/v1/verify" && method === "GET") {
      const token = url.searchParams.get("token") ?? "";
      const entry = linkTokens.get(token);
      if (!entry) return send(res, 403, { code: 403, error_code: "otp_expired", msg: "Email link is invalid or has expired" });
      const usable = !entry.used && entry.expiresAt >= Date.now() && url.searchParams.get("type") === entry.type && users.has(entry.userId);
      entry.used = true;
      const target = new URL(entry.redirectTo);
      if (!usable) {
        target.hash = new URLSearchParams({ error: "access_denied", error_code: "otp_expired", error_description: "Email link is invalid or has expired" }).toString();
      } else {
        const user = users.get(entry.userId);
        if (entry.type === "signup") user.confirmedAt ??= now();
        if (entry.pkce) {
          const code = randomUUID();
          authCodes.set(code, { userId: user.id, type: entry.type, pkce: entry.pkce, expiresAt: Date.now() + AUTH_CODE_LIFETIME_MS });
          target.searchParams.set("code", code);
        } else {
          const s = issueSession(user);
          const fragment = { access_token: s.access_token, expires_at: s.expires_at, expires_in: s.expires_in, refresh_token: s.refresh_token, token_type: s.token_type, type: entry.type };
          target.hash = new URLSearchParams(fragment).toString();
        }
      }
      res.writeHead(303, { Location: target.href });
      res.end();
      return;
    }

    /** Mails a one-time link for `user` that leads to `redirectTo` (the service's verify link). */
    function mailLink(user, type, redirectTo, pkce) {
      const token = b64url(randomBytes(16));
      linkTokens.set(token, { userId: user.id, type, redirectTo: redirectTo.href, expiresAt: Date.now() + RECOVERY_LINK_LIFETIME_MS, used: false, pkce });
      const link = `${serviceUrl}/auth/v1/verify?${new URLSearchParams({ token, type, redirect_to: redirectTo.href })}`;
      const mail = { to: user.email, type, link };
      mails.push(mail);
      onMail?.(mail);
    }

    /** The request's return address, or null when it is missing or not absolute. */
    function returnAddress() {
      try {
        const redirectTo = url.searchParams.get("redirect_to");
        return redirectTo ? new URL(redirectTo) : null;
      } catch {
        return null;
      }
    }

    if (req.headers.apikey !== key) {
      return send(res, 401, { message: "Invalid API key", hint: "Double check your apikey header" });
    }

    // --- auth ---
    if (path === "/auth/v1/token" && method === "POST") {
      const grant = url.searchParams.get("grant_type");
      if (grant === "password") {
        const u = findByEmail(body?.email);
        if (!u || u.password !== body?.password) return authError(res, 400, "invalid_credentials", "Invalid login credentials");
        if (!u.confirmedAt) return authError(res, 400, "email_not_confirmed", "Email not confirmed");
        return send(res, 200, issueSession(u));
      }
      if (grant === "refresh_token") {
        const entry = refreshTokens.get(body?.refresh_token);
        if (!entry || !liveSessions.has(entry.sessionId)) {
          return authError(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        }
        refreshTokens.delete(body.refresh_token);
        liveSessions.delete(entry.sessionId);
        return send(res, 200, issueSession(users.get(entry.userId)));
      }
      if (grant === "pkce") {
        const code = typeof body?.auth_code === "string" ? body.auth_code : "";
        const entry = authCodes.get(code);
        if (!code || typeof body?.code_verifier !== "string" || body.code_verifier === "") {
          return authError(res, 400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty");
        }
        if (!entry || entry.expiresAt < Date.now() || !users.has(entry.userId)) {
          return authError(res, 404, "flow_state_not_found", "invalid flow state, no valid flow state found");
        }
        authCodes.delete(code);
        if (!verifierMatches(entry.pkce, body.code_verifier)) {
          return authError(res, 403, "bad_code_verifier", "code challenge does not match previously saved code verifier");
        }
        return send(res, 200, issueSession(users.get(entry.userId)));
      }
      return authError(res, 400, "unsupported_grant_type", "unsupported grant type");
    }
    if (path === "/auth/v1/signup" && method === "POST") {
      if (typeof body?.email !== "string" || !body.email.includes("@")) return authError(res, 400, "validation_failed", "Unable to validate email address: invalid format");
      if (typeof body?.password !== "string" || body.password.length < 6) {
        return authError(res, 422, "weak_password", "Password should be at least 6 characters.", { weak_password: { reasons: ["length"] } });
      }
      if (findByEmail(body.email)) return authError(res, 422, "user_already_exists", "User already registered");
      const u = addUser({ email: body.email, password: body.password, confirmed: false, display_name: body?.data?.display_name });
      // The confirmation mail, when the request named where its link leads back to.
      const target = returnAddress();
      if (target) mailLink(u, "signup", target, pkceChallenge(body));
      if (onSignUp) {
        // What the hosted service would e-mail: a one-time token that confirms the address.
        const token_hash = b64url(randomBytes(16));
        verifyTokens.set(token_hash, { userId: u.id, type: "signup" });
        onSignUp(u.email, token_hash);
      }
      return send(res, 200, publicUser(u));
    }
    if (path === "/auth/v1/logout" && method === "POST") {
      const who = bearerUser(req);
      if (!who) return authError(res, 401, "bad_jwt", "invalid JWT");
      const scope = url.searchParams.get("scope") ?? "global";
      for (const [token, entry] of refreshTokens) {
        const same = entry.sessionId === who.claims.session_id;
        const drop = scope === "global" ? entry.userId === who.user.id : scope === "local" ? same : entry.userId === who.user.id && !same;
        if (drop) {
          refreshTokens.delete(token);
          liveSessions.delete(entry.sessionId);
        }
      }
      if (scope !== "others") liveSessions.delete(who.claims.session_id);
      return send(res, 204);
    }
    if (path === "/auth/v1/user" && method === "GET") {
      const who = bearerUser(req);
      if (!who) return authError(res, 403, "bad_jwt", "invalid JWT");
      return send(res, 200, publicUser(who.user));
    }
    if (path === "/auth/v1/user" && method === "PUT") {
      const who = bearerUser(req);
      if (!who) return authError(res, 403, "bad_jwt", "invalid JWT");
      if (typeof body?.password === "string") {
        if (body.password.length < 6) return authError(res, 422, "weak_password", "Password should be at least 6 characters.", { weak_password: { reasons: ["length"] } });
        who.user.password = body.password;
      }
      if (body?.data && typeof body.data === "object") who.user.metadata = { ...who.user.metadata, ...body.data };
      who.user.updatedAt = now();
      return send(res, 200, publicUser(who.user));
    }
    if (path === "/auth/v1/recover" && method === "POST") {
      // The answer is the same whether the address is known or not; only a known one gets mail.
      const u = findByEmail(body?.email);
      const target = returnAddress();
      if (!target) return authError(res, 400, "validation_failed", "redirect_to must be an absolute address");
      if (u) mailLink(u, "recovery", target, pkceChallenge(body));
      return send(res, 200, {});
    }
    if (path === "/auth/v1/verify" && method === "POST") {
      const entry = verifyTokens.get(body?.token_hash);
      if (!entry || (body?.type && body.type !== entry.type && !(entry.type === "signup" && body.type === "email"))) {
        return authError(res, 403, "otp_expired", "Email link is invalid or has expired");
      }
      verifyTokens.delete(body.token_hash);
      const u = users.get(entry.userId);
      u.confirmedAt ??= now();
      return send(res, 200, issueSession(u));
    }

    // --- profiles ---
    if (path === "/rest/v1/profiles") {
      const who = bearerUser(req);
      const idFilter = /^eq\.(.+)$/.exec(url.searchParams.get("id") ?? "");
      const rowId = idFilter?.[1];
      // Row-level rule of the real table: a user sees and changes only their own row.
      const visible = who && rowId === who.user.id && profiles.has(rowId) ? [profiles.get(rowId)] : [];
      if (method === "GET") {
        const cols = (url.searchParams.get("select") ?? "*").split(",").map((c) => c.trim());
        const rows = visible.map((r) => (cols.includes("*") ? { ...r } : Object.fromEntries(cols.map((c) => [c, r[c] ?? null]))));
        if ((req.headers.accept ?? "").includes("vnd.pgrst.object")) {
          if (rows.length !== 1) return send(res, 406, { code: "PGRST116", message: "JSON object requested, multiple (or no) rows returned" });
          return send(res, 200, rows[0]);
        }
        return send(res, 200, rows);
      }
      if (method === "PATCH") {
        if (!who) return send(res, 401, { code: "42501", message: "permission denied for table profiles" });
        for (const row of visible) {
          if (body && "display_name" in body) row.display_name = body.display_name;
        }
        const minimal = (req.headers.prefer ?? "").includes("return=minimal") || !(req.headers.prefer ?? "").includes("return=representation");
        return minimal ? send(res, 204) : send(res, 200, visible);
      }
    }
    return send(res, 404, { message: `no route ${method} ${path}` });
  }

  const server = http.createServer(async (req, res) => {
    const origin = req.headers.origin;
    res.setHeader("Access-Control-Allow-Origin", origin ?? "*");
    res.setHeader("Vary", "Origin");
    res.setHeader("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    res.setHeader("Access-Control-Allow-Headers", req.headers["access-control-request-headers"] ?? "*");
    res.setHeader("Access-Control-Expose-Headers", "*");
    if (req.method === "OPTIONS") {
      res.writeHead(204);
      res.end();
      return;
    }
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    let body = null;
    try {
      const raw = await readBody(req);
      body = raw ? JSON.parse(raw) : null;
    } catch {
      send(res, 400, { message: "bad request body" });
      return;
    }
    if (!url.pathname.startsWith("/__test/")) {
      log.push({
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        clientInfo: req.headers["x-client-info"] ?? null,
        body,
      });
    }
    try {
      await handle(req, res, url, body);
    } catch (err) {
      send(res, 500, { message: String(err?.message ?? err) });
    }
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  const address = server.address();
  const url = `http://127.0.0.1:${address.port}`;
  serviceUrl = url;
  return {
    url,
    key,
    addUser: (u) => addUser(u).id,
    profileOf: (id) => profiles.get(id) ?? null,
    issueVerifyToken: (email, type = "signup") => {
      const u = findByEmail(email);
      const token_hash = b64url(randomBytes(16));
      verifyTokens.set(token_hash, { userId: u.id, type });
      return token_hash;
    },
    failRoute: (method, path, status) => failures.set(`${method} ${path}`, status),
    delayRoute: (method, path, ms) => delays.set(`${method} ${path}`, ms),
    clearFailures: () => {
      failures.clear();
      delays.clear();
    },
    log,
    mails,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const service = await startFakeAccountService({
    port: Number(process.argv[2] ?? 0),
    onSignUp: (email, token) => console.log(`sign-up of ${email}: confirm it at #/verify?token_hash=${token}&type=signup`),
    onMail: (mail) => console.log(`${mail.type} mail to ${mail.to}: ${mail.link}`),
  });
  console.log(`fake account service on ${service.url} (key ${service.key})`);
  console.log(`build against it: VORLAN_ACCOUNT_URL=${service.url} VORLAN_ACCOUNT_KEY=${service.key} npm run build`);
}
