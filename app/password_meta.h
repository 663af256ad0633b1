#pragma once
// The PIN's rotation record: when it was last rotated and every how many days it rotates by
// itself. Kept in host.password.meta (machine-wide) with a process-wide copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/host_paths.h"
#include "platform/json/json.h"
#include "platform/runtime/error.h"

namespace vorlan {

struct PasswordMeta {
  std::uint64_t last_rotated_at = 0;               // Unix seconds; 0 = never stamped
  std::optional<std::uint32_t> auto_rotate_days;  // none = automatic rotation off

  bool operator==(const PasswordMeta&) const = default;
};

inline constexpr std::string_view kPasswordMetaFile = "host.password.meta";

// The record from the cache, else from the file (a missing, unreadable or broken file gives a
// fresh record). A record never stamped is stamped with now and saved.
PasswordMeta load_password_meta(const StoreClock& clock = system_now);

// Writes the file; logs nothing, leaves the cache alone.
platform::Status save_password_meta(const PasswordMeta& meta);

// Stamps lastRotatedAt with now and saves; the cache follows only a successful save.
platform::Status mark_rotated(const StoreClock& clock = system_now);

// Rotates the PIN when automatic rotation is on and its period has run out. True when rotated.
platform::Result<bool> auto_rotate_if_due(const StoreClock& clock = system_now);

// Sets the period (clamped to 1..365 days; none turns rotation off) and saves.
platform::Result<PasswordMeta> set_auto_rotate(std::optional<std::uint32_t> days, const StoreClock& clock = system_now);

// The file's JSON, and the record as the interface reads it ({"lastRotatedAt", "autoRotateDays"}).
platform::Result<PasswordMeta> password_meta_from_json(std::string_view text);
platform::json::Json password_meta_to_json(const PasswordMeta& meta);

// Tests only: forget the process-wide copy.
void reset_password_meta_cache_for_test();

}  // namespace vorlan
