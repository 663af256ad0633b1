// The live view's input: pointer, buttons and wheel over the video element, and keys anywhere
// in the document, turned into control messages for the host.
//
// Nothing sticks on the host: a press on the video captures the pointer, so its release comes
// back to the video even when the pointer has left it; a key release whose press went out is
// always sent; and losing the window's focus, hiding the page or leaving the live view sends
// the releases of everything still held.
import { useCallback, useEffect, useRef, type DragEvent, type MouseEvent, type PointerEvent, type RefObject, type WheelEvent } from "react";
import type { ScaleMode } from "../shared/settings";
import { keyCodeOf, keyPressGoesToHost, mouseButtonName, pointerPosition } from "./input";
import type { ViewerClient } from "./useViewerSession";

export interface VideoInputHandlers {
  onPointerMove: (e: PointerEvent<HTMLVideoElement>) => void;
  onPointerDown: (e: PointerEvent<HTMLVideoElement>) => void;
  onMouseDown: (e: MouseEvent<HTMLVideoElement>) => void;
  onMouseUp: (e: MouseEvent<HTMLVideoElement>) => void;
  onWheel: (e: WheelEvent<HTMLVideoElement>) => void;
  onContextMenu: (e: MouseEvent<HTMLVideoElement>) => void;
  onDragStart: (e: DragEvent<HTMLVideoElement>) => void;
}

type InputClient = Pick<ViewerClient, "sendInput" | "releaseHeld" | "isKeyHeld">;

/**
 * Installs the document's key listeners and the focus and visibility guards while `active`,
 * and returns the handlers for the video element.
 */
export function useViewerInput(
  client: InputClient,
  videoRef: RefObject<HTMLVideoElement>,
  scaleMode: ScaleMode,
  active: boolean,
): VideoInputHandlers {
  // The handlers read the latest values without being made anew on every render.
  const latest = useRef({ client, scaleMode });
  latest.current = { client, scaleMode };

  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      const { client } = latest.current;
      const pressed = e.type === "keydown";
      const code = keyCodeOf(e);
      // a release whose press reached the host always follows it, whatever is held now
      const goes = pressed ? keyPressGoesToHost(e) : code !== 0 && (client.isKeyHeld(code) || keyPressGoesToHost(e));
      if (!goes) return;
      e.preventDefault();
      client.sendInput({ type: "key", code, pressed });
    };
    const releaseAll = () => latest.current.client.releaseHeld();
    const onVisibility = () => {
      if (document.visibilityState === "hidden") releaseAll();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("keyup", onKey);
    window.addEventListener("blur", releaseAll);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("keyup", onKey);
      window.removeEventListener("blur", releaseAll);
      document.removeEventListener("visibilitychange", onVisibility);
      releaseAll();
    };
  }, [active]);

  const move = useCallback(
    (e: { clientX: number; clientY: number }) => {
      const video = videoRef.current;
      if (!video) return;
      const r = video.getBoundingClientRect();
      const at = pointerPosition(
        latest.current.scaleMode,
        { left: r.left, top: r.top, width: r.width, height: r.height },
        { width: video.videoWidth, height: video.videoHeight },
        e.clientX,
        e.clientY,
      );
      if (at) latest.current.client.sendInput({ type: "mouse_move", x: at.x, y: at.y });
    },
    [videoRef],
  );

  const button = useCallback(
    (e: MouseEvent<HTMLVideoElement>, pressed: boolean) => {
      const name = mouseButtonName(e.button);
      if (!name) return;
      // the position first, so the press lands where the user sees the pointer
      if (pressed) move(e);
      latest.current.client.sendInput({ type: "mouse_button", button: name, pressed });
    },
    [move],
  );

  return {
    onPointerMove: move,
    onPointerDown: (e) => {
      // every later mouse event of this press, its release included, comes to the video
      try {
        e.currentTarget.setPointerCapture(e.pointerId);
      } catch {
        // no capture (an unknown pointer): the blur and leave guards still release
      }
    },
    onMouseDown: (e) => button(e, true),
    onMouseUp: (e) => button(e, false),
    onWheel: (e) => latest.current.client.sendInput({ type: "mouse_scroll", dx: e.deltaX, dy: e.deltaY }),
    onContextMenu: (e) => e.preventDefault(),
    onDragStart: (e) => e.preventDefault(),
  };
}
