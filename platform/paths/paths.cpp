/*
 * Finds the user's folders and does file work that does not follow a link at the file itself.
 * Reads go through one opener that examines the descriptor it has just opened; whole-file writes
 * and copies go through a temporary file that removes itself unless its commit succeeds. Failures
 * carry the errno value beside the text, so callers can tell a missing or an existing name from
 * other trouble. For that, errno has to be read before another call can change it.
 */
#include "platform/paths/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/paths/fd.h"
#include "platform/runtime/utf8.h"

namespace vorlan::platform::paths {

namespace {

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string errno_text(int code) {
  if (code == ELOOP) return "is a symbolic link (not followed)";
  return std::system_category().message(code);
}

FileError file_error(int code, std::string_view what, const fs::path& path) {
  return FileError{code, Error(fmt::format("{} {}: {}", what, path.string(), errno_text(code)))};
}

FileError file_error_text(int code, std::string text) { return FileError{code, Error(std::move(text))}; }


// Opens a file for reading without following a symbolic link and without blocking on a pipe,
// and checks that it is a regular file.
FileResult<std::pair<Fd, struct stat>> open_regular(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(file_error(errno, "open", path));
  struct stat st {};
  // Asks the open descriptor, not the path, so the file that was checked is the file that gets
  // read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_error(errno, "stat", path));
  // Opening a folder read-only succeeds, so EISDIR has to be made here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(file_error(EISDIR, "open", path));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(file_error_text(EINVAL, fmt::format("open {}: not a regular file", path.string())));
  return std::pair{std::move(fd), st};
}

// Repeats until nothing is left, since write may take just a part: of 65536 bytes with 40000
// accepted, 25536 go into the next call. On false, errno is still that of the failed write, and
// callers build their error from it.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A new file beside a destination, removed again unless committed by a rename.
class TempFile {
 public:
  static FileResult<TempFile> create(const fs::path& dest, mode_t mode) {
    static std::atomic<std::uint64_t> counter{0};
    // The temporary file must share the destination's folder, as rename can't cross file systems.
    // A bare "a.txt" has no parent path, and "." gives commit a folder to open for its sync.
    fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 16; ++attempt) {
      // For "a.txt" in process 4242 the first name is ".a.txt.tmp-4242-0". The counter separates
      // threads and calls; a leftover of an earlier process with the same number gives EEXIST, and
      // the next count is tried.
      fs::path tmp = dir / fmt::format(".{}.tmp-{}-{}", dest.filename().string(), ::getpid(),
                                       counter.fetch_add(1, std::memory_order_relaxed));
      Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!fd) {
        if (errno == EEXIST) continue;
        return std::unexpected(file_error(errno, "create", tmp));
      }
      // The process umask must not widen or narrow what the caller asked for.
      if (::fchmod(fd.get(), mode) != 0) {
        // Saved because unlink may overwrite errno.
        int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(file_error(e, "chmod", tmp));
      }
      return TempFile(std::move(fd), std::move(tmp), dest, std::move(dir));
    }
    return std::unexpected(file_error(EEXIST, "create temporary file beside", dest));
  }

  // Empties the source's tmp_ explicitly: a moved-from path has no guaranteed content, and the
  // source's destructor could otherwise delete the file the new owner is writing.
  TempFile(TempFile&& o) noexcept
      : fd_(std::move(o.fd_)),
        tmp_(std::exchange(o.tmp_, {})),
        dest_(std::move(o.dest_)),
        dir_(std::move(o.dir_)),
        committed_(o.committed_) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
  }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return tmp_; }

  // Flushes, closes and renames over the destination.
  FileStatus commit() {
    // The order matters: the data is flushed before the destination's name points to it, so a
    // crash after the rename does not expose a half-written file. A failure up to and including
    // the rename leaves committed_ false, and the destructor then removes the temporary file.
    if (::fsync(fd_.get()) != 0) return std::unexpected(file_error(errno, "sync", tmp_));
    if (int e = fd_.close_checked()) return std::unexpected(file_error(e, "close", tmp_));
    if (::rename(tmp_.c_str(), dest_.c_str()) != 0) return std::unexpected(file_error(errno, "replace", dest_));
    committed_ = true;
    // Make the rename itself durable; a failure here leaves a complete file either way.
    Fd dfd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) ::fsync(dfd.get());
    return {};
  }

 private:
  TempFile(Fd fd, fs::path tmp, fs::path dest, fs::path dir)
      : fd_(std::move(fd)), tmp_(std::move(tmp)), dest_(dest), dir_(std::move(dir)) {}
  Fd fd_;
  fs::path tmp_;
  fs::path dest_;
  fs::path dir_;
  bool committed_ = false;
};

}  // namespace

Result<fs::path> home_dir() {
  if (auto v = env_nonempty("HOME")) return fs::path(*v);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit. The buffer holds the strings that pw points
  // to, so the path is copied out before it goes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
      *out->pw_dir)
    return fs::path(out->pw_dir);
  return fail("home folder unknown: HOME is not set and the user has no passwd entry");
}

Result<fs::path> roaming_app_data_dir() {
  if (auto v = env_nonempty("APPDATA")) return fs::path(*v);
  if (auto v = env_nonempty("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = home_dir();
  if (!home) return fail(home.error().context("roaming data folder unknown"));
  return *home / ".config";
}

Result<fs::path> downloads_dir() {
  // A failure is kept for later, not returned: an absolute XDG_DOWNLOAD_DIR needs no home folder.
  auto home = home_dir();
  if (auto v = env_nonempty("XDG_DOWNLOAD_DIR"); v && fs::path(*v).is_absolute()) return fs::path(*v);
  // user-dirs.dirs holds shell-style lines: XDG_DOWNLOAD_DIR="$HOME/Downloads"
  fs::path config;
  if (auto v = env_nonempty("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute())
    config = *v;
  else if (home)
    config = *home / ".config";
  if (!config.empty()) {
    if (auto text = read_text_file(config / "user-dirs.dirs", 64 * 1024)) {
      std::string_view rest = *text;
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        line = utf8::trim(line);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        // The key ends in a quote itself, so a line of the key alone passes both quote tests; the
        // size test demands a second quote and keeps the next subtraction from wrapping.
        // XDG_DOWNLOAD_DIR="$HOME/Files" has 30 characters, and 30 - 18 - 1 gives the 11 of
        // $HOME/Files.
        if (!line.starts_with(key) || !line.ends_with('"') || line.size() < key.size() + 1) continue;
        std::string_view value = line.substr(key.size(), line.size() - key.size() - 1);
        std::string resolved;
        if (value.starts_with("$HOME")) {
          if (!home) continue;
          resolved = home->string() + std::string(value.substr(5));
        } else {
          resolved = std::string(value);
        }
        if (fs::path(resolved).is_absolute()) return fs::path(resolved);
      }
    }
  }
  if (!home) return fail(home.error().context("download folder unknown"));
  return *home / "Downloads";
}

FileResult<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& [fd, st] = *opened;
  // The limit is inclusive. This check refuses a large file before any reading; the one in the
  // loop is still needed, as the size is just what fstat saw.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(file_error_text(
        EFBIG, fmt::format("read {}: file too large ({} bytes, at most {})", path.string(), st.st_size, max_bytes)));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error(errno, "read", path));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (out.size() > max_bytes)
      return std::unexpected(file_error_text(
          EFBIG, fmt::format("read {}: file too large (more than {} bytes)", path.string(), max_bytes)));
  }
  return out;
}

FileResult<std::string> read_text_file(const fs::path& path, std::size_t max_bytes) {
  auto data = read_file(path, max_bytes);
  if (!data) return data;
  if (!utf8::is_valid(*data))
    return std::unexpected(file_error_text(EILSEQ, fmt::format("read {}: not valid UTF-8", path.string())));
  return data;
}

FileStatus create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(file_error(ec.value(), "create folder", dir));
  return {};
}

FileStatus write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  auto tmp = TempFile::create(path, mode);
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  if (!write_all(tmp->fd(), data)) return std::unexpected(file_error(errno, "write", tmp->path()));
  return tmp->commit();
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  // Any lstat failure counts as absent, also a folder that may not be searched. The answer can be
  // outdated at once, so it can't replace an exclusive step such as rename_no_replace.
  return ::lstat(path.c_str(), &st) == 0;
}

FileResult<std::uint64_t> copy_regular_file(const fs::path& from, const fs::path& to, mode_t mode) {
  auto opened = open_regular(from);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& src = opened->first;
  auto tmp = TempFile::create(to, mode);
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  std::uint64_t total = 0;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error(errno, "read", from));
    }
    if (n == 0) break;
    if (!write_all(tmp->fd(), std::string_view(buf.data(), static_cast<std::size_t>(n))))
      return std::unexpected(file_error(errno, "write", tmp->path()));
    total += static_cast<std::uint64_t>(n);
  }
  // Reached only after the end of the source, so a copy that fails midway leaves `to` as it was.
  if (auto st = tmp->commit(); !st) return std::unexpected(std::move(st.error()));
  return total;
}

FileStatus rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  // These two come back when the flag or the call is not supported; other errors, EEXIST among
  // them, are final. The hard link below works for files, not folders, and both names exist until
  // the unlink.
  if (e != EINVAL && e != ENOSYS) return std::unexpected(file_error(e, "rename to", to));
  // A file system without the no-replace flag: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(file_error(errno, "rename to", to));
  ::unlink(from.c_str());
  return {};
}

}  // namespace vorlan::platform::paths
