// The video receiver's transform (see media.js): passes every encoded frame on unchanged,
// reports its type and size to the page, and on the page's "request-key-frame" asks the sender
// for a key frame (RTCRtpScriptTransformer.sendKeyFrameRequest: Chromium sends RTCP PLI).
"use strict";

let transformer = null;

// The pictures in one encoded H.264 frame (Annex B): slices (NAL types 1 and 5) that start a
// picture (first_mb_in_slice 0, whose Exp-Golomb code is the single bit 1). One access unit
// holds exactly one.
function pictures(data) {
  const b = new Uint8Array(data);
  let count = 0;
  for (let i = 0; i + 4 < b.length; i++) {
    if (b[i] !== 0 || b[i + 1] !== 0 || b[i + 2] !== 1) continue;
    const type = b[i + 3] & 0x1f;
    if ((type === 1 || type === 5) && b[i + 4] & 0x80) count++;
    i += 3;
  }
  return count;
}

self.onrtctransform = (event) => {
  transformer = event.transformer;
  const report = new TransformStream({
    transform(frame, controller) {
      try {
        self.postMessage({
          type: "frame",
          frameType: frame.type,
          bytes: frame.data.byteLength,
          pictures: pictures(frame.data),
          rtpTimestamp: frame.getMetadata().rtpTimestamp ?? frame.timestamp ?? null,
        });
      } catch (e) {
        self.postMessage({ type: "error", error: `frame report: ${e.message}` });
      }
      controller.enqueue(frame);
    },
  });
  transformer.readable
    .pipeThrough(report)
    .pipeTo(transformer.writable)
    .catch((e) => self.postMessage({ type: "error", error: `pipe: ${e.message}` }));
  self.postMessage({ type: "ready" });
};

self.onmessage = async (e) => {
  const msg = e.data;
  if (msg.type !== "request-key-frame") return;
  if (!transformer) {
    self.postMessage({ type: "request", id: msg.id, ok: false, error: "no transformer yet" });
    return;
  }
  try {
    await transformer.sendKeyFrameRequest();
    self.postMessage({ type: "request", id: msg.id, ok: true });
  } catch (err) {
    self.postMessage({ type: "request", id: msg.id, ok: false, error: `${err.name}: ${err.message}` });
  }
};
