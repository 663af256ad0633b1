// The viewer's input, as a viewer page forwards it: pointer moves, buttons and the wheel over
// the <video> and the keys of the page become the JSON control messages of the "control"
// channel. Positions are fractions of the picture (the part of the element the video fills).
// Also a hook that edits the host's offer before it is applied, for tests that need another
// SDP than the host's own.
//
// Everything the tests use is on window.vorlanInput; it sends through window.vorlanViewer.
"use strict";

(function () {
  const video = document.getElementById("video");
  const s = {
    forwarding: false,
    sent: [], // every control message sent from an event, parsed
    errors: [],
    offerEdit: null, // a function body over `sdp` returning the offer to apply
  };

  function send(msg) {
    s.sent.push(msg);
    try {
      window.vorlanViewer.sendText("control", JSON.stringify(msg));
    } catch (e) {
      s.errors.push(`${msg.type}: ${e.message}`);
    }
  }

  // Where the picture lies inside the element: the video keeps its aspect ratio (letterboxed).
  function pictureRect() {
    const box = video.getBoundingClientRect();
    const vw = video.videoWidth;
    const vh = video.videoHeight;
    if (!vw || !vh) return box;
    const scale = Math.min(box.width / vw, box.height / vh);
    const w = vw * scale;
    const h = vh * scale;
    return { left: box.left + (box.width - w) / 2, top: box.top + (box.height - h) / 2, width: w, height: h };
  }

  function fractions(e) {
    const r = pictureRect();
    return { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
  }

  const BUTTONS = ["left", "middle", "right"];

  const handlers = {
    mousemove(e) {
      send({ type: "mouse_move", ...fractions(e) });
    },
    mousedown(e) {
      if (BUTTONS[e.button]) send({ type: "mouse_button", button: BUTTONS[e.button], pressed: true });
      e.preventDefault();
    },
    mouseup(e) {
      if (BUTTONS[e.button]) send({ type: "mouse_button", button: BUTTONS[e.button], pressed: false });
      e.preventDefault();
    },
    wheel(e) {
      send({ type: "mouse_scroll", dx: e.deltaX, dy: e.deltaY });
      e.preventDefault();
    },
    contextmenu(e) {
      e.preventDefault();
    },
  };
  const keyHandlers = {
    keydown(e) {
      send({ type: "key", code: e.keyCode, pressed: true });
      e.preventDefault();
    },
    keyup(e) {
      send({ type: "key", code: e.keyCode, pressed: false });
      e.preventDefault();
    },
  };

  const realSetRemote = RTCPeerConnection.prototype.setRemoteDescription;
  RTCPeerConnection.prototype.setRemoteDescription = function (desc, ...rest) {
    if (s.offerEdit && desc && desc.type === "offer") {
      desc = { type: "offer", sdp: new Function("sdp", s.offerEdit)(desc.sdp) };
    }
    return realSetRemote.call(this, desc, ...rest);
  };

  window.vorlanInput = {
    // Starts forwarding the page's pointer, wheel and key events to the host.
    forward() {
      if (s.forwarding) return true;
      s.forwarding = true;
      for (const [name, fn] of Object.entries(handlers)) video.addEventListener(name, fn, { passive: false });
      for (const [name, fn] of Object.entries(keyHandlers)) window.addEventListener(name, fn);
      return true;
    },
    // The control messages sent so far from events.
    sent() {
      return s.sent.slice();
    },
    errors() {
      return s.errors.slice();
    },
    // The picture's place in the page, in CSS pixels.
    pictureRect() {
      const r = pictureRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    },
    // Edits every later offer with this function body over `sdp` (null: no edit).
    editOffer(body) {
      s.offerEdit = body;
      return true;
    },
  };
})();
