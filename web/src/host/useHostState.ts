// The running host as the pairing page sees it: the last snapshot and the fire-and-forget
// actions that steer the host. The page learns each action's outcome from the next snapshot.
import { useMemo } from "react";
import {
  acceptPending,
  disconnectActiveHost,
  regenerateCode,
  rejectPending,
  type AppSnapshot,
} from "../bridge";
import { useHostSnapshot } from "../layout/useHostSnapshot";

export interface HostState {
  snapshot: AppSnapshot | null;
  accept: (mode?: "host" | "normal") => void;
  reject: () => void;
  disconnect: () => void;
  rotatePassword: () => void;
}

/** Runs a host action without waiting for it; a failure is only logged. */
function fire(what: string, action: () => Promise<void>): void {
  action().catch((err) => console.debug(`[vorlan] ${what} failed:`, err));
}

export const hostActions = {
  accept: (mode: "host" | "normal" = "host") => fire("accept_pending", () => acceptPending(mode)),
  reject: () => fire("reject_pending", rejectPending),
  disconnect: () => fire("disconnect_active_host", disconnectActiveHost),
  rotatePassword: () => fire("regenerate_code", regenerateCode),
};

export function useHostState(): HostState {
  const snapshot = useHostSnapshot();
  return useMemo(() => ({ snapshot, ...hostActions }), [snapshot]);
}
