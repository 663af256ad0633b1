import { requireNative } from "../native";
import { listen, type UnlistenFn } from "./event";

/** The links the program was started with. */
export function getCurrent(): Promise<string[] | null> {
  return requireNative().deepLinkGetCurrent();
}

/** Links delivered while the interface runs. */
export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<string[]>("deep-link://open", (urls) => handler(Array.isArray(urls) ? urls : []));
}
