#pragma once
// Remote hosts the viewer remembers: <roaming>/Vorlan/devices.json with a process-wide copy.
// A stored PIN is sealed with the user's protection key on disk; in memory and towards the
// commands it is always the plain PIN.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host_paths.h"
#include "platform/json/json.h"
#include "platform/runtime/error.h"
#include "shared/host_id.h"

namespace vorlan {

enum class TrustLevel { Host, Normal };

// "host" or "normal".
std::string_view trust_name(TrustLevel t);
// Fails with "unknown trust level: {}" for any other text.
platform::Result<TrustLevel> parse_trust_level(std::string_view text);

struct SavedDevice {
  HostId host_id;
  std::string label;
  std::optional<std::string> password;  // the host's PIN, six digits
  TrustLevel trust = TrustLevel::Normal;
  std::uint64_t added_at = 0;  // Unix seconds
  std::optional<std::uint64_t> last_connected_at;

  bool operator==(const SavedDevice&) const = default;
};

inline constexpr std::string_view kDevicesFile = "devices.json";
// The user's protection key for the stored PINs, beside devices.json.
inline constexpr std::string_view kProtectKeyFile = "protect.key";
inline constexpr std::size_t kDevicesFileMaxBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kLabelMaxChars = 64;

// The list from the cache, else from the file; empty when the file is missing, unreadable or
// broken (one bad entry spoils the whole file). Never fails.
std::vector<SavedDevice> load_devices();

// Writes the whole list to devices.json (PINs sealed). Leaves the cache alone. When the file
// found at load time could not be read, it is first renamed aside with a time stamp
// (devices.json.unreadable-YYYYMMDDTHHMMSSZ) so no saved device is lost unnoticed.
platform::Status save_devices(const std::vector<SavedDevice>& devices);

// Adds the host or updates its label and trust (and its PIN when one is given); returns the
// record as stored. The label is trimmed and cut to 64 characters.
platform::Result<SavedDevice> upsert_device(const HostId& host_id, std::string_view label,
                                            std::optional<std::string> password, TrustLevel trust,
                                            const StoreClock& clock = system_now);

// Sets the trust of the matching device; "device not found" when there is none.
platform::Status set_device_trust(const HostId& host_id, TrustLevel trust);

// Sets the matching device's last connection to now; no matching device changes nothing.
platform::Status touch_device(const HostId& host_id, const StoreClock& clock = system_now);

// Removes every device with this host ID.
platform::Status forget_device(const HostId& host_id);

// The record as the interface reads it (plain PIN, absent values as null).
platform::json::Json saved_device_to_json(const SavedDevice& d);

// The file's text for `devices` (PINs sealed with the key in `key_file`), and back.
platform::Result<std::string> saved_devices_to_file_text(const std::vector<SavedDevice>& devices,
                                                         const std::filesystem::path& key_file);
platform::Result<std::vector<SavedDevice>> saved_devices_from_file_text(std::string_view text,
                                                                        const std::filesystem::path& key_file);

// Tests only: forget the process-wide copy.
void reset_saved_devices_cache_for_test();

}  // namespace vorlan
