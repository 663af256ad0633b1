/*
 * Converts the bandwidth choice to and from JSON and keeps it in a host file with one in-process
 * copy. Loading answers from the copy if there is one, otherwise it parses the file and fills the
 * copy; setting writes the file first and then replaces the copy. The mutex guards the copy alone
 * and is not held during file access.
 */
#include "app/bandwidth_profile.h"

#include <array>
#include <mutex>
#include <optional>

#include "app/host_paths.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace vorlan {

namespace fs = std::filesystem;
namespace paths = platform::paths;
namespace json = platform::json;
namespace log = platform::log;
using platform::Result;
using Preset = BandwidthProfile::Preset;

namespace {

inline constexpr log::Target kLog{"vorlan_app_lib::bandwidth_profile"};

// Serves both directions, name to preset and back. A new preset needs a row here, a case in
// `debug_string` and its name in the parser's error text.
constexpr std::array<std::pair<std::string_view, Preset>, 5> kPresets{{
    {"auto", Preset::Auto},
    {"low", Preset::Low},
    {"medium", Preset::Medium},
    {"high", Preset::High},
    {"manual", Preset::Manual},
}};

struct Cache {
  std::mutex mu;
  std::optional<BandwidthProfile> profile;
};
Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::string_view preset_name(Preset p) {
  for (const auto& [name, preset] : kPresets)
    if (preset == p) return name;
  return "auto";
}

std::string debug_string(const BandwidthProfile& p) {
  switch (p.preset) {
    case Preset::Auto: return "Auto";
    case Preset::Low: return "Low";
    case Preset::Medium: return "Medium";
    case Preset::High: return "High";
    case Preset::Manual: return fmt::format("Manual {{ fps: {}, bitrate_kbps: {} }}", p.fps, p.bitrate_kbps);
  }
  return "Auto";
}

Result<BandwidthProfile> bandwidth_profile_from_json(const json::Json& j) {
  auto obj = json::ObjectReader::of(j, "BandwidthProfile");
  if (!obj) return std::unexpected(obj.error());
  auto tag = obj->str("preset");
  if (!tag) return std::unexpected(tag.error());
  std::optional<Preset> preset;
  for (const auto& [name, p] : kPresets)
    if (name == *tag) preset = p;
  if (!preset)
    return platform::fail("unknown variant `{}`, expected one of `auto`, `low`, `medium`, `high`, `manual`", *tag);
  BandwidthProfile out{*preset};
  // The rates are required for manual and not even read for the others:
  // `{"preset":"low","fps":30}` gives Low with fps 0. The upper bound passed to `uint` keeps the
  // narrowing casts below lossless.
  if (*preset == Preset::Manual) {
    auto fps = obj->uint("fps", UINT32_MAX);
    if (!fps) return std::unexpected(fps.error());
    auto kbps = obj->uint("bitrateKbps", UINT32_MAX);
    if (!kbps) return std::unexpected(kbps.error());
    out.fps = static_cast<std::uint32_t>(*fps);
    out.bitrate_kbps = static_cast<std::uint32_t>(*kbps);
  }
  return out;
}

Result<BandwidthProfile> bandwidth_profile_from_text(std::string_view text) {
  auto j = json::parse(text);
  if (!j) return std::unexpected(j.error());
  return bandwidth_profile_from_json(*j);
}

json::Json bandwidth_profile_to_json(const BandwidthProfile& p) {
  json::Json j = json::Json::object();
  j["preset"] = std::string(preset_name(p.preset));
  // Leaving the rates out for other presets loses nothing, since equality ignores them unless the
  // preset is Manual.
  if (p.preset == Preset::Manual) {
    j["fps"] = p.fps;
    j["bitrateKbps"] = p.bitrate_kbps;
  }
  return j;
}

BandwidthProfile load_bandwidth_profile() {
  {
    std::lock_guard lk(cache().mu);
    if (cache().profile) return *cache().profile;
  }
  migrate_host_file(kBandwidthProfileFile);
  fs::path path = host_file_path(kBandwidthProfileFile);
  BandwidthProfile profile;
  auto text = paths::read_text_file(path, kStoreFileMaxBytes);
  if (!text) {
    // A missing file is an ordinary state and stays silent; other read errors are logged. Either
    // way `profile` keeps its default, Auto.
    if (!text.error().not_found())
      kLog.warn("bandwidth_profile.json read failed", {{"error", text.error().error}, {"path", path.string()}});
  } else if (auto parsed = bandwidth_profile_from_text(*text); !parsed) {
    kLog.warn("bandwidth_profile.json parse failed, defaulting to Auto",
              {{"error", parsed.error()}, {"path", path.string()}});
  } else {
    profile = *parsed;
  }
  // The Auto fallback is cached too, so later loads neither reread a broken file nor repeat its
  // warning. A file edited from outside goes unnoticed while the copy stands.
  std::lock_guard lk(cache().mu);
  cache().profile = profile;
  return profile;
}

platform::Status set_bandwidth_profile(const BandwidthProfile& p) {
  fs::path path = host_file_path(kBandwidthProfileFile);
  // A bare file name has an empty parent path, so the current folder stands in for it.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto made = paths::create_dirs(dir); !made) return std::unexpected(made.error().error);
  if (auto w = paths::write_file_atomic(path, json::dump_pretty(bandwidth_profile_to_json(p)), 0644); !w)
    return std::unexpected(w.error().error);
  std::lock_guard lk(cache().mu);
  cache().profile = p;
  return {};
}

void reset_bandwidth_profile_cache_for_test() {
  std::lock_guard lk(cache().mu);
  cache().profile.reset();
}

}  // namespace vorlan
