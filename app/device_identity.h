#pragma once
// This installation's device ID: a random UUID (version 4) kept per user in
// <roaming>/Vorlan/device.id and sent with the host's registration. Set once per process.

#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vorlan {

inline constexpr std::string_view kDeviceIdFile = "device.id";

// The device ID: from the process-wide slot, else from the file (trimmed, as stored), else a
// fresh one, written to the file when possible and kept in memory either way. Fails only when
// the roaming folder is unknown.
platform::Result<std::string> load_or_create_device_id();

// Whether `text` is a UUID in one of the usual forms: 8-4-4-4-12 hexadecimal digits (either
// case), 32 digits without hyphens, the hyphenated form in braces, or "urn:uuid:" and the
// hyphenated form.
bool is_uuid_text(std::string_view text);

// A fresh random UUID version 4, lower-case hyphenated.
std::string new_uuid_v4();

// Tests only: empty the slot.
void reset_device_id_for_test();

}  // namespace vorlan
