// When this program last started an account request (sign-in, sign-up, password reset).
// An account link that carries tokens is only taken within an hour of such a request:
// anybody can start the program with a link, so an unasked-for link must not sign the
// user in to somebody else's account.

export const ACCOUNT_REQUEST_KEY = "vorlan:auth-request-at";
export const ACCOUNT_REQUEST_WINDOW_MS = 60 * 60 * 1000;

/** Notes that an account request starts now. */
export function noteAccountRequest(now: number = Date.now()): void {
  try {
    window.localStorage.setItem(ACCOUNT_REQUEST_KEY, String(now));
  } catch {
    // storage denied: links carrying tokens will be ignored
  }
}

/** True when a request was started within the last hour (and not in the future). */
export function accountRequestPending(now: number = Date.now()): boolean {
  try {
    const at = Number(window.localStorage.getItem(ACCOUNT_REQUEST_KEY));
    return Number.isFinite(at) && at > 0 && at <= now && now - at <= ACCOUNT_REQUEST_WINDOW_MS;
  } catch {
    return false;
  }
}

/** Ends the waiting for a link: one request lets in one link. */
export function clearAccountRequest(): void {
  try {
    window.localStorage.removeItem(ACCOUNT_REQUEST_KEY);
  } catch {
    // storage denied
  }
}
