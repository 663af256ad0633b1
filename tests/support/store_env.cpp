/*
 * Gives a test private data folders by pointing environment variables into a temporary root, and
 * offers helpers to fill, damage and compare the files there. StoreEnv saves the variables,
 * redirects them and clears the stores' cached values; its destructor undoes this. The helpers can
 * be chained: fill the stores, take a snapshot, damage one file, then compare a second snapshot
 * with the first. NoPermissionOverride gives up the capabilities that would let a privileged test
 * open a mode 000 file.
 */
#include "tests/support/store_env.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/bandwidth_profile.h"
#include "app/host_identity.h"
#include "app/device_identity.h"
#include "app/password_meta.h"
#include "app/password_store.h"
#include "app/saved_devices.h"

namespace vorlan::test {

namespace {

// Has to list each variable the constructor changes, since only these are saved and restored.
const char* const kEnvNames[] = {"ProgramData", "APPDATA", "HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"};

}  // namespace

void StoreEnv::reset_store_caches() {
  reset_pin_slot_for_test();
  reset_password_meta_cache_for_test();
  reset_device_id_for_test();
  reset_saved_devices_cache_for_test();
  reset_bandwidth_profile_cache_for_test();
  reset_host_id_for_test();
}

// Saves the old values before changing any. The store folders are not made here; write_file()
// creates them when needed.
StoreEnv::StoreEnv() {
  for (const char* name : kEnvNames) {
    const char* v = std::getenv(name);
    // An unset variable is kept as nullopt, distinct from an empty one, so that it is unset again
    // on exit. The value is copied because setenv may invalidate getenv's pointer.
    saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("ProgramData", (root() / "ProgramData").c_str(), 1);
  ::setenv("APPDATA", (root() / "AppData" / "Roaming").c_str(), 1);
  ::setenv("HOME", (root() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root() / "home" / ".config").c_str(), 1);
  ::unsetenv("XDG_DOWNLOAD_DIR");
  reset_store_caches();
}

// `tmp_` is destroyed after this body, so the permissions are repaired while the tree still
// exists.
StoreEnv::~StoreEnv() {
  reset_store_caches();
  for (const auto& [name, value] : saved_env_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Make everything removable again.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Links are skipped because fs::permissions follows them and could change a target outside the
    // root. A folder gets its bits before the iterator steps into it, so a closed one can be
    // entered.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

fs::path StoreEnv::machine_dir() const { return root() / "ProgramData" / "Vorlan"; }
fs::path StoreEnv::user_dir() const { return root() / "AppData" / "Roaming" / "Vorlan"; }

std::vector<fs::path> StoreEnv::fill_all_stores() const {
  std::vector<std::pair<fs::path, std::string>> files = {
      {machine_dir() / "host.id", "1234567890"},
      {machine_dir() / "host.password", "135790"},
      {machine_dir() / "host.password.meta", "{\n  \"lastRotatedAt\": 1700000000,\n  \"autoRotateDays\": 7\n}"},
      {machine_dir() / "bandwidth_profile.json", "{\n  \"preset\": \"high\"\n}"},
      {user_dir() / "device.id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {user_dir() / "devices.json",
       "[\n  {\n    \"hostId\": \"1112223334\",\n    \"label\": \"Ofis\",\n    \"password\": \"246810\",\n"
       "    \"trust\": \"host\",\n    \"addedAt\": 1700000000,\n    \"lastConnectedAt\": null\n  }\n]"},
  };
  std::vector<fs::path> out;
  for (const auto& [path, content] : files) {
    write_file(path, content);
    out.push_back(path);
  }
  return out;
}

// Keys are relative to the root, such as ProgramData/Vorlan/host.id. A file replaced by a folder
// or a link shows up as changed content, because those are recorded as notes.
std::map<std::string, std::string> StoreEnv::snapshot() const {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root()).string();
    // Tested first because is_directory() and file_size() follow links and would describe the
    // target.
    if (it->is_symlink()) {
      out[rel] = "<symlink to " + fs::read_symlink(it->path()).string() + ">";
    } else if (it->is_directory()) {
      out[rel] = "<folder>";
    } else if (it->file_size() > 1024 * 1024) {
      // The file made for BadFile::Huge is recorded by its size, 104857600, instead of being
      // loaded; a change that keeps the size does not show.
      out[rel] = "<large file " + std::to_string(it->file_size()) + ">";
    } else {
      out[rel] = read_file(it->path()).value_or("<unreadable>");
    }
  }
  return out;
}

std::string bad_file_name(BadFile kind) {
  switch (kind) {
    case BadFile::Empty: return "Empty";
    case BadFile::Corrupt: return "Corrupt";
    case BadFile::Huge: return "Huge";
    case BadFile::NotUtf8: return "NotUtf8";
    case BadFile::Symlink: return "Symlink";
    case BadFile::Folder: return "Folder";
    case BadFile::NoPermission: return "NoPermission";
  }
  return "?";
}

// Replaces whatever is at `path`, even a folder with contents. `link_target` matters for Symlink
// alone and need not exist.
void make_bad_file(BadFile kind, const fs::path& path, const fs::path& link_target) {
  fs::create_directories(path.parent_path());
  std::error_code ec;
  fs::remove_all(path, ec);
  switch (kind) {
    case BadFile::Empty: write_file(path, ""); break;
    case BadFile::Corrupt: write_file(path, "{\"x\": [1, 2,, garbage \x01\x02 }}}"); break;
    // ftruncate extends the file without writing data, so it reads as zeros.
    case BadFile::Huge: {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::ftruncate(fd, 100LL * 1024 * 1024) != 0) throw std::runtime_error("cannot make huge file");
      ::close(fd);
      break;
    }
    // The length is given because the data contains zero bytes; without it the string would end
    // after 3 of the 8.
    case BadFile::NotUtf8: write_file(path, std::string("\xff\xfe\x31\x00\x32\x00\xc3\x28", 8)); break;
    case BadFile::Symlink: fs::create_symlink(link_target, path); break;
    // Not empty, so a plain remove of `path` fails.
    case BadFile::Folder:
      fs::create_directories(path / "inside");
      write_file(path / "inside" / "keep", "kept");
      break;
    case BadFile::NoPermission:
      // Written first: once the mode is 0, opening the file can be refused.
      write_file(path, "123456");
      ::chmod(path.c_str(), 0);
      break;
  }
}

// The pid 0 in the header means the calling thread, so the object must be destroyed on the thread
// that made it.
NoPermissionOverride::NoPermissionOverride() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return;
  saved_[0] = data[0].effective;
  saved_[1] = data[1].effective;
  // These are capabilities 1, 2 and 3, so they lie in the first 32-bit word and the mask is 2 + 4
  // + 8 = 14.
  unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
  if ((data[0].effective & drop) == 0) return;
  // The permitted set keeps them, which is what lets the destructor raise them again.
  data[0].effective &= ~drop;
  if (::syscall(SYS_capset, &hdr, data) != 0) throw std::runtime_error("cannot drop capabilities");
  changed_ = true;
}

NoPermissionOverride::~NoPermissionOverride() {
  if (!changed_) return;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ::syscall(SYS_capget, &hdr, data);
  data[0].effective = saved_[0];
  data[1].effective = saved_[1];
  ::syscall(SYS_capset, &hdr, data);
}

// Entries found only in `after` are not reported. With ProgramData/Vorlan/host.password as
// `store`, the prefix test also exempts host.password.meta.
void expect_others_unchanged(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after, const std::string& store) {
  for (const auto& [path, content] : before) {
    if (path.starts_with(store)) continue;
    auto it = after.find(path);
    if (it == after.end()) {
      ADD_FAILURE() << path << " was lost";
      continue;
    }
    EXPECT_EQ(it->second, content) << path << " changed";
  }
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// An empty file gives an empty string, unlike nullopt for a file that cannot be opened.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// 0 means either mode 000 or a failed lstat. The mask drops the file type: 0100600 for a regular
// file becomes 0600.
unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace vorlan::test
