// The object the desktop program injects into its own pages at document start.
// Its presence is what "inside the desktop program" means.

export type UpdaterEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface NativeUpdate {
  rid: number;
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
}

export interface VorlanNative {
  readonly windowLabel: "main" | "overlay";
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): Promise<() => void>;
  deepLinkGetCurrent(): Promise<string[] | null>;
  updaterCheck(): Promise<NativeUpdate | null>;
  updaterDownloadAndInstall(rid: number, onEvent: (e: UpdaterEvent) => void): Promise<void>;
}

declare global {
  interface Window {
    __VORLAN_NATIVE__?: VorlanNative;
  }
}

/** The injected object, or undefined in an ordinary browser. */
export function nativeObject(): VorlanNative | undefined {
  return typeof window === "undefined" ? undefined : window.__VORLAN_NATIVE__;
}

/** The injected object; only called on paths that already checked isDesktop(). */
export function requireNative(): VorlanNative {
  const native = nativeObject();
  if (!native) throw new Error("the Vorlan desktop bridge is not available");
  return native;
}
