/*
 * Turns a message into a UTC-stamped line at the end of the service's log. An append creates the
 * folder if needed, opens and checks it, opens the file relative to that folder descriptor, checks
 * the file as well, and only then formats and writes the line. Both checks use fstat on
 * descriptors already open, so they judge the very objects that are used afterwards. No descriptor
 * outlives the call, and a failure comes back as a Status carrying the text to report.
 */
#include "service/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "app/host_paths.h"
#include "platform/paths/paths.h"

namespace vorlan::service {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failed close (a write error can surface only here).
  int close_checked() {
    // fd_ becomes -1 whatever close returned, so the destructor cannot close the same number again
    // after it has been given to another descriptor.
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

platform::Status os_fail(int err) { return platform::fail(os_error_text(err)); }

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be `buf`.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

fs::path service_log_path() { return host_file_path(kServiceLogName); }

std::string format_service_log_line(std::chrono::system_clock::time_point now, std::string_view message) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  // gmtime_r counts years from 1900 and months from 0: June 2026 arrives as 126 and 5.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC [vorlan-service] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
}

platform::Status append_service_log_to(const fs::path& file, std::string_view message) {
  const fs::path dir = file.parent_path();
  if (auto made = platform::paths::create_dirs(dir); !made) return os_fail(made.error().code);

  // A symbolic link in the folder's own place makes this open fail. The openat below works from
  // this descriptor, so it stays with the checked folder even if the path is renamed in between.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return os_fail(errno);
  struct stat dst {};
  if (::fstat(dir_fd.get(), &dst) != 0) return os_fail(errno);
  if ((dst.st_uid != 0 && dst.st_uid != ::geteuid()) || writable_by_others(dst))
    return platform::fail("folder {} belongs to another user or is writable by others; {} is not written there",
                          dir.string(), file.filename().string());

  // O_NOFOLLOW: a symbolic link planted at the file fails with ELOOP instead of being followed;
  // O_NONBLOCK: a planted FIFO does not stall the service (it is refused below).
  Fd fd(::openat(dir_fd.get(), file.filename().c_str(),
                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (fd.get() < 0) return os_fail(errno);
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) return os_fail(errno);
  // A link count of 2 means the file also has a name elsewhere; 0 means it was unlinked after the
  // open.
  if (!S_ISREG(fst.st_mode) || fst.st_nlink != 1)
    return platform::fail("{} is not a plain file with one name; it is not written", file.string());

  const std::string line = format_service_log_line(std::chrono::system_clock::now(), message);
  std::string_view rest = line;
  // write may take only part of the line: 60 of 100 bytes leaves 40 for the next pass. An
  // interrupted call has consumed nothing and is simply repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // On Linux an interrupted close has already released the descriptor, so EINTR is neither retried
  // nor reported.
  if (fd.close_checked() != 0 && errno != EINTR) return os_fail(errno);
  return {};
}

platform::Status append_service_log(std::string_view message) {
  return append_service_log_to(service_log_path(), message);
}

std::string exit_code_text(bool available, std::uint32_t code) {
  if (!available) return "<unavailable>";
  // Code 139 gives "0x0000008B (139)" and 4294967295 gives "0xFFFFFFFF (-1)".
  return fmt::format("0x{:08X} ({})", code, static_cast<std::int32_t>(code));
}

}  // namespace vorlan::service
