#pragma once
// Bringing up Media Foundation, listing the H.264 encoder transforms, activating one (unlocking
// it when it is asynchronous) and configuring its media types, codec settings and output needs.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mf/mf.h"
#include "platform/runtime/error.h"

namespace vorlan {

// One H.264 encoder transform the system offers.
struct EncoderCandidate {
  std::string name;  // friendly name, "(isim okunamadı: {})" when unreadable, empty when empty
  platform::mf::Ref<platform::mf::IMFActivate> activate;
  bool is_hardware = false;  // carries a non-empty MFT_ENUM_HARDWARE_URL_Attribute
};

// Starts COM (multithreaded apartment, on this thread) and Media Foundation once per process.
void ensure_media_foundation();
// The once body of ensure_media_foundation; failures are logged, never returned.
void start_media_foundation();

// "MFT_ENUM_FLAG(71)"
std::string enum_flags_text(std::uint32_t flags);

// The H.264 encoders (NV12 in, H.264 out) for `flags`, in the order Media Foundation lists them.
platform::Result<std::vector<EncoderCandidate>> enumerate_h264_encoders(std::uint32_t flags);

// The friendly name of an activation object as enumeration reports it.
std::string read_friendly_name(platform::mf::IMFActivate& activate);

struct ActivatedTransform {
  platform::mf::Ref<platform::mf::IMFTransform> transform;
  bool is_async = false;
};
// Activates the candidate's transform; an asynchronous one is unlocked.
platform::Result<ActivatedTransform> activate_transform(const EncoderCandidate& candidate);

struct OutputStreamSetup {
  std::uint32_t output_buf_size = 1;  // cbSize, or 1 when the transform reports 0
  bool provides_samples = false;      // MFT_OUTPUT_STREAM_PROVIDES_SAMPLES
  std::uint32_t flags = 0;            // dwFlags
};
// Output type (H.264), input type (NV12), codec settings (low latency, CBR, mean bit rate;
// their failures are only logged) and the output stream info.
platform::Result<OutputStreamSetup> configure_transform(const platform::mf::Ref<platform::mf::IMFTransform>& transform,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t bitrate_bps, std::uint32_t fps);

}  // namespace vorlan
