// The session screen's hold on one ViewerSession: the session is made with the page's own
// WebSocket, RTCPeerConnection and clipboard, its record is read with useSyncExternalStore,
// and it is released when the screen goes away.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import {
  computePasswordProof,
  getViewerConfig,
  incomingFileAbort,
  incomingFileBegin,
  incomingFileFinish,
  incomingFileWrite,
  isDesktop,
  touchSavedDevice,
  viewerDisconnect,
} from "../bridge";
import { addHistoryEntry } from "../history";
import { downloadBlob } from "./files";
import { ViewerSession, type PeerLike, type SocketLike, type ViewerDeps, type ViewerSnapshot } from "./session";

/** The session's outside world in a browser page or the desktop program's web view. */
export function browserViewerDeps(): ViewerDeps {
  return {
    createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    createPeer: (config) => new RTCPeerConnection(config) as unknown as PeerLike,
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
    requestFrame: (fn) => window.requestAnimationFrame(() => fn()),
    cancelFrame: (handle) => window.cancelAnimationFrame(handle as number),
    fetch: (input, init) => window.fetch(input, init),
    computePasswordProof,
    getViewerConfig,
    viewerDisconnect,
    touchSavedDevice,
    addHistoryEntry: (code) => addHistoryEntry(code),
    clipboard: typeof navigator !== "undefined" ? navigator.clipboard : undefined,
    sha256: (bytes) => crypto.subtle.digest("SHA-256", bytes as BufferSource),
    randomUuid: typeof crypto.randomUUID === "function" ? () => crypto.randomUUID() : undefined,
    download: (blob, filename) => downloadBlob(blob, filename),
    // inside the program, received files are written to disk by it as they arrive
    incoming: isDesktop()
      ? { begin: incomingFileBegin, write: incomingFileWrite, finish: incomingFileFinish, abort: incomingFileAbort }
      : undefined,
    log: console,
  };
}

export type ViewerClient = ViewerSnapshot &
  Pick<
    ViewerSession,
    | "connect"
    | "disconnect"
    | "sendInput"
    | "selectMonitor"
    | "requestControl"
    | "sendClipboard"
    | "getStats"
    | "sendFile"
    | "releaseHeld"
    | "isKeyHeld"
  >;

/**
 * One viewer session for the lifetime of the calling component. The operations are stable;
 * the record fields change with the session. Unmounting tears the connection down without
 * telling the backend (the screen's leave action calls disconnect first).
 */
export function useViewerSession(makeDeps: () => ViewerDeps = browserViewerDeps): ViewerClient {
  const [session] = useState(() => new ViewerSession(makeDeps()));
  useEffect(() => {
    session.attach();
    return () => session.dispose();
  }, [session]);
  const snapshot = useSyncExternalStore(session.subscribe, session.getSnapshot, session.getSnapshot);
  return useMemo(
    () => ({
      ...snapshot,
      connect: session.connect,
      disconnect: session.disconnect,
      sendInput: session.sendInput,
      selectMonitor: session.selectMonitor,
      requestControl: session.requestControl,
      sendClipboard: session.sendClipboard,
      getStats: session.getStats,
      sendFile: session.sendFile,
      releaseHeld: session.releaseHeld,
      isKeyHeld: session.isKeyHeld,
    }),
    [snapshot, session],
  );
}
