#pragma once
// The program's updater: the release manifest, version comparison, the minisign signature of a
// package, and installing a package over the program's own folder.
//
// Flow: `check` fetches the manifest (HTTPS, bounded in time and size) and offers its release
// when its version is newer than ours by semantic-version rules. `download_and_install`
// downloads the package (bounded), reports "Started"/"Progress" and, once the whole package
// has arrived (a body shorter than its declared length is an error, not a finish),
// "Finished"; then it verifies the signature against the built-in public key and only then
// installs: the .tar.gz is unpacked beside the install folder, checked (the program must be in
// it), and the folders are swapped by rename; a failure at any step leaves the old folder in place and is returned as text.
//
// Threads: the coroutines run on the runtime; the progress callback is called on the runtime's
// thread (the caller posts to the pages). The pure functions may be called from any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan::updater {

namespace fs = std::filesystem;

// The Linux release: the manifest's path on the release host and the platform entry we read.
inline constexpr std::string_view kManifestPath = "/vorlan-downloads/linux/latest.json";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// A semantic version ("1.2.3", "1.2.3-rc.1+build"); a leading "v" is allowed.
platform::Result<Version> parse_version(std::string_view text);
// Precedence by semantic-version rules: <0, 0 or >0.
int compare(const Version& a, const Version& b);

struct Release {
  std::string version;
  std::string notes;  // may be empty
  std::string date;   // may be empty
  std::string url;
  std::string signature;  // the .minisig text, as the manifest carries it (Base64)
};

// Reads the manifest: {"version", "notes"?, "pub_date"?, "platforms": {key: {"url",
// "signature"}}}. Fails when our platform's entry, its URL or its signature is missing.
platform::Result<Release> parse_manifest(std::string_view json_text, std::string_view platform_key = kPlatformKey);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A minisign public key: the Base64 of the whole key file (152 characters), the key file's
// text, or its Base64 key line alone.
platform::Result<PublicKey> parse_public_key(std::string_view text);

// Checks a minisign signature (the Base64 of the .minisig file, or its text) over `data`:
// the key id, the signature (Ed25519, prehashed with BLAKE2b-512 or not) and the trusted
// comment's global signature.
platform::Status verify_signature(std::string_view signature, std::span<const std::uint8_t> data, const PublicKey& key);

// Unpacks a .tar.gz into `target` (which must exist and be empty). Only regular files,
// folders and symbolic links that stay inside `target`; an entry with an absolute path, a
// ".." step, a path through a link, or another type is refused, as is an unreadable archive.
platform::Status extract_tar_gz(std::span<const std::uint8_t> archive, const fs::path& target);

// Installs a verified package over `install_dir`, whose program is `program_name`: unpacks
// beside it, checks that the program is there and executable, and swaps the folders by
// rename. Returns the new program's path. On failure the old folder stays in place.
platform::Result<fs::path> install_package(std::span<const std::uint8_t> package, const fs::path& install_dir,
                                           std::string_view program_name);

// The build's settings; both empty when the build has no updater.
struct Settings {
  std::string manifest_url;
  std::string public_key;
  bool enabled() const { return !manifest_url.empty() && !public_key.empty(); }
};

struct Offer {
  Release release;
  std::string current_version;
};

// Fetches the manifest and offers its release when newer than `current_version`. No settings:
// no offer.
platform::runtime::Task<platform::Result<std::optional<Offer>>> check(Settings settings, std::string current_version);

struct Progress {
  enum class Kind { Started, Chunk, Finished } kind;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk = 0;                      // Chunk
};

// Downloads the offered package, verifies it and installs it over `install_dir`. Returns the
// new program's path; any failure is the error text the banner shows.
platform::runtime::Task<platform::Result<fs::path>> download_and_install(Settings settings, Release release,
                                                                        fs::path install_dir, std::string program_name,
                                                                        std::function<void(Progress)> on_progress);

}  // namespace vorlan::updater
