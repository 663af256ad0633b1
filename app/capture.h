#pragma once
// Screen capture of one monitor: the capture thread hands every frame, as tightly packed BGRA
// pixels with a wall-clock time stamp, to the streaming loop through a channel of two slots.

#include <cstdint>
#include <vector>

namespace vorlan {

// One captured frame. Pixels are BGRA (byte 0 blue, 1 green, 2 red, 3 alpha), rows top to
// bottom, exactly width * 4 bytes a row, so pixels.size() == width * height * 4.
struct CapturedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint64_t timestamp_ms = 0;  // wall clock, milliseconds since 1970-01-01 UTC
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace vorlan
