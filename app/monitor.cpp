#include "app/monitor.h"

#include <map>
#include <mutex>

#include "platform/log/log.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace {
inline constexpr platform::log::Target kLog{"vorlan_app_lib::monitor"};
using platform::fail;
namespace pm = platform::monitors;

// A device name holds at most 32 units and ends at the first NUL.
constexpr std::size_t kDeviceNameUnits = 32;

std::string_view device_name_units(std::string_view raw) {
  if (auto nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
  return raw.substr(0, std::min(raw.size(), kDeviceNameUnits));
}

struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool is_primary = false;
};

std::mutex& listing_lock() {
  static std::mutex m;
  return m;
}

// By the monitor's id: its name as listed may be cut (device_name_units), and a cut name matches
// no monitor.
platform::Result<pm::Size> display_mode_size(const MonitorHandle& monitor) {
  if (!monitor.system) return fail("no monitor");
  return monitor.system->mode_size(monitor.id);
}

}  // namespace

platform::Result<std::string> monitor_device_name(const MonitorHandle& monitor) {
  if (!monitor.system) return fail("no monitor");
  auto details = monitor.system->details(monitor.id);
  if (!details) return fail(std::move(details.error()));
  const std::string_view name = device_name_units(details->device_name);
  if (!platform::utf8::is_valid(name)) return fail("device name is not valid UTF-8");
  return std::string(name);
}

platform::Result<MonitorHandle> get_monitor_by_index(std::uint32_t index) {
  auto system = pm::current_system();
  auto ids = system->enumerate();
  if (!ids) return fail("monitor enumerate: {}", ids.error().chain());
  if (index >= ids->size()) return fail("monitor index {} dışında (toplam {})", index, ids->size());
  return MonitorHandle{system, (*ids)[index]};
}

platform::Result<std::vector<MonitorInfo>> list_monitors() {
  std::lock_guard lock(listing_lock());
  auto system = pm::current_system();

  auto ids = system->enumerate();
  if (!ids) return fail("monitor enumeration failed: {}", ids.error().chain());

  // Second pass: where each monitor sits, by its (leniently decoded) device name. A later
  // monitor with the same name replaces an earlier one.
  auto placement_ids = system->enumerate();
  if (!placement_ids) return fail("EnumDisplayMonitors başarısız");
  std::map<std::string, Placement> placements;
  for (auto id : *placement_ids) {
    auto d = system->details(id);
    if (!d) continue;
    placements[platform::utf8::lossy(device_name_units(d->device_name))] =
        Placement{d->rect.x, d->rect.y, d->primary};
  }

  std::vector<MonitorInfo> out;
  out.reserve(ids->size());
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const MonitorHandle handle{system, (*ids)[i]};
    MonitorInfo info;
    info.index = static_cast<std::uint32_t>(i);
    auto name = monitor_device_name(handle);
    info.name = name ? *name : fmt::format("Monitor {}", i);
    // A monitor whose name cannot be read has no size either, as before; a long name only
    // shows cut, and its size is still read (by the monitor, not by the cut name).
    if (auto size = name ? display_mode_size(handle) : platform::Result<pm::Size>(fail("no device name"))) {
      info.width = size->width;
      info.height = size->height;
    }
    if (auto it = placements.find(info.name); it != placements.end()) {
      info.x = it->second.x;
      info.y = it->second.y;
      info.is_primary = it->second.is_primary;
    } else {
      kLog.warn("Win32 eşleşmesi yok, offset=0 varsayılıyor", {{"name", info.name}});
      info.is_primary = i == 0;
    }
    kLog.debug("monitor listelendi", {{"index", info.index},
                                      {"name", info.name},
                                      {"width", info.width},
                                      {"height", info.height},
                                      {"x", info.x},
                                      {"y", info.y},
                                      {"is_primary", info.is_primary}});
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace vorlan
