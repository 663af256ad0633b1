#include "platform/sessions/user_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <glob.h>

#include <fmt/format.h>

namespace vorlan::platform::sessions {

namespace fs = std::filesystem;

namespace {

// Through syscall(): Debian 12's <sys/pidfd.h> declares these without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int kill_by_pidfd(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// How long terminate() waits for a killed process to be reaped, and how long a destroyed
// UserProcess's own thread goes on trying after that.
constexpr std::chrono::milliseconds kReapWait{2000};
constexpr std::chrono::minutes kLateReapWait{10};

// Takes the exit status of the process of `fd` if it has ended; true once nothing of it is left
// to reap.
bool reap(int fd) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

std::string errno_text(const char* step, int err) {
  char buf[256];
  return fmt::format("{}: {} (os error {})", step, ::strerror_r(err, buf, sizeof buf), err);
}

bool regular_file(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The X authority file of a graphical session: where the display managers put it.
std::optional<std::string> find_xauthority(uid_t uid, const std::string& home) {
  const std::string run = fmt::format("/run/user/{}", uid);
  for (const std::string& p : {run + "/gdm/Xauthority", home + "/.Xauthority"})
    if (regular_file(p)) return p;
  glob_t g{};
  std::optional<std::string> found;
  if (::glob((run + "/.mutter-Xwaylandauth.*").c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = g.gl_pathv[0];
  ::globfree(&g);
  return found;
}

// What the child reports back through the pipe when a step fails.
struct ChildFailure {
  int step;
  int err;
};
constexpr const char* kChildSteps[] = {"setgroups", "setgid", "setuid", "execve", "sigprocmask"};

[[noreturn]] void child_fail(int pipe_fd, int step) {
  ChildFailure f{step, errno};
  (void)!::write(pipe_fd, &f, sizeof f);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> session_environment(const ConsoleSession& s, const std::string& home,
                                             const std::string& shell, const std::string& user_name) {
  std::vector<std::string> env = {
      "HOME=" + home,
      "USER=" + user_name,
      "LOGNAME=" + user_name,
      "SHELL=" + (shell.empty() ? std::string("/bin/sh") : shell),
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_SESSION_ID=" + s.id,
      "XDG_SEAT=seat0",
  };
  if (!s.type.empty()) env.push_back("XDG_SESSION_TYPE=" + s.type);
  const std::string run = fmt::format("/run/user/{}", s.uid);
  if (exists(run)) env.push_back("XDG_RUNTIME_DIR=" + run);
  if (exists(run + "/bus")) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + run + "/bus");
  if (!s.display.empty()) {
    env.push_back("DISPLAY=" + s.display);
    if (auto xauth = find_xauthority(s.uid, home)) env.push_back("XAUTHORITY=" + *xauth);
  }
  return env;
}

Result<std::unique_ptr<UserProcess>> start_in_session(const fs::path& program, const ConsoleSession& s) {
  // Everything the child needs, made before the fork.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> pwbuf(16384);
  int r = ::getpwuid_r(s.uid, &pw, pwbuf.data(), pwbuf.size(), &found);
  if (r != 0) return fail(errno_text("getpwuid_r", r));
  if (!found) return fail("getpwuid_r: no user with id {}", s.uid);
  const uid_t uid = pw.pw_uid;
  const gid_t gid = pw.pw_gid;
  const std::string user_name = pw.pw_name;

  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(user_name.c_str(), gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      break;
    }
    if (n <= static_cast<int>(groups.size()) || n > 65536) return fail("getgrouplist: cannot list the groups of {}", user_name);
    groups.resize(static_cast<std::size_t>(n));
  }

  const std::string path = program.string();
  std::vector<std::string> env = session_environment(s, pw.pw_dir ? pw.pw_dir : "/", pw.pw_shell ? pw.pw_shell : "",
                                                     user_name);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  sigset_t none;
  sigemptyset(&none);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno_text("pipe2", errno));

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(errno_text("fork", err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(report[1], 4);
    ::setsid();
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::setgroups(groups.size(), groups.data()) != 0) child_fail(report[1], 0);
    if (::setgid(gid) != 0) child_fail(report[1], 1);
    if (::setuid(uid) != 0) child_fail(report[1], 2);
    // A user other than root must not be able to take root back.
    if (uid != 0 && ::setuid(0) == 0) {
      errno = EPERM;
      child_fail(report[1], 2);
    }
    ::execve(path.c_str(), argv, envp.data());
    child_fail(report[1], 3);
  }
  ::close(report[1]);

  int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(report[0]);
    return fail(errno_text("pidfd_open", err));
  }
  auto child = std::make_unique<UserProcess>(pid, pidfd);

  // The report pipe closes at exec (success) or carries the failed step. Bounded: a program on a
  // file system that hangs does not hang the caller.
  ChildFailure f{};
  std::size_t got = 0;
  struct pollfd p {report[0], POLLIN, 0};
  while (got < sizeof f && ::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  if (got == sizeof f && f.step >= 0 && f.step < 5) return fail(errno_text(kChildSteps[f.step], f.err));
  return child;
}

UserProcess::~UserProcess() {
  terminate();
  if (exit_) {
    ::close(pidfd_);
    return;
  }
  // Killed but not reapable within terminate()'s wait (a tracer holds it, or the kernel is slow
  // to let it go). Closing the pidfd now would leave a zombie for the rest of the service's life,
  // so a thread of its own keeps looking, for a long but bounded time, and then closes it.
  std::thread([fd = pidfd_] {
    const auto deadline = std::chrono::steady_clock::now() + kLateReapWait;
    while (std::chrono::steady_clock::now() < deadline && !reap(fd))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(fd);
  }).detach();
}

std::optional<ProcessExit> UserProcess::try_exit() {
  if (exit_) return exit_;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
    // Someone else reaped it: it is gone, its status lost. Any other failure counts as running.
    if (errno == ECHILD) exit_ = ProcessExit{false, 0};
    return exit_;
  }
  if (info.si_pid == 0) return std::nullopt;
  exit_ = info.si_code == CLD_EXITED ? ProcessExit{true, info.si_status} : ProcessExit{true, 128 + info.si_status};
  return exit_;
}

void UserProcess::terminate() {
  if (exit_) return;
  kill_by_pidfd(pidfd_, SIGKILL);
  // The pidfd turns readable once the process has ended, but while a tracer still holds it the
  // status cannot be taken yet: look again every few milliseconds until the bound.
  const auto deadline = std::chrono::steady_clock::now() + kReapWait;
  while (!try_exit()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50))) > 0)
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
  }
}

}  // namespace vorlan::platform::sessions
