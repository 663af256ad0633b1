// A hook that edits the host's offer before it is applied, for tests that need another SDP than
// the host's own (a larger max-message-size, so that the page sends what the host must drop).
//
// Everything the tests use is on window.vorlanInput.
"use strict";

(function () {
  const s = {
    offerEdit: null, // a function body over `sdp` returning the offer to apply
  };

  const realSetRemote = RTCPeerConnection.prototype.setRemoteDescription;
  RTCPeerConnection.prototype.setRemoteDescription = function (desc, ...rest) {
    if (s.offerEdit && desc && desc.type === "offer") {
      desc = { type: "offer", sdp: new Function("sdp", s.offerEdit)(desc.sdp) };
    }
    return realSetRemote.call(this, desc, ...rest);
  };

  window.vorlanInput = {
    // Edits every later offer with this function body over `sdp` (null: no edit).
    editOffer(body) {
      s.offerEdit = body;
      return true;
    },
  };
})();
