#pragma once
// User-scope data protection: small secrets sealed with a key that only the current user can
// read. The key is 32 random bytes, made once on first use and kept in the user's Secret
// Service when the session has one (secret_service.h), so a copy of the data folder does not
// carry it; otherwise in a file of its own (mode 0600) at the path the caller names. A key file
// found when the Secret Service is there is moved into it. Which of the two is in use is logged
// once per process. Once the service holds the key, a marker beside the key file says so
// ("<key file>.in-secret-service"); while it is there no new key is ever made: a session where
// the service is missing, locked or failing gets a clear error from protect and unprotect, and
// the data sealed earlier opens again once the service is back. A sealed blob is a version byte, a random nonce and an authenticated
// secretbox. A blob opens
// only with the key that sealed it: another user's key, a changed byte or a lost key file all
// fail to unprotect, never yield wrong data.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vorlan::platform::protect {

// Seals `data` with the key in `key_file`, creating the key file (and its folder) when missing.
Result<std::string> protect(const std::filesystem::path& key_file, std::string_view data);

// Opens a blob made by protect with the same key file. A missing key file is an error (the key
// is never made up here: a fresh key could not open the blob anyway).
Result<std::string> unprotect(const std::filesystem::path& key_file, std::string_view blob);

// Standard Base64 with padding, as sealed blobs are written into text files.
std::string to_base64(std::string_view bytes);
Result<std::string> from_base64(std::string_view text);

}  // namespace vorlan::platform::protect
