#pragma once
// Shared between the layer's sources only.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/log/log.h"
#include "platform/webrtc/webrtc.h"

namespace vorlan::platform::webrtc {

namespace asio = boost::asio;
using Strand = asio::strand<Executor>;

inline constexpr log::Target kLog{"vorlan::platform::webrtc"};

// Routes GStreamer's log into ours (gst_log.cpp); part of ensure_initialized.
void forward_gst_log();

// Text of a GError (and frees it).
inline std::string take_error(GError* err, std::string_view fallback) {
  if (!err) return std::string(fallback);
  std::string s = err->message ? err->message : std::string(fallback);
  g_error_free(err);
  return s;
}

// What a channel has received and not yet dispatched; shared with the signal bridges and the
// receive probe of its SCTP stream.
struct Inbox {
  explicit Inbox(std::string l) : label(std::move(l)) {}
  const std::string label;

  // Waiting on our strand for the message handler (see admit()).
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> limit{0};  // 0: no bound
  std::atomic<bool> overflowing{false};

  // Inside the stack: let through by the stream's probe, not yet raised as a message signal.
  std::atomic<std::size_t> in_stack{0};
  std::atomic<std::uint64_t> shed{0};

  // On the stream's streaming thread: whether one more received message may go on into the
  // stack. Counts it in when so; past the budget it is dropped (one warning per flood).
  bool stack_admit(GstBuffer* buffer);
  // On the stack's signal thread, for every message signal of the channel.
  void stack_delivered();
  void set_budget(ReceiveBudget b);

 private:
  std::mutex budget_mu_;
  ReceiveBudget budget_;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refilled_{};
  std::optional<std::chrono::steady_clock::time_point> last_shed_;
};

// The connection's channels by their GStreamer object, so the receive probe of an SCTP stream
// finds the inbox of the channel on that stream. Holds a reference to each channel object.
struct ChannelDirectory {
  ~ChannelDirectory();
  void add(GstWebRTCDataChannel* channel, std::shared_ptr<Inbox> inbox);
  // The inbox of the channel whose stream id is `stream_id`, if it is known yet.
  std::shared_ptr<Inbox> find(int stream_id);
  // Lets the channel objects go (the connection's close: the probes hold the directory, and the
  // channels hold the decoder that holds the probes).
  void clear();

 private:
  std::mutex mu_;
  std::vector<std::pair<GstWebRTCDataChannel*, std::shared_ptr<Inbox>>> entries_;
};

// Puts the receive probe on the SCTP streams of every SCTP decoder that appears in `pipeline`.
// Returns the handler id on the pipeline.
gulong watch_sctp_streams(GstElement* pipeline, std::shared_ptr<ChannelDirectory> directory);

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  Impl(GstWebRTCDataChannel* ch, Strand s, std::size_t max_size);
  ~Impl();
  void connect_signals();
  void clear_handlers();

  GstWebRTCDataChannel* channel = nullptr;  // own reference
  std::string label;
  Strand strand;
  std::size_t max_message_size;
  std::vector<gulong> signal_ids;
  std::shared_ptr<Inbox> inbox;

  std::mutex mu;
  std::function<void(DataChannel&)> on_open;
  std::function<void(DataChannel&)> on_close;
  std::function<void(DataChannel&, Message)> on_message;
};

// Posts `fn(impl)` to `strand` unless the object is gone by then. Never holds a strong
// reference on the calling (stack) thread.
template <class T, class F>
void post_weak(const Strand& strand, std::weak_ptr<T> weak, F fn) {
  asio::post(strand, [weak = std::move(weak), fn = std::move(fn)]() mutable {
    if (auto self = weak.lock()) fn(self);
  });
}

}  // namespace vorlan::platform::webrtc
