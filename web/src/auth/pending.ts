// The account requests of this program that the account service answers with a mailed link
// (sign-up confirmation, password reset), and the one link each of them lets in.
//
// Anybody can start the program with a "vorlan://auth/…" link, so a link is taken only when it
// names a request started here: every request gets its own random state, carried in the
// address the service sends the user back to, and the state is good for one link within the
// hour. A request in the code form (PKCE) also keeps the verifier the account client made for
// it; the client's own single verifier slot is replaced by the slot of `AccountLinks`, so a
// second request cannot overwrite the verifier of the first, and a code is exchanged only with
// the verifier of the request its link names.
//
// Runs on the page's one thread. Requests are handled one after the other (each waits for the
// one before it), because the client writes a request's verifier while the request runs.

export const ACCOUNT_REQUESTS_KEY = "vorlan:auth-requests";
/** How long a request waits for its link. */
export const ACCOUNT_REQUEST_WINDOW_MS = 60 * 60 * 1000;
/** At most this many requests wait at once; a newer one pushes out the oldest. */
export const MAX_PENDING_REQUESTS = 8;
/** The query parameter of the return address that carries a request's state. */
export const STATE_PARAM = "state";

export type LinkRequestKind = "signup" | "recovery";

export interface PendingRequest {
  state: string;
  kind: LinkRequestKind;
  /** When the request was started (ms since the epoch). */
  at: number;
  /** The account client's verifier for the code form, as the client wrote it; null without one. */
  verifier: string | null;
}

/** The storage interface the account client asks for. */
export interface ClientStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

const VERIFIER_SUFFIX = "-code-verifier";

/** A fresh random state: 128 bits, Base64url. */
export function newRequestState(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  let text = "";
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** The return address of a request: the page's link with the request's state as its query. */
export function returnAddress(base: string, state: string): string {
  return `${base}?${STATE_PARAM}=${encodeURIComponent(state)}`;
}

function isPendingRequest(v: unknown): v is PendingRequest {
  if (!v || typeof v !== "object") return false;
  const r = v as Record<string, unknown>;
  return (
    typeof r.state === "string" &&
    r.state !== "" &&
    (r.kind === "signup" || r.kind === "recovery") &&
    typeof r.at === "number" &&
    Number.isFinite(r.at) &&
    (r.verifier === null || typeof r.verifier === "string")
  );
}

export class AccountLinks {
  /** The verifier the client wrote for the request running now. */
  private written: string | null = null;
  /** The verifier handed to the client for the exchange running now. */
  private exchanging: string | null = null;
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly store: Storage | null = typeof window === "undefined" ? null : window.localStorage,
    private readonly now: () => number = () => Date.now(),
  ) {}

  /**
   * The storage to give the account client: the page's storage, except for the client's PKCE
   * verifier, which goes to this object's slot.
   */
  clientStorage(): ClientStorage {
    const store = this.store;
    return {
      getItem: (key) => (key.endsWith(VERIFIER_SUFFIX) ? this.exchanging : store?.getItem(key) ?? null),
      setItem: (key, value) => {
        if (key.endsWith(VERIFIER_SUFFIX)) this.written = value;
        else store?.setItem(key, value);
      },
      removeItem: (key) => {
        if (key.endsWith(VERIFIER_SUFFIX)) this.written = null;
        else store?.removeItem(key);
      },
    };
  }

  /**
   * Runs one request that the service answers with a mailed link. `run` gets the return
   * address with the request's fresh state; when it ends without an error the request waits
   * for its link.
   */
  request<T extends { error: unknown }>(kind: LinkRequestKind, base: string, run: (returnTo: string) => PromiseLike<T>): Promise<T> {
    return this.serial(async () => {
      const state = newRequestState();
      this.written = null;
      try {
        const result = await run(returnAddress(base, state));
        if (!result.error) this.remember({ state, kind, at: this.now(), verifier: this.written });
        return result;
      } finally {
        this.written = null;
      }
    });
  }

  /** Takes the request of `state` out of the waiting ones; null when none waits under it. */
  take(state: string): PendingRequest | null {
    const now = this.now();
    const list = this.read(now);
    const hit = list.find((r) => r.state === state) ?? null;
    this.write(list.filter((r) => r !== hit));
    return hit;
  }

  /** Runs `exchange` with the client reading `verifier` as its own; nothing else sees it. */
  withVerifier<T>(verifier: string | null, exchange: () => PromiseLike<T>): Promise<T> {
    return this.serial(async () => {
      this.exchanging = verifier;
      try {
        return await exchange();
      } finally {
        this.exchanging = null;
      }
    });
  }

  private serial<T>(fn: () => Promise<T>): Promise<T> {
    const next = this.queue.then(fn, fn);
    this.queue = next.catch(() => undefined);
    return next;
  }

  private remember(request: PendingRequest): void {
    const list = this.read(request.at);
    list.push(request);
    this.write(list.slice(-MAX_PENDING_REQUESTS));
  }

  /** The waiting requests, without those out of their hour (or from the future). */
  private read(now: number): PendingRequest[] {
    try {
      const parsed: unknown = JSON.parse(this.store?.getItem(ACCOUNT_REQUESTS_KEY) ?? "[]");
      if (!Array.isArray(parsed)) return [];
      return parsed.filter(isPendingRequest).filter((r) => r.at <= now && now - r.at <= ACCOUNT_REQUEST_WINDOW_MS);
    } catch {
      return [];
    }
  }

  private write(list: PendingRequest[]): void {
    try {
      if (list.length === 0) this.store?.removeItem(ACCOUNT_REQUESTS_KEY);
      else this.store?.setItem(ACCOUNT_REQUESTS_KEY, JSON.stringify(list));
    } catch {
      // storage denied: no link will be taken
    }
  }
}
