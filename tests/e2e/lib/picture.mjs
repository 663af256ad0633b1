// What a page's <video> shows: the average colour of a region of the frame on screen now,
// read through a 2D canvas.
//
// Sample away from the host's pointer: the host draws its cursor into the picture, and on a
// fresh Xvfb the pointer rests at the screen's centre, so a single centre pixel reads the
// cursor's black, not the screen.
import { colorClose, parseColor, waitFor } from "./harness.mjs";

/** A region a quarter in from the top left corner, clear of a pointer at the centre. */
export function quarterRect(width, height, size = 64) {
  return { x: Math.floor(width / 4 - size / 2), y: Math.floor(height / 4 - size / 2), w: size, h: size };
}

/** The average {r, g, b} of `rect` of the frame the video shows now, or null before a picture. */
export async function videoRegionColor(page, selector, rect) {
  return page.evaluate(
    ({ selector, rect }) => {
      const v = document.querySelector(selector);
      if (!v || !v.videoWidth || !v.videoHeight) return null;
      const r = rect ?? { x: 0, y: 0, w: v.videoWidth, h: v.videoHeight };
      const c = document.createElement("canvas");
      c.width = r.w;
      c.height = r.h;
      const g = c.getContext("2d", { willReadFrequently: true });
      g.drawImage(v, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
      const d = g.getImageData(0, 0, r.w, r.h).data;
      let rs = 0;
      let gs = 0;
      let bs = 0;
      for (let i = 0; i < d.length; i += 4) {
        rs += d[i];
        gs += d[i + 1];
        bs += d[i + 2];
      }
      const n = d.length / 4;
      return { r: Math.round(rs / n), g: Math.round(gs / n), b: Math.round(bs / n) };
    },
    { selector, rect },
  );
}

/**
 * Waits until `rect` of the video shows `color` ("#rrggbb", within `tolerance` per channel);
 * resolves with the colour seen. The error names the last colour seen.
 */
export async function waitForVideoColor(page, selector, color, { rect, tolerance = 16, timeout = 10_000 } = {}) {
  const expected = parseColor(color);
  let last = null;
  try {
    return await waitFor(
      async () => {
        last = await videoRegionColor(page, selector, rect);
        return colorClose(last, expected, tolerance) ? last : null;
      },
      { timeout, interval: 50, what: `the picture to show ${color}` },
    );
  } catch (e) {
    e.message += ` (last seen ${JSON.stringify(last)})`;
    throw e;
  }
}
