import { requireNative } from "../native";

export type UnlistenFn = () => void;

/** Registers a listener for one backend or shell event; resolves with its remover. */
export function listen<T>(event: string, cb: (payload: T) => void): Promise<UnlistenFn> {
  return requireNative().listen(event, (payload) => cb(payload as T));
}
