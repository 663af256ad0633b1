// The ICE servers of one viewer connection: asked from the endpoint beside the signaling
// server, with the configuration's own list as the fallback.
import type { IceServer } from "../bridge";

/** How long the endpoint may take before the fallback list is used. */
export const ICE_FETCH_TIMEOUT_MS = 10_000;

/**
 * The ICE-server endpoint that belongs to a signaling URL: "wss:" becomes "https:", any other
 * scheme "http:"; a path ending in "/ws" (or "/ws/") gets that ending replaced by
 * "/ice-servers", any other path stays. Query and fragment stay. A URL that cannot be parsed
 * is returned unchanged.
 */
export function iceServersUrl(signalingUrl: string): string {
  let url: URL;
  try {
    url = new URL(signalingUrl);
  } catch {
    return signalingUrl;
  }
  const scheme = url.protocol === "wss:" ? "https:" : "http:";
  const path = url.pathname.replace(/\/ws\/?$/, "/ice-servers");
  // The URL object refuses to switch between special and non-special schemes, so the
  // endpoint is put together from the parts.
  return `${scheme}//${url.host}${path}${url.search}${url.hash}`;
}

export interface IceLoadDeps {
  fetch: typeof fetch;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  log: Pick<Console, "info" | "warn">;
}

/**
 * One GET on the endpoint (no cache, at most ICE_FETCH_TIMEOUT_MS); the answer's list when it
 * holds at least one server, else `fallback`. Never rejects.
 */
export async function loadIceServers(signalingUrl: string, fallback: IceServer[], deps: IceLoadDeps): Promise<IceServer[]> {
  const abort = new AbortController();
  let timer: unknown;
  // The bound covers the whole exchange, body included, whether or not the request honours
  // the abort.
  const limit = new Promise<never>((_, reject) => {
    timer = deps.setTimeout(() => {
      const err = new Error(`timed out after ${ICE_FETCH_TIMEOUT_MS} ms`);
      abort.abort(err);
      reject(err);
    }, ICE_FETCH_TIMEOUT_MS);
  });
  const exchange = (async () => {
    const res = await deps.fetch(iceServersUrl(signalingUrl), { cache: "no-store", signal: abort.signal });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    const body: unknown = await res.json();
    const list = typeof body === "object" && body !== null ? (body as { iceServers?: unknown }).iceServers : undefined;
    if (!Array.isArray(list) || list.length === 0) throw new Error("empty iceServers list");
    return list as IceServer[];
  })();
  exchange.catch(() => {}); // a late failure after the time-out is not reported again
  try {
    const list = await Promise.race([exchange, limit]);
    deps.log.info("[vorlan] ICE servers from signaling:", list.length, "entries");
    return list;
  } catch (err) {
    deps.log.warn("[vorlan] /ice-servers fetch failed, using fallback:", err);
    return fallback;
  } finally {
    deps.clearTimeout(timer);
  }
}
