// The one status line of file sending: a single value with a single expiry timer.
import { useCallback, useEffect, useRef, useState } from "react";

export type SendStatusKind = "idle" | "sending" | "ok" | "err";

export interface SendStatus {
  kind: SendStatusKind;
  /** The file name for "sending" and "ok", the whole error line for "err". */
  message?: string;
}

export const IDLE_SEND_STATUS: SendStatus = Object.freeze({ kind: "idle" }) as SendStatus;
export const SEND_STATUS_DEFAULT_MS = 4000;

/** The status and its setter; each set replaces the status and restarts the expiry. */
export function useSendStatus(): [SendStatus, (status: SendStatus, ms?: number) => void] {
  const [status, setStatus] = useState<SendStatus>(IDLE_SEND_STATUS);
  const timer = useRef<number | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (timer.current !== null) window.clearTimeout(timer.current);
      timer.current = null;
    };
  }, []);

  const set = useCallback((next: SendStatus, ms: number = SEND_STATUS_DEFAULT_MS) => {
    if (!mounted.current) return;
    if (timer.current !== null) window.clearTimeout(timer.current);
    setStatus(next);
    timer.current = window.setTimeout(() => {
      timer.current = null;
      setStatus(IDLE_SEND_STATUS);
    }, ms);
  }, []);

  return [status, set];
}
