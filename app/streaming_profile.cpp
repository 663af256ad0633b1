/*
 * Holds a replaceable loader for the stream profile and formats a profile for logs; one mutex
 * guards the loader for both reading and replacing.
 */
#include "app/streaming_profile.h"

#include <mutex>

#include <fmt/format.h>

namespace vorlan {

namespace {
std::mutex g_mu;
std::function<StreamProfile()>& loader() {
  static std::function<StreamProfile()> f;
  return f;
}
}  // namespace

std::string debug_form(const StreamProfile& p) {
  switch (p.preset) {
    case StreamProfile::Preset::Auto: return "Auto";
    case StreamProfile::Preset::Low: return "Low";
    case StreamProfile::Preset::Medium: return "Medium";
    case StreamProfile::Preset::High: return "High";
    case StreamProfile::Preset::Manual:
      return fmt::format("Manual {{ fps: {}, bitrate_kbps: {} }}", p.fps, p.bitrate_kbps);
  }
  return "Auto";
}

StreamProfile streaming_bandwidth_profile() {
  std::function<StreamProfile()> f;
  {
    // The loader is copied under the lock and called after its release, so a loader may itself
    // call set_streaming_profile_loader without a deadlock.
    std::lock_guard lk(g_mu);
    f = loader();
  }
  return f ? f() : StreamProfile{};
}

void set_streaming_profile_loader(std::function<StreamProfile()> f) {
  std::lock_guard lk(g_mu);
  loader() = std::move(f);
}

}  // namespace vorlan
