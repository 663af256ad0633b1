import { requireNative } from "../native";

/** Invokes one backend command; rejects with the command's error text. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return requireNative().invoke(cmd, args) as Promise<T>;
}
