// The viewer's input and control messages: what goes to the host on "control", and the pure
// rules that turn local pointer, wheel and key events into those messages.
import type { ScaleMode } from "../shared/settings";
import type { MonitorInfo } from "../bridge";

export type MouseButtonName = "left" | "middle" | "right";

/** A message from the viewer to the host on "control". */
export type ClientMessage =
  | { type: "mouse_move"; x: number; y: number }
  | { type: "mouse_button"; button: MouseButtonName; pressed: boolean }
  | { type: "mouse_scroll"; dx: number; dy: number }
  | { type: "key"; code: number; pressed: boolean }
  | { type: "select_monitor"; index: number }
  | { type: "request_control" }
  | { type: "clipboard_update"; content: string };

/** A message from the host on "control". */
export type HostControlMessage =
  | { type: "monitors"; monitors: MonitorInfo[]; active_index: number }
  | { type: "active_monitor"; index: number }
  | { type: "clipboard_update"; content: string };

/** Moves are shed while more than this many bytes wait in the channel's buffer. */
export const MOUSE_MOVE_BUFFER_LIMIT = 262_144;
/** The most clipboard text, in UTF-8 bytes, that goes to the host. */
export const CLIPBOARD_CAP_BYTES = 65_536;

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * Where the picture lies inside an element of size `box` for the CSS object-fit of each scale
 * mode (centred in all three): "fit" (contain) fits the whole picture, "fill" (cover) fills the
 * element and crops the picture, "actual" (none) keeps the picture's own size. Offsets are
 * relative to the element's top left; in "fill" and "actual" they may be negative. Null when
 * either size is empty.
 */
export function pictureRect(mode: ScaleMode, box: { width: number; height: number }, video: { width: number; height: number }): Rect | null {
  if (!(box.width > 0 && box.height > 0 && video.width > 0 && video.height > 0)) return null;
  let width: number;
  let height: number;
  if (mode === "actual") {
    width = video.width;
    height = video.height;
  } else {
    const a = video.width / video.height;
    const b = box.width / box.height;
    // contain: the side that runs out first decides; cover: the other one
    const heightBound = mode === "fill" ? b <= a : b > a;
    if (heightBound) {
      height = box.height;
      width = height * a;
    } else {
      width = box.width;
      height = width / a;
    }
  }
  return { left: (box.width - width) / 2, top: (box.height - height) / 2, width, height };
}

/**
 * The position, as fractions 0..1 of the picture, of a pointer at (clientX, clientY) over an
 * element whose bounding rectangle is `element`; null over the bars beside the picture, over
 * a part of the element the picture does not reach, or when a size is empty.
 */
export function pointerPosition(
  mode: ScaleMode,
  element: Rect,
  video: { width: number; height: number },
  clientX: number,
  clientY: number,
): { x: number; y: number } | null {
  const picture = pictureRect(mode, element, video);
  if (!picture) return null;
  const x = edge((clientX - element.left - picture.left) / picture.width);
  const y = edge((clientY - element.top - picture.top) / picture.height);
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
  return { x, y };
}

// A pointer on the picture's edge lands on it even when the layout's arithmetic puts it a
// rounding error outside.
const EDGE_SLACK = 1e-9;
function edge(v: number): number {
  if (v < 0 && v > -EDGE_SLACK) return 0;
  if (v > 1 && v < 1 + EDGE_SLACK) return 1;
  return v;
}

const BUTTONS: readonly MouseButtonName[] = ["left", "middle", "right"];

/** The host's name of a DOM mouse button (0, 1, 2); null for the others. */
export function mouseButtonName(button: number): MouseButtonName | null {
  return BUTTONS[button] ?? null;
}

export interface KeyEventLike {
  key: string;
  keyCode: number;
  which?: number;
  altKey: boolean;
  metaKey: boolean;
}

/** The Windows virtual-key code of a key event (the legacy keyCode, else which); 0 for none. */
export function keyCodeOf(e: KeyEventLike): number {
  return e.keyCode || e.which || 0;
}

/**
 * Whether a key press goes to the host. Left to the local system: no code, F11, Alt+F4 and
 * anything with Meta held.
 */
export function keyPressGoesToHost(e: KeyEventLike): boolean {
  if (keyCodeOf(e) === 0) return false;
  if (e.key === "F11") return false;
  if (e.key === "F4" && e.altKey) return false;
  if (e.metaKey) return false;
  return true;
}

/**
 * `text` cut to the longest run of whole characters from its start whose UTF-8 form fits in
 * `cap` bytes; `bytes` is the UTF-8 length of the whole text.
 */
export function cutUtf8(text: string, cap: number = CLIPBOARD_CAP_BYTES): { text: string; truncated: boolean; bytes: number } {
  const encoder = new TextEncoder();
  const bytes = encoder.encode(text).length;
  if (bytes <= cap) return { text, truncated: false, bytes };
  let used = 0;
  let end = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    const n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (used + n > cap) break;
    used += n;
    end += ch.length;
  }
  return { text: text.slice(0, end), truncated: true, bytes };
}
