#pragma once
// BGRA to NV12 for the Media Foundation encoder: the picture (BT.601 limited range) in a
// Media Foundation memory buffer, wrapped in a sample with its presentation time and duration.

#include <cstdint>

#include "app/capture.h"
#include "platform/mf/mf.h"
#include "platform/runtime/error.h"

namespace vorlan {

// Converts tightly packed BGRA (width * height * 4 bytes) to NV12 in `out` (width * height * 3
// / 2 bytes: the Y plane, then interleaved U and V, both with stride width). Width and height
// must be even and non-zero. Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16 per pixel; U and V
// from the rounded-down mean of each 2 x 2 block: ((-38 R - 74 G + 112 B + 128) >> 8) + 128
// and ((112 R - 94 G - 18 B + 128) >> 8) + 128.
void convert_bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* out);
// The same in plain scalar code, the reference for the vector paths.
void convert_bgra_to_nv12_scalar(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t* out);

// The code paths of the conversion; convert_bgra_to_nv12 takes the fastest the CPU has.
enum class Nv12Path { Scalar, Ssse3, Avx2 };
// Converts with the given path; false (nothing written) when the CPU lacks it.
bool convert_bgra_to_nv12_using(Nv12Path path, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                std::uint8_t* out);

// The encoder's input sample for one frame: one buffer holding the NV12 picture (current length
// = its size), sample time = timestamp_ms x 10000 (100 ns units, saturating), duration =
// 10,000,000 / fps (an fps of 0 counts as 1).
platform::Result<platform::mf::Ref<platform::mf::IMFSample>> bgra_to_nv12(std::uint32_t fps,
                                                                          const CapturedFrame& frame);

}  // namespace vorlan
