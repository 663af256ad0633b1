#pragma once
// The data folders of the stores and the one-time move of host files to the machine-wide folder.
//
// Host files (host.id, host.password, host.password.meta, bandwidth_profile.json) belong to the
// machine: the machine-wide product folder (machine_data_dir). Per-user files (device.id, devices.json, logs) live in the
// user's roaming folder: <roaming>/Vorlan. Older versions kept the host files per user; the first
// reader of a missing host file copies the old per-user copy over once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/runtime/error.h"

namespace vorlan {

// The product folder's name in both data folders.
inline constexpr std::string_view kProductDir = "Vorlan";

// Store files are small; a larger file is treated as unreadable rather than read into memory.
inline constexpr std::size_t kStoreFileMaxBytes = 1024 * 1024;

// The machine-wide product folder: $ProgramData/Vorlan when ProgramData is set; else
// /var/lib/Vorlan when the effective user is root; else, since a normal user cannot write
// /var/lib, the user's state folder ${XDG_STATE_HOME:-~/.local/state}/Vorlan (XDG_STATE_HOME
// only when absolute). Touches nothing on disk.
std::filesystem::path machine_data_dir();

// The machine-wide product folder joined with `name`. Touches nothing on disk.
std::filesystem::path host_file_path(std::string_view name);

// The per-user product folder, <roaming>/Vorlan. Fails when the roaming folder is unknown.
platform::Result<std::filesystem::path> user_data_dir();

// Copies <roaming>/Vorlan/<name> to host_file_path(name) when the latter is missing and the
// former exists. Never fails: problems are logged and the caller reads a missing file.
void migrate_host_file(std::string_view name);

// The stores' clock. Tests hand in their own; the default is the system clock.
using StoreClock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point system_now();
// Whole Unix seconds (truncated); 0 for a time before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace vorlan
