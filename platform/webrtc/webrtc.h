#pragma once
// A WebRTC peer connection on GStreamer's webrtcbin: one sending video track fed with encoded
// H.264 access units (appsrc -> rtph264pay -> webrtcbin), in-band data channels, trickle ICE,
// the connection state and the viewer's key-frame requests.
//
// Threads: webrtcbin raises its events on its own threads. This layer never runs user code
// there (except the key-frame callback, see below): every event is posted to a strand of the
// executor given at creation, in the order the stack raised it, so handlers run on the runtime's
// workers, one at a time per connection. Handlers may call any operation here, including
// close(); they must not block for long, as the next event of the connection waits for them.
//
// Lifetime: a connection and its channels hold their handlers; the stack holds only weak
// references to them. close() drops every handler, so handlers that hold the connection do
// not keep it alive after it is closed. Destroying a connection that was not closed closes it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan::platform::webrtc {

using runtime::Executor;
using runtime::Task;

// Initialises GStreamer once for the process (safe to call from any thread, any number of times),
// with its log routed into the program's log under "gst::<category>" (see gst_log.cpp).
void ensure_initialized();

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", "turns:..."
  std::string username;
  std::string credential;
};

// The one video codec the connection offers.
struct VideoCodec {
  int payload_type = 96;
  std::string encoding_name = "H264";
  int clock_rate = 90000;
  // fmtp parameters in the order they are written, e.g. {"packetization-mode", "1"}.
  std::vector<std::pair<std::string, std::string>> fmtp;
  // RTCP feedback entries in the order they are offered, e.g. "nack", "nack pli", "goog-remb".
  std::vector<std::string> rtcp_feedback;
  // Retransmissions on NACK (an RTX payload type tied to `payload_type`).
  bool retransmission = true;
  // The transport-wide sequence-number header extension (for "transport-cc" feedback).
  bool transport_wide_cc_extension = true;
};

struct Config {
  std::vector<IceServer> ice_servers;
  VideoCodec video;
  std::string stream_id = "stream";
  std::string track_id = "video";
  // When not empty, ICE gathers host candidates on these addresses only (for loopback runs).
  std::vector<std::string> local_addresses;
  // Largest data-channel message sent or accepted, in bytes; larger incoming ones are dropped.
  std::size_t max_message_size = 65536;
  // Bound on each internal wait for the stack (offer, descriptions).
  std::chrono::milliseconds operation_timeout = std::chrono::seconds(10);
};

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
// "Unspecified", "New", "Connecting", "Connected", "Disconnected", "Failed", "Closed".
std::string_view to_string(PeerConnectionState s);

enum class DataChannelState { Connecting, Open, Closing, Closed };

struct IceCandidate {
  std::string candidate;  // "candidate:..." (the SDP attribute value with its name)
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};

enum class SdpType { Offer, Answer };

// A parsed session description.
class SessionDescription {
 public:
  // Fails with the parser's text when `sdp` is not a session description.
  static Result<SessionDescription> parse(SdpType type, std::string sdp);
  SdpType type() const { return type_; }
  const std::string& sdp() const { return sdp_; }

 private:
  SessionDescription(SdpType t, std::string s) : type_(t), sdp_(std::move(s)) {}
  SdpType type_;
  std::string sdp_;
};

// A received data-channel message: text (UTF-8 as sent, not checked) or binary.
struct Message {
  bool is_text = false;
  std::shared_ptr<const std::vector<std::uint8_t>> data;

  std::string_view text() const {
    return data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size()) : std::string_view();
  }
  std::size_t size() const { return data ? data->size() : 0; }
};

enum class KeyframeRequestKind { Pli, Fir };

// What a channel lets into the stack on its receive side. The stack hands every received message
// to a queue of its own before it raises the message signal, and that queue has no bound: a peer
// that sends small messages faster than the stack raises them grows it without limit. The budget
// is applied on the SCTP stream's own thread, before that queue: a message past it is dropped
// there (a warning once per flood; a flood ends after a second without a drop). Zero: no bound.
struct ReceiveBudget {
  // Messages let in and not yet raised: past it every message is dropped.
  std::size_t max_in_stack = 0;
  // Messages let in per second, with bursts up to one second's worth.
  std::size_t per_second = 0;
  // When set, only the messages it calls droppable are dropped for the rate (called with a
  // message's bytes on the stream's thread, only past the rate; it must be quick and must not
  // block); the others still pass, bounded by `max_in_stack`. So a flood of what can be lost
  // (pointer moves) never costs the messages that cannot (a click).
  std::function<bool(std::span<const std::uint8_t>)> droppable;
};

class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~DataChannel();

  const std::string& label() const;
  DataChannelState state() const;

  // Queues one message. Fails with the stack's text when the channel is not open, when the
  // message is larger than the connection's max_message_size, or when a text holds a NUL
  // character (the stack would cut it there).
  Status send_text(std::string_view text);
  Status send_binary(std::span<const std::uint8_t> data);
  // Bytes queued for sending and not yet handed to the transport.
  std::uint64_t buffered_amount() const;
  // Starts the channel's closing: the peer sees its channel close while the connection stays.
  // Never waits; state() reads Closed once the peer has answered.
  void close();

  // Handlers receive the channel itself, so they need not hold it.
  void on_open(std::function<void(DataChannel&)> fn);
  void on_close(std::function<void(DataChannel&)> fn);
  void on_message(std::function<void(DataChannel&, Message)> fn);

  // Drops the handlers (done by the connection's close() as well).
  void clear_handlers();

  // Bounds what this channel has received and not yet handed to its message handler, in bytes
  // (0, the default: no bound), each message counted with a small overhead. Past the bound,
  // messages over kSmallMessage bytes are dropped (a warning once per overflow) while small ones
  // still pass, so a flood of large texts neither grows memory nor pushes out the small messages
  // behind it; past four times the bound small ones are dropped too (with the same warning).
  static constexpr std::size_t kSmallMessage = 1024;
  void set_inbox_limit(std::size_t bytes);
  // What waits for the handler, counted as the bound counts it.
  std::size_t inbox_bytes() const;

  // See ReceiveBudget. Applies to messages that arrive from then on.
  void set_receive_budget(ReceiveBudget budget);
  // Messages the receive budget has dropped so far.
  std::uint64_t shed_messages() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct DataChannelOptions {
  bool ordered = true;
  std::optional<int> max_retransmits;
  std::optional<std::chrono::milliseconds> max_packet_lifetime;
  std::string protocol;
  bool negotiated = false;
  std::optional<int> id;
};

class PeerConnection {
 public:
  struct Impl;

  // Builds the pipeline and the video transceiver and starts it. `ex` runs the handlers.
  static Result<std::shared_ptr<PeerConnection>> create(Executor ex, Config config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                           const DataChannelOptions& options = {});

  // An offer for the connection, with the video section's fmtp line, its feedback entries
  // and the stream identification written exactly as configured (the stack leaves some out).
  Task<Result<std::string>> create_offer();
  Task<Result<std::string>> create_answer();
  Task<Status> set_local_description(const SessionDescription& desc);
  Task<Status> set_remote_description(const SessionDescription& desc);
  std::optional<std::string> local_description() const;
  std::optional<std::string> remote_description() const;

  // Adds a remote candidate. The stack reports no failure of its own; a candidate that is
  // not a candidate line is refused here.
  Status add_ice_candidate(const IceCandidate& candidate);

  // Runs for every local candidate and once with none when gathering has ended.
  void on_ice_candidate(std::function<void(std::optional<IceCandidate>)> fn);
  void on_connection_state(std::function<void(PeerConnectionState)> fn);
  // Runs for every PLI and FIR the remote side sends for the video track. Called directly on
  // the stack's RTCP thread: it must only note the request (an atomic flag) and return.
  void on_keyframe_request(std::function<void(KeyframeRequestKind)> fn);
  // Runs for each data channel the remote side announces.
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn);

  // Writes one H.264 access unit (Annex B byte stream) to the video track. The buffer is taken
  // over without a copy. `duration` is the time since the previous sample: the sample's RTP
  // time stamp is the previous one's plus `duration` (at 90 kHz), so the stamps keep the gaps
  // the samples really had. The first sample is stamped with the current running time (its
  // `duration` only goes into the buffer's duration).
  Status write_sample(std::vector<std::uint8_t>&& access_unit, std::chrono::nanoseconds duration);

  // Stops the pipeline (the stack closes the channels and transports) and drops every
  // handler. Blocks until the pipeline has stopped; never call it on a stack thread.
  // Closing a closed connection succeeds at once.
  Status close();
  bool is_closed() const;

  PeerConnectionState connection_state() const;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// --- helpers, exposed for tests ---

// webrtcbin's forms of an ICE server URL: "stun://host:port" or
// "turn(s)://user:pass@host:port?transport=..". Fails for anything else.
Result<std::string> to_gst_ice_url(std::string_view url, std::string_view username, std::string_view credential);

// Rewrites the section of `payload_type` in an SDP text so that its fmtp line and its
// rtcp-fb lines are exactly those of `codec`, in order, and adds "a=msid:<stream> <track>".
std::string rewrite_offer(std::string_view sdp, const VideoCodec& codec, std::string_view stream_id,
                          std::string_view track_id);

// In an Annex B access unit, marks a Constrained Baseline SPS (profile_idc 66 with
// constraint_set1) as also obeying constraint_set2, the form the offer announces (42e0xx).
// Returns true when a byte was changed.
bool normalize_constrained_baseline_sps(std::span<std::uint8_t> access_unit);

}  // namespace vorlan::platform::webrtc
