#pragma once
// Where the program keeps its data, and file operations for stores that must never be fooled by
// a symbolic link: reads and writes refuse to follow a link at the file itself, and writes go
// through a temporary file and a rename so a crash never leaves half a file behind.
//
// Folders come from the environment so that a test can point them anywhere (the machine-wide
// product folder has its rule in app/host_paths.h):
//   roaming user data: $APPDATA when set, else $XDG_CONFIG_HOME (absolute), else ~/.config
//   downloads:         the XDG download folder, else ~/Downloads

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vorlan::platform::paths {

namespace fs = std::filesystem;

// The user's roaming data folder: `APPDATA` when set and not empty, else `XDG_CONFIG_HOME` when it
// is an absolute path, else the home folder's ".config". Fails when no home folder is known.
Result<fs::path> roaming_app_data_dir();

// The user's download folder: `XDG_DOWNLOAD_DIR` (from the environment, else from
// user-dirs.dirs in the configuration folder) when it is an absolute path, else ~/Downloads.
Result<fs::path> downloads_dir();

// The home folder: `HOME` when set and not empty, else the user's passwd entry.
Result<fs::path> home_dir();

// A failed file operation: the errno value (ENOENT for a missing file) and the described error.
struct FileError {
  int code = 0;
  Error error;
  bool not_found() const { return code == ENOENT; }
};
template <class T>
using FileResult = std::expected<T, FileError>;
using FileStatus = std::expected<void, FileError>;

// Reads a regular file whole. A symbolic link (ELOOP), a folder (EISDIR), a device or a pipe
// (EINVAL) and a file larger than `max_bytes` (EFBIG) are errors; opening never blocks.
FileResult<std::string> read_file(const fs::path& path, std::size_t max_bytes);

// As read_file, and the content must be valid UTF-8 (EILSEQ otherwise).
FileResult<std::string> read_text_file(const fs::path& path, std::size_t max_bytes);

// Creates `dir` and every missing ancestor; an existing folder is fine.
FileStatus create_dirs(const fs::path& dir);

// Writes `data` to a new file beside `path` with exactly `mode`, flushes it to disk and renames
// it over `path`. Readers see the old content or the new, never a part of it. A symbolic link at
// `path` is replaced by the file, never written through; a folder at `path` is an error.
FileStatus write_file_atomic(const fs::path& path, std::string_view data, mode_t mode);

// Whether anything is at `path` (a file, a folder, even a dangling symbolic link).
bool exists_no_follow(const fs::path& path);

// Copies the regular file `from` (a symbolic link or anything else is refused) to `to` the way
// write_file_atomic writes, with `mode`. Returns the number of bytes copied.
FileResult<std::uint64_t> copy_regular_file(const fs::path& from, const fs::path& to, mode_t mode);

// Renames `from` to `to`, failing with EEXIST when something is already at `to`.
FileStatus rename_no_replace(const fs::path& from, const fs::path& to);

}  // namespace vorlan::platform::paths
