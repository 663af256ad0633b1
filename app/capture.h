#pragma once
// Screen capture of one monitor: the capture thread hands every frame, as tightly packed BGRA
// pixels with a wall-clock time stamp, to the streaming loop through a channel of two slots.
// A full channel never blocks the capture: the newest frame is dropped and counted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/capture/capture.h"
#include "platform/monitors/monitors.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan {

// One captured frame. Pixels are BGRA (byte 0 blue, 1 green, 2 red, 3 alpha), rows top to
// bottom, exactly width * 4 bytes a row, so pixels.size() == width * height * 4.
struct CapturedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint64_t timestamp_ms = 0;  // wall clock, milliseconds since 1970-01-01 UTC
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using FrameSender = platform::runtime::Sender<CapturedFrame>;
using FrameReceiver = platform::runtime::Receiver<CapturedFrame>;

// The frame channel: two slots.
inline constexpr std::size_t kFrameChannelCapacity = 2;
std::pair<FrameSender, FrameReceiver> frame_channel();

// ---------------------------------------------------------------------------------------------
// Latency stamp

// The profiling switch: VORLAN_PROFILE is "1" or "true" in any case. Read once per process.
bool profile_flag();
// Whether a value of VORLAN_PROFILE turns profiling on (none: unset or not valid text).
bool profile_value_enables(const char* value);
// Draws the low 32 bits of `timestamp_ms` into the first 32 pixels, most significant bit first:
// a 1 as white, a 0 as black, alpha 255. Buffers of fewer than 128 bytes are left alone.
void draw_profile_stamp(std::vector<std::uint8_t>& pixels, std::uint64_t timestamp_ms);
// Reads a stamp back (each pixel's green byte above 127 is a 1); none when the buffer is short.
std::optional<std::uint32_t> read_profile_stamp(const std::uint8_t* pixels, std::size_t length);
// Whole milliseconds since 1970 of a wall-clock instant, rounded down; 0 before 1970.
std::uint64_t wall_clock_ms(std::chrono::system_clock::time_point t);

// ---------------------------------------------------------------------------------------------
// The frame handler

class CaptureHandler final : public platform::capture::Handler {
 public:
  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now;     // monotonic
    std::function<std::chrono::system_clock::time_point()> wall;    // for the frame stamps
  };
  struct Counters {
    std::uint64_t captured_total = 0;  // every frame copied since the start
    std::uint64_t window_dropped = 0;  // dropped in the current reporting window
    std::uint64_t window_frames = 0;   // handled in the current reporting window
  };

  // Reads the profiling switch (profile_flag).
  explicit CaptureHandler(FrameSender frame_tx, Clock clock = {});
  CaptureHandler(FrameSender frame_tx, bool profile, Clock clock);

  platform::Status on_frame_arrived(const platform::capture::Frame& frame,
                                    platform::capture::StopRequest& stop) override;
  void on_closed() override;

  Counters counters() const;

 private:
  std::chrono::steady_clock::time_point now() const;
  mutable std::mutex mu_;
  Counters c_;
  FrameSender frame_tx_;
  std::chrono::steady_clock::time_point window_start_;
  bool profile_;
  Clock clock_;
};

// Copies a frame's rows into a packed BGRA buffer (alpha 255 when the source has none).
std::vector<std::uint8_t> pack_bgra(const platform::capture::Frame& frame, const platform::capture::PixelView& view);

// ---------------------------------------------------------------------------------------------
// The running capture

struct CaptureOptions {
  std::chrono::microseconds frame_interval{33'333};  // until set_frame_rate
  bool draw_cursor = true;
};

class ScreenCapture {
 public:
  // Starts capturing `monitor` into `frame_tx`; blocks until the capture thread reports.
  // Error: "capture başlatılamadı: {}".
  static platform::Result<ScreenCapture> start(const platform::monitors::MonitorHandle& monitor, FrameSender frame_tx,
                                               CaptureOptions options = {});

  ScreenCapture(ScreenCapture&&) noexcept = default;
  ScreenCapture& operator=(ScreenCapture&&) noexcept = default;
  // Releasing a capture that was not stopped asks its thread to end without waiting for it.
  ~ScreenCapture() = default;

  // Halts the capture and waits (bounded) for its thread, then lets go of the handler (and so
  // of the frame channel's sending side). Error: "capture stop başarısız: {}".
  platform::Status stop();

  const std::shared_ptr<std::atomic<bool>>& capture_halt() const { return halt_; }
  // The frame handler, until stop().
  const std::shared_ptr<CaptureHandler>& handler() const { return handler_; }
  // Paces the capture at `fps` frames a second (at most 120).
  void set_frame_rate(std::uint32_t fps) const;

 private:
  ScreenCapture(platform::capture::CaptureThread t, std::shared_ptr<CaptureHandler> h)
      : halt_(t.halt()), thread_(std::move(t)), handler_(std::move(h)) {}
  std::shared_ptr<std::atomic<bool>> halt_;
  std::optional<platform::capture::CaptureThread> thread_;
  std::shared_ptr<CaptureHandler> handler_;
};

// Sets `capture_halt` once `token` is cancelled.
platform::runtime::Task<void> watch_capture_cancel(platform::runtime::CancellationToken token,
                                                   std::shared_ptr<std::atomic<bool>> capture_halt);

}  // namespace vorlan
