// The real start of the desktop program: fork, the drop to an unprivileged user, exec, and the
// watch through a pidfd, with a helper program standing in for the desktop program. Runs as root
// (the service does) and starts the helper as the user "nobody".

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/scm/scm.h"
#include "platform/sessions/sessions.h"
#include "platform/sessions/user_process.h"
#include "service/supervisor.h"
#include "service/system_parts.h"
#include "tests/service/service_fakes.h"
#include "tests/support/paths.h"
#include "tests/support/wait.h"

namespace vorlan::service {
namespace {

namespace fs = std::filesystem;
namespace sessions = platform::sessions;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder only root can change, that "nobody" can enter, holding a copy of the helper as
// "vorlan". /run is tried first (root's, not writable by others on Debian), then the build tree.
class ProgramDir {
 public:
  ProgramDir() {
    for (const fs::path& base : {fs::path("/run"), vorlan::test::binary_dir()}) {
      std::string templ = (base / "vorlan-spawn-XXXXXX").string();
      if (!::mkdtemp(templ.data())) continue;
      dir_ = templ;
      ::chmod(dir_.c_str(), 0755);
      fs::copy_file(VORLAN_EXIT_HELPER, program(), fs::copy_options::overwrite_existing);
      ::chmod(program().c_str(), 0755);
      if (platform::scm::check_root_owned(program())) return;
      fs::remove_all(dir_);
      dir_.clear();
    }
  }
  ~ProgramDir() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool ok() const { return !dir_.empty(); }
  fs::path program() const { return dir_ / "vorlan"; }
  void plan(const std::string& text) const { std::ofstream(program().string() + ".plan") << text; }
  // The helper (running as nobody) reports into this file.
  fs::path seen() const {
    fs::path p = program().string() + ".seen";
    { std::ofstream touch(p); }
    ::chmod(p.c_str(), 0666);
    return p;
  }

 private:
  fs::path dir_;
};

sessions::ConsoleSession nobody_session() {
  struct passwd* pw = ::getpwnam("nobody");
  sessions::ConsoleSession s;
  s.id = "7";
  s.uid = pw ? pw->pw_uid : 65534;
  s.user_name = "nobody";
  s.display = ":93";
  s.type = "x11";
  s.session_class = "user";
  return s;
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    ASSERT_NE(::getpwnam("nobody"), nullptr) << "the test needs the user nobody";
    ASSERT_TRUE(dir.ok()) << "no folder only root can change was found";
    fake.add_session(nobody_session(), true);
    ::setenv("VORLAN_SERVICE_ONLY", "must-not-leak", 1);
  }
  void TearDown() override { ::unsetenv("VORLAN_SERVICE_ONLY"); }

  SessionSpawner spawner_for(const fs::path& program) {
    return SessionSpawner(
        [this]() -> platform::Result<std::unique_ptr<sessions::SessionSource>> {
          struct Borrowed : sessions::SessionSource {
            sessions::FakeSessions& f;
            explicit Borrowed(sessions::FakeSessions& x) : f(x) {}
            platform::Result<std::optional<sessions::ConsoleSession>> active_console_session() override {
              return f.active_console_session();
            }
          };
          return std::unique_ptr<sessions::SessionSource>(std::make_unique<Borrowed>(fake));
        },
        program);
  }

  ProgramDir dir;
  sessions::FakeSessions fake;
  test::RecordingLog log;
};

TEST_F(SpawnTest, ACrashIsSeenThroughThePidfdAndTheChildRanAsTheUser) {
  dir.plan("3 300");
  const fs::path seen = dir.seen();
  auto spawner = spawner_for(dir.program());
  Supervisor sup(spawner, log, [] { return MonoClock::now(); });
  ASSERT_TRUE(sup.start());
  ASSERT_EQ(log.lines.at(0), "spawned user-session host at service start");
  ASSERT_TRUE(vorlan::test::eventually(
      [&] {
        EXPECT_TRUE(sup.on_timeout());
        return !sup.has_child();
      },
      10s));
  ASSERT_GE(log.lines.size(), 3u);
  EXPECT_THAT(log.lines[1], ::testing::MatchesRegex(
                                R"(user-session host pid=[0-9]+ exited \(code=0x00000003 \(3\), consecutive_crashes=1\))"));
  EXPECT_EQ(log.lines[2], "scheduled re-spawn in 1000 ms");

  const std::string what = slurp(seen);
  const auto uid = nobody_session().uid;
  const struct passwd* pw = ::getpwnam("nobody");
  EXPECT_THAT(what, StartsWith(fmt::format("uid={} euid={} gid={} groups={},\n", uid, uid, pw->pw_gid, pw->pw_gid)));
  EXPECT_THAT(what, HasSubstr("\nDISPLAY=:93\n"));
  EXPECT_THAT(what, HasSubstr("\nUSER=nobody\n"));
  EXPECT_THAT(what, HasSubstr("\nXDG_SESSION_ID=7\n"));
  EXPECT_THAT(what, HasSubstr(fmt::format("\nHOME={}\n", pw->pw_dir)));
  EXPECT_THAT(what, Not(HasSubstr("VORLAN_SERVICE_ONLY")));
}

// What the program would once have trusted from its surroundings when it ran as root: none of it
// reaches the copy the service starts. Its environment is built for the session's user alone, so
// a value the service's own environment holds (set by whoever started it) is never carried over.
TEST_F(SpawnTest, NothingOfTheServicesEnvironmentReachesTheProgram) {
  struct Variable {
    const char* name;
    const char* value;
  };
  const Variable hostile[] = {
      {"VORLAN_AUTO_ACCEPT", "1"},          {"VORLAN_INCOMING_DIR", "/etc/cron.d"},
      {"VORLAN_ALLOW_ROOT", "1"},           {"VORLAN_SIGNALING_URL", "ws://127.0.0.9:1/ws"},
      {"HOME", "/root"},                    {"XDG_CONFIG_HOME", "/etc"},
      {"XDG_DATA_HOME", "/etc"},            {"XDG_STATE_HOME", "/etc"},
      {"XDG_RUNTIME_DIR", "/run/evil"},     {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
      {"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"}, {"LD_PRELOAD", "/tmp/evil.so"},
      {"PKEXEC_UID", "0"},
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const Variable& v : hostile) {
    const char* old = ::getenv(v.name);
    saved.emplace_back(v.name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(v.name, v.value, 1);
  }
  dir.plan("3 300");
  const fs::path seen = dir.seen();
  auto spawner = spawner_for(dir.program());
  Supervisor sup(spawner, log, [] { return MonoClock::now(); });
  ASSERT_TRUE(sup.start());
  ASSERT_TRUE(vorlan::test::eventually(
      [&] {
        EXPECT_TRUE(sup.on_timeout());
        return !sup.has_child();
      },
      10s));
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  const std::string what = slurp(seen);
  ASSERT_THAT(what, HasSubstr("\nUSER=nobody\n"));
  for (const Variable& v : hostile) EXPECT_THAT(what, Not(HasSubstr(fmt::format("\n{}={}\n", v.name, v.value))));
  for (const char* name : {"VORLAN_", "QTWEBENGINE_", "LD_PRELOAD=", "PKEXEC_UID=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME="})
    EXPECT_THAT(what, Not(HasSubstr("\n" + std::string(name)))) << name;
  EXPECT_THAT(what, HasSubstr(fmt::format("\nHOME={}\n", ::getpwnam("nobody")->pw_dir)));
}

TEST_F(SpawnTest, ReleaseKillsTheChildAndReapsIt) {
  dir.plan("0 60000");
  auto child = sessions::start_in_session(dir.program(), nobody_session());
  ASSERT_TRUE(child) << child.error().display();
  const pid_t pid = (*child)->pid();
  EXPECT_FALSE((*child)->try_exit());
  child->reset();
  // Killed and reaped: nothing of it is left, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Keeps `pid` traced by another process for `hold`, then lets it go: while a tracer holds a
// killed child, its parent sees the pidfd readable but cannot reap it yet. Gives the tracer's
// pid, once it is attached, or -1.
pid_t trace_for(pid_t pid, std::chrono::milliseconds hold) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t tracer = ::fork();
  if (tracer == 0) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    struct timespec ts {static_cast<time_t>(hold.count() / 1000), static_cast<long>(hold.count() % 1000) * 1000000};
    while (::nanosleep(&ts, &ts) != 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  struct pollfd p {ready[0], POLLIN, 0};
  const bool attached = tracer > 0 && ::poll(&p, 1, 10000) > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!attached && tracer > 0) {
    ::kill(tracer, SIGKILL);
    ::waitpid(tracer, nullptr, 0);
    return -1;
  }
  return tracer;
}

TEST_F(SpawnTest, AKilledChildThatCannotBeReapedAtOnceIsReapedLater) {
  // Released by its tracer within the kill's wait, and only well after it: either way the child
  // ends reaped, never a zombie left behind with its pidfd closed.
  for (auto hold : {300ms, 3000ms}) {
    SCOPED_TRACE(hold.count());
    dir.plan("0 60000");
    auto child = sessions::start_in_session(dir.program(), nobody_session());
    ASSERT_TRUE(child) << child.error().display();
    const pid_t pid = (*child)->pid();
    const pid_t tracer = trace_for(pid, hold);
    ASSERT_GT(tracer, 0) << "could not trace the child";
    const auto began = std::chrono::steady_clock::now();
    child->reset();
    // The release waits no longer than its bound.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
    ASSERT_EQ(::waitpid(tracer, nullptr, 0), tracer);
    const bool reaped = vorlan::test::eventually(
        [&] {
          siginfo_t info{};
          return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
        },
        10s);
    EXPECT_TRUE(reaped) << "pid " << pid << " was left a zombie";
    if (!reaped) ::waitpid(pid, nullptr, 0);
  }
}

TEST_F(SpawnTest, LogoffTerminatesTheRunningChild) {
  dir.plan("0 60000");
  auto spawner = spawner_for(dir.program());
  Supervisor sup(spawner, log, [] { return MonoClock::now(); });
  ASSERT_TRUE(sup.start());
  ASSERT_TRUE(sup.has_child());
  ASSERT_TRUE(sup.handle(ServiceEvent{ServiceEvent::Kind::SessionChange, "SessionLogoff", 9}));
  EXPECT_FALSE(sup.has_child());
  EXPECT_EQ(log.lines.back(), "SessionLogoff: cleared child handle (process exits with session)");
}

TEST_F(SpawnTest, ExitCodesOfRealProcesses) {
  struct Case {
    const char* plan;
    ChildExit exit;
  };
  for (const Case& c : {Case{"0 0", {true, 0}}, Case{"255 0", {true, 255}}, Case{"signal 11 0", {true, 139}},
                        Case{"signal 9 0", {true, 137}}}) {
    dir.plan(c.plan);
    auto child = sessions::start_in_session(dir.program(), nobody_session());
    ASSERT_TRUE(child) << child.error().display();
    std::optional<sessions::ProcessExit> exit;
    ASSERT_TRUE(vorlan::test::eventually([&] { return (exit = (*child)->try_exit()).has_value(); }, 10s)) << c.plan;
    EXPECT_EQ(exit->available, c.exit.available) << c.plan;
    EXPECT_EQ(static_cast<std::uint32_t>(exit->code), c.exit.code) << c.plan;
    // The answer repeats once the process is reaped.
    EXPECT_EQ((*child)->try_exit()->code, exit->code);
  }
}

TEST_F(SpawnTest, StartFailuresNameTheStep) {
  // Not executable: the exec in the child fails and says so.
  ::chmod(dir.program().c_str(), 0644);
  auto child = sessions::start_in_session(dir.program(), nobody_session());
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().display(), "execve: Permission denied (os error 13)");

  sessions::ConsoleSession ghost = nobody_session();
  ghost.uid = 4000000000u;
  child = sessions::start_in_session(dir.program(), ghost);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().display(), "getpwuid_r: no user with id 4000000000");
}

TEST_F(SpawnTest, AProgramAUserCouldChangeIsNeverStarted) {
  vorlan::test::TempDir tmp;  // below /tmp, which everyone can write
  const fs::path program = tmp.path() / "vorlan";
  fs::copy_file(dir.program(), program);
  dir.plan("0 0");
  auto spawner = spawner_for(program);
  auto outcome = spawner.spawn_in_user_session();
  ASSERT_TRUE(std::holds_alternative<SpawnError>(outcome));
  EXPECT_THAT(std::get<SpawnError>(outcome).text, HasSubstr("program refused: "));
  EXPECT_THAT(std::get<SpawnError>(outcome).text, HasSubstr("writable by group or others"));

  // Nor one that is not root's.
  ::chown(dir.program().c_str(), nobody_session().uid, 0);
  outcome = spawner_for(dir.program()).spawn_in_user_session();
  ASSERT_TRUE(std::holds_alternative<SpawnError>(outcome));
  EXPECT_THAT(std::get<SpawnError>(outcome).text, HasSubstr("not to root"));

  // An unknown own path gives no program at all, never a bare name.
  SessionSpawner none([] { return platform::Result<std::unique_ptr<sessions::SessionSource>>(nullptr); },
                      platform::fail("own program path: No such file or directory (os error 2)"));
  outcome = none.spawn_in_user_session();
  ASSERT_TRUE(std::holds_alternative<SpawnError>(outcome));
  EXPECT_EQ(std::get<SpawnError>(outcome).text, "own program path: No such file or directory (os error 2)");
}

TEST_F(SpawnTest, NoConsoleSessionAndTheLoginScreen) {
  fake.activate("");
  EXPECT_TRUE(std::holds_alternative<NoSession>(spawner_for(dir.program()).spawn_in_user_session()));
  sessions::ConsoleSession greeter = nobody_session();
  greeter.id = "c1";
  greeter.session_class = "greeter";
  fake.add_session(greeter, true);
  auto outcome = spawner_for(dir.program()).spawn_in_user_session();
  ASSERT_TRUE(std::holds_alternative<SpawnError>(outcome));
  EXPECT_THAT(std::get<SpawnError>(outcome).text, HasSubstr("login screen"));
}

}  // namespace
}  // namespace vorlan::service
