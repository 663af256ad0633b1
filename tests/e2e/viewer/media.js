// Media measurements of the test viewer, on window.vorlanMedia (plain data in and out, for
// Playwright's evaluate):
//
// - The latency stamp: a host started with VORLAN_PROFILE=1 writes the low 32 bits of each
//   frame's capture time (wall-clock milliseconds since 1970) into the first 32 pixels of the
//   picture, most significant bit first, white for 1 and black for 0. startStamps() reads it
//   back from every presented frame and notes when the frame was shown, on the same clock.
// - Colour watches: the first presented frame whose region shows a colour, with its times.
// - Key-frame requests: an RTCRtpScriptTransform on the video receiver (media-worker.js) that
//   can ask the host for a key frame (Chromium sends RTCP PLI) and records each encoded frame
//   it passes on (key or delta), so a test sees the key frame that answers the request.
//
// Clocks: the host stamps with the system's wall clock (CLOCK_REALTIME, whole milliseconds).
// Date.now() in the page reads the same clock but only to the millisecond; frame times
// (requestVideoFrameCallback) are on the page's monotonic clock. wallOffset() turns them into
// wall-clock time: the largest Date.now() - performance.now() over many samples, which is the
// true offset to well under a millisecond (Date.now() rounds down).
"use strict";

(function () {
  const video = document.getElementById("video");
  const STAMP_BITS = 32;
  const MAX_RECORDS = 20000;

  const m = {
    offset: null, // wall clock minus performance.now(), ms
    stamps: null, // {running, frames: [], unreadable, lastError}
    watch: null, // the colour watch
    transform: null, // {worker, frames: [], requests: []}
    pc: null, // the latest RTCPeerConnection of the page
  };

  function wallOffset() {
    let best = -Infinity;
    for (let i = 0; i < 400; i++) {
      const d = Date.now() - performance.now();
      if (d > best) best = d;
    }
    return best;
  }

  function offset() {
    if (m.offset === null) m.offset = wallOffset();
    return m.offset;
  }

  const stampCanvas = document.createElement("canvas");
  stampCanvas.width = STAMP_BITS;
  stampCanvas.height = 1;
  const stampCtx = stampCanvas.getContext("2d", { willReadFrequently: true });

  // The stamp of the frame the video shows now: {value, clean} or null before a picture.
  // `clean` is false when a pixel is neither near black nor near white (a damaged stamp).
  function readStamp() {
    if (video.videoWidth < STAMP_BITS || !video.videoHeight) return null;
    stampCtx.drawImage(video, 0, 0, STAMP_BITS, 1, 0, 0, STAMP_BITS, 1);
    const d = stampCtx.getImageData(0, 0, STAMP_BITS, 1).data;
    let value = 0;
    let clean = true;
    const greens = [];
    for (let i = 0; i < STAMP_BITS; i++) {
      const g = d[i * 4 + 1];
      greens.push(g);
      if (g > 64 && g < 192) clean = false;
      value = ((value << 1) | (g > 127 ? 1 : 0)) >>> 0;
    }
    return { value, clean, greens };
  }

  // The full capture time (ms since 1970) whose low 32 bits are `stamp`, taken as the latest
  // such time not after `wall` (ms since 1970).
  function stampTime(stamp, wall) {
    const low = Math.floor(wall) % 2 ** 32;
    const back = (low - stamp + 2 ** 32) % 2 ** 32;
    return Math.floor(wall) - back;
  }

  function onStampFrame(now, meta) {
    const st = m.stamps;
    if (!st || !st.running) return;
    try {
      const s = readStamp();
      if (s) {
        const off = offset();
        // The frame is on the screen at expectedDisplayTime; the callback runs just before.
        const shown = off + (meta.expectedDisplayTime || now);
        const captured = stampTime(s.value, shown);
        const latency = shown - captured;
        if (!s.clean || latency > 10000) {
          st.unreadable++;
          if (st.damaged.length < 8) st.damaged.push({ greens: s.greens, latency, presentedFrames: meta.presentedFrames });
        } else {
          if (st.frames.length >= MAX_RECORDS) st.frames.shift();
          st.frames.push({
            stamp: s.value,
            captured,
            latency,
            // from the last packet's arrival to the display, ms (null when the browser has none)
            afterReceive: meta.receiveTime ? meta.expectedDisplayTime - meta.receiveTime : null,
            decodeMs: meta.processingDuration !== undefined ? meta.processingDuration * 1000 : null,
            mediaTime: meta.mediaTime,
            presentedFrames: meta.presentedFrames,
          });
        }
      }
    } catch (e) {
      st.lastError = String(e && e.message ? e.message : e);
    }
    video.requestVideoFrameCallback(onStampFrame);
  }

  // Average colour of `rect` of the frame shown now.
  let regionCanvas = null;
  function regionColor(rect) {
    if (!video.videoWidth || !video.videoHeight) return null;
    const r = rect || { x: 0, y: 0, w: video.videoWidth, h: video.videoHeight };
    if (!regionCanvas) regionCanvas = document.createElement("canvas");
    regionCanvas.width = r.w;
    regionCanvas.height = r.h;
    const ctx = regionCanvas.getContext("2d", { willReadFrequently: true });
    ctx.drawImage(video, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
    const d = ctx.getImageData(0, 0, r.w, r.h).data;
    let rs = 0;
    let gs = 0;
    let bs = 0;
    const n = d.length / 4;
    for (let i = 0; i < d.length; i += 4) {
      rs += d[i];
      gs += d[i + 1];
      bs += d[i + 2];
    }
    return { r: Math.round(rs / n), g: Math.round(gs / n), b: Math.round(bs / n) };
  }

  function close(a, b, tolerance) {
    return Math.abs(a.r - b.r) <= tolerance && Math.abs(a.g - b.g) <= tolerance && Math.abs(a.b - b.b) <= tolerance;
  }

  function onWatchFrame(now, meta) {
    const w = m.watch;
    if (!w || w.seen) return;
    try {
      const c = regionColor(w.rect);
      if (c) {
        w.frames++;
        w.last = c;
        if (close(c, w.color, w.tolerance)) {
          const off = offset();
          w.seen = {
            color: c,
            shownWall: off + (meta.expectedDisplayTime || now),
            receivedWall: meta.receiveTime ? off + meta.receiveTime : null,
            callbackWall: Date.now(),
          };
          return;
        }
      }
    } catch (e) {
      w.error = String(e && e.message ? e.message : e);
    }
    video.requestVideoFrameCallback(onWatchFrame);
  }

  // The page's peer connections are noted (the latest is the viewer's); one made while a
  // transform is armed puts it on its video receiver as soon as the track arrives, before its
  // first frame (Chromium takes a receiver's transform only then).
  const NativePeerConnection = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePeerConnection {
    constructor(...args) {
      super(...args);
      m.pc = this;
      if (m.transform) {
        this.addEventListener("track", (e) => {
          if (e.track.kind === "video" && m.transform && !m.transform.attached) {
            e.receiver.transform = new RTCRtpScriptTransform(m.transform.worker, { role: "receiver" });
            m.transform.attached = true;
          }
        });
      }
    }
  };

  window.vorlanMedia = {
    // Wall clock minus the page's monotonic clock, ms.
    wallOffset() {
      m.offset = wallOffset();
      return m.offset;
    },
    // The page's wall clock now, ms since 1970 (fractional).
    wallNow() {
      return offset() + performance.now();
    },

    // ---- latency stamp ----
    // Starts reading the stamp of every presented frame (forgetting earlier readings).
    startStamps() {
      if (m.stamps && m.stamps.running) m.stamps.running = false;
      m.offset = wallOffset();
      m.stamps = { running: true, frames: [], unreadable: 0, damaged: [], lastError: null };
      video.requestVideoFrameCallback(onStampFrame);
      return true;
    },
    stopStamps() {
      if (m.stamps) m.stamps.running = false;
      return true;
    },
    // The readings from index `from` on, with the counts and the first few unreadable stamps
    // ({greens: the 32 pixels' green values, latency, presentedFrames}).
    stamps(from = 0) {
      const st = m.stamps;
      if (!st) return { frames: [], total: 0, unreadable: 0, damaged: [], lastError: null };
      return {
        frames: st.frames.slice(from),
        total: st.frames.length,
        unreadable: st.unreadable,
        damaged: st.damaged.slice(),
        lastError: st.lastError,
      };
    },
    // The stamp of the frame shown now, with the page's wall clock ({value, clean, wall}); null
    // before a picture.
    stampNow() {
      const s = readStamp();
      return s && { value: s.value, clean: s.clean, wall: offset() + performance.now() };
    },

    // ---- colour watch ----
    // Watches every presented frame for `color` ({r, g, b}) within `tolerance` in `rect` (the
    // whole picture when none). Replaces an earlier watch.
    watchColor(color, tolerance, rect) {
      m.watch = { color, tolerance, rect: rect || null, seen: null, frames: 0, last: null, error: null, startedWall: Date.now() };
      video.requestVideoFrameCallback(onWatchFrame);
      return true;
    },
    // The watch: {seen: {color, shownWall, receivedWall, callbackWall} or null, frames, last, error}.
    watched() {
      const w = m.watch;
      return w && { seen: w.seen, frames: w.frames, last: w.last, error: w.error, startedWall: w.startedWall };
    },
    regionColor(rect) {
      return regionColor(rect);
    },

    // ---- playout ----
    // Asks Chromium to show frames with at most `ms` of playout delay (receiver.playoutDelayHint,
    // Chromium's own, else the standard jitterBufferTarget); what it took.
    setPlayoutDelay(ms) {
      const r = m.pc && m.pc.getReceivers().find((x) => x.track && x.track.kind === "video");
      if (!r) throw new Error("no video receiver");
      if ("playoutDelayHint" in r) {
        r.playoutDelayHint = ms / 1000;
        return { playoutDelayHint: r.playoutDelayHint };
      }
      r.jitterBufferTarget = ms;
      return { jitterBufferTarget: r.jitterBufferTarget };
    },

    // ---- key-frame requests ----
    // Arms the recording transform (media-worker.js): the next peer connection puts it on its
    // video receiver. Call before connect().
    armTransform() {
      if (m.transform) return true;
      const worker = new Worker("media-worker.js");
      const t = { worker, attached: false, frames: [], requests: [], errors: [], ready: false };
      m.transform = t;
      worker.onmessage = (e) => {
        const msg = e.data;
        if (msg.type === "ready") {
          t.ready = true;
        } else if (msg.type === "frame") {
          if (t.frames.length >= MAX_RECORDS) t.frames.shift();
          t.frames.push({
            type: msg.frameType,
            bytes: msg.bytes,
            pictures: msg.pictures,
            rtpTimestamp: msg.rtpTimestamp,
            wall: offset() + performance.now(),
          });
        } else if (msg.type === "request") {
          t.requests.push({ id: msg.id, ok: msg.ok, error: msg.error || null, wall: offset() + performance.now() });
        } else if (msg.type === "error") {
          t.errors.push(msg.error);
        }
      };
      worker.onerror = (e) => t.errors.push(`worker: ${e.message}`);
      return true;
    },
    // Asks the host for a key frame through the transform; resolves with the request's id
    // (its outcome shows in transformed().requests).
    requestKeyFrame() {
      const t = m.transform;
      if (!t || !t.ready) throw new Error("no transform installed");
      const id = t.requests.length + 1 + Math.random();
      t.worker.postMessage({ type: "request-key-frame", id });
      return id;
    },
    // What the transform saw: encoded frames ({type: "key"|"delta", bytes, pictures (slices that
    // start a picture: 1 for one access unit), rtpTimestamp, wall})
    // from index `from` on, the key-frame requests and the errors.
    transformed(from = 0) {
      const t = m.transform;
      if (!t) return null;
      return {
        attached: t.attached,
        ready: t.ready,
        frames: t.frames.slice(from),
        total: t.frames.length,
        requests: t.requests.slice(),
        errors: t.errors.slice(),
      };
    },
  };
})();
