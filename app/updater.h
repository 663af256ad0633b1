#pragma once
// The program's updater: the release manifest, version comparison, the minisign signature of a
// package, and installing a package over the program's own folder.
//
// Flow: `check` fetches the manifest (HTTPS, bounded in time and size) and offers its release
// when its version is newer than ours by semantic-version rules. `download_and_install`
// downloads the package (bounded), reports "Started"/"Progress" and, once the whole package
// has arrived (a body shorter than its declared length is an error, not a finish),
// "Finished"; then it verifies the signature against the built-in public key, checks that the
// signed trusted comment names the manifest's version and our platform and that this version is
// newer than the running one, and only then installs: the .tar.gz is unpacked beside the install
// folder, checked (the program must be in it), and the two folders are exchanged in one atomic
// rename (renameat2 RENAME_EXCHANGE), after which the old folder is removed. A crash before the
// exchange leaves the old folder in place, one after it the new one; either starts. A failure at
// any step leaves the old folder in place and is returned as text.
//
// Only a folder the running user may replace is updated: an install that the system's package
// manager owns (the Debian package) or that belongs to someone else is refused before anything
// is downloaded, with a text that says how to update it.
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
// Answers the verified trusted comment's text.
platform::Result<std::string> verify_signature(std::string_view signature, std::span<const std::uint8_t> data,
                                               const PublicKey& key);

// What a release's trusted comment names: "version:<v> platform:<key>" among other blank-separated
// "name:value" items (minisign's own, file: and timestamp:, may be there too).
struct SignedRelease {
  std::string version;
  std::string platform;
};
platform::Result<SignedRelease> parse_trusted_comment(std::string_view comment);
// The trusted comment as the release command writes it.
std::string trusted_comment(std::string_view version, std::string_view platform_key, std::string_view file_name);

// Whether a verified package may be installed: its signed platform is ours, its signed version
// is newer than `running_version` and is the version the manifest offered.
platform::Status check_signed_release(const SignedRelease& signed_release, std::string_view offered_version,
                                      std::string_view running_version, std::string_view platform_key = kPlatformKey);

// Who may replace an install folder.
enum class InstallKind {
  Replaceable,     // the running user owns it and may write the folder it sits in
  PackageManaged,  // the system's package manager installed it (listed in dpkg's records)
  NotOurs,         // anything else: another user's or root's folder
};
inline constexpr std::string_view kDpkgInfoDir = "/var/lib/dpkg/info";
inline constexpr std::string_view kPackageName = "vorlan";
InstallKind install_kind(const fs::path& install_dir, const fs::path& dpkg_info_dir = fs::path(kDpkgInfoDir));
// The refusal for an install that is not Replaceable.
std::string install_kind_refusal(InstallKind kind, const fs::path& install_dir);

// Unpacks a .tar.gz into `target` (which must exist and be empty). Only regular files,
// folders and symbolic links that stay inside `target`; an entry with an absolute path, a
// ".." step, a path through a link, or another type is refused, as is an unreadable archive.
platform::Status extract_tar_gz(std::span<const std::uint8_t> archive, const fs::path& target);

// Installs a verified package over `install_dir`, whose program is `program_name`: removes what
// an earlier interrupted install left beside it, unpacks beside it, checks that the program is
// there and executable, and exchanges the folders in one rename. Returns the new program's path.
// On failure the old folder stays in place. `before_exchange` runs once the new folder is ready,
// just before the exchange (tests end the process there).
platform::Result<fs::path> install_package(std::span<const std::uint8_t> package, const fs::path& install_dir,
                                           std::string_view program_name,
                                           const std::function<void()>& before_exchange = {});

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

// Downloads the offered package, verifies it and installs it over `install_dir` in place of the
// running `current_version`. Returns the new program's path; any failure is the error text the
// banner shows.
platform::runtime::Task<platform::Result<fs::path>> download_and_install(Settings settings, Release release,
                                                                        std::string current_version,
                                                                        fs::path install_dir, std::string program_name,
                                                                        std::function<void(Progress)> on_progress);

}  // namespace vorlan::updater
