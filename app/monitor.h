#pragma once
// Monitor lookup: a monitor index (a position in the system's enumeration) turns into the
// handle a capture takes, and the host's list of monitors is built for its state and for the
// viewer.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/monitors/monitors.h"
#include "platform/runtime/error.h"

namespace vorlan {

using MonitorHandle = platform::monitors::MonitorHandle;

// One monitor as the host shows it (serialized by the snapshot with `isPrimary`).
struct MonitorInfo {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool is_primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// The monitor at `index` of the enumeration. Takes no lock.
platform::Result<MonitorHandle> get_monitor_by_index(std::uint32_t index);

// Every monitor in enumeration order, `index` 0, 1, 2, ...; may be empty. Listings never
// interleave (one process-wide lock).
platform::Result<std::vector<MonitorInfo>> list_monitors();

// The monitor's device name: cut at the first NUL or after 32 bytes, and refused when that is
// not valid UTF-8.
platform::Result<std::string> monitor_device_name(const MonitorHandle& monitor);

}  // namespace vorlan
