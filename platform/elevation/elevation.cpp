#include "platform/elevation/elevation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/log/log.h"

extern char** environ;

namespace vorlan::platform::elevation {

namespace {

constexpr log::Target kLog{"vorlan::platform::elevation"};

// A file descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

bool carried(std::string_view name, const RelaunchOptions& o) {
  if (name == o.ready_variable) return false;
  return name == "DISPLAY" || name == "XAUTHORITY" || name == "HOME" || name.starts_with("XDG_") ||
         (!o.carried_prefix.empty() && name.starts_with(o.carried_prefix));
}

std::optional<sockaddr_un> abstract_address(std::string_view name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) return std::nullopt;
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

bool plain_name(std::string_view s) {
  if (s.empty() || s.size() > 100) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 128;
}

std::unexpected<RelaunchError> launcher_failed(int status, std::string detail = {}) {
  return std::unexpected(RelaunchError{RelaunchError::Kind::Launcher, std::move(detail), status});
}

// Stops pkexec after a timeout or a failed wait. Once it runs as root the signal may be refused
// (EPERM), and it may ignore it: it gets `grace` to end, then it is left behind, never awaited.
std::unexpected<RelaunchError> stop_launcher(pid_t pid, std::chrono::milliseconds grace) {
  const int kill_error = ::kill(pid, SIGTERM) == 0 ? 0 : errno;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int st = 0;
    pid_t done = ::waitpid(pid, &st, WNOHANG);
    if (done == pid) return launcher_failed(status_of(st));
    if (done < 0 && errno != EINTR) return launcher_failed(127);  // reaped elsewhere
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(20'000);
  }
  std::string detail = fmt::format("pkexec (pid {}) did not end after SIGTERM", pid);
  if (kill_error != 0) detail += fmt::format(" ({})", errno_text(kill_error));
  kLog.warn("pkexec did not end when stopped; going on without it",
            {log::Field("pid", pid), log::Field::display("error", detail)});
  return launcher_failed(-1, std::move(detail));
}

}  // namespace

bool is_elevated() { return ::geteuid() == 0; }

Status check_trusted_path(const fs::path& program, uid_t owner) {
  std::error_code ec;
  fs::path real = fs::canonical(program, ec);
  if (ec) return fail("{}: {}", program.string(), ec.message());
  const std::string who = owner == 0 ? std::string("root") : fmt::format("user {}", owner);
  bool first = true;
  for (fs::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail("{}: {}", p.string(), errno_text(errno));
    if (first && !S_ISREG(st.st_mode)) return fail("{} is not a regular file", p.string());
    if (st.st_uid != owner) return fail("{} is not owned by {}", p.string(), who);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail("{} is writable by group or others", p.string());
    first = false;
    if (p == p.root_path() || p.parent_path() == p) break;
  }
  return {};
}

std::expected<void, RelaunchError> relaunch_elevated(const RelaunchOptions& o) {
  fs::path program;
  if (o.program) {
    program = *o.program;
  } else {
    std::error_code ec;
    program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(RelaunchError{RelaunchError::Kind::ProgramPath, ec.message(), 0});
  }
  {
    std::error_code ec;
    fs::path real = fs::canonical(program, ec);
    if (ec) return std::unexpected(RelaunchError{RelaunchError::Kind::ProgramPath, ec.message(), 0});
    program = real;
  }
  if (auto trusted = check_trusted_path(program, o.trusted_owner); !trusted)
    return std::unexpected(RelaunchError{RelaunchError::Kind::UnsafePath, trusted.error().display(), 0});

  // The socket the copy reports its start on: abstract (no file), with a random name.
  unsigned char random[16];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return launcher_failed(127);
  std::string name = "vorlan-elevation-";
  for (unsigned char b : random) name += fmt::format("{:02x}", b);
  socklen_t len = 0;
  auto addr = abstract_address(name, len);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.fd < 0 || !addr || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&*addr), len) != 0 ||
      ::listen(listener.fd, 4) != 0)
    return launcher_failed(127);

  std::vector<std::string> args{o.pkexec.string(), o.env_program.string()};
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || !carried(entry.substr(0, eq), o)) continue;
    args.emplace_back(entry);
  }
  args.push_back(o.ready_variable + "=" + name);
  args.push_back(program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (::posix_spawn(&pid, o.pkexec.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return launcher_failed(127);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const auto deadline = std::chrono::steady_clock::now() + o.prompt_timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return stop_launcher(pid, o.stop_grace);
    pollfd fds[2] = {{listener.fd, POLLIN, 0}, {pidfd.fd, POLLIN, 0}};
    // Without a pidfd, look at the child every 100 ms.
    int wait_ms = pidfd.fd >= 0 ? static_cast<int>(std::min<long long>(left.count(), 60'000)) : 100;
    int n = ::poll(fds, pidfd.fd >= 0 ? 2 : 1, wait_ms);
    if (n < 0 && errno != EINTR) return stop_launcher(pid, o.stop_grace);
    if (n > 0 && (fds[0].revents & POLLIN)) {
      Fd conn(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      ucred cred{};
      socklen_t cl = sizeof cred;
      // Only the process pkexec turned into may say that the copy runs.
      if (conn.fd >= 0 && ::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && cred.pid == pid)
        return {};
    }
    int st = 0;
    pid_t done = ::waitpid(pid, &st, WNOHANG);
    if (done < 0 && errno == ECHILD) return launcher_failed(127);  // reaped elsewhere
    if (done == pid) {
      int status = status_of(st);
      if (status == 0) return {};  // the copy ran and has already ended
      return launcher_failed(status);
    }
  }
}

void signal_started(const std::string& ready_variable) {
  const char* value = std::getenv(ready_variable.c_str());
  if (!value) return;
  std::string name(value);
  ::unsetenv(ready_variable.c_str());
  if (!plain_name(name)) return;
  socklen_t len = 0;
  auto addr = abstract_address(name, len);
  if (!addr) return;
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return;
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&*addr), len) != 0) return;
  char one = '1';
  [[maybe_unused]] auto n = ::send(s.fd, &one, 1, MSG_NOSIGNAL);
}

}  // namespace vorlan::platform::elevation
