// Files dropped onto the main window during a session, for the viewer to send to its host.
// The desktop program delivers the dropped paths; each is read through read_dropped_file.
import { isDesktop, readDroppedFile } from "../bridge";
import { droppedFileName, type DropUnlisten } from "../host/dropListener";

const TAG = "[vorlan-drop]";

export interface ViewerDropCallbacks {
  /** A drop arrived: the first file's name and how many more came with it. */
  onDrop(firstName: string, more: number): void;
  onReadFailed(name: string): void;
  /** Every file that could be read, at once. */
  onFiles(files: File[]): void;
  onInstallError(err: unknown): void;
}

/**
 * Subscribes to the window's file drops while a session is shown. Resolves to the unsubscribe
 * and never rejects; outside the desktop program it does nothing.
 */
export async function installViewerDropListener(cb: ViewerDropCallbacks): Promise<DropUnlisten> {
  if (!isDesktop()) {
    console.info(TAG, "not running in the desktop program: viewer drop listener does nothing");
    return () => {};
  }
  try {
    console.info(TAG, "viewer listener: install attempt");
    const { onDragDropEvent } = await import("../bridge/framework/webviewWindow");
    console.info(TAG, "viewer listener: dynamic import ok");
    const unlisten = await onDragDropEvent((event) => {
      if (event.type !== "drop") {
        console.debug(TAG, `viewer event: ${event.type}`);
        return;
      }
      const paths = Array.isArray(event.paths) ? event.paths.filter((p): p is string => typeof p === "string") : [];
      console.info(TAG, `viewer drop: ${paths.length} path(s)`, paths);
      if (paths.length === 0) return;
      cb.onDrop(droppedFileName(paths[0]), paths.length - 1);
      void readAll(paths, cb);
    });
    console.info(TAG, "viewer listener: mounted");
    return unlisten;
  } catch (err) {
    console.error(TAG, "viewer listener: install failed", err);
    cb.onInstallError(err);
    return () => {};
  }
}

async function readAll(paths: string[], cb: ViewerDropCallbacks): Promise<void> {
  const files: File[] = [];
  for (const path of paths) {
    const name = droppedFileName(path);
    try {
      const bytes = await readDroppedFile(path);
      if (!bytes) {
        console.warn(TAG, "viewer read: null bytes (browser fallback?)", path);
        continue;
      }
      console.info(TAG, `viewer read ok: ${path} (${bytes.length} bytes)`);
      files.push(new File([bytes as BlobPart], name));
    } catch (err) {
      console.warn(TAG, "viewer read failed:", path, err);
      cb.onReadFailed(name);
    }
  }
  if (files.length) cb.onFiles(files);
}
