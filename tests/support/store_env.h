#pragma once
// A test's own data folders for the stores, and the bad files the stores must survive.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/paths.h"

namespace vorlan::test {

namespace fs = std::filesystem;

// Points ProgramData, APPDATA, HOME and the XDG folders into a fresh TempDir and empties every
// store's process-wide copy, on entry and again on exit; the variables are restored on exit.
class StoreEnv {
 public:
  StoreEnv();
  ~StoreEnv();
  StoreEnv(const StoreEnv&) = delete;
  StoreEnv& operator=(const StoreEnv&) = delete;

  const fs::path& root() const { return tmp_.path(); }
  fs::path machine_dir() const;  // <ProgramData>/Vorlan
  fs::path user_dir() const;     // <APPDATA>/Vorlan

  // Every store file with valid content: host.id, host.password, host.password.meta,
  // bandwidth_profile.json, device.id, devices.json.
  std::vector<fs::path> fill_all_stores() const;
  // Path -> content (or a note for what is not a readable regular file) of every entry under root.
  std::map<std::string, std::string> snapshot() const;

  static void reset_store_caches();

 private:
  TempDir tmp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Kinds of bad store file.
enum class BadFile { Empty, Corrupt, Huge, NotUtf8, Symlink, Folder, NoPermission };
std::string bad_file_name(BadFile kind);
inline const std::vector<BadFile> kAllBadFiles = {BadFile::Empty,   BadFile::Corrupt, BadFile::Huge,
                                                  BadFile::NotUtf8, BadFile::Symlink, BadFile::Folder,
                                                  BadFile::NoPermission};

// Puts a bad file of `kind` at `path` (Huge: 100 MB, sparse; Symlink: a link to `link_target`;
// NoPermission: mode 000, which a test running as root must pair with NoPermissionOverride).
void make_bad_file(BadFile kind, const fs::path& path, const fs::path& link_target);

// While alive, the calling thread cannot bypass file permissions (drops CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH and CAP_FOWNER from its effective set), so a root test sees mode 000 as a
// user does. Restores them on exit.
class NoPermissionOverride {
 public:
  NoPermissionOverride();
  ~NoPermissionOverride();
  NoPermissionOverride(const NoPermissionOverride&) = delete;
  NoPermissionOverride& operator=(const NoPermissionOverride&) = delete;

 private:
  bool changed_ = false;
  unsigned saved_[2] = {0, 0};
};

// Expects every entry of `before` to be in `after` unchanged, except `store` itself (a path
// relative to the root) and anything below or beside it whose name starts with it.
void expect_others_unchanged(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after, const std::string& store);

void write_file(const fs::path& path, const std::string& content);
std::optional<std::string> read_file(const fs::path& path);
// Permission bits of `path` (not following a link).
unsigned file_mode(const fs::path& path);

}  // namespace vorlan::test
