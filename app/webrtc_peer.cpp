/*
 * Sets up and runs the host's side of one viewer connection: video goes out on a track, and
 * messages on two data channels are parsed and passed to callback slots. create() wires everything
 * before the peer object exists, so its handlers capture the shared slots and the key-frame flag,
 * not the peer. Incoming text either reaches a slot or produces a reply that goes back on the same
 * channel. Signaling starts with create_offer() and goes on with the viewer's answer and
 * candidates; close() empties the slots before it closes the connection. New peers take their
 * local addresses from process-wide settings behind a mutex.
 */
#include "app/webrtc_peer.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace webrtc = platform::webrtc;
namespace runtime = platform::runtime;
using platform::fail;

namespace {

constexpr platform::log::Target kLog{"vorlan_app_lib::webrtc_peer"};

std::mutex g_settings_mu;
// Empty until the first read or an explicit set; that is how the getter knows whether the
// environment still has to be read.
std::optional<WebRtcPeerSettings> g_settings;

// Splits the list at commas, trims each item and skips blank ones: "a, ,b" gives two entries. An
// unset or blank variable gives an empty list. The items are not checked as addresses here.
WebRtcPeerSettings settings_from_env() {
  WebRtcPeerSettings s;
  if (const char* env = std::getenv("VORLAN_ICE_LOCAL_ADDRESSES")) {
    std::string_view rest(env);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = platform::utf8::trim(rest.substr(0, comma));
      if (!item.empty()) s.local_addresses.emplace_back(item);
      // The last item has no comma after it. Without this stop, npos + 1 would wrap to 0, nothing
      // would be removed from `rest`, and the loop would not end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return s;
}

webrtc::VideoCodec h264_codec() {
  webrtc::VideoCodec c;
  c.payload_type = 96;
  c.encoding_name = "H264";
  // The usual RTP clock for video: a frame lasting 1/30 s advances the time stamp by 3000 ticks.
  c.clock_rate = 90000;
  // Packetization mode 1 allows a NAL unit larger than one packet to be sent in fragments. The
  // encoder's stream has to fit the profile and level offered here.
  c.fmtp = {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}};
  // "nack" asks for lost packets again, "nack pli" and "ccm fir" ask for a key frame, and the last
  // two carry bandwidth feedback.
  c.rtcp_feedback = {"nack", "nack pli", "ccm fir", "goog-remb", "transport-cc"};
  c.retransmission = true;
  // The "transport-cc" feedback refers to sequence numbers carried in this header extension, so
  // the two belong together.
  c.transport_wide_cc_extension = true;
  return c;
}

// --- the data-channel handlers ---

void on_input_message(webrtc::DataChannel& channel, webrtc::Message msg,
                      const std::shared_ptr<CallbackSlot<void(ClientMessage)>>& slot) {
  // Binary data has no meaning on "control": it is dropped without a reply.
  if (!msg.is_text) {
    kLog.debug("DC binary mesajı (ignore)", {{"bytes", msg.size()}});
    return;
  }
  std::string text = platform::utf8::lossy(msg.text());
  // The slot's callback runs inside this call, so a slow callback holds up the handlers queued
  // behind it for this peer.
  auto reply = webrtc_handlers::control_text_reply(text, *slot);
  if (!reply) return;
  if (auto st = channel.send_text(*reply); !st) kLog.warn("DC yanıt gönderme hatası", {{"error", st.error()}});
}

void on_files_message(webrtc::DataChannel& channel, webrtc::Message msg,
                      const std::shared_ptr<CallbackSlot<void(FileControlMessage)>>& control,
                      const std::shared_ptr<CallbackSlot<void(SharedBytes)>>& chunk, RepeatedWarning& unreadable) {
  // The message type alone tells the two uses apart: binary is file data, handed on unparsed as a
  // shared buffer, and text is a control message.
  if (!msg.is_text) {
    // get() returns a reference of its own, so a clear() or set() on another thread cannot destroy
    // the function while it runs.
    if (auto fn = chunk->get())
      (*fn)(msg.data);
    else
      kLog.debug("files chunk geldi ama callback yok", {{"bytes", msg.size()}});
    return;
  }
  std::string text = platform::utf8::lossy(msg.text());
  auto reply = webrtc_handlers::files_text_reply(text, *control, unreadable);
  if (!reply) return;
  if (auto st = channel.send_text(*reply); !st) kLog.warn("files response gönderilemedi", {{"error", st.error()}});
}

}  // namespace

namespace webrtc_handlers {

// Parsing comes first, so only text that is not a viewer message can be answered: "ping:17" gives
// "pong:17" and "hello" gives "echo:hello". A message that parses gets no reply, even when no
// callback is set.
std::optional<std::string> control_text_reply(const std::string& text, const CallbackSlot<void(ClientMessage)>& slot) {
  auto parsed = parse_client_message(text);
  if (parsed) {
    if (auto fn = slot.get())
      (*fn)(std::move(*parsed));
    else
      kLog.debug("input mesajı geldi ama callback yok", {{"input", log_string(*parsed)}});
    return std::nullopt;
  }
  // A JSON object that did not read as a viewer message may still carry clipboard text: only its size
  // is logged. Other texts (the ping and echo probes) are logged as they are.
  auto first = text.find_first_not_of(" \t\r\n");
  // Leading white space is skipped, so an indented object is still recognised. Text made only of
  // white space finds no first character and counts as plain text.
  bool object = first != std::string::npos && text[first] == '{';
  kLog.debug("DC text mesajı (input değil)",
             {{"text", object ? fmt::format("<{} bytes>", text.size()) : text}});
  if (text.size() >= 5 && text.compare(0, 5, "ping:") == 0) return "pong:" + text.substr(5);
  return "echo:" + text;
}

// A message that parses returns no reply from here; an answer to it has to be sent separately, for
// example with send_file_control().
std::optional<std::string> files_text_reply(const std::string& text, const CallbackSlot<void(FileControlMessage)>& slot,
                                            RepeatedWarning& unreadable) {
  auto parsed = parse_file_control(text);
  if (!parsed) {
    const std::string error = parsed.error().display();
    unreadable.warn({{"error", text_excerpt(error)}, {"raw", text_excerpt(text)}});
    // An offer always gets its answer, so the viewer does not wait for one for ever.
    return unreadable_offer_reject(text, error);
  }
  if (auto fn = slot.get())
    (*fn)(std::move(*parsed));
  else
    kLog.debug("files control geldi ama callback yok");
  return std::nullopt;
}

}  // namespace webrtc_handlers

RepeatedWarning::RepeatedWarning(std::string_view target, std::string message, std::size_t first)
    : target_(target), message_(std::move(message)), first_(first) {}

RepeatedWarning::~RepeatedWarning() {
  // With 37 suppressed and the last count line at 10, this logs 37; with exactly 10 it logs
  // nothing. No lock is taken, because no warn() may still be running when the object is
  // destroyed.
  if (suppressed_ > reported_) log_count(suppressed_);
}

// With `first_` at 5, calls 1 to 5 are logged in full, call 15 brings the suppressed count to 10
// and logs it, and call 105 logs 100. The decision is made under the lock and the writing happens
// after it, so slow log output does not block other callers.
void RepeatedWarning::warn(std::vector<platform::log::Field> fields) {
  std::uint64_t report = 0;
  bool in_full = false;
  {
    std::lock_guard lk(mu_);
    if (seen_++ < first_) {
      in_full = true;
    } else if (++suppressed_ == next_report_) {
      // Zero can stand for "nothing to report" because the thresholds start at 10. `reported_`
      // remembers the value for the destructor's comparison.
      report = reported_ = suppressed_;
      // Near the top of the range the threshold is pinned to the maximum; a wrapped product could
      // be a smaller number that the count has already passed.
      next_report_ = next_report_ > UINT64_MAX / 10 ? UINT64_MAX : next_report_ * 10;
    }
  }
  if (in_full) {
    if (platform::log::enabled(target_, platform::log::Level::Warn))
      platform::log::write(platform::log::Level::Warn, target_, message_, std::move(fields));
    return;
  }
  if (report) log_count(report);
}

// The count comes in as an argument because warn() calls this without the lock, when another
// thread may already have raised `suppressed_`.
void RepeatedWarning::log_count(std::uint64_t count) const {
  if (!platform::log::enabled(target_, platform::log::Level::Warn)) return;
  platform::log::write(platform::log::Level::Warn, target_, "repeated warnings suppressed",
                       {{"warning", message_}, {"suppressed", count}});
}

webrtc::ReceiveBudget control_receive_budget() {
  return {.max_in_stack = kControlMaxInStack,
          .per_second = kControlMessagesPerSecond,
          .droppable = [](std::span<const std::uint8_t> bytes) {
            // A move is a few dozen bytes; nothing longer is read here.
            if (bytes.size() > 256) return false;
            // The view only borrows the bytes for the parse. Text that does not parse gives false,
            // so it is treated like a key or button and is not droppable.
            auto m = parse_client_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            return m && std::holds_alternative<ClientMessage::MouseMove>(m->value);
          }};
}

// The check and the fill share one lock, so two threads cannot both read the environment. The
// caller gets a copy and can use it without the lock.
WebRtcPeerSettings webrtc_peer_settings() {
  std::lock_guard lk(g_settings_mu);
  if (!g_settings) g_settings = settings_from_env();
  return *g_settings;
}

// Replaces the whole settings value. Called before the first read, it keeps the environment
// variable from being consulted at all.
void set_webrtc_peer_settings(WebRtcPeerSettings s) {
  std::lock_guard lk(g_settings_mu);
  g_settings = std::move(s);
}

// Collects the pieces while create() can still fail, so a half-built peer never exists and the
// constructor can fill its const members in one go.
struct WebRtcPeer::Parts {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<webrtc::DataChannel> control;
  std::shared_ptr<webrtc::DataChannel> files;
  std::shared_ptr<CallbackSlot<void(ClientMessage)>> on_control_message;
  std::shared_ptr<CallbackSlot<void()>> on_control_open;
  std::shared_ptr<CallbackSlot<void(FileControlMessage)>> on_file_control;
  std::shared_ptr<CallbackSlot<void(SharedBytes)>> on_file_chunk;
  std::shared_ptr<std::atomic<bool>> keyframe_requested;
};

// `rtcp_task_` starts as true because create() has already registered the key-frame handler;
// stop_rtcp() uses it to remove that handler once.
WebRtcPeer::WebRtcPeer(Parts p)
    : peer_connection(std::move(p.pc)),
      control_channel(std::move(p.control)),
      files_channel(std::move(p.files)),
      on_control_message(std::move(p.on_control_message)),
      on_control_open(std::move(p.on_control_open)),
      on_file_control(std::move(p.on_file_control)),
      on_file_chunk(std::move(p.on_file_chunk)),
      keyframe_requested(std::move(p.keyframe_requested)),
      rtcp_task_(true) {}

WebRtcPeer::~WebRtcPeer() = default;  // the connection closes itself when it is released

// Each failure returns at once and releases what was built so far. The slots come back empty: fill
// them before negotiating, or early messages are only logged at debug level.
Result<std::shared_ptr<WebRtcPeer>> WebRtcPeer::create(runtime::Executor ex,
                                                       const std::vector<IceServerEntry>& ice_servers) {
  webrtc::Config cfg;
  for (const auto& s : ice_servers) cfg.ice_servers.push_back({s.urls, s.username, s.credential});
  cfg.video = h264_codec();
  cfg.stream_id = "vorlan";
  cfg.track_id = "video";
  // Read once per peer, so a later change of the settings does not reach this connection.
  cfg.local_addresses = webrtc_peer_settings().local_addresses;
  cfg.max_message_size = kMaxChannelMessage;

  auto pc = webrtc::PeerConnection::create(std::move(ex), std::move(cfg));
  if (!pc) return fail("RTCPeerConnection oluşturulamadı: {}", pc.error().display());

  Parts p;
  p.pc = *pc;
  p.keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  // The RTCP side: every PLI and FIR raises the flag; several before the next frame count once.
  p.pc->on_keyframe_request([flag = p.keyframe_requested](webrtc::KeyframeRequestKind kind) {
    // exchange() returns the old value, so only the change from false to true is logged. A second
    // request before the flag is cleared leaves it true and adds no line.
    if (!flag->exchange(true))
      kLog.debug("RTCP keyframe request alındı → flag set",
                 {{"kind", kind == webrtc::KeyframeRequestKind::Pli ? "PLI" : "FIR"}});
  });

  // The channels are created before any offer, because an offer only describes data transport if a
  // channel exists by then.
  auto control = p.pc->create_data_channel("control");
  if (!control) return fail("data channel oluşturulamadı: {}", control.error().display());
  p.control = *control;
  // A viewer that floods "control" with large texts must not starve its own input behind them.
  p.control->set_inbox_limit(kControlInboxLimit);
  // Nor hold the host's thread and memory with small ones beyond real use.
  p.control->set_receive_budget(control_receive_budget());
  // The handlers below look into the slot at every event, so a callback can be set, replaced or
  // cleared after this wiring is done.
  p.on_control_message = std::make_shared<CallbackSlot<void(ClientMessage)>>();
  p.on_control_open = std::make_shared<CallbackSlot<void()>>();
  {
    const std::string label = p.control->label();
    // The channel arrives as a parameter and is not captured: a captured shared pointer would make
    // the channel keep itself alive.
    p.control->on_open([label, slot = p.on_control_open](webrtc::DataChannel&) {
      kLog.info("data channel açıldı", {{"label", label}});
      // An opening is not replayed: a callback stored after this point is not called for it.
      if (auto fn = slot->get()) (*fn)();
    });
    p.control->on_close([label](webrtc::DataChannel&) { kLog.info("data channel kapandı", {{"label", label}}); });
    p.control->on_message([slot = p.on_control_message](webrtc::DataChannel& ch, webrtc::Message m) {
      on_input_message(ch, std::move(m), slot);
    });
  }

  auto files = p.pc->create_data_channel("files");
  if (!files) return fail("files data channel oluşturulamadı: {}", files.error().display());
  p.files = *files;
  p.on_file_control = std::make_shared<CallbackSlot<void(FileControlMessage)>>();
  p.on_file_chunk = std::make_shared<CallbackSlot<void(SharedBytes)>>();
  {
    const std::string label = p.files->label();
    p.files->on_open([label](webrtc::DataChannel&) { kLog.info("files data channel açıldı", {{"label", label}}); });
    p.files->on_close([label](webrtc::DataChannel&) { kLog.info("files data channel kapandı", {{"label", label}}); });
    // Owned by the message handler alone, so each peer has its own count. It is shared because a
    // RepeatedWarning cannot be copied and the lambda holding it must stay copyable.
    auto unreadable = std::make_shared<RepeatedWarning>(kLog.name, "files control JSON parse hatası");
    p.files->on_message([control = p.on_file_control, chunk = p.on_file_chunk, unreadable](webrtc::DataChannel& ch,
                                                                                            webrtc::Message m) {
      on_files_message(ch, std::move(m), control, chunk, *unreadable);
    });
  }

  kLog.info("WebRtcPeer hazır", {{"stun", fallback_stun_url()},
                                 {"codec", "H.264 Constrained Baseline (42e01f)"},
                                 {"dc_labels", "[\"control\", \"files\"]"}});
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<WebRtcPeer>(new WebRtcPeer(std::move(p)));
}

Task<Result<std::string>> WebRtcPeer::create_offer() {
  // This copy keeps the connection alive across the awaits; nothing below reads the peer object
  // again.
  auto pc = peer_connection;
  auto offer = co_await pc->create_offer();
  if (!offer) co_return fail("create_offer başarısız: {}", offer.error().display());
  // A parse failure and a refusal by the connection carry the same message prefix, so only the
  // inner text tells them apart.
  auto desc = SessionDescription::parse(webrtc::SdpType::Offer, std::move(*offer));
  if (!desc) co_return fail("set_local_description(offer) başarısız: {}", desc.error().display());
  auto st = co_await pc->set_local_description(*desc);
  if (!st) co_return fail("set_local_description(offer) başarısız: {}", st.error().display());
  // The text is read back because the stack's own description may differ from the offer, for
  // example by candidates gathered already.
  auto local = pc->local_description();
  if (!local) co_return fail("local_description boş döndü");
  co_return std::move(*local);
}

// Needs no peer, so a malformed answer can be turned down before any connection sees it.
Result<SessionDescription> WebRtcPeer::parse_answer(std::string sdp) {
  return SessionDescription::parse(webrtc::SdpType::Answer, std::move(sdp));
}

// Valid only after create_offer() has set the local description, since an answer needs an
// outstanding offer.
Task<Status> WebRtcPeer::set_remote_answer(SessionDescription answer) {
  auto pc = peer_connection;
  auto st = co_await pc->set_remote_description(answer);
  if (!st) co_return fail("set_remote_description(answer) başarısız: {}", st.error().display());
  co_return Status{};
}

Task<Status> WebRtcPeer::add_ice_candidate(std::string candidate, std::optional<std::string> sdp_mid,
                                           std::optional<std::uint16_t> sdp_mline_index) {
  // Nothing is awaited here and the member is read directly, so the peer has to be alive while
  // this task runs.
  auto st = peer_connection->add_ice_candidate({std::move(candidate), std::move(sdp_mid), sdp_mline_index});
  if (!st) co_return fail("add_ice_candidate başarısız: {}", st.error().display());
  co_return Status{};
}

// Converts the stack's candidate to the form sent to the viewer; a missing m-line index becomes 0.
void WebRtcPeer::on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler) {
  peer_connection->on_ice_candidate([handler = std::move(handler)](std::optional<webrtc::IceCandidate> c) {
    if (!c) {
      handler(std::nullopt);
      return;
    }
    // One bundled transport: no media-stream identifier, and its m-line index.
    handler(IceCandidateInit{std::move(c->candidate), std::string(), c->sdp_mline_index.value_or(0)});
  });
}

void WebRtcPeer::on_connection_state(std::function<void(PeerConnectionState)> handler) {
  peer_connection->on_connection_state(std::move(handler));
}

Status WebRtcPeer::send_control(std::string_view text) {
  if (auto st = control_channel->send_text(text); !st)
    return fail("control DC send_text başarısız: {}", st.error().display());
  return {};
}

// Does not look at the queue's fill level, so a control message can still be queued while
// send_file_chunk() is waiting.
Status WebRtcPeer::send_file_control(const FileControlMessage& message) {
  auto text = to_json(message);
  if (!text) return fail("FileControlMessage JSON encode: {}", text.error().display());
  if (auto st = files_channel->send_text(*text); !st)
    return fail("files DC send_text başarısız: {}", st.error().display());
  return {};
}

Task<Status> WebRtcPeer::send_file_chunk(std::vector<std::uint8_t> frame, std::chrono::milliseconds max_wait) {
  auto channel = files_channel;
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  // A channel that is no longer open ends the wait at once, and send_binary() then reports the
  // failure. The level is checked before sending, so one frame may take the queue past the 4 MiB
  // mark.
  while (channel->state() == webrtc::DataChannelState::Open && channel->buffered_amount() > kFilesHighWater) {
    // Checked only while the queue is too full: a `max_wait` of zero still sends when there is
    // room and fails otherwise.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return fail("files DC send binary başarısız: {}", "the send queue stayed full");
    co_await runtime::sleep_for(std::chrono::milliseconds(2));
  }
  if (auto st = channel->send_binary(frame); !st)
    co_return fail("files DC send binary başarısız: {}", st.error().display());
  co_return Status{};
}

Status WebRtcPeer::write_sample(std::vector<std::uint8_t> access_unit, std::chrono::nanoseconds duration) {
  if (auto st = peer_connection->write_sample(std::move(access_unit), duration); !st)
    return fail("track.write_sample başarısız: {}", st.error().display());
  return {};
}

// The flag is taken under the lock, so of several callers only the first removes the handler; the
// connection is called after the lock is released.
void WebRtcPeer::stop_rtcp() {
  bool had;
  {
    std::lock_guard lk(rtcp_mu_);
    had = std::exchange(rtcp_task_, false);
  }
  if (had) peer_connection->on_keyframe_request({});
}

Task<Status> WebRtcPeer::close(boost::asio::thread_pool* blocking_pool) {
  stop_rtcp();
  // Emptied before the connection closes, so messages that arrive during the shutdown find no
  // callback. A callback already running finishes on its own reference.
  on_control_message->clear();
  on_control_open->clear();
  on_file_control->clear();
  on_file_chunk->clear();
  Status st;
  if (blocking_pool) {
    // The pipeline's way down to NULL waits for its streaming threads: not on a runtime worker.
    auto channel = runtime::oneshot<Status>();
    runtime::Sender<Status> tx = std::move(channel.first);
    runtime::Receiver<Status> rx = std::move(channel.second);
    // The job holds its own reference to the connection, so it does not depend on the peer object
    // still being there.
    boost::asio::post(*blocking_pool, [tx = std::move(tx), pc = peer_connection]() mutable { tx.try_send(pc->close()); });
    auto receiving = rx.recv();
    auto got = co_await std::move(receiving);
    // An empty result means the sender went away without sending, as when the pool discards the
    // job; it becomes an error.
    st = got ? std::move(*got) : Status(fail("the close job did not run"));
  } else {
    // Without a pool the close runs on the calling thread and may block it.
    st = peer_connection->close();
  }
  if (!st) co_return fail("peer close başarısız: {}", st.error().display());
  co_return Status{};
}

}  // namespace vorlan
