/*
 * Connects the service's interfaces to Linux. SIGTERM and session changes meet in one event queue,
 * sd_notify carries the status reports, and each start looks up the active console session and
 * launches the program in it. block_stop_signal has to run before any event source is made and
 * before other threads start, so that a stop arrives through a descriptor instead of ending the
 * process.
 */
#include "service/system_parts.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>

#include <fmt/format.h>

#include "platform/scm/scm.h"
#include "platform/sessions/user_process.h"
#include "service/service_log.h"

namespace vorlan::service {

namespace fs = std::filesystem;
namespace sessions = platform::sessions;

// The supervisor compares these texts literally in is_logon and is_logoff; a spelling changed on
// one side only leaves the event logged but without effect.
std::string_view reason_text(sessions::ChangeKind kind) {
  switch (kind) {
    case sessions::ChangeKind::ConsoleConnect:
      return "ConsoleConnect";
    case sessions::ChangeKind::ConsoleDisconnect:
      return "ConsoleDisconnect";
    case sessions::ChangeKind::Logon:
      return "SessionLogon";
    case sessions::ChangeKind::Logoff:
      return "SessionLogoff";
  }
  return "";
}

// The whole text must be a number that fits 32 bits: "12" gives 12, while "c2", "" and
// "4294967296" give 0.
std::uint32_t session_number(const std::string& id) {
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  return ec == std::errc() && end == id.data() + id.size() ? n : 0;
}

platform::Status block_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // pthread_sigmask returns the error number instead of setting errno. Threads created later
  // inherit the blocked mask.
  if (int r = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); r != 0) return platform::fail("pthread_sigmask: {}", os_error_text(r));
  return {};
}

namespace {

class SystemEvents : public EventSource {
 public:
  SystemEvents(int sigfd, std::unique_ptr<sessions::SessionWatcher> watcher)
      : sigfd_(sigfd), watcher_(std::move(watcher)) {}
  ~SystemEvents() override { ::close(sigfd_); }

  WaitResult wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Runs on each round whatever poll reported, which is why the watcher's revents are not
      // examined: a change that woke poll is collected here on the next round.
      drain_watcher();
      if (!queue_.empty()) {
        WaitResult r{WaitResult::Kind::Event, std::move(queue_.front())};
        queue_.pop_front();
        return r;
      }
      // Tested after the queue, so events collected before the source closed are still delivered.
      if (closed_) return WaitResult{WaitResult::Kind::Closed, {}};
      // Rounded up so that 0.4 ms left polls for 1 ms instead of spinning on a zero timeout. After
      // EINTR the loop comes back here and waits only for what remains until the same deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return WaitResult{WaitResult::Kind::Timeout, {}};
      struct pollfd fds[2] = {{sigfd_, POLLIN, 0}, {watcher_->fd(), watcher_->events(), 0}};
      int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) {
        closed_ = true;
        continue;
      }
      if (n > 0 && (fds[0].revents & POLLIN)) {
        struct signalfd_siginfo info {};
        // The read takes the signal off the descriptor, which would otherwise wake every later
        // poll at once. A default ServiceEvent is a Stop.
        if (::read(sigfd_, &info, sizeof info) == sizeof info) queue_.push_back(ServiceEvent{});
      }
    }
  }

 private:
  void drain_watcher() {
    if (closed_) return;
    auto changes = watcher_->process();
    if (!changes) {
      // A failed watcher is final: closed_ is never cleared, and later calls no longer touch the
      // watcher.
      closed_ = true;
      return;
    }
    for (auto& c : *changes)
      queue_.push_back(ServiceEvent{ServiceEvent::Kind::SessionChange, std::string(reason_text(c.kind)),
                                    session_number(c.session_id)});
  }

  int sigfd_;
  std::unique_ptr<sessions::SessionWatcher> watcher_;
  std::deque<ServiceEvent> queue_;
  bool closed_ = false;
};

class SessionChild : public ChildProcess {
 public:
  explicit SessionChild(std::unique_ptr<sessions::UserProcess> p) : p_(std::move(p)) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(p_->pid()); }
  std::optional<ChildExit> try_exit() override {
    auto e = p_->try_exit();
    if (!e) return std::nullopt;
    // The cast keeps the low 32 bits: -1 becomes 0xFFFFFFFF, which exit_code_text shows as -1
    // again.
    return ChildExit{e->available, static_cast<std::uint32_t>(e->code)};
  }

 private:
  std::unique_ptr<sessions::UserProcess> p_;  // its destructor kills the process
};

}  // namespace

platform::Result<std::unique_ptr<EventSource>> make_system_events(std::unique_ptr<sessions::SessionWatcher> watcher) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // Covers the same signal that block_stop_signal blocks. SFD_NONBLOCK lets the read in wait
  // return at once when no signal is pending.
  int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return platform::fail("signalfd: {}", os_error_text(errno));
  return std::unique_ptr<EventSource>(std::make_unique<SystemEvents>(fd, std::move(watcher)));
}

platform::Status NotifyStatus::report_running() {
  // The 0 keeps NOTIFY_SOCKET in the environment, which the later STOPPING report needs. Only a
  // negative result is an error; 0 means no socket was set.
  if (::sd_notify(0, "READY=1") < 0) return platform::fail("the system call failed (sd_notify READY)");
  return {};
}
platform::Status NotifyStatus::report_stop_pending() {
  if (::sd_notify(0, "STOPPING=1") < 0) return platform::fail("the system call failed (sd_notify STOPPING)");
  return {};
}
// Sends nothing because systemd sees the stop when the process exits.
platform::Status NotifyStatus::report_stopped() { return {}; }

platform::Status FileServiceLog::append(std::string_view message) { return append_service_log(message); }

platform::Result<fs::path> desktop_program_path() {
  std::error_code ec;
  // The link names the running binary whatever the working directory or argv[0]:
  // /opt/x/vorlan-service leads to /opt/x/vorlan.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return platform::fail("own program path: {}", os_error_text(ec.value()));
  if (!self.is_absolute() || !self.has_parent_path()) return platform::fail("own program path {} has no folder", self.string());
  return self.parent_path() / "vorlan";
}

// A path that could not be settled is kept as an error and surfaces as a SpawnError at each start,
// so the service itself keeps running.
SessionSpawner::SessionSpawner(SourceFactory sessions, platform::Result<fs::path> program)
    : sessions_(std::move(sessions)), program_(std::move(program)) {}

SpawnOutcome SessionSpawner::spawn_in_user_session() {
  if (!program_) return SpawnError{program_.error().display()};
  auto source = sessions_();
  if (!source) return SpawnError{source.error().display()};
  auto active = (*source)->active_console_session();
  if (!active) return SpawnError{active.error().display()};
  if (!*active) return NoSession{};
  const sessions::ConsoleSession& s = **active;
  // Reported as an error and not as NoSession, so a re-spawn that meets the login screen counts as
  // a failed attempt and is tried again within the budget instead of pausing at once.
  if (s.session_class == "greeter")
    return SpawnError{fmt::format("logind: session {} at the console is the login screen, nobody is logged on", s.id)};
  // Checked anew for each start, and start_in_session receives the result of the check, not the
  // path.
  auto trusted = platform::scm::check_root_owned(*program_);
  if (!trusted) return SpawnError{fmt::format("program refused: {}", trusted.error().display())};
  auto child = sessions::start_in_session(*trusted, s);
  if (!child) return SpawnError{child.error().display()};
  return ChildPtr(std::make_unique<SessionChild>(std::move(*child)));
}

}  // namespace vorlan::service
