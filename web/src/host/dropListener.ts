// Files dropped anywhere on the main window, for the host to send to its viewer.
import { isDesktop } from "../bridge";

export type DropUnlisten = () => void;

export interface HostDropCallbacks {
  onDropReceived?: (paths: string[]) => void;
  onInstallError?: (err: unknown) => void;
}

const TAG = "[vorlan-drop]";
const noop: DropUnlisten = () => {};

/**
 * Subscribes to the main window's drag-and-drop events and hands the paths of each drop to
 * `handler`. Resolves to the unsubscribe; never rejects (a failed install is reported through
 * `onInstallError` and resolves to a no-op).
 */
export async function installHostDropListener(
  handler: (paths: string[]) => void,
  callbacks: HostDropCallbacks = {},
): Promise<DropUnlisten> {
  if (!isDesktop()) {
    console.info(TAG, "not running in the desktop program: host drop listener does nothing");
    return noop;
  }
  try {
    console.info(TAG, "host listener: install attempt");
    const { onDragDropEvent } = await import("../bridge/framework/webviewWindow");
    console.info(TAG, "host listener: dynamic import ok");
    const unlisten = await onDragDropEvent((event) => {
      if (event.type !== "drop") {
        console.debug(TAG, `host event: ${event.type}`);
        return;
      }
      const paths = Array.isArray(event.paths) ? event.paths.filter((p): p is string => typeof p === "string") : [];
      console.info(TAG, `host drop: ${paths.length} path(s)`, paths);
      if (paths.length === 0) return;
      callbacks.onDropReceived?.(paths);
      handler(paths);
    });
    console.info(TAG, "host listener: mounted");
    return unlisten;
  } catch (err) {
    console.error(TAG, "host listener: install failed", err);
    callbacks.onInstallError?.(err);
    return noop;
  }
}

/** The name shown for a dropped path: what follows its last "/" or "\". */
export function droppedFileName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}
