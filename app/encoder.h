#pragma once
// The video encoder interface of the streaming loop, and its software back end on OpenH264.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/capture.h"
#include "platform/runtime/error.h"

namespace vorlan {

// Frame rate, bit rate and key-frame interval of one encoder.
struct EncoderSettings {
  std::uint32_t fps = 0;          // frames per second
  std::uint32_t bitrate_bps = 0;  // bits per second, a whole multiple of 1000
  std::uint32_t gop_size = 0;     // frames between key frames
};

// One H.264 access unit: the NAL units the encoder produced for one frame, each with its
// Annex B start code, in the encoder's order.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp_ms = 0;  // the timestamp_ms of the frame that was encoded
  bool is_keyframe = false;        // an IDR or I frame
};

// Turns captured BGRA frames into H.264 access units. Used by one thread at a time; may move
// between threads.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // An access unit, nothing when the encoder produced no bytes for this frame (it skipped or
  // held it back), or a failure.
  virtual platform::Result<std::optional<EncodedFrame>> encode(const CapturedFrame& frame) = 0;
  // Asks that the next encoded frame be a key frame. Never fails.
  virtual void force_keyframe() = 0;
};

// The colour description every H.264 stream of ours carries in its SPS (VUI), as H.264 code
// points. Captured pixels are sRGB, whose primaries are BT.709's (1); its curve is stated as the
// BT.709 one (1), which decoders apply alike and every encoder can write. Both BGRA -> YUV
// conversions (bgra_to_i420 here, the NV12 one of the Media Foundation back end) apply the
// BT.601 matrix (6, SMPTE 170M) into limited range. A decoder given no description takes
// BT.709 and turns saturated colours up to 40 steps off.
struct StreamColour {
  std::uint8_t primaries = 2;  // colour_primaries (2: unspecified)
  std::uint8_t transfer = 2;   // transfer_characteristics
  std::uint8_t matrix = 2;     // matrix_coefficients
  bool full_range = false;     // video_full_range_flag
};
inline constexpr StreamColour kStreamColour{1, 1, 6, false};

// BGRA to planar I420 (BT.601 limited range, chroma as the rounded-down mean of each 2x2
// block). `out` holds width * height * 3 / 2 bytes: the Y plane (stride width), then U and V
// (stride width / 2). Width and height must be even.
void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* out);
// The same with plain scalar code (the reference the fast path is checked against).
void bgra_to_i420_scalar(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* out);
// The same with the SSE2 path only (what processors without AVX2 run).
void bgra_to_i420_sse2(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* out);

// The software H.264 encoder (OpenH264, Constrained Baseline). The library is initialised at
// the first frame; every frame must have the size given at construction.
class OpenH264Encoder final : public VideoEncoder {
 public:
  // Checks the arguments and creates the library encoder (not yet initialised).
  static platform::Result<std::unique_ptr<OpenH264Encoder>> create(std::uint32_t width, std::uint32_t height,
                                                                   const EncoderSettings& settings);
  ~OpenH264Encoder() override;
  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

  platform::Result<std::optional<EncodedFrame>> encode(const CapturedFrame& frame) override;
  void force_keyframe() override;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Access units produced so far.
  std::uint64_t seq() const { return seq_; }

 private:
  struct Library;
  OpenH264Encoder(std::uint32_t width, std::uint32_t height, const EncoderSettings& settings,
                  std::unique_ptr<Library> lib);
  platform::Status initialize();

  std::uint32_t width_;
  std::uint32_t height_;
  EncoderSettings settings_;
  std::unique_ptr<Library> lib_;
  bool initialized_ = false;
  std::uint32_t init_width_ = 0;
  std::uint32_t init_height_ = 0;
  std::uint64_t seq_ = 0;
  std::vector<std::uint8_t> i420_;  // conversion buffer, reused from frame to frame
};

// Builds the software back end for the streamer: OpenH264Encoder::create with the added
// context "OpenH264Encoder oluşturulamadı", and the "OpenH264 software encoder hazır" line.
platform::Result<std::unique_ptr<VideoEncoder>> build_openh264_encoder(std::uint32_t width, std::uint32_t height,
                                                                       const EncoderSettings& settings);

}  // namespace vorlan
