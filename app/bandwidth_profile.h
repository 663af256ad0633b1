#pragma once
// How much bandwidth the video stream may use: automatic, a preset, or a manual frame rate and
// bit rate. Kept machine-wide in bandwidth_profile.json with a process-wide copy; the streamer
// turns it into encoder settings.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/runtime/error.h"

namespace vorlan {

struct BandwidthProfile {
  enum class Preset { Auto, Low, Medium, High, Manual };
  Preset preset = Preset::Auto;
  std::uint32_t fps = 0;           // Manual only
  std::uint32_t bitrate_kbps = 0;  // Manual only

  static BandwidthProfile manual(std::uint32_t fps, std::uint32_t kbps) { return {Preset::Manual, fps, kbps}; }
  bool operator==(const BandwidthProfile& o) const {
    return preset == o.preset && (preset != Preset::Manual || (fps == o.fps && bitrate_kbps == o.bitrate_kbps));
  }
};

inline constexpr std::string_view kBandwidthProfileFile = "bandwidth_profile.json";

// "auto", "low", "medium", "high", "manual".
std::string_view preset_name(BandwidthProfile::Preset p);

// The debug form logs show: "Auto", "Low", "Medium", "High", or
// "Manual { fps: 10, bitrate_kbps: 500 }".
std::string debug_string(const BandwidthProfile& p);

// Reads the tagged JSON object ("preset" anywhere among the keys; "fps" and "bitrateKbps" for
// "manual", integers 0..4294967295; other keys ignored). Used for the file and the command.
platform::Result<BandwidthProfile> bandwidth_profile_from_json(const platform::json::Json& j);
platform::Result<BandwidthProfile> bandwidth_profile_from_text(std::string_view text);
platform::json::Json bandwidth_profile_to_json(const BandwidthProfile& p);

// The profile from the cache, else from the file; Auto when the file is missing, unreadable or
// broken. Never fails.
BandwidthProfile load_bandwidth_profile();

// Writes the file (folder first) and, only when that succeeded, replaces the cached profile.
platform::Status set_bandwidth_profile(const BandwidthProfile& p);

// Tests only: forget the process-wide copy.
void reset_bandwidth_profile_cache_for_test();

}  // namespace vorlan
