#pragma once
// The signaling protocol (JSON text frames tagged by "type") and the host's connection to the
// signaling server: one reading task, one writing task, an outbound queue of 32 messages and an
// event queue of 64 events handed to the runner.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/runtime/runtime.h"

namespace vorlan {

using platform::Error;
using platform::Result;
using platform::Status;

// A client's ID on the signaling server: a UUID, held as 16 bytes.
struct PeerId {
  std::array<std::uint8_t, 16> bytes{};

  // Any standard UUID text: hyphenated (either case), 32 hex digits, braced, or "urn:uuid:...".
  static std::optional<PeerId> parse(std::string_view text);
  // 36 lower-case characters, 8-4-4-4-12.
  std::string to_string() const;
  bool operator==(const PeerId&) const = default;
};

enum class SdpKind { Offer, Answer };
std::string_view sdp_kind_text(SdpKind k);

enum class SignalingErrorCode {
  HostIdInUse,
  HostNotFound,
  AlreadyRegistered,
  NotRegistered,
  InvalidMessage,
  PeerNotFound,
  RateLimited,
  IdleTimeout,
};
std::string_view signaling_error_code_text(SignalingErrorCode c);
std::optional<SignalingErrorCode> parse_signaling_error_code(std::string_view text);

// What the server sends.
namespace server_msg {
struct HostRegistered {
  PeerId peer_id;
};
struct ViewerConnected {
  PeerId viewer_peer_id;
  std::optional<std::string> password_proof;
};
struct HostReady {
  PeerId host_peer_id;
};
struct Sdp {
  PeerId from;
  std::string sdp;
  SdpKind kind;
};
struct IceCandidate {
  PeerId from;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_m_line_index;
};
struct PeerDisconnected {
  PeerId peer_id;
};
struct Error {
  SignalingErrorCode code;
  std::string message;
};
}  // namespace server_msg

using SignalingServerMessage =
    std::variant<server_msg::HostRegistered, server_msg::ViewerConnected, server_msg::HostReady, server_msg::Sdp,
                 server_msg::IceCandidate, server_msg::PeerDisconnected, server_msg::Error>;

// What a client sends.
namespace client_msg {
struct RegisterHost {
  std::string host_id;
  std::optional<std::string> device_id;
};
struct ConnectToHost {
  std::string host_id;
  std::optional<std::string> password_proof;
};
struct Sdp {
  PeerId target;
  std::string sdp;
  SdpKind kind;
};
struct IceCandidate {
  PeerId target;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_m_line_index;
};
}  // namespace client_msg

using SignalingClientMessage =
    std::variant<client_msg::RegisterHost, client_msg::ConnectToHost, client_msg::Sdp, client_msg::IceCandidate>;

// One text frame's content to a server message, or a description of the first problem.
Result<SignalingServerMessage> read_server_message(std::string_view text);
// A client message as compact JSON, "type" first, members in protocol order.
std::string write_client_message(const SignalingClientMessage& m);

// The other direction of the same format, for servers and viewers written in C++ (tests).
Result<SignalingClientMessage> read_client_message(std::string_view text);
std::string write_server_message(const SignalingServerMessage& m);

// A frame's text as it may appear in a log: password proofs masked, cut to a sane length.
std::string loggable_frame(std::string_view raw);

// What the connection hands to the runner.
namespace signaling_event {
struct Message {
  SignalingServerMessage message;
};
struct Disconnected {
  std::string reason;
};
}  // namespace signaling_event
using SignalingEvent = std::variant<signaling_event::Message, signaling_event::Disconnected>;

// The handle of one connection. Releasing the last reference aborts both tasks, then drops the
// outbound sender; the socket closes without a close frame.
struct SignalingClient {
  platform::runtime::Sender<SignalingClientMessage> signaling_outbound_tx;
  platform::runtime::TaskHandle sink_task;
  platform::runtime::TaskHandle stream_task;

  SignalingClient() = default;
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;
  ~SignalingClient();
};

inline constexpr std::size_t kSignalingOutboundCapacity = 32;
inline constexpr std::size_t kSignalingEventCapacity = 64;
// Frames larger than this are read to their end and dropped (no signaling message comes near).
inline constexpr std::size_t kSignalingMaxFrame = 1 << 20;

struct SignalingConnection {
  std::shared_ptr<SignalingClient> client;
  platform::runtime::Receiver<SignalingEvent> signaling_event_rx;
};

// Opens the connection. Errors: "geçersiz WS URL: {url}" over the parse error, "URL scheme
// ws/wss olmalı, geldi: {scheme}", "WS connect başarısız: {url}" over the transport error.
platform::runtime::Task<Result<SignalingConnection>> connect_signaling(std::string url);

// Queues one message, waiting while 32 are queued. Fails with "signaling outbound kanalı kapalı:
// channel closed" once the writing task has ended.
platform::runtime::Task<Status> send_signaling(const SignalingClient& client, SignalingClientMessage message);

// Starts a signaling task whose escaped fault is logged ("signaling task PANIC") and reported as
// Disconnected "{name} task panic: {text}".
platform::runtime::TaskHandle spawn_guarded(platform::runtime::Executor ex, std::string name,
                                            platform::runtime::Sender<SignalingEvent> event_tx,
                                            platform::runtime::Task<void> body);

// Test seam: called by the reading task for each text frame before it is read (may throw).
void set_signaling_frame_hook(std::function<void(std::string_view)> hook);

}  // namespace vorlan
