/*
 * Translates signaling messages between JSON text and typed variants, and runs the connection that
 * carries them. Incoming text frames go from the stream task through the test hook and
 * read_server_message into the event queue; outgoing messages go from send_signaling through the
 * outbound queue to the sink task, which writes them as JSON. connect_signaling builds both queues
 * and starts both tasks on one shared socket. Each task runs inside guarded, which reports an
 * escaped exception as Disconnected unless the task was aborted.
 */
#include "app/signaling_client.h"

#include <cctype>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/net/url.h"
#include "platform/net/ws.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace rt = platform::runtime;
namespace json = platform::json;
namespace net = platform::net;
using platform::fail;
using rt::Task;

namespace {

constexpr platform::log::Target kLog{"vorlan_app_lib::signaling_client"};

// Returns -1 for anything but a hex digit, so the sign must be tested before digits are combined.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- reading -----------------------------------------------------------------------------

Result<PeerId> peer_id_member(const json::ObjectReader& r, std::string_view key) {
  auto s = r.str(key);
  if (!s) return fail(s.error());
  auto id = PeerId::parse(*s);
  if (!id) return fail("field `{}`: invalid UUID `{}`", key, *s);
  return *id;
}

Result<SdpKind> kind_member(const json::ObjectReader& r) {
  auto s = r.str("kind");
  if (!s) return fail(s.error());
  if (*s == "offer") return SdpKind::Offer;
  if (*s == "answer") return SdpKind::Answer;
  return fail("unknown variant `{}`, expected `offer` or `answer`", *s);
}

// A failed Result means the member cannot be used; an empty optional inside a good Result means it
// was left out. The UINT32_MAX bound is what lets the cast narrow without losing bits.
Result<std::optional<std::uint32_t>> m_line_member(const json::ObjectReader& r) {
  auto v = r.opt_uint("sdp_m_line_index", UINT32_MAX);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**v));
}

// Parses the text and finds the tag; `tags` lists the accepted ones.
Result<std::pair<json::Json, std::string>> open_tagged(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  // Refusing non-objects here is what lets r below, and the readers that call this function,
  // dereference ObjectReader::of without a check.
  if (!doc->is_object()) return fail("invalid type: {}, expected a message object", json::kind_name(*doc));
  auto r = json::ObjectReader::of(*doc);
  auto tag = r->str("type");
  if (!tag) return fail(tag.error());
  std::string t = *tag;
  return std::pair<json::Json, std::string>(std::move(*doc), std::move(t));
}

// Declares var in the enclosing scope, or returns the error from the enclosing function. It
// expands to several statements, so it needs a braced block around it and a fresh name per scope;
// expr is evaluated once.
#define TRY_ASSIGN(var, expr)          \
  auto var##_r = (expr);               \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = std::move(*var##_r)

// ---- writing -----------------------------------------------------------------------------

struct Writer {
  // Holds an object still missing its closing brace. The constructor has already written the type
  // member, so each later member can start with a comma without asking whether it is the first.
  // Writer("sdp") followed by num("n", 7) and done() gives {"type":"sdp","n":7}.
  std::string out;
  explicit Writer(std::string_view type) {
    out = "{\"type\":";
    json::append_quoted(out, type);
  }
  void str(std::string_view key, std::string_view v) {
    out += ',';
    json::append_quoted(out, key);
    out += ':';
    json::append_quoted(out, v);
  }
  // An empty optional leaves the member out instead of writing null; an optional holding an empty
  // string is still written.
  void opt_str(std::string_view key, const std::optional<std::string>& v) {
    if (v) str(key, *v);
  }
  void num(std::string_view key, std::uint64_t v) {
    out += ',';
    json::append_quoted(out, key);
    out += ':';
    out += std::to_string(v);
  }
  void opt_num(std::string_view key, const std::optional<std::uint32_t>& v) {
    if (v) num(key, *v);
  }
  std::string done() {
    out += '}';
    return std::move(out);
  }
};

std::function<void(std::string_view)>& frame_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
std::mutex& frame_hook_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// ---- PeerId --------------------------------------------------------------------------------

std::optional<PeerId> PeerId::parse(std::string_view text) {
  std::string_view s = text;
  // The nine-character prefix is compared in lower case, so URN:UUID: passes too.
  if (s.size() > 9) {
    std::string prefix(s.substr(0, 9));
    for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix == "urn:uuid:") s.remove_prefix(9);
  }
  // 38 is the 36 hyphenated characters plus two braces. Braces around 32 bare digits make 34 and
  // match no accepted length.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison refuses both a missing dash and a dash out of place. The 32 characters
      // collected are not yet known to be hex digits.
      if (dash_pos != (s[i] == '-')) return std::nullopt;
      if (!dash_pos) hex += s[i];
    }
  } else if (s.size() == 32 && text.size() == 32) {
    // Bare digits count only when they are the whole input: with urn:uuid: in front, text has 41
    // characters and the test fails.
    hex = std::string(s);
  } else {
    return std::nullopt;
  }
  PeerId id;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    // Tested before the shift because hex_value reports a bad digit as -1. The pair 3f becomes 3
    // << 4 | 15, which is 63. Version and variant bits are not examined.
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string PeerId::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // The dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
    // parse insists on, so the output can be read back.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

std::string_view sdp_kind_text(SdpKind k) { return k == SdpKind::Offer ? "offer" : "answer"; }

namespace {
// One table serves both directions. A code without an entry would be written as an empty string,
// which parse_signaling_error_code refuses, so a new enumerator needs a row here.
constexpr std::pair<SignalingErrorCode, std::string_view> kCodes[] = {
    {SignalingErrorCode::HostIdInUse, "host_id_in_use"},   {SignalingErrorCode::HostNotFound, "host_not_found"},
    {SignalingErrorCode::AlreadyRegistered, "already_registered"},
    {SignalingErrorCode::NotRegistered, "not_registered"}, {SignalingErrorCode::InvalidMessage, "invalid_message"},
    {SignalingErrorCode::PeerNotFound, "peer_not_found"},  {SignalingErrorCode::RateLimited, "rate_limited"},
    {SignalingErrorCode::IdleTimeout, "idle_timeout"},
};
}  // namespace

std::string_view signaling_error_code_text(SignalingErrorCode c) {
  for (const auto& [code, text] : kCodes)
    if (code == c) return text;
  return "";
}

std::optional<SignalingErrorCode> parse_signaling_error_code(std::string_view text) {
  for (const auto& [code, t] : kCodes)
    if (t == text) return code;
  return std::nullopt;
}

// ---- messages ------------------------------------------------------------------------------

Result<SignalingServerMessage> read_server_message(std::string_view text) {
  // opened must last for the whole read, because doc and tag are references into it.
  TRY_ASSIGN(opened, open_tagged(text));
  auto& [doc, tag] = opened;
  auto r = *json::ObjectReader::of(doc);
  if (tag == "host_registered") {
    TRY_ASSIGN(id, peer_id_member(r, "peer_id"));
    return server_msg::HostRegistered{id};
  }
  if (tag == "viewer_connected") {
    TRY_ASSIGN(id, peer_id_member(r, "viewer_peer_id"));
    TRY_ASSIGN(proof, r.opt_str("password_proof"));
    return server_msg::ViewerConnected{id, std::move(proof)};
  }
  if (tag == "host_ready") {
    TRY_ASSIGN(id, peer_id_member(r, "host_peer_id"));
    return server_msg::HostReady{id};
  }
  if (tag == "sdp") {
    TRY_ASSIGN(from, peer_id_member(r, "from"));
    TRY_ASSIGN(sdp, r.str("sdp"));
    TRY_ASSIGN(kind, kind_member(r));
    return server_msg::Sdp{from, std::move(sdp), kind};
  }
  if (tag == "ice_candidate") {
    TRY_ASSIGN(from, peer_id_member(r, "from"));
    TRY_ASSIGN(candidate, r.str("candidate"));
    TRY_ASSIGN(mid, r.opt_str("sdp_mid"));
    TRY_ASSIGN(index, m_line_member(r));
    return server_msg::IceCandidate{from, std::move(candidate), std::move(mid), index};
  }
  if (tag == "peer_disconnected") {
    TRY_ASSIGN(id, peer_id_member(r, "peer_id"));
    return server_msg::PeerDisconnected{id};
  }
  if (tag == "error") {
    TRY_ASSIGN(code_text, r.str("code"));
    auto code = parse_signaling_error_code(code_text);
    // An unlisted code fails the whole message, so the stream task logs and skips that frame and
    // the runner gets no event for it.
    if (!code) return fail("unknown variant `{}` for field `code`", code_text);
    TRY_ASSIGN(message, r.str("message"));
    return server_msg::Error{*code, std::move(message)};
  }
  return fail("unknown variant `{}` for field `type`", tag);
}

// The sdp and ice_candidate tags exist in both directions and differ in the address member: target
// here, from in read_server_message.
Result<SignalingClientMessage> read_client_message(std::string_view text) {
  TRY_ASSIGN(opened, open_tagged(text));
  auto& [doc, tag] = opened;
  auto r = *json::ObjectReader::of(doc);
  if (tag == "register_host") {
    TRY_ASSIGN(host_id, r.str("host_id"));
    TRY_ASSIGN(device_id, r.opt_str("device_id"));
    return client_msg::RegisterHost{std::move(host_id), std::move(device_id)};
  }
  if (tag == "connect_to_host") {
    TRY_ASSIGN(host_id, r.str("host_id"));
    TRY_ASSIGN(proof, r.opt_str("password_proof"));
    return client_msg::ConnectToHost{std::move(host_id), std::move(proof)};
  }
  if (tag == "sdp") {
    TRY_ASSIGN(target, peer_id_member(r, "target"));
    TRY_ASSIGN(sdp, r.str("sdp"));
    TRY_ASSIGN(kind, kind_member(r));
    return client_msg::Sdp{target, std::move(sdp), kind};
  }
  if (tag == "ice_candidate") {
    TRY_ASSIGN(target, peer_id_member(r, "target"));
    TRY_ASSIGN(candidate, r.str("candidate"));
    TRY_ASSIGN(mid, r.opt_str("sdp_mid"));
    TRY_ASSIGN(index, m_line_member(r));
    return client_msg::IceCandidate{target, std::move(candidate), std::move(mid), index};
  }
  return fail("unknown variant `{}` for field `type`", tag);
}

// The last else takes whatever alternative is left, here IceCandidate. A new alternative needs its
// own branch before it, or it is written under the ice_candidate tag if its members happen to fit.
std::string write_client_message(const SignalingClientMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, client_msg::RegisterHost>) {
          Writer w("register_host");
          w.str("host_id", v.host_id);
          w.opt_str("device_id", v.device_id);
          return w.done();
        } else if constexpr (std::is_same_v<T, client_msg::ConnectToHost>) {
          Writer w("connect_to_host");
          w.str("host_id", v.host_id);
          w.opt_str("password_proof", v.password_proof);
          return w.done();
        } else if constexpr (std::is_same_v<T, client_msg::Sdp>) {
          Writer w("sdp");
          w.str("target", v.target.to_string());
          w.str("sdp", v.sdp);
          w.str("kind", sdp_kind_text(v.kind));
          return w.done();
        } else {
          Writer w("ice_candidate");
          w.str("target", v.target.to_string());
          w.str("candidate", v.candidate);
          w.opt_str("sdp_mid", v.sdp_mid);
          w.opt_num("sdp_m_line_index", v.sdp_m_line_index);
          return w.done();
        }
      },
      m);
}

// The tags and member names must match those read_server_message looks up. The last else stands
// for server_msg::Error.
std::string write_server_message(const SignalingServerMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, server_msg::HostRegistered>) {
          Writer w("host_registered");
          w.str("peer_id", v.peer_id.to_string());
          return w.done();
        } else if constexpr (std::is_same_v<T, server_msg::ViewerConnected>) {
          Writer w("viewer_connected");
          w.str("viewer_peer_id", v.viewer_peer_id.to_string());
          w.opt_str("password_proof", v.password_proof);
          return w.done();
        } else if constexpr (std::is_same_v<T, server_msg::HostReady>) {
          Writer w("host_ready");
          w.str("host_peer_id", v.host_peer_id.to_string());
          return w.done();
        } else if constexpr (std::is_same_v<T, server_msg::Sdp>) {
          Writer w("sdp");
          w.str("from", v.from.to_string());
          w.str("sdp", v.sdp);
          w.str("kind", sdp_kind_text(v.kind));
          return w.done();
        } else if constexpr (std::is_same_v<T, server_msg::IceCandidate>) {
          Writer w("ice_candidate");
          w.str("from", v.from.to_string());
          w.str("candidate", v.candidate);
          w.opt_str("sdp_mid", v.sdp_mid);
          w.opt_num("sdp_m_line_index", v.sdp_m_line_index);
          return w.done();
        } else if constexpr (std::is_same_v<T, server_msg::PeerDisconnected>) {
          Writer w("peer_disconnected");
          w.str("peer_id", v.peer_id.to_string());
          return w.done();
        } else {
          Writer w("error");
          w.str("code", signaling_error_code_text(v.code));
          w.str("message", v.message);
          return w.done();
        }
      },
      m);
}

namespace {

// When a JSON string literal spelling `name` starts at raw[at] (a quote), in any spelling JSON allows
// (escapes included), returns the index just past its closing quote.
std::optional<std::size_t> literal_named(std::string_view raw, std::size_t at, std::string_view name) {
  std::size_t i = at + 1;
  std::size_t k = 0;
  while (i < raw.size()) {
    char c = raw[i];
    // An escaped quote is consumed below, so this one closes the literal. It is a match only when
    // all of name was seen: "password" stops here with k at 8 of 14.
    if (c == '"') return k == name.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
    if (c == '\\') {
      if (i + 1 >= raw.size()) return std::nullopt;
      char e = raw[i + 1];
      if (e == 'u') {
        if (i + 6 > raw.size()) return std::nullopt;
        unsigned v = 0;
        auto [p, ec] = std::from_chars(raw.data() + i + 2, raw.data() + i + 6, v, 16);
        // Requiring p to reach the end insists on four hex digits, since from_chars stops quietly
        // at the first character it cannot use. Values above 0x7f cannot match because the name
        // searched for is ASCII.
        if (ec != std::errc() || p != raw.data() + i + 6 || v > 0x7f) return std::nullopt;
        c = static_cast<char>(v);
        i += 6;
      } else {
        static constexpr std::string_view kFrom = "\"\\/bfnrt";
        static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
        auto n = kFrom.find(e);
        if (n == std::string_view::npos) return std::nullopt;
        c = kTo[n];
        i += 2;
      }
    } else {
      ++i;
    }
    // The bound on k comes first so that a literal longer than name does not index past its end.
    if (k >= name.size() || name[k] != c) return std::nullopt;
    ++k;
  }
  return std::nullopt;
}

// Index of the closing quote of the string literal that opens at raw[at], or raw.size() when it never closes.
std::size_t literal_end(std::string_view raw, std::size_t at) {
  // A backslash skips the character after it, so an escaped quote does not end the literal. That
  // step can jump one past the end when the text stops on a backslash, hence the min.
  std::size_t j = at + 1;
  while (j < raw.size() && raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
  return std::min(j, raw.size());
}

}  // namespace

std::string loggable_frame(std::string_view raw) {
  constexpr std::size_t kMaxLogged = 1024;
  std::string out;
  // pos is the first raw byte not yet copied to out. In {"password_proof":"abc"} the key starts at
  // 1 and the value's quotes are at 18 and 22: out gets the first 19 bytes and ***, and pos
  // becomes 22, so the closing quote is copied later.
  std::size_t pos = 0;
  // Mask the string value after every "password_proof" key, however the key is spelled: a proof is a
  // credential. Every quote is tried as a key's start, so a frame whose quotes do not pair still has its
  // proof masked.
  for (std::size_t q = raw.find('"'); q != std::string_view::npos; q = raw.find('"', q + 1)) {
    auto after = literal_named(raw, q, "password_proof");
    if (!after) continue;
    std::size_t i = *after;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r' || raw[i] == ':'))
      ++i;
    if (i >= raw.size() || raw[i] != '"') continue;
    std::size_t end = literal_end(raw, i);
    out.append(raw.substr(pos, i + 1 - pos));
    out += "***";
    pos = end;
    // A value that never closes is masked to the end of the text, which leaves nothing for the
    // final append.
    if (end >= raw.size()) break;
    q = end;
  }
  out.append(raw.substr(pos));
  // The limit applies to the masked text, while the byte count in the suffix is that of the raw
  // frame.
  if (out.size() <= kMaxLogged) return platform::utf8::lossy(out);
  std::string cut(platform::utf8::truncate(out, kMaxLogged));
  return platform::utf8::lossy(cut) + fmt::format("… ({} bytes)", raw.size());
}

// ---- connection ----------------------------------------------------------------------------

SignalingClient::~SignalingClient() {
  // A destructor's body runs before its members are destroyed, which gives the order
  // signaling_sink_task relies on: abort first, queue closed second.
  sink_task.abort();
  stream_task.abort();
}

void set_signaling_frame_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lk(frame_hook_mutex());
  frame_hook() = std::move(hook);
}

namespace {

// The hook is copied under the lock and called outside it, so it may replace itself through
// set_signaling_frame_hook without deadlocking. What it throws passes through the stream task to
// guarded.
void run_frame_hook(std::string_view text) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lk(frame_hook_mutex());
    hook = frame_hook();
  }
  if (hook) hook(text);
}

Task<void> guarded(std::string name, rt::Sender<SignalingEvent> event_tx, Task<void> body) {
  // The exception is kept and handled after the try block because co_await is not allowed inside a
  // catch handler.
  std::exception_ptr fault;
  try {
    co_await std::move(body);
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) {
    // A body that ended while its handle was being released ends as aborted: silently.
    bool aborted = co_await rt::abort_requested();
    if (!aborted) kLog.debug("signaling task normal sonlandı", {{"task", name}});
    co_return;
  }
  // An abort can surface as an exception too. The cancellation state tells it apart from a real
  // fault, and only a real fault is logged and reported.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(fault);  // aborted
  std::string text = rt::panic_message(fault);
  kLog.error("signaling task PANIC", {{"task", name}, {"panic", text}});
  SignalingEvent ev = signaling_event::Disconnected{fmt::format("{} task panic: {}", name, text)};
  co_await event_tx.send(std::move(ev));
}

// Ends when the socket fails or closes, or when the receiver of events is gone; frames it cannot
// use are skipped.
Task<void> signaling_stream_task(std::shared_ptr<net::WsConnection> ws, rt::Sender<SignalingEvent> event_tx) {
  for (;;) {
    auto frame = co_await ws->read(kSignalingMaxFrame);
    std::optional<std::string> reason;
    if (!frame) {
      reason = fmt::format("WS stream hatası: {}", frame.error().display());
      kLog.warn("signaling stream hatası", {{"error", frame.error()}});
    } else if (frame->kind == net::WsFrame::Kind::End) {
      reason = "WS stream sonlandı";
    } else if (frame->kind == net::WsFrame::Kind::Close) {
      reason = frame->close_code ? fmt::format("close code={} reason={}", *frame->close_code, frame->close_reason)
                                 : std::string("close (no frame)");
      kLog.info("signaling bağlantısı kapandı", {{"reason", *reason}});
    }
    if (reason) {
      SignalingEvent ev = signaling_event::Disconnected{std::move(*reason)};
      co_await event_tx.send(std::move(ev));
      co_return;
    }
    // From here on frame holds a value, because a failed read has set reason and returned above.
    if (frame->kind == net::WsFrame::Kind::Binary) {
      kLog.warn("signaling server'dan beklenmedik binary frame, ignore");
      continue;
    }
    // Checked before the hook and the parser, so neither sees a frame over the limit of 1 << 20,
    // or 1048576, bytes.
    if (frame->too_large) {
      kLog.warn("signaling JSON parse hatası",
                {{"error", fmt::format("frame of {} bytes exceeds the {} byte limit", frame->size, kSignalingMaxFrame)},
                 {"raw", std::string("<dropped>")}});
      continue;
    }
    run_frame_hook(frame->data);
    auto message = read_server_message(frame->data);
    if (!message) {
      // The reader's error text can quote the frame (a peer ID, an unknown tag): it is cut like the frame.
      kLog.warn("signaling JSON parse hatası",
                {{"error", loggable_frame(message.error().chain())}, {"raw", loggable_frame(frame->data)}});
      continue;
    }
    SignalingEvent ev = signaling_event::Message{std::move(*message)};
    // A full event queue suspends the task here, so no further frame is read until the runner
    // catches up. A false result means nobody is listening, so no Disconnected is sent.
    if (!co_await event_tx.send(std::move(ev))) co_return;
  }
}

Task<void> signaling_sink_task(std::shared_ptr<net::WsConnection> ws, rt::Receiver<SignalingClientMessage> outbound_rx,
                               rt::Sender<SignalingEvent> event_tx) {
  for (;;) {
    // A message has left the queue before it is written, so one whose write fails is not sent
    // again.
    auto message = co_await outbound_rx.recv();
    if (!message) {
      // The queue closes when the handle's last reference goes, which aborts this task: an
      // abort still on its way must not turn into a close frame.
      bool aborted = co_await rt::abort_requested();
      if (!aborted) co_await ws->send_close(std::chrono::seconds(5));
      co_return;
    }
    std::string text = write_client_message(*message);
    // Just the length is logged, since a connect_to_host text can carry a password proof.
    kLog.debug("signaling send", {{"bytes", text.size()}});
    auto written = co_await ws->write_text(std::move(text));
    if (!written) {
      kLog.warn("signaling sink yazma hatası", {{"error", written.error()}});
      // The stream task reports on its own, so one broken connection can put two Disconnected
      // events in the queue.
      SignalingEvent ev = signaling_event::Disconnected{fmt::format("WS sink hatası: {}", written.error().display())};
      co_await event_tx.send(std::move(ev));
      co_return;
    }
  }
}

}  // namespace

rt::TaskHandle spawn_guarded(rt::Executor ex, std::string name, rt::Sender<SignalingEvent> event_tx, Task<void> body) {
  // Separate statements fix the order: name is copied into guarded first and moved into spawn
  // second. As one nested call, the move could happen before the copy.
  auto task = guarded(name, std::move(event_tx), std::move(body));
  return rt::spawn(std::move(ex), std::move(name), std::move(task));
}

Task<Result<SignalingConnection>> connect_signaling(std::string url_text) {
  auto url = net::parse_url(url_text);
  if (!url) co_return fail(std::move(url.error()).context(fmt::format("geçersiz WS URL: {}", url_text)));
  if (url->scheme != "ws" && url->scheme != "wss") co_return fail("URL scheme ws/wss olmalı, geldi: {}", url->scheme);

  auto connecting = net::ws_connect(std::move(*url));
  auto ws = co_await std::move(connecting);
  if (!ws) co_return fail(std::move(ws.error()).context(fmt::format("WS connect başarısız: {}", url_text)));
  kLog.info("signaling sunucusuna bağlandı", {{"url", url_text}, {"status", (*ws)->handshake_status()}});

  auto outbound = rt::channel<SignalingClientMessage>(kSignalingOutboundCapacity);
  auto outbound_tx = std::move(outbound.first);
  auto outbound_rx = std::move(outbound.second);
  auto events = rt::channel<SignalingEvent>(kSignalingEventCapacity);
  auto event_tx = std::move(events.first);
  auto event_rx = std::move(events.second);

  // Both tasks run on one strand: the socket's operations are never started concurrently.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto client = std::make_shared<SignalingClient>();
  auto sink = signaling_sink_task(*ws, std::move(outbound_rx), event_tx);
  client->sink_task = spawn_guarded(strand, "signaling sink", event_tx, std::move(sink));
  auto stream = signaling_stream_task(*ws, event_tx);
  // event_tx is moved at its last use, so no sender stays behind in this function and the two
  // tasks with their guards hold the remaining ones.
  client->stream_task = spawn_guarded(strand, "signaling stream", std::move(event_tx), std::move(stream));
  client->signaling_outbound_tx = std::move(outbound_tx);
  co_return SignalingConnection{std::move(client), std::move(event_rx)};
}

// The coroutine may wait on a full queue while client is just a reference, so the sender is copied
// into its frame first. Success means the message was queued, not that it reached the socket.
Task<Status> send_signaling(const SignalingClient& client, SignalingClientMessage message) {
  auto tx = client.signaling_outbound_tx;
  bool queued = co_await tx.send(std::move(message));
  if (!queued) co_return fail(Error("channel closed").context("signaling outbound kanalı kapalı: channel closed"));
  co_return Status{};
}

}  // namespace vorlan
