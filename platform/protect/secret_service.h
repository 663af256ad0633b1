#pragma once
// The protection key in the user's Secret Service (libsecret over the session bus), the
// operating system's per-user secret store: a key kept there does not travel with a copy of
// the data folder.
//
// The service counts as present only when DBUS_SESSION_BUS_ADDRESS names a session bus on
// which org.freedesktop.secrets has an owner: nothing is started on the bus, and no other bus
// is looked for. Every call is bounded (kSecretServiceLimit) and blocks its caller; call from
// a thread that may block. Items are found by the key file's path, so each key file has its
// own item.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/runtime/error.h"

namespace vorlan::platform::protect {

inline constexpr std::chrono::seconds kSecretServiceLimit{10};

bool secret_service_present();

// The secret stored for `key_file`; none when there is no item.
Result<std::optional<std::string>> secret_lookup(const std::filesystem::path& key_file);
// Stores `secret` (text) for `key_file` in the default collection, replacing an earlier one.
Status secret_store(const std::filesystem::path& key_file, const std::string& secret);

}  // namespace vorlan::platform::protect
