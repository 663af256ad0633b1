#pragma once
// Shared between the layer's sources only.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

// What a channel has received and not yet dispatched; shared with the signal bridges.
struct Inbox {
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> limit{0};  // 0: no bound
  std::atomic<bool> overflowing{false};
};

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
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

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
