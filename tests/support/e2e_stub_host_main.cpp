// vorlan-e2e-stub-host: a stand-in host for the browser end-to-end tests, with the command
// line, environment, stdout events and stdin commands of the headless host driver:
//
//   vorlan-e2e-stub-host --signaling-url <ws url>
//
// Environment: ProgramData and APPDATA (the stores' folders: the PIN lives in host.password,
// the host ID in host.id), VORLAN_AUTO_ACCEPT ("1", "true" or "yes"), VORLAN_FALLBACK_STUN_URL,
// VORLAN_ICE_LOCAL_ADDRESSES, and for the stub alone VORLAN_E2E_HOST_ID (a fixed host ID),
// VORLAN_E2E_STUB_COLOR (RRGGBB, the colour it streams), VORLAN_E2E_STUB_SIZE (WxH) and
// VORLAN_LOG (log filter for stderr, default "info").
//
// Stdout: one JSON line per event, {"event":"app:snapshot","payload":{...}} on every status
// change (and "app:control_request" as the real host emits it), plus the stub's own
// "stub:*" events that report what reached it, so the tests can check traffic both ways.
//
// Stdin, one command a line: "accept host", "accept normal", "reject", "disconnect",
// "regenerate", "stop"; and the stub's own "stub:color RRGGBB", "stub:send-control <text>",
// "stub:send-files-text <text>", "stub:send-files-binary <hex>", each answered with a
// "stub:result" event. The program ends when stdin closes or after "stop".
//
// What it does: registers with the signaling server, accepts a viewer at once when its
// password proof verifies or automatic acceptance is on (else waits for "accept"), builds a
// WebRtcPeer, sends the offer, relays candidates both ways, streams a solid colour with
// OpenH264 once the peer is connected, and sends the "monitors" message when "control" opens.
// A reject or disconnect ends the signaling connection and registers again, as the host does.

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/use_future.hpp>

#include "app/control_messages.h"
#include "app/encoder.h"
#include "app/file_messages.h"
#include "app/host_paths.h"
#include "app/ice_servers.h"
#include "app/password_store.h"
#include "app/signaling_client.h"
#include "app/webrtc_peer.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "shared/host_id.h"
#include "shared/password.h"
#include "tests/support/event_lines.h"

namespace vorlan {
namespace {

namespace rt = platform::runtime;
namespace json = platform::json;
using json::Json;
using namespace std::chrono_literals;

// Turns everything that reaches the host into one queue of Input values, which the coroutine run
// takes one at a time. The stdin thread, the signaling forwarder, the reconnect timer and the
// peer's callbacks just post to that queue, so the Host state is changed from run and the
// coroutines it awaits, without a lock. Two counters sort out late arrivals: generation marks the
// signaling connection and the session number marks the peer, and an input with an outdated mark
// is dropped. The picture is made on a separate thread per session, which shares g_color and the
// peer with the loop. A session must be closed through end_session, which stops that thread before
// it closes the peer.
inline constexpr platform::log::Target kLog{"vorlan::e2e_stub_host"};

// ---- Output -----------------------------------------------------------------------------------

void emit(std::string_view event, const Json& payload) { test::write_event_line(event, payload); }

std::string to_hex(const std::uint8_t* p, std::size_t n) {
  // The high nibble goes first, so the byte 0xaf becomes "af" and n bytes give 2n characters.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view s) {
  // An odd count cannot be whole bytes and fails. Empty input is valid and gives an empty vector,
  // and "0aff" gives the bytes 10 and 255.
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [ptr, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, out[i], 16);
    // The pointer check catches a pair that is only half hex: "1g" parses as 1 without an error,
    // but stops one character early.
    if (ec != std::errc() || ptr != s.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

std::optional<std::uint32_t> parse_rgb(std::string_view s) {
  // A leading '#' is optional, so "#2080e0" and "2080e0" give the same value.
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // Exactly six digits must remain and all of them must be used. "fff" fails on its length, and
  // "0x12ab" fails because from_chars takes no prefix and stops at the 'x'.
  if (s.size() != 6 || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- Inputs of the one event loop -------------------------------------------------------------

struct SignalingIn {
  // The value of Host::generation when the connection was opened. on_signaling drops the event if
  // the two no longer match.
  int generation;
  SignalingEvent event;
};
struct LineIn {
  std::string line;
};
struct StdinClosed {};
struct PeerStateIn {
  // The number of the session whose peer posted this. Callbacks of a closed peer can still have
  // inputs in the queue, and this keeps them from acting on the next session.
  int session;
  PeerConnectionState state;
};
struct CandidateIn {
  int session;
  // Empty when the peer reports no further candidate; run sends nothing to the viewer in that
  // case.
  std::optional<IceCandidateInit> candidate;
};
struct ControlOpenIn {
  int session;
};
struct ControlMessageIn {
  int session;
  ClientMessage message;
};
struct FileControlIn {
  int session;
  FileControlMessage message;
};
struct FileChunkIn {
  int session;
  SharedBytes bytes;
};
struct ReconnectIn {
  // The generation at the time the timer was started. A connection opened in the meantime raises
  // Host::generation and so makes the timer void.
  int generation;
};
using Input = std::variant<SignalingIn, LineIn, StdinClosed, PeerStateIn, CandidateIn, ControlOpenIn, ControlMessageIn,
                           FileControlIn, FileChunkIn, ReconnectIn>;

// ---- The streamed picture ---------------------------------------------------------------------

struct StreamConfig {
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  std::uint32_t fps = 30;
};

// Written by the event loop on "stub:color" and read by the streaming thread once per frame, hence
// atomic. A new colour shows from the next frame on, without a restart of the encoder.
std::atomic<std::uint32_t> g_color{0x2080e0};

// Encodes a solid picture in the current colour 30 times a second and writes it to the peer,
// until stopped. A viewer's key-frame request makes the next frame a key frame.
void stream_loop(std::stop_token stop, std::shared_ptr<WebRtcPeer> peer, StreamConfig cfg) {
  EncoderSettings settings{cfg.fps, 1'000'000, cfg.fps * 2};
  auto enc = OpenH264Encoder::create(cfg.width, cfg.height, settings);
  // Without an encoder the thread just ends; the session itself stays up, with no picture.
  if (!enc) {
    kLog.error("stub encoder kurulamadı", {{"error", enc.error().chain()}});
    return;
  }
  CapturedFrame frame;
  frame.width = cfg.width;
  frame.height = cfg.height;
  // At 30 frames a second this is 33,333,333 ns. It serves both as the pacing step and as the
  // duration given with each sample.
  const auto period = std::chrono::nanoseconds(1'000'000'000 / cfg.fps);
  auto next = std::chrono::steady_clock::now();
  std::uint64_t frames = 0;
  while (!stop.stop_requested()) {
    std::uint32_t rgb = g_color.load();
    // Four bytes a pixel: 640 x 360 needs 921,600 bytes. The size is set anew on each pass, so the
    // loop does not depend on encode leaving the buffer as it was.
    frame.pixels.resize(std::size_t{cfg.width} * cfg.height * 4);
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
      // The bytes are written in the order blue, green, red, alpha. The colour 0x2080e0 becomes e0
      // 80 20 ff.
      frame.pixels[i] = static_cast<std::uint8_t>(rgb & 0xff);
      frame.pixels[i + 1] = static_cast<std::uint8_t>((rgb >> 8) & 0xff);
      frame.pixels[i + 2] = static_cast<std::uint8_t>((rgb >> 16) & 0xff);
      frame.pixels[i + 3] = 0xff;
    }
    frame.timestamp_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Reads and clears the request in one step, so a request that arrives after this line stays
    // set and is served by the next frame.
    if (peer->keyframe_requested->exchange(false)) (*enc)->force_keyframe();
    // There are three outcomes: an error, which is logged and skips the frame, success without
    // data, which sends nothing, and an encoded picture, which goes to the peer.
    auto au = (*enc)->encode(frame);
    if (!au) {
      kLog.warn("stub encode hatası", {{"error", au.error().chain()}});
    } else if (*au) {
      auto st = peer->write_sample(std::move((*au)->data), period);
      if (!st) kLog.debug("stub write_sample hatası", {{"error", st.error().chain()}});
      ++frames;
    }
    // Stepping from the planned time rather than from now keeps the time spent on encoding from
    // adding up as drift.
    next += period;
    auto now = std::chrono::steady_clock::now();
    // After a stall the schedule restarts from now. Otherwise the loop would send the missed
    // frames in one burst to catch up.
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
  kLog.info("stub stream durdu", {{"frames", frames}});
}

// ---- The host ---------------------------------------------------------------------------------

struct Session {
  // Taken from Host::sessions, which only grows, so a number is not used for a second session in
  // the same run.
  int number = 0;
  PeerId viewer;
  std::shared_ptr<WebRtcPeer> peer;
  // Empty until the peer first reports Connected. The thread holds its own shared_ptr to the peer.
  std::optional<std::jthread> streamer;
};

struct Host {
  // main_impl fills the members from here to stream by position, so a change in their order has to
  // be made there too.
  rt::Runtime& runtime;
  rt::Sender<Input> tx;
  std::string signaling_url;
  HostId host_id;
  bool auto_accept = false;
  StreamConfig stream;

  Json status = Json{{"kind", "initializing"}};
  // Set while a session is connected and cleared by end_session; the snapshot shows null when it
  // is empty.
  std::optional<std::uint32_t> active_monitor;
  // Empty while there is no signaling connection. send_message then drops its message, and a due
  // reconnect timer takes this as leave to connect.
  std::shared_ptr<SignalingClient> client;
  int generation = 0;
  // The viewer waiting for "accept" or "reject". It is cleared once a session is started for it,
  // so pending and session do not both stand for the same viewer.
  std::optional<PeerId> pending;
  std::optional<Session> session;
  int sessions = 0;
  bool stopping = false;

  // The single made-up monitor has the size of the streamed picture. The snapshot and the
  // "monitors" message both use this, so the two agree.
  Json monitors() const {
    Json m = Json::object();
    m["index"] = 0;
    m["name"] = "stub";
    m["width"] = stream.width;
    m["height"] = stream.height;
    m["x"] = 0;
    m["y"] = 0;
    m["isPrimary"] = true;
    return Json::array({m});
  }

  void emit_snapshot() const {
    Json s = Json::object();
    s["hostId"] = format_host_id(host_id);
    // The PIN is loaded again for each snapshot instead of being held in Host, so "regenerate"
    // needs no more than a new snapshot to report the change. If loading fails, the password is
    // null.
    auto pin = load_or_generate_pin();
    s["password"] = pin ? Json(format_pin(*pin)) : Json(nullptr);
    s["status"] = status;
    s["signalingUrl"] = signaling_url;
    s["logPath"] = nullptr;
    s["monitors"] = monitors();
    s["activeMonitorIndex"] = active_monitor ? Json(*active_monitor) : Json(nullptr);
    s["autoAccept"] = auto_accept;
    s["clipboardActive"] = false;
    emit("app:snapshot", s);
  }

  // Replaces the whole status object, so a viewer_id from the previous status does not linger, and
  // emits a snapshot at once. Change the other fields the snapshot shows before calling this.
  void set_status(std::string kind, std::optional<std::string> viewer = std::nullopt) {
    Json s = Json::object();
    s["kind"] = std::move(kind);
    if (viewer) s["viewer_id"] = *viewer;
    status = std::move(s);
    emit_snapshot();
  }
};

void result(std::string_view command, const platform::Status& st) {
  Json p = Json::object();
  p["command"] = command;
  p["ok"] = st.has_value();
  if (!st) p["error"] = st.error().chain();
  emit("stub:result", p);
}

// Passes on the events of one connection, marked with its generation, until that connection's
// channel closes or the input queue takes no more. It is not cancelled on a reconnect; its late
// events are dropped by their mark.
Task<void> forward_signaling(rt::Receiver<SignalingEvent> rx, rt::Sender<Input> tx, int generation) {
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) co_return;
    Input in = SignalingIn{generation, std::move(*ev)};
    if (tx.try_send(std::move(in)) != rt::TrySend::Ok) co_return;
  }
}

Task<void> reconnect_later(rt::Sender<Input> tx, int generation, std::chrono::milliseconds delay) {
  co_await rt::sleep_for(delay);
  Input in = ReconnectIn{generation};
  tx.try_send(std::move(in));
}

Task<void> send_message(Host& h, SignalingClientMessage m) {
  if (!h.client) co_return;
  // The local copy keeps the client alive until the send has finished, whatever happens to
  // h.client meanwhile.
  auto client = h.client;
  auto st = co_await send_signaling(*client, std::move(m));
  if (!st) kLog.warn("stub signaling gönderim hatası", {{"error", st.error().chain()}});
}

// Opens a signaling connection and registers; on failure tries again a little later.
Task<void> connect(Host& h) {
  // Raised before the first await, so events from the previous connection and timers started for
  // it are out of date from here on.
  ++h.generation;
  h.client.reset();
  std::string url = h.signaling_url;
  auto conn = co_await connect_signaling(std::move(url));
  if (!conn) {
    kLog.warn("stub signaling bağlanamadı", {{"error", conn.error().chain()}});
    // The timer carries the generation just set. If "disconnect" opens another connection within
    // the 300 ms, the numbers differ and the timer does nothing.
    rt::spawn(h.runtime.executor(), "stub-reconnect", reconnect_later(h.tx, h.generation, 300ms));
    co_return;
  }
  h.client = conn->client;
  rt::spawn(h.runtime.executor(), "stub-signaling-forward",
            forward_signaling(std::move(conn->signaling_event_rx), h.tx, h.generation));
  SignalingClientMessage reg = client_msg::RegisterHost{h.host_id.str(), std::nullopt};
  co_await send_message(h, std::move(reg));
}

Task<void> end_session(Host& h) {
  if (!h.session) co_return;
  // The session is taken out of Host before the first await. Whatever the peer posts while
  // closing, such as its Closed state, then finds no matching session and does not end it a second
  // time.
  Session s = std::move(*h.session);
  h.session.reset();
  if (s.streamer) {
    s.streamer->request_stop();
    // The join makes sure that no write_sample is running when the peer is closed. It holds up the
    // event loop until the current frame and its sleep are over, about one frame period.
    s.streamer->join();
  }
  auto peer = s.peer;
  auto st = co_await peer->close();
  if (!st) kLog.debug("stub peer close hatası", {{"error", st.error().chain()}});
  // No snapshot is emitted here; callers that stay connected follow up with set_status, which then
  // shows the cleared monitor.
  h.active_monitor.reset();
  emit("stub:session_ended", Json{{"viewer_id", s.viewer.to_string()}});
}

// Ends the run on this connection: clean-up, then a fresh connection and registration.
Task<void> restart_signaling(Host& h) {
  co_await end_session(h);
  h.pending.reset();
  co_await connect(h);
}

Task<void> accept(Host& h, PeerId viewer) {
  h.pending.reset();
  // Copied into each callback below, so what this peer posts can be told from what an earlier one
  // posted. The number is used up even if creating the peer fails.
  const int number = ++h.sessions;
  h.set_status("connecting", viewer.to_string());
  std::string url = h.signaling_url;
  auto ice = co_await fetch_ice_servers(std::move(url));
  auto created = WebRtcPeer::create(h.runtime.executor(), ice);
  if (!created) {
    kLog.warn("stub peer kurulamadı", {{"error", created.error().chain()}});
    h.set_status("idle");
    co_return;
  }
  auto peer = *created;
  auto tx = h.tx;
  // The callbacks are set before create_offer, so nothing the peer reports during negotiation is
  // missed. They post to the queue and leave Host alone, as they may run outside the event loop.
  peer->on_control_open->set([tx, number] { tx.try_send(Input{ControlOpenIn{number}}); });
  peer->on_control_message->set(
      [tx, number](ClientMessage m) { tx.try_send(Input{ControlMessageIn{number, std::move(m)}}); });
  peer->on_file_control->set(
      [tx, number](FileControlMessage m) { tx.try_send(Input{FileControlIn{number, std::move(m)}}); });
  peer->on_file_chunk->set([tx, number](SharedBytes b) { tx.try_send(Input{FileChunkIn{number, std::move(b)}}); });
  peer->on_ice_candidate(
      [tx, number](std::optional<IceCandidateInit> c) { tx.try_send(Input{CandidateIn{number, std::move(c)}}); });
  peer->on_connection_state([tx, number](PeerConnectionState s) { tx.try_send(Input{PeerStateIn{number, s}}); });
  // Stored before the offer is made, so that end_session can close the peer if the offer fails.
  h.session = Session{number, viewer, peer, std::nullopt};

  auto offer = co_await peer->create_offer();
  if (!offer) {
    kLog.warn("stub offer hatası", {{"error", offer.error().chain()}});
    co_await end_session(h);
    h.set_status("idle");
    co_return;
  }
  SignalingClientMessage m = client_msg::Sdp{viewer, std::move(*offer), SdpKind::Offer};
  // The loop takes no other input until accept returns, so candidates found meanwhile wait in the
  // queue and reach the viewer after the offer.
  co_await send_message(h, std::move(m));
}

Task<void> on_viewer(Host& h, server_msg::ViewerConnected v) {
  if (h.session) {
    kLog.warn("stub: aktif oturum var, yeni viewer reddediliyor", {{"viewer_peer_id", v.viewer_peer_id.to_string()}});
    co_return;
  }
  // A viewer that arrives while another is waiting takes its place.
  h.pending = v.viewer_peer_id;
  bool proof_ok = false;
  if (v.password_proof) {
    auto pin = load_or_generate_pin();
    if (pin) {
      HostId id = h.host_id;
      std::string p = *pin;
      std::string proof = *v.password_proof;
      auto verified = co_await verify_pin_proof_async(h.runtime.blocking_pool(), std::move(id), std::move(p),
                                                      std::move(proof));
      // A failed check and a wrong proof count alike: neither accepts the viewer, who can still be
      // let in by hand.
      proof_ok = verified && *verified;
    }
  }
  Json info = Json::object();
  info["viewer_id"] = v.viewer_peer_id.to_string();
  info["has_proof"] = v.password_proof.has_value();
  info["proof_ok"] = proof_ok;
  emit("stub:viewer", info);
  if (proof_ok || h.auto_accept) {
    co_await accept(h, v.viewer_peer_id);
  } else {
    h.set_status("pending_viewer", v.viewer_peer_id.to_string());
  }
}

Task<void> on_signaling(Host& h, SignalingIn in) {
  // With generation at 5, an event marked 4 comes from a connection already given up. A
  // Disconnected among them would otherwise tear down the new connection.
  if (in.generation != h.generation) co_return;
  if (auto* d = std::get_if<signaling_event::Disconnected>(&in.event)) {
    kLog.warn("stub signaling koptu", {{"reason", d->reason}});
    co_await end_session(h);
    h.pending.reset();
    h.client.reset();
    // Makes the rest of this connection's queued events out of date. If generation 3 drops, it
    // becomes 4, the timer carries 4 and still matches, and connect then moves on to 5.
    ++h.generation;
    rt::spawn(h.runtime.executor(), "stub-reconnect", reconnect_later(h.tx, h.generation, 300ms));
    co_return;
  }
  auto& msg = std::get<signaling_event::Message>(in.event).message;
  if (auto* r = std::get_if<server_msg::HostRegistered>(&msg)) {
    emit("stub:registered", Json{{"peer_id", r->peer_id.to_string()}});
    h.set_status("idle");
  } else if (auto* v = std::get_if<server_msg::ViewerConnected>(&msg)) {
    co_await on_viewer(h, std::move(*v));
  } else if (auto* s = std::get_if<server_msg::Sdp>(&msg)) {
    // The host makes the offers, so the one description it takes is an answer from the viewer of
    // the current session.
    if (!h.session || !(s->from == h.session->viewer) || s->kind != SdpKind::Answer) {
      kLog.warn("stub: beklenmeyen SDP", {{"from", s->from.to_string()}});
      co_return;
    }
    auto desc = WebRtcPeer::parse_answer(std::move(s->sdp));
    if (!desc) {
      kLog.warn("stub: answer SDP parse hatası", {{"error", desc.error().chain()}});
      co_return;
    }
    auto peer = h.session->peer;
    auto st = co_await peer->set_remote_answer(std::move(*desc));
    if (!st) kLog.warn("stub: set_remote_answer hatası", {{"error", st.error().chain()}});
  } else if (auto* c = std::get_if<server_msg::IceCandidate>(&msg)) {
    if (!h.session || !(c->from == h.session->viewer)) co_return;
    std::optional<std::uint16_t> index;
    if (c->sdp_m_line_index) index = static_cast<std::uint16_t>(*c->sdp_m_line_index & 0xffff);
    auto peer = h.session->peer;
    auto st = co_await peer->add_ice_candidate(std::move(c->candidate), std::move(c->sdp_mid), index);
    if (!st) kLog.warn("stub: add_ice_candidate hatası", {{"error", st.error().chain()}});
  } else if (auto* p = std::get_if<server_msg::PeerDisconnected>(&msg)) {
    emit("stub:peer_disconnected", Json{{"peer_id", p->peer_id.to_string()}});
    // A waiting viewer has no peer yet, so forgetting it is enough, while the session's viewer
    // needs the full clean-up. Notices about other peers change nothing.
    if (h.pending && *h.pending == p->peer_id) {
      h.pending.reset();
      h.set_status("idle");
    } else if (h.session && h.session->viewer == p->peer_id) {
      co_await end_session(h);
      h.set_status("idle");
    }
  } else if (auto* e = std::get_if<server_msg::Error>(&msg)) {
    emit("stub:server_error",
         Json{{"code", signaling_error_code_text(e->code)}, {"message", e->message}});
    // The server may still hold the previous connection's registration for a moment after a
    // reconnect; like the host, give this connection up and register again a little later.
    if (e->code == SignalingErrorCode::HostIdInUse || e->code == SignalingErrorCode::IdleTimeout) {
      co_await end_session(h);
      h.pending.reset();
      h.client.reset();
      ++h.generation;
      rt::spawn(h.runtime.executor(), "stub-reconnect", reconnect_later(h.tx, h.generation, 500ms));
    }
  }
}

Task<void> on_peer_state(Host& h, PeerStateIn in) {
  // Drops the states of earlier peers. If session 1 is over and session 2 is running, a late
  // Failed marked 1 must not end session 2.
  if (!h.session || h.session->number != in.session) co_return;
  emit("stub:peer_state", Json{{"state", platform::webrtc::to_string(in.state)}});
  if (in.state == PeerConnectionState::Connected) {
    // Connected can be reported more than once in a session, and a second thread must not be
    // started. The jthread passes its own stop token as the first argument of stream_loop.
    if (!h.session->streamer) h.session->streamer.emplace(stream_loop, h.session->peer, h.stream);
    // Set before set_status, so the "connected" snapshot already shows the monitor.
    h.active_monitor = 0;
    h.set_status("connected", h.session->viewer.to_string());
  } else if (in.state == PeerConnectionState::Failed || in.state == PeerConnectionState::Closed) {
    co_await end_session(h);
    h.set_status("idle");
  }
}

// Commands from stdin. Returns false when the host should stop.
Task<bool> on_line(Host& h, std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // Compared after trailing spaces and carriage returns are gone, so "stop\r" matches too. The
  // trimming holds for all commands: text to be sent loses its trailing spaces.
  if (line == "stop") co_return false;
  // Both forms do the same here; the word after "accept" has no effect.
  if (line == "accept host" || line == "accept normal") {
    if (!h.pending) {
      kLog.warn("stub: accept ama pending viewer yok");
      co_return true;
    }
    PeerId viewer = *h.pending;
    co_await accept(h, viewer);
  } else if (line == "reject") {
    if (!h.pending) co_return true;
    h.pending.reset();
    co_await restart_signaling(h);
  } else if (line == "disconnect") {
    // Works without a session as well, and then simply opens a fresh connection and registers
    // again.
    co_await restart_signaling(h);
  } else if (line == "regenerate") {
    auto pin = rotate_pin();
    if (pin) h.emit_snapshot();
  } else if (line.starts_with("stub:color ")) {
    // 11 is the length of "stub:color " with its space; the offsets 18, 21 and 23 below match
    // their prefixes in the same way. Change the two together.
    auto rgb = parse_rgb(std::string_view(line).substr(11));
    if (rgb) g_color = *rgb;
    result("stub:color", rgb ? platform::Status{} : platform::fail("bad colour"));
  } else if (line.starts_with("stub:send-control ")) {
    platform::Status st = h.session ? h.session->peer->send_control(std::string_view(line).substr(18))
                                    : platform::fail("no session");
    result("stub:send-control", st);
  } else if (line.starts_with("stub:send-files-text ")) {
    platform::Status st = h.session ? h.session->peer->files_channel->send_text(std::string_view(line).substr(21))
                                    : platform::fail("no session");
    result("stub:send-files-text", st);
  } else if (line.starts_with("stub:send-files-binary ")) {
    auto bytes = from_hex(std::string_view(line).substr(23));
    // Bad hex is reported before a missing session, so that answer does not depend on the
    // connection.
    platform::Status st = !bytes       ? platform::fail("bad hex")
                          : h.session ? h.session->peer->files_channel->send_binary(*bytes)
                                      : platform::fail("no session");
    result("stub:send-files-binary", st);
  } else {
    kLog.warn("stub: bilinmeyen komut", {{"line", line}});
  }
  co_return true;
}

Task<int> run(Host& h, rt::Receiver<Input> rx) {
  // Comes before the first connection attempt, so a reader gets the host ID and PIN even if the
  // server cannot be reached.
  h.emit_snapshot();
  co_await connect(h);
  for (;;) {
    auto in = co_await rx.recv();
    if (!in || std::holds_alternative<StdinClosed>(*in)) break;
    if (auto* s = std::get_if<SignalingIn>(&*in)) {
      co_await on_signaling(h, std::move(*s));
    } else if (auto* l = std::get_if<LineIn>(&*in)) {
      if (!co_await on_line(h, std::move(l->line))) break;
    } else if (auto* p = std::get_if<PeerStateIn>(&*in)) {
      co_await on_peer_state(h, *p);
    } else if (auto* c = std::get_if<CandidateIn>(&*in)) {
      // A candidate of an earlier peer, or the empty one, is not sent.
      if (!h.session || h.session->number != c->session || !c->candidate) continue;
      SignalingClientMessage m = client_msg::IceCandidate{h.session->viewer, std::move(c->candidate->candidate),
                                                          std::move(c->candidate->sdp_mid),
                                                          c->candidate->sdp_mline_index};
      co_await send_message(h, std::move(m));
    } else if (auto* o = std::get_if<ControlOpenIn>(&*in)) {
      if (!h.session || h.session->number != o->session) continue;
      Json msg = Json::object();
      msg["type"] = "monitors";
      msg["monitors"] = h.monitors();
      msg["active_index"] = 0;
      auto st = h.session->peer->send_control(json::dump_compact(msg));
      if (!st) kLog.warn("stub: monitors mesajı gönderilemedi", {{"error", st.error().chain()}});
      emit("stub:control_open", Json::object());
    } else if (auto* cm = std::get_if<ControlMessageIn>(&*in)) {
      if (std::holds_alternative<ClientMessage::RequestControl>(cm->message.value))
        emit("app:control_request", nullptr);
      emit("stub:control_message", Json{{"debug", debug_string(cm->message)}});
    } else if (auto* fc = std::get_if<FileControlIn>(&*in)) {
      auto text = to_json(fc->message);
      // If the message cannot be turned into JSON, the event still goes out, with an empty string.
      emit("stub:file_control", Json{{"json", text ? *text : std::string()}});
    } else if (auto* fb = std::get_if<FileChunkIn>(&*in)) {
      const auto& b = *fb->bytes;
      emit("stub:file_chunk", Json{{"bytes", b.size()}, {"hex", to_hex(b.data(), b.size())}});
    } else if (auto* r = std::get_if<ReconnectIn>(&*in)) {
      // Both conditions must hold: no newer connection attempt since the timer was started, and no
      // client at present.
      if (r->generation == h.generation && !h.client) co_await connect(h);
    }
  }
  // Emitted before the clean-up, so the last snapshot still shows the active monitor if a viewer
  // was connected.
  h.set_status("shutting_down");
  co_await end_session(h);
  h.client.reset();
  co_return 0;
}

HostId load_host_id() {
  // An empty variable counts as unset. A value that does not parse ends the program with status 2
  // instead of falling back to another ID the tests do not expect.
  if (const char* fixed = std::getenv("VORLAN_E2E_HOST_ID"); fixed && *fixed) {
    auto parsed = HostId::parse(fixed);
    if (auto* id = std::get_if<HostId>(&parsed)) return *id;
    std::fprintf(stderr, "VORLAN_E2E_HOST_ID is no host ID: %s\n", fixed);
    std::exit(2);
  }
  // The host ID file as the host keeps it: ten digits in <ProgramData>/Vorlan/host.id.
  auto path = host_file_path("host.id");
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[64] = {};
    // Reads at most 63 bytes. A missing file or contents that do not parse lead to a new ID below,
    // which overwrites the file.
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    auto parsed = HostId::parse(std::string_view(buf, n));
    if (auto* id = std::get_if<HostId>(&parsed)) return *id;
  }
  std::random_device rd;
  // The first digit is 1 to 9, so the ID has no leading zero; the nine that follow are 0 to 9.
  std::string digits(1, static_cast<char>('1' + rd() % 9));
  while (digits.size() < 10) digits += static_cast<char>('0' + rd() % 10);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // If the file cannot be written, the new ID still serves this run, but the next start will not
  // find it.
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(digits.data(), 1, digits.size(), f);
    std::fclose(f);
  }
  return HostId::from_digits_unchecked(digits);
}

int main_impl(int argc, char** argv) {
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // The option without a value falls through to the usage message, as does any unknown argument.
    if (a == "--signaling-url" && i + 1 < argc) {
      url = argv[++i];
    } else {
      std::fprintf(stderr, "usage: vorlan-e2e-stub-host --signaling-url <ws url>\n");
      return 2;
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: vorlan-e2e-stub-host --signaling-url <ws url>\n");
    return 2;
  }
  const char* filter = std::getenv("VORLAN_LOG");
  platform::log::set_filter(platform::log::Filter::parse(filter && *filter ? filter : "info"));
  platform::log::add_sink(std::make_shared<platform::log::ConsoleSink>());

  StreamConfig stream;
  if (const char* c = std::getenv("VORLAN_E2E_STUB_COLOR")) {
    // A colour that does not parse leaves the default in place.
    if (auto rgb = parse_rgb(c)) g_color = *rgb;
  }
  if (const char* s = std::getenv("VORLAN_E2E_STUB_SIZE")) {
    unsigned w = 0, hgt = 0;
    // Both sides must be even, since H.264 4:2:0 video stores colour at half the width and height,
    // and at least 16. "641x360" is ignored as a whole and leaves 640x360.
    if (std::sscanf(s, "%ux%u", &w, &hgt) == 2 && w >= 16 && hgt >= 16 && w % 2 == 0 && hgt % 2 == 0) {
      stream.width = w;
      stream.height = hgt;
    }
  }
  const char* aa = std::getenv("VORLAN_AUTO_ACCEPT");
  std::string auto_accept = aa ? aa : "";

  rt::Runtime runtime(2, 2);
  auto [tx, rx] = rt::unbounded_channel<Input>();
  // The comparison is exact, so "TRUE" or "on" leaves automatic acceptance off.
  Host host{runtime, tx, url, load_host_id(), auto_accept == "1" || auto_accept == "true" || auto_accept == "yes",
            stream};

  // Stdin is read on a thread of its own; a blocked read does not hold the exit back.
  std::thread([tx = tx] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (tx.try_send(Input{LineIn{line}}) != rt::TrySend::Ok) return;
    }
    tx.try_send(Input{StdinClosed{}});
  }).detach();

  auto fut = boost::asio::co_spawn(runtime.executor(), run(host, std::move(rx)), boost::asio::use_future);
  // Stays 1 if run ends with an exception, which get() throws again here.
  int rc = 1;
  try {
    rc = fut.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stub host failed: %s\n", e.what());
  }
  // _Exit runs no destructors or exit handlers and need not flush stdio, so without this the last
  // events could be lost when stdout is a pipe.
  std::fflush(stdout);
  // The stdin thread may still hold a sender; the process ends here rather than waiting for it.
  std::_Exit(rc);
}

}  // namespace
}  // namespace vorlan

int main(int argc, char** argv) { return vorlan::main_impl(argc, argv); }
