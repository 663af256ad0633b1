#pragma once
// The host's end of one viewer session: a WebRTC peer connection with one H.264 video track and
// the data channels "control" and "files", the callback slots the session fills, and the
// viewer's key-frame requests as one shared flag.
//
// Handlers registered here run on the runtime (never on the WebRTC stack's own threads), one
// at a time per peer. A handler that keeps the peer alive should hold it weakly, or rely on
// close(): close() drops every handler and slot callback, so nothing registered on the peer
// keeps it alive after it is closed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "app/control_messages.h"
#include "app/file_messages.h"
#include "app/ice_servers.h"
#include "platform/log/log.h"
#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"
#include "platform/webrtc/webrtc.h"

namespace vorlan {

using platform::Result;
using platform::Status;
using platform::runtime::Task;
using PeerConnectionState = platform::webrtc::PeerConnectionState;
using SessionDescription = platform::webrtc::SessionDescription;

// The bytes of one binary data-channel message, shared without copying.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A mutex-guarded optional callback. An event takes a reference under the lock and calls it
// after releasing the lock; storing replaces any callback stored before.
template <class Signature>
class CallbackSlot {
 public:
  using Fn = std::function<Signature>;
  void set(Fn fn) {
    auto p = std::make_shared<const Fn>(std::move(fn));
    std::lock_guard lk(mu_);
    fn_.swap(p);
  }
  std::shared_ptr<const Fn> get() const {
    std::lock_guard lk(mu_);
    return fn_;
  }
  void clear() {
    std::shared_ptr<const Fn> old;
    std::lock_guard lk(mu_);
    fn_.swap(old);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

// A local ICE candidate in the form sent to the viewer.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..."
  std::string sdp_mid;    // "" for the single bundled transport
  std::uint16_t sdp_mline_index = 0;
};

// Process-wide settings of new peers.
struct WebRtcPeerSettings {
  // When not empty, ICE uses host candidates on these addresses only. Read once from
  // VORLAN_ICE_LOCAL_ADDRESSES (comma-separated) unless set by the program.
  std::vector<std::string> local_addresses;
};
WebRtcPeerSettings webrtc_peer_settings();
void set_webrtc_peer_settings(WebRtcPeerSettings s);

// The most one message carries on either channel (the connection's message size limit).
inline constexpr std::size_t kMaxChannelMessage = kMaxFileChunkLen;

// What "control" may hold received and not yet handled: past it, large messages are dropped
// while small ones (input) still pass.
inline constexpr std::size_t kControlInboxLimit = std::size_t{1} << 20;

// What "control" lets into the stack. The product's viewer sends at most one pointer move per
// animation frame besides keys, buttons and wheel steps: a few hundred messages a second at the
// most. The budget leaves ten times that: past it a viewer's pointer moves are dropped (the next
// one brings the pointer where it belongs), never its keys or buttons; and whatever the stack
// holds for the channel stays within `kControlMaxInStack` messages.
inline constexpr std::size_t kControlMessagesPerSecond = 5000;
inline constexpr std::size_t kControlMaxInStack = 2048;
platform::webrtc::ReceiveBudget control_receive_budget();

// Repeated warnings of one kind within one session. The first `first` are logged in full; after
// that each one is only counted, and one line "repeated warnings suppressed" (fields `warning`,
// the message, and `suppressed`, the count so far) goes out when the count reaches 10, 100,
// 1000 and so on, and at the end (when the object goes with the session's handlers) if the
// count grew since. A flood of any length thus leaves a handful of lines. Any thread.
class RepeatedWarning {
 public:
  RepeatedWarning(std::string_view target, std::string message, std::size_t first = 5);
  ~RepeatedWarning();
  RepeatedWarning(const RepeatedWarning&) = delete;
  RepeatedWarning& operator=(const RepeatedWarning&) = delete;

  void warn(std::vector<platform::log::Field> fields);

 private:
  void log_count(std::uint64_t count) const;

  std::string target_;
  std::string message_;
  std::size_t first_;
  std::mutex mu_;
  std::uint64_t seen_ = 0;
  std::uint64_t suppressed_ = 0;
  std::uint64_t reported_ = 0;   // the count in the last count line
  std::uint64_t next_report_ = 10;
};

class WebRtcPeer {
 public:
  // Builds the peer connection with `ice_servers` (used unchanged), its track, its two
  // channels and their handlers. `ex` runs the handlers.
  static Result<std::shared_ptr<WebRtcPeer>> create(platform::runtime::Executor ex,
                                                    const std::vector<IceServerEntry>& ice_servers);
  ~WebRtcPeer();
  WebRtcPeer(const WebRtcPeer&) = delete;
  WebRtcPeer& operator=(const WebRtcPeer&) = delete;

  // An offer, set as the local description and read back. Does not wait for ICE gathering.
  // Errors: "create_offer başarısız: {}", "set_local_description(offer) başarısız: {}",
  // "local_description boş döndü".
  Task<Result<std::string>> create_offer();
  // Reads an answer description from its SDP text (the error is the parser's text).
  static Result<SessionDescription> parse_answer(std::string sdp);
  // Error: "set_remote_description(answer) başarısız: {}".
  Task<Status> set_remote_answer(SessionDescription answer);
  // Error: "add_ice_candidate başarısız: {}".
  Task<Status> add_ice_candidate(std::string candidate, std::optional<std::string> sdp_mid,
                                 std::optional<std::uint16_t> sdp_mline_index);

  // Runs for every local candidate, and once with none when gathering has ended.
  void on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler);
  // Runs with every new connection state.
  void on_connection_state(std::function<void(PeerConnectionState)> handler);

  // Sends never wait for the network; they queue one message.
  // Error: "control DC send_text başarısız: {}".
  Status send_control(std::string_view text);
  // Errors: "FileControlMessage JSON encode: {}", "files DC send_text başarısız: {}".
  Status send_file_control(const FileControlMessage& message);
  // One FileChunk frame as one binary message. Waits (up to `max_wait`) while more than
  // `kFilesHighWater` bytes are queued on "files", so a large file never piles up in memory.
  // Error: "files DC send binary başarısız: {}".
  static constexpr std::uint64_t kFilesHighWater = 4u << 20;
  Task<Status> send_file_chunk(std::vector<std::uint8_t> frame,
                               std::chrono::milliseconds max_wait = std::chrono::seconds(30));

  // Writes one encoded access unit, `duration` after the previous one (its RTP time stamp is the
  // previous one's plus `duration`). Takes the buffer over without copying. Never waits. Error:
  // "track.write_sample başarısız: {}".
  Status write_sample(std::vector<std::uint8_t> access_unit, std::chrono::nanoseconds duration);

  // Stops the key-frame subscription, closes the connection (channels, transports) and drops
  // every handler and slot callback. A second call succeeds at once. Stopping the pipeline can
  // block for a while: given a blocking pool, that part runs there and no runtime worker waits.
  // Error: "peer close başarısız: {}".
  Task<Status> close(boost::asio::thread_pool* blocking_pool = nullptr);

  PeerConnectionState connection_state() const { return peer_connection->connection_state(); }

  // Fields, in this order.
  const std::shared_ptr<platform::webrtc::PeerConnection> peer_connection;
  const std::shared_ptr<platform::webrtc::DataChannel> control_channel;
  const std::shared_ptr<platform::webrtc::DataChannel> files_channel;
  const std::shared_ptr<CallbackSlot<void(ClientMessage)>> on_control_message;
  const std::shared_ptr<CallbackSlot<void()>> on_control_open;
  const std::shared_ptr<CallbackSlot<void(FileControlMessage)>> on_file_control;
  const std::shared_ptr<CallbackSlot<void(SharedBytes)>> on_file_chunk;
  // Set by the viewer's PLI and FIR; read and cleared by the streaming loop.
  const std::shared_ptr<std::atomic<bool>> keyframe_requested;

 private:
  struct Parts;
  explicit WebRtcPeer(Parts parts);
  void stop_rtcp();

  // The key-frame subscription (the RTCP side of the peer); taken by close().
  std::mutex rtcp_mu_;
  bool rtcp_task_ = false;
};

// The data-channel handlers, exposed for tests.
namespace webrtc_handlers {
// A text message on "control": a ClientMessage for the slot, or the "pong:"/"echo:" reply.
// Returns the reply to send, if any.
std::optional<std::string> control_text_reply(const std::string& decoded_text,
                                              const CallbackSlot<void(ClientMessage)>& slot);
// A text message on "files": a FileControlMessage for the slot. A text that does not read is
// logged through `unreadable`; when it is an offer, the answer is its reject, returned to send.
std::optional<std::string> files_text_reply(const std::string& decoded_text,
                                            const CallbackSlot<void(FileControlMessage)>& slot,
                                            RepeatedWarning& unreadable);
}  // namespace webrtc_handlers

}  // namespace vorlan
