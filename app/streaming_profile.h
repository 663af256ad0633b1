#pragma once
// STAND-IN, to be replaced when the `bandwidth_profile` module is merged: the streamer reads the
// host's bandwidth profile through `streaming_bandwidth_profile()` only. When the real module
// lands, make that function convert the result of `load_bandwidth_profile()` into
// `StreamProfile` (same variants, Manual's fps and bitrateKbps), and drop the loader hook
// below unless tests still want it.

#include <cstdint>
#include <functional>
#include <string>

namespace vorlan {

struct StreamProfile {
  enum class Preset { Auto, Low, Medium, High, Manual };
  Preset preset = Preset::Auto;
  std::uint32_t fps = 0;           // Manual only, as stored (unclamped)
  std::uint32_t bitrate_kbps = 0;  // Manual only, as stored (unclamped)
};

// The profile's debug form for logs: "Low", "Medium", "High", "Manual { fps: 30, bitrate_kbps:
// 2500 }" ("Auto" for completeness).
std::string debug_form(const StreamProfile& p);

// The host's bandwidth profile (never fails; automatic when none is known).
StreamProfile streaming_bandwidth_profile();
// Replaces where the profile comes from (none: the default).
void set_streaming_profile_loader(std::function<StreamProfile()> loader);

}  // namespace vorlan
