// The vorlan-service program itself, started as a process: outside the service manager it says
// so on standard error and exits 1 without touching its log; under a stand-in manager (a notify
// socket of the test, logind on a private bus) it reports ready, and on SIGTERM reports stopping
// and exits 0, writing its life to service.log.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/platform/sessions/dbus_stand_in.h"
#include "tests/support/paths.h"

extern char** environ;

namespace vorlan::service {
namespace {

namespace fs = std::filesystem;

// The service program, run with the test's environment minus the manager's variables, plus
// `extra`. Standard error goes to a pipe.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("NOTIFY_SOCKET=") || v.starts_with("INVOCATION_ID=") ||
          v.starts_with("DBUS_SYSTEM_BUS_ADDRESS=") || v.starts_with("ProgramData="))
        continue;
      env.emplace_back(v);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VORLAN_SERVICE_PROGRAM;
    char* argv[] = {program.data(), nullptr};

    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    err_fd_ = err[0];
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit code, waiting at most `bound`; none when it did not exit normally in time.
  std::optional<int> wait_exit(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Everything written to standard error (call after the exit).
  std::string error_text() {
    std::string out;
    char buf[512];
    struct pollfd p {err_fd_, POLLIN, 0};
    while (::poll(&p, 1, 1000) > 0) {
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
};

// A stand-in for the manager's notification socket: a datagram socket the service writes to.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof addr.sun_path) return;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ready() const { return bound_; }
  const fs::path& path() const { return path_; }

  // The next message, waiting at most `bound`; "" when none came.
  std::string next(std::chrono::milliseconds bound) {
    struct pollfd p {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

std::vector<std::string> log_messages(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  const std::string tag = " [vorlan-service] ";
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(tag);
    out.push_back(at == std::string::npos ? line : line.substr(at + tag.size()));
  }
  return out;
}

TEST(ServiceProgram, OutsideTheServiceManagerItSaysSoAndExits1) {
  // Either variable alone is not enough; an empty one counts as unset.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"NOTIFY_SOCKET=/run/nothing/notify"},
      {"INVOCATION_ID=0123456789abcdef"},
      {"NOTIFY_SOCKET=", "INVOCATION_ID=0123456789abcdef"},
      {"NOTIFY_SOCKET=/run/nothing/notify", "INVOCATION_ID="},
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    test::TempDir data;
    std::vector<std::string> env = extra;
    env.push_back("ProgramData=" + data.path().string());
    ServiceProcess p(env);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(10)), std::optional<int>(1));
    const std::string err = p.error_text();
    EXPECT_THAT(err, ::testing::StartsWith("Error: "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(fs::is_empty(data.path())) << "the log must not be touched";
  }
}

TEST(ServiceProgram, UnderAStandInManagerItReportsReadyAndStopsOnSigterm) {
  test::DbusStandIn logind("logind", "org.freedesktop.login1");
  ASSERT_TRUE(logind.ready()) << "the logind stand-in did not come up (python3-dbusmock)";
  test::TempDir dir;
  NotifySocket notify(dir.path() / "notify");
  ASSERT_TRUE(notify.ready());
  ServiceProcess p({"NOTIFY_SOCKET=" + notify.path().string(), "INVOCATION_ID=0123456789abcdef",
                    "DBUS_SYSTEM_BUS_ADDRESS=" + logind.address(), "ProgramData=" + dir.path().string()});
  ASSERT_TRUE(p.started());

  EXPECT_EQ(notify.next(std::chrono::seconds(20)), "READY=1");
  p.signal(SIGTERM);
  EXPECT_EQ(notify.next(std::chrono::seconds(20)), "STOPPING=1");
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(20)), std::optional<int>(0));
  EXPECT_EQ(p.error_text(), "");
  EXPECT_EQ(notify.next(std::chrono::milliseconds(100)), "") << "nothing after STOPPING=1";

  // Nobody is logged on at the stand-in's console.
  EXPECT_THAT(log_messages(dir.path() / "Vorlan" / "service.log"),
              ::testing::ElementsAre("service starting", "service running, awaiting SCM events",
                                     "no active user session at start \xE2\x80\x94 waiting for logon",
                                     "Stop control received, shutting down", "service stopped"));
}

}  // namespace
}  // namespace vorlan::service
