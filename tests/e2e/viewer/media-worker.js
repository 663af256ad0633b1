// The video receiver's transform (see media.js): passes every encoded frame on unchanged,
// reports its type and size to the page, and on the page's "request-key-frame" asks the sender
// for a key frame (RTCRtpScriptTransformer.sendKeyFrameRequest: Chromium sends RTCP PLI).
"use strict";

let transformer = null;

self.onrtctransform = (event) => {
  transformer = event.transformer;
  const report = new TransformStream({
    transform(frame, controller) {
      try {
        self.postMessage({
          type: "frame",
          frameType: frame.type,
          bytes: frame.data.byteLength,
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
