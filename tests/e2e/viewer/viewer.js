// The viewer's side of a Vorlan session, as small as the tests need it: it speaks the signaling
// protocol over one WebSocket (connect_to_host, the host's offer, our answer, trickled
// candidates both ways), plays the host's H.264 track in the <video>, takes the "control" and
// "files" channels the host creates, and records everything for the tests.
//
// Everything the tests use is on window.vorlanViewer; every method returns plain data, so
// Playwright's evaluate() can carry it.
"use strict";

(function () {
  const video = document.getElementById("video");
  const stateBox = document.getElementById("state");
  const t0 = performance.now();
  const encoder = new TextEncoder();
  const now = () => Math.round((performance.now() - t0) * 1000) / 1000;

  const s = {
    options: null,
    ws: null,
    signaling: "idle", // idle | connecting | open | closed | error
    signalingClose: null, // {code, reason} once the WebSocket closed
    hostPeerId: null,
    pc: null,
    heldOffer: null, // the host's offer, set but unanswered until answer() (autoAnswer off)
    answered: false,
    pendingRemote: [], // candidates that came before the offer was set
    received: [], // every signaling message from the server, parsed
    sent: [], // every signaling message we sent
    peerDisconnected: [], // peer IDs the server reported gone
    serverErrors: [], // {code, message}
    errors: [], // our own failures (texts)
    localCandidates: 0,
    remoteCandidates: 0,
    remoteCandidateErrors: [],
    gatheringDone: false,
    states: [], // {t, connectionState} as they changed
    iceStates: [],
    channels: {}, // label -> {label, id, ordered, maxRetransmits, maxPacketLifeTime, protocol, negotiated, readyState, opened, closed, messages: []}
    channelOrder: [], // labels in announcement order
    tracks: [], // {kind, id, streamIds}
    frames: 0, // requestVideoFrameCallback count
    lastFrame: null, // its metadata
    timeline: [], // {t, what}: milestones for timing measurements
  };

  function mark(what) {
    s.timeline.push({ t: now(), what });
  }

  function render() {
    stateBox.textContent = `signaling ${s.signaling}  pc ${s.pc ? s.pc.connectionState : "-"}  frames ${s.frames}`;
  }

  function fail(text) {
    s.errors.push(String(text));
    render();
  }

  function send(msg) {
    if (!s.ws || s.ws.readyState !== WebSocket.OPEN) {
      fail(`signaling not open, not sent: ${msg.type}`);
      return false;
    }
    s.sent.push(msg);
    s.ws.send(JSON.stringify(msg));
    return true;
  }

  function toBase64(buf) {
    const bytes = new Uint8Array(buf);
    let bin = "";
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(bin);
  }

  function fromBase64(text) {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // The candidate as the host sent it (its single bundled transport carries an empty sdp_mid
  // and index 0, which Chromium places by the index).
  function candidateInit(msg) {
    return { candidate: msg.candidate, sdpMid: msg.sdp_mid ?? null, sdpMLineIndex: msg.sdp_m_line_index ?? null };
  }

  async function addRemoteCandidate(msg) {
    try {
      await s.pc.addIceCandidate(candidateInit(msg));
      s.remoteCandidates++;
    } catch (e) {
      s.remoteCandidateErrors.push(`${e.name}: ${e.message} (${msg.candidate})`);
    }
  }

  function watchChannel(ch) {
    ch.binaryType = "arraybuffer";
    const rec = {
      label: ch.label,
      id: ch.id,
      ordered: ch.ordered,
      maxRetransmits: ch.maxRetransmits,
      maxPacketLifeTime: ch.maxPacketLifeTime,
      protocol: ch.protocol,
      negotiated: ch.negotiated,
      readyState: ch.readyState,
      opened: false,
      closed: false,
      messages: [],
      bytesReceived: 0,
      channel: ch,
    };
    s.channels[ch.label] = rec;
    s.channelOrder.push(ch.label);
    mark(`channel ${ch.label}`);
    ch.onopen = () => {
      rec.readyState = ch.readyState;
      rec.opened = true;
      mark(`open ${ch.label}`);
      render();
    };
    ch.onclose = () => {
      rec.readyState = ch.readyState;
      rec.closed = true;
      mark(`close ${ch.label}`);
    };
    ch.onerror = (e) => fail(`channel ${ch.label} error: ${e.error ? e.error.message : "unknown"}`);
    ch.onmessage = (e) => {
      if (typeof e.data === "string") {
        const size = encoder.encode(e.data).length;
        rec.messages.push({ t: now(), kind: "text", data: e.data, size });
        rec.bytesReceived += size;
      } else {
        const size = e.data.byteLength;
        rec.messages.push({ t: now(), kind: "binary", data: rec.keepBinary === false ? null : toBase64(e.data), size });
        rec.bytesReceived += size;
      }
    };
    if (ch.readyState === "open") ch.onopen();
  }

  function makePeer() {
    const pc = new RTCPeerConnection({ iceServers: s.options.iceServers || [] });
    s.pc = pc;
    pc.onicecandidate = (e) => {
      if (!e.candidate) {
        s.gatheringDone = true;
        return;
      }
      if (!e.candidate.candidate) return; // the end-of-candidates marker of a generation
      s.localCandidates++;
      const msg = { type: "ice_candidate", target: s.hostPeerId, candidate: e.candidate.candidate };
      if (e.candidate.sdpMid !== null) msg.sdp_mid = e.candidate.sdpMid;
      if (e.candidate.sdpMLineIndex !== null) msg.sdp_m_line_index = e.candidate.sdpMLineIndex;
      send(msg);
    };
    pc.onconnectionstatechange = () => {
      s.states.push({ t: now(), state: pc.connectionState });
      mark(`pc ${pc.connectionState}`);
      render();
    };
    pc.oniceconnectionstatechange = () => s.iceStates.push({ t: now(), state: pc.iceConnectionState });
    pc.ontrack = (e) => {
      s.tracks.push({ kind: e.track.kind, id: e.track.id, streamIds: e.streams.map((m) => m.id) });
      mark(`track ${e.track.kind}`);
      if (e.track.kind === "video") {
        video.srcObject = e.streams[0] || new MediaStream([e.track]);
        video.play().catch((err) => fail(`video.play: ${err.message}`));
      }
    };
    pc.ondatachannel = (e) => watchChannel(e.channel);
    return pc;
  }

  async function sendAnswer(from) {
    const pc = s.pc;
    const answer = await pc.createAnswer();
    const sdp = s.options.editAnswer ? new Function("sdp", s.options.editAnswer)(answer.sdp) : answer.sdp;
    await pc.setLocalDescription({ type: "answer", sdp });
    s.answered = true;
    mark("answer");
    send({ type: "sdp", target: from, sdp: pc.localDescription.sdp, kind: "answer" });
  }

  async function onOffer(msg) {
    if (s.pc) {
      fail("a second offer arrived; ignored");
      return;
    }
    if (!s.hostPeerId) s.hostPeerId = msg.from;
    mark("offer");
    const pc = makePeer();
    try {
      await pc.setRemoteDescription({ type: "offer", sdp: msg.sdp });
      const queued = s.pendingRemote;
      s.pendingRemote = [];
      for (const c of queued) await addRemoteCandidate(c);
      if (s.options.autoAnswer === false) s.heldOffer = msg;
      else await sendAnswer(msg.from);
    } catch (e) {
      fail(`answer: ${e.name}: ${e.message}`);
    }
  }

  async function onMessage(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      fail(`unreadable signaling frame: ${text.slice(0, 200)}`);
      return;
    }
    s.received.push(msg);
    switch (msg.type) {
      case "host_ready":
        s.hostPeerId = msg.host_peer_id;
        mark("host_ready");
        break;
      case "sdp":
        if (msg.kind === "offer") await onOffer(msg);
        else fail(`unexpected sdp kind ${msg.kind}`);
        break;
      case "ice_candidate":
        if (!s.pc || !s.pc.remoteDescription) s.pendingRemote.push(msg);
        else await addRemoteCandidate(msg);
        break;
      case "peer_disconnected":
        s.peerDisconnected.push(msg.peer_id);
        mark("peer_disconnected");
        break;
      case "error":
        s.serverErrors.push({ code: msg.code, message: msg.message });
        break;
      default:
        break;
    }
    render();
  }

  // Signaling messages are handled one at a time, in arrival order.
  let queue = Promise.resolve();

  const api = {
    // Opens the signaling connection and asks for the host. Options: url (ws), hostId,
    // proof (password proof, optional), autoAnswer (default true; false keeps the offer
    // unanswered until answer()), iceServers (default none), editAnswer (a function body
    // over `sdp` returning the SDP to send). Resolves once connect_to_host went out.
    connect(options) {
      if (s.ws) throw new Error("already connected");
      s.options = { ...options };
      s.signaling = "connecting";
      mark("connect");
      return new Promise((resolve, reject) => {
        const ws = new WebSocket(options.url);
        s.ws = ws;
        ws.onopen = () => {
          s.signaling = "open";
          const msg = { type: "connect_to_host", host_id: options.hostId };
          if (options.proof !== undefined && options.proof !== null) msg.password_proof = options.proof;
          send(msg);
          mark("connect_to_host");
          render();
          resolve(true);
        };
        ws.onmessage = (e) => {
          if (typeof e.data !== "string") {
            fail("binary signaling frame");
            return;
          }
          const text = e.data;
          queue = queue.then(() => onMessage(text));
        };
        ws.onerror = () => {
          if (s.signaling === "connecting") reject(new Error(`WebSocket to ${options.url} failed`));
          s.signaling = "error";
        };
        ws.onclose = (e) => {
          s.signaling = "closed";
          s.signalingClose = { code: e.code, reason: e.reason };
          mark("signaling closed");
          render();
        };
      });
    },

    // Answers an offer held back by autoAnswer: false.
    answer() {
      const held = s.heldOffer;
      if (!held) throw new Error("no offer waiting");
      s.heldOffer = null;
      queue = queue.then(() => sendAnswer(held.from)).catch((e) => fail(`answer: ${e.name}: ${e.message}`));
      return queue.then(() => s.answered);
    },

    // Sends any signaling message as given (for protocol tests).
    sendSignaling(msg) {
      return send(msg);
    },

    state() {
      const channels = {};
      for (const [label, c] of Object.entries(s.channels)) {
        channels[label] = {
          label: c.label,
          id: c.id,
          ordered: c.ordered,
          maxRetransmits: c.maxRetransmits,
          maxPacketLifeTime: c.maxPacketLifeTime,
          protocol: c.protocol,
          negotiated: c.negotiated,
          readyState: c.channel.readyState,
          opened: c.opened,
          closed: c.closed,
          received: c.messages.length,
          bytesReceived: c.bytesReceived,
          bufferedAmount: c.channel.bufferedAmount,
        };
      }
      return {
        signaling: s.signaling,
        signalingClose: s.signalingClose,
        hostPeerId: s.hostPeerId,
        offerReceived: s.received.some((m) => m.type === "sdp" && m.kind === "offer"),
        answered: s.answered,
        connectionState: s.pc ? s.pc.connectionState : "none",
        iceConnectionState: s.pc ? s.pc.iceConnectionState : "none",
        signalingState: s.pc ? s.pc.signalingState : "none",
        states: s.states.map((x) => x.state),
        iceStates: s.iceStates.map((x) => x.state),
        localCandidates: s.localCandidates,
        remoteCandidates: s.remoteCandidates,
        remoteCandidateErrors: s.remoteCandidateErrors.slice(),
        gatheringDone: s.gatheringDone,
        channels,
        channelOrder: s.channelOrder.slice(),
        tracks: s.tracks.slice(),
        peerDisconnected: s.peerDisconnected.slice(),
        serverErrors: s.serverErrors.slice(),
        errors: s.errors.slice(),
        frames: s.frames,
        video: {
          width: video.videoWidth,
          height: video.videoHeight,
          readyState: video.readyState,
          currentTime: video.currentTime,
        },
      };
    },

    // The signaling messages received (types only, or whole with full = true).
    received(full) {
      return full ? s.received.slice() : s.received.map((m) => m.type);
    },
    sent() {
      return s.sent.slice();
    },
    remoteDescription() {
      return s.pc && s.pc.remoteDescription ? s.pc.remoteDescription.sdp : null;
    },
    localDescription() {
      return s.pc && s.pc.localDescription ? s.pc.localDescription.sdp : null;
    },
    timeline() {
      return s.timeline.slice();
    },

    // Messages received on a channel from index `from` on: {t, kind: "text"|"binary", data
    // (text, or base64 for binary), size (bytes)}.
    messages(label, from = 0) {
      const c = s.channels[label];
      return c ? c.messages.slice(from) : [];
    },
    // Drops a channel's recorded messages; with keepBinary false, binary payloads are counted
    // but not kept (large transfers).
    clearMessages(label, keepBinary) {
      const c = s.channels[label];
      if (!c) return false;
      c.messages = [];
      if (keepBinary !== undefined) c.keepBinary = keepBinary;
      return true;
    },
    sendText(label, text) {
      const c = s.channels[label];
      if (!c) throw new Error(`no channel ${label}`);
      c.channel.send(text);
      return true;
    },
    // `base64` is the message's bytes.
    sendBinary(label, base64) {
      const c = s.channels[label];
      if (!c) throw new Error(`no channel ${label}`);
      c.channel.send(fromBase64(base64));
      return true;
    },
    bufferedAmount(label) {
      const c = s.channels[label];
      return c ? c.channel.bufferedAmount : -1;
    },

    // The decoded picture, read back through a canvas at its own size. `rect` (x, y, w, h in
    // picture pixels) limits the average to a part of it. Null while nothing is decoded.
    averageColor(rect) {
      const w = video.videoWidth;
      const h = video.videoHeight;
      if (!w || !h) return null;
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const ctx = canvas.getContext("2d", { willReadFrequently: true });
      ctx.drawImage(video, 0, 0, w, h);
      const r = rect || { x: 0, y: 0, w, h };
      const data = ctx.getImageData(r.x, r.y, r.w, r.h).data;
      let rs = 0;
      let gs = 0;
      let bs = 0;
      const n = data.length / 4;
      for (let i = 0; i < data.length; i += 4) {
        rs += data[i];
        gs += data[i + 1];
        bs += data[i + 2];
      }
      return { r: rs / n, g: gs / n, b: bs / n, width: w, height: h };
    },
    pixel(x, y) {
      const c = api.averageColor({ x, y, w: 1, h: 1 });
      return c && { r: c.r, g: c.g, b: c.b };
    },

    // The inbound video's statistics (frames received, decoded and dropped, key frames,
    // PLI/NACK counts, codec) from getStats(), with the presented-frame count.
    async videoStats() {
      if (!s.pc) return null;
      const report = await s.pc.getStats();
      let inbound = null;
      const codecs = {};
      let transport = null;
      let pair = null;
      report.forEach((r) => {
        if (r.type === "inbound-rtp" && r.kind === "video") inbound = r;
        if (r.type === "codec") codecs[r.id] = r;
        if (r.type === "transport") transport = r;
      });
      if (transport && transport.selectedCandidatePairId) pair = report.get(transport.selectedCandidatePairId) || null;
      const local = pair ? report.get(pair.localCandidateId) : null;
      const remote = pair ? report.get(pair.remoteCandidateId) : null;
      if (!inbound) return { presentedFrames: s.frames, inbound: false };
      const codec = inbound.codecId ? codecs[inbound.codecId] : null;
      return {
        inbound: true,
        presentedFrames: s.frames,
        framesReceived: inbound.framesReceived || 0,
        framesDecoded: inbound.framesDecoded || 0,
        framesDropped: inbound.framesDropped || 0,
        keyFramesDecoded: inbound.keyFramesDecoded || 0,
        frameWidth: inbound.frameWidth || 0,
        frameHeight: inbound.frameHeight || 0,
        packetsReceived: inbound.packetsReceived || 0,
        packetsLost: inbound.packetsLost || 0,
        nackCount: inbound.nackCount || 0,
        pliCount: inbound.pliCount || 0,
        firCount: inbound.firCount || 0,
        bytesReceived: inbound.bytesReceived || 0,
        decoderImplementation: inbound.decoderImplementation || null,
        codec: codec ? { mimeType: codec.mimeType, payloadType: codec.payloadType, clockRate: codec.clockRate, sdpFmtpLine: codec.sdpFmtpLine } : null,
        localCandidate: local ? { address: local.address, port: local.port, protocol: local.protocol, type: local.candidateType } : null,
        remoteCandidate: remote ? { address: remote.address, port: remote.port, protocol: remote.protocol, type: remote.candidateType } : null,
      };
    },

    // Closes the peer connection and the signaling connection (the viewer leaves).
    close() {
      if (s.pc) s.pc.close();
      if (s.ws) s.ws.close(1000, "viewer closed");
      s.signaling = s.ws ? "closed" : s.signaling;
      render();
      return true;
    },
    // Closes only the signaling connection; the peer connection stays.
    closeSignaling(code = 1000) {
      if (s.ws) s.ws.close(code, "viewer closed signaling");
      return true;
    },
    // Closes only the peer connection.
    closePeer() {
      if (s.pc) s.pc.close();
      return true;
    },
  };

  function onFrame(_now, meta) {
    if (s.frames === 0) mark("first frame");
    s.frames++;
    s.lastFrame = meta;
    video.requestVideoFrameCallback(onFrame);
  }
  video.requestVideoFrameCallback(onFrame);

  window.vorlanViewer = api;
  render();
})();
