#pragma once
// The H.264 encoder inside the stand-in transforms: libavcodec's libx264 fed with NV12.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/runtime/error.h"

namespace vorlan::platform::mf {

class H264Engine {
 public:
  struct Config {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps_num = 30;
    std::uint32_t fps_den = 1;
    std::uint32_t bitrate_bps = 2'000'000;
    bool cbr = true;
    bool baseline = true;
    // The colour description the SPS states, as H.264 code points (2: unspecified; a stream
    // with all three unspecified and limited range carries none).
    std::uint8_t colour_primaries = 2;
    std::uint8_t transfer = 2;
    std::uint8_t matrix = 2;
    bool full_range = false;
  };
  struct Packet {
    std::vector<std::uint8_t> data;  // Annex B
    bool key = false;
  };

  static Result<std::unique_ptr<H264Engine>> open(const Config& config);
  ~H264Engine();
  H264Engine(const H264Engine&) = delete;
  H264Engine& operator=(const H264Engine&) = delete;

  // Encodes one NV12 picture (width x height x 3 / 2 bytes, tightly packed); the packets that
  // came out, in order (with zero-latency settings, this picture's).
  Result<std::vector<Packet>> encode(const std::uint8_t* nv12, bool force_key);
  // Takes effect with the next picture.
  void set_bitrate(std::uint32_t bitrate_bps);
  // The libavcodec encoder in use ("libx264").
  const char* codec_name() const;

 private:
  H264Engine() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlan::platform::mf
