// A host that misbehaves on purpose, for the viewer's hostile-host tests: it registers with the
// signaling server like a host, answers a viewer's connect with its own offer ("control" and
// "files" channels and a video track from a canvas), and then sends whatever the test asks, as
// fast as the channel takes it. window.hostileHost; every method returns plain values.
(() => {
  "use strict";
  const state = { ws: null, pc: null, target: null, control: null, files: null, received: { files: [] }, viewerJoined: null };

  function send(msg) {
    state.ws.send(JSON.stringify(msg));
  }

  // The file bytes the test's node side hashes too: byte i of a file with `seed`.
  function fillContent(out, offset, seed) {
    for (let i = 0; i < out.length; i++) {
      const n = offset + i;
      out[i] = (n * 31 + seed + Math.floor(n / 65536)) & 0xff;
    }
  }

  function uuidBytes(id) {
    const hex = id.replace(/-/g, "");
    const b = new Uint8Array(16);
    for (let i = 0; i < 16; i++) b[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
    return b;
  }

  async function drained(ch, limit = 4 * 1024 * 1024) {
    while (ch.bufferedAmount > limit) {
      await new Promise((r) => {
        ch.bufferedAmountLowThreshold = limit / 2;
        const t = setTimeout(r, 50);
        ch.onbufferedamountlow = () => {
          clearTimeout(t);
          r();
        };
      });
      if (ch.readyState !== "open") throw new Error(`${ch.label} closed`);
    }
  }

  function startPeer(viewerPeerId) {
    const pc = new RTCPeerConnection({ iceServers: [] });
    state.pc = pc;
    state.target = viewerPeerId;
    state.control = pc.createDataChannel("control");
    state.files = pc.createDataChannel("files");
    state.files.binaryType = "arraybuffer";
    state.files.onmessage = (e) => {
      if (typeof e.data === "string") state.received.files.push(JSON.parse(e.data));
    };
    const canvas = document.createElement("canvas");
    canvas.width = 320;
    canvas.height = 240;
    const g = canvas.getContext("2d");
    let hue = 0;
    state.paint = setInterval(() => {
      g.fillStyle = `hsl(${(hue += 7) % 360} 70% 50%)`;
      g.fillRect(0, 0, 320, 240);
    }, 40);
    const stream = canvas.captureStream(25);
    for (const track of stream.getTracks()) pc.addTrack(track, stream);
    pc.onicecandidate = (e) => {
      if (e.candidate) {
        send({ type: "ice_candidate", target: viewerPeerId, candidate: e.candidate.candidate, sdp_mid: e.candidate.sdpMid, sdp_m_line_index: e.candidate.sdpMLineIndex });
      }
    };
    return (async () => {
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      send({ type: "sdp", target: viewerPeerId, sdp: offer.sdp, kind: "offer" });
    })();
  }

  window.hostileHost = {
    start(wsUrl, hostId) {
      return new Promise((resolve, reject) => {
        const ws = new WebSocket(wsUrl);
        state.ws = ws;
        state.viewerJoined = new Promise((joined) => {
          ws.onmessage = async (e) => {
            const m = JSON.parse(e.data);
            if (m.type === "host_registered") resolve(true);
            else if (m.type === "error") reject(new Error(`${m.code}: ${m.message}`));
            else if (m.type === "viewer_connected") {
              await startPeer(m.viewer_peer_id);
              joined(true);
            } else if (m.type === "sdp" && m.kind === "answer") await state.pc.setRemoteDescription({ type: "answer", sdp: m.sdp });
            else if (m.type === "ice_candidate" && state.pc) {
              await state.pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.sdp_mid ?? null, sdpMLineIndex: m.sdp_m_line_index ?? null }).catch(() => {});
            }
          };
        });
        ws.onopen = () => send({ type: "register_host", host_id: hostId });
        ws.onerror = () => reject(new Error("signaling socket failed"));
      });
    },

    async waitOpen(timeoutMs = 30_000) {
      await state.viewerJoined;
      const end = Date.now() + timeoutMs;
      while (!(state.control?.readyState === "open" && state.files?.readyState === "open" && state.pc?.connectionState === "connected")) {
        if (Date.now() > end) throw new Error(`channels not open: ${state.control?.readyState}/${state.files?.readyState}/${state.pc?.connectionState}`);
        await new Promise((r) => setTimeout(r, 50));
      }
      return true;
    },

    /** Sends `count` texts on "control": `pattern` with "{i}" replaced by the message's number. */
    async flood(pattern, count) {
      const ch = state.control;
      const parts = pattern.split("{i}");
      for (let i = 0; i < count; i++) {
        if ((i & 255) === 0) await drained(ch);
        ch.send(parts.length === 1 ? pattern : parts.join(String(i)));
      }
      return count;
    },

    sendControl(text) {
      state.control.send(text);
      return true;
    },

    /** `count` junk candidates on signaling, each with its own port. */
    junkCandidates(count) {
      for (let i = 0; i < count; i++) {
        send({ type: "ice_candidate", target: state.target, candidate: `candidate:${i} 1 udp 2122260223 10.${(i >> 8) & 255}.${i & 255}.1 ${10000 + (i % 50000)} typ host generation 0 ufrag junk${i}`, sdp_mid: "0", sdp_m_line_index: 0 });
      }
      return count;
    },

    offer(id, filename, size, sha256) {
      state.files.send(JSON.stringify({ type: "offer", transfer_id: id, filename, size, sha256 }));
      return true;
    },

    /** Sends bytes [from, to) of a file made of fillContent(seed), in frames of 65512. */
    async chunks(id, from, to, seed) {
      const ch = state.files;
      const idb = uuidBytes(id);
      for (let at = from; at < to; ) {
        await drained(ch);
        const n = Math.min(65512, to - at);
        const frame = new Uint8Array(24 + n);
        frame.set(idb, 0);
        new DataView(frame.buffer).setBigUint64(16, BigInt(at), true);
        fillContent(frame.subarray(24), at, seed);
        ch.send(frame.buffer);
        at += n;
      }
      return to - from;
    },

    complete(id) {
      state.files.send(JSON.stringify({ type: "complete", transfer_id: id }));
      return true;
    },

    /** The viewer's answers on "files" so far. */
    answers() {
      return state.received.files.slice();
    },

    stop() {
      clearInterval(state.paint);
      try {
        state.pc?.close();
      } catch {}
      try {
        state.ws?.close();
      } catch {}
      return true;
    },
  };
})();
