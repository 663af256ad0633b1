#pragma once
// The Media Foundation back end of VideoEncoder: one H.264 encoder transform, synchronous or
// asynchronous, fed NV12 samples made from the captured frames.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/encoder.h"
#include "app/mf_encoder/d3d.h"
#include "platform/mf/mf.h"

namespace vorlan {

class MfEncoder final : public VideoEncoder {
 public:
  // The first transform listed for the hardware flags, which must be asynchronous.
  static platform::Result<std::unique_ptr<MfEncoder>> create_hw(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t bitrate_bps, std::uint32_t fps);
  // The first synchronous transform.
  static platform::Result<std::unique_ptr<MfEncoder>> create(std::uint32_t width, std::uint32_t height,
                                                             std::uint32_t bitrate_bps, std::uint32_t fps);
  ~MfEncoder() override;
  MfEncoder(const MfEncoder&) = delete;
  MfEncoder& operator=(const MfEncoder&) = delete;

  platform::Result<std::optional<EncodedFrame>> encode(const CapturedFrame& frame) override;
  void force_keyframe() override;

  // Friendly name of the transform.
  const std::string& name() const { return name_; }
  bool is_async() const { return async_.has_value(); }
  bool is_hardware() const { return is_hardware_; }
  bool has_d3d() const { return d3d_.has_value(); }
  std::uint32_t output_buf_size() const { return output_buf_size_; }
  std::uint64_t seq() const { return seq_; }
  std::uint32_t need_input_tokens() const { return async_ ? async_->need_input_tokens : 0; }

  // Longest wait for one event of an asynchronous transform (one of at most 8 rounds per
  // frame), so a transform that goes silent cannot hold the streaming task for long.
  static constexpr std::chrono::milliseconds kDefaultEventWait{250};
  void set_event_wait_limit(std::chrono::milliseconds limit) { event_wait_ = limit; }

 private:
  struct EventWaiter;
  struct AsyncState {
    platform::mf::Ref<platform::mf::IMFMediaEventGenerator> event_generator;
    std::uint32_t need_input_tokens = 0;
    bool provides_samples = false;
    std::shared_ptr<EventWaiter> waiter;  // completion of an outstanding BeginGetEvent
    bool request_pending = false;
    // Access units the transform handed out beyond the one a call returns, oldest first: each
    // call returns one, so two pictures never share a sample.
    std::deque<std::pair<std::vector<std::uint8_t>, bool>> ready;
    // Capture times of the inputs whose access units have not left yet, oldest first.
    std::deque<std::uint64_t> input_times;
  };
  enum class OutputResult { NeedMoreInput, Produced };

  MfEncoder() = default;
  static platform::Result<std::unique_ptr<MfEncoder>> construct(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t bitrate_bps, std::uint32_t fps,
                                                                bool require_async_hw);
  platform::Status ensure_streaming();
  platform::Result<std::optional<EncodedFrame>> encode_sync(const CapturedFrame& frame);
  platform::Result<std::optional<EncodedFrame>> encode_async(const CapturedFrame& frame);
  platform::Status pump_events(bool wait);
  std::optional<EncodedFrame> take_ready();
  platform::Result<platform::mf::Ref<platform::mf::IMFMediaEvent>> next_event(bool wait);
  platform::Result<OutputResult> process_output(std::vector<std::uint8_t>& out, bool& keyframe);
  platform::Status drain_sync(std::vector<std::uint8_t>& out, bool& keyframe);
  std::optional<EncodedFrame> finish_encode(std::vector<std::uint8_t> out, bool keyframe, std::uint64_t timestamp_ms);

  std::string name_;
  platform::mf::Ref<platform::mf::IMFTransform> transform_;
  std::optional<AsyncState> async_;
  std::optional<D3DContext> d3d_;
  std::uint64_t seq_ = 0;
  std::uint32_t width_ = 0, height_ = 0, bitrate_bps_ = 0, fps_ = 0;
  std::uint32_t output_buf_size_ = 1;
  bool is_hardware_ = false;
  bool streaming_started_ = false;
  std::chrono::milliseconds event_wait_ = kDefaultEventWait;
};

}  // namespace vorlan
