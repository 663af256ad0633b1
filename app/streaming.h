#pragma once
// The streamer: the media pipeline of one session for one monitor. A capture thread feeds a
// channel of two frames; the streaming loop encodes each frame and writes the access unit to
// the peer's video track, forces a key frame when the viewer asks for one, and publishes
// encoder statistics once a second ("app:perf").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "app/capture.h"
#include "app/encoder.h"
#include "app/monitor.h"
#include "app/bandwidth_profile.h"
#include "platform/json/json.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan {

// ---------------------------------------------------------------------------------------------
// What the streamer needs from its neighbours

// The session peer's video track as the streaming loop uses it. The WebRTC peer provides it.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  // Writes one H.264 access unit as one media sample, `duration` after the previous one (the
  // gap its time stamp keeps from the previous sample's); takes the buffer over.
  virtual platform::Status write_sample(std::vector<std::uint8_t> data, std::chrono::nanoseconds duration) = 0;
  // Set (atomically) when the viewer asks for a key frame; the loop swaps it back to false.
  virtual std::shared_ptr<std::atomic<bool>> keyframe_requested() = 0;
};

class WebRtcPeer;
// The video track of a session's WebRTC peer.
std::shared_ptr<VideoSink> peer_video_sink(std::shared_ptr<WebRtcPeer> peer);

// Emits a named event with a JSON payload (none: null) to the interface. The application handle
// provides it.
using EventEmitter =
    std::function<platform::Status(const std::string& event, const std::optional<platform::json::Json>& payload)>;

// ---------------------------------------------------------------------------------------------
// Encoder settings and back end

// Frame rate, bit rate and GOP for the host's bandwidth profile and the tier, with the environment overrides
// VORLAN_ENCODER_FPS (1..120) and VORLAN_ENCODER_BITRATE_KBPS (100..50000). Never fails.
EncoderSettings resolve_encoder_settings(bool hw_tier);
// The same from a given profile and environment lookup (tests).
using EnvLookup = std::function<const char*(const char* name)>;
EncoderSettings resolve_encoder_settings(const BandwidthProfile& profile, bool hw_tier, const EnvLookup& env);

// VORLAN_ENCODER.
enum class EncoderRequest { Mf, MfHw, MfSync, OpenH264 };
struct EncoderChoice {
  EncoderRequest request = EncoderRequest::Mf;
  std::string logged_name = "mf";
  bool unknown = false;  // a value that was not understood (and is logged)
};
EncoderChoice parse_encoder_request(const char* value);

// The encoder back ends. Each has one row in the streamer's table (its tier and how to build
// it again for another size); behaviour follows the back end, never its label.
enum class EncoderBackend { MfAsyncHw, MfSync, OpenH264 };

// An encoder the streamer built: the back end, its label and tier, and its settings.
struct BuiltEncoder {
  std::unique_ptr<VideoEncoder> encoder;
  EncoderBackend backend = EncoderBackend::OpenH264;
  std::string label;  // "mf(auto→hw)", "mf(auto→sync)", "mf(auto→openh264)", "mf-hw", "mf-sync", "openh264"
  std::string tier;   // "hw" or "sw"
  EncoderSettings settings;
};
// Builds the back end `choice` asks for at width x height, with its fall-backs; the errors are
// the streamer's start errors.
platform::Result<BuiltEncoder> build_encoder(const EncoderChoice& choice, std::uint32_t width, std::uint32_t height);

// ---------------------------------------------------------------------------------------------
// Statistics

struct StreamStats {
  std::uint64_t frames_encoded = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t bytes_sent = 0;
  bool operator==(const StreamStats&) const = default;
  // "StreamStats { frames_encoded: 1, frames_sent: 1, keyframes: 1, bytes_sent: 10 }"
  std::string debug() const;
};

// The telemetry window: what happened since the last tick.
struct TelemetryWindow {
  std::uint32_t samples = 0;  // handed to the track, written or not
  std::uint64_t bytes = 0;
  float encode_ms_sum = 0;
  float encode_ms_peak = 0;
  std::uint32_t encode_count = 0;  // encoder calls, failed ones included
};

// The payload of "app:perf".
struct PerfTelemetry {
  std::string backend_label;
  std::string tier;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t target_fps = 0;
  std::uint32_t target_bitrate_kbps = 0;
  float encode_ms_avg = 0;
  float encode_ms_peak = 0;
  float fps = 0;
  float kbps = 0;
  std::uint64_t frames_encoded = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t bytes_sent = 0;

  // The JSON object, fields in order, floats in their shortest 32-bit form (null if not finite).
  platform::json::Json to_json() const;
};

// The statistics of a window of `seconds` (at least 0.001 is used).
PerfTelemetry compute_perf(const std::string& label, const std::string& tier, std::uint32_t width,
                           std::uint32_t height, std::uint32_t target_fps, std::uint32_t target_kbps,
                           const TelemetryWindow& window, const StreamStats& stats, double seconds);

// Emits "app:perf" with a null payload.
void emit_perf_clear(const EventEmitter& app);

// ---------------------------------------------------------------------------------------------
// The loop

// Frames of odd width or height are padded to even by repeating the last column and row.
std::uint32_t even_size(std::uint32_t v);
CapturedFrame pad_to_even(const CapturedFrame& frame);

struct LoopTiming {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
  std::chrono::steady_clock::duration perf_log = std::chrono::seconds(30);
  // A failed rebuild of the encoder for a new frame size is tried again at most this often.
  std::chrono::steady_clock::duration rebuild_retry = std::chrono::seconds(1);
};

// Builds an encoder of the same back end and settings for a new size.
using EncoderRebuild = std::function<platform::Result<std::unique_ptr<VideoEncoder>>(std::uint32_t w, std::uint32_t h)>;

struct LoopInputs {
  std::optional<EventEmitter> app;
  std::shared_ptr<VideoSink> peer;
  std::shared_ptr<std::atomic<bool>> keyframe_requested;
  platform::runtime::CancellationToken token;
  FrameReceiver frames;
  CapturedFrame first_frame;
  std::string label;
  std::string tier;
  std::uint32_t width = 0;  // the encoder's size
  std::uint32_t height = 0;
  std::uint32_t target_fps = 0;
  std::uint32_t target_kbps = 0;
  std::unique_ptr<VideoEncoder> encoder;
  EncoderRebuild rebuild;  // none: frames of another size are skipped
  boost::asio::thread_pool* blocking_pool = nullptr;  // where frames are encoded (inline when none)
  LoopTiming timing;
};

// The streaming loop: ends with its statistics when cancelled or when the frame channel closes,
// and with the encoder's error when the very first frame fails to encode.
platform::runtime::Task<platform::Result<StreamStats>> streaming_loop(LoopInputs in);

// ---------------------------------------------------------------------------------------------
// The streamer

struct StreamerOptions {
  boost::asio::thread_pool* blocking_pool = nullptr;  // capture start/stop and encoding
  // How long the start waits for the capture's first frame.
  std::chrono::milliseconds first_frame_timeout{5000};
  // How long stop() waits for the loop to end.
  std::chrono::milliseconds stop_timeout{10'000};
  CaptureOptions capture;
  LoopTiming timing;
};

class Streamer {
 public:
  // Starts capturing `monitor`, waits for the first frame, builds the encoder the environment
  // asks for and spawns the streaming loop. Cancelling `token` ends the loop and halts the capture.
  static platform::runtime::Task<platform::Result<Streamer>> start(std::optional<EventEmitter> app,
                                                                   std::shared_ptr<VideoSink> peer,
                                                                   platform::runtime::CancellationToken token,
                                                                   MonitorHandle monitor, StreamerOptions options = {});

  Streamer(Streamer&&) noexcept;
  Streamer& operator=(Streamer&&) noexcept;
  // Dropping a streamer that was not stopped cancels it, stops its capture (waiting for the
  // capture thread), clears the telemetry and lets the loop end alone.
  ~Streamer();

  // Cancels, waits for the loop, stops the capture, clears the telemetry; the loop's result.
  // With `clear_perf` false the telemetry is left for the caller to clear (emit_perf_clear), for
  // a caller that holds a lock no event may leave under.
  platform::runtime::Task<platform::Result<StreamStats>> stop(bool clear_perf = true);

  const platform::runtime::CancellationToken& token() const;
  // Cancelled once the streaming loop has ended, for whatever reason: a loop that ends while
  // token() is not cancelled ended by itself (the capture closed, the first frame failed).
  const platform::runtime::CancellationToken& finished() const;

  struct State;

 private:
  explicit Streamer(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace vorlan
