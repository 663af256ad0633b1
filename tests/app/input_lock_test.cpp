// Input in normal mode against the session's lock, as logind reports it: a private bus with
// python-dbusmock's logind in place of the system's.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/input.h"
#include "tests/support/run_command.h"
#include "tests/support/wait.h"

// POSIX leaves this declaration to the program. Passing environ to posix_spawn hands the child the
// bus address set just before.
extern char** environ;

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using platform::input::Axis;
using platform::input::Button;
using platform::input::Direction;

// Counts what reaches the injection layer.
struct Counting : platform::input::Injector {
  // Shared so that the test can still read the count after the injector has been moved into the
  // executor.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  platform::Status move_to(std::int32_t, std::int32_t) override { return note(); }
  platform::Status button(Button, Direction) override { return note(); }
  platform::Status scroll(Axis, std::int32_t) override { return note(); }
  platform::Status key(std::uint32_t, Direction) override { return note(); }
  // Not counted, so a release the executor makes by itself cannot pass for an applied click.
  platform::Status release_all() override { return {}; }
  platform::Status note() {
    ++*calls;
    return {};
  }
};

// A private bus standing in for the system bus, with dbusmock's logind on it and one session.
class MockLogind {
 public:
  static constexpr const char* kSession = "c7";

  // On failure why holds the reason. The daemon comes first because the mock needs its address,
  // and the session is added last, over the same bus.
  bool start(std::string& why) {
    auto bus = test::run_command({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, "");
    const auto nl = bus.out.find('\n');
    if (bus.exit_code != 0 || nl == std::string::npos) {
      why = "dbus-daemon did not start: " + bus.out;
      return false;
    }
    // The daemon prints its address on the first line and its process number on the second.
    address_ = bus.out.substr(0, nl);
    bus_pid_ = std::atoi(bus.out.c_str() + nl + 1);
    // Both variables must be set before the mock is spawned and before the executor is created, so
    // that they look at this bus and this session.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    setenv("XDG_SESSION_ID", kSession, 1);
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind", nullptr};
    if (posix_spawn(&mock_pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      why = "dbusmock did not start";
      return false;
    }
    // The mock takes its name a moment after it starts.
    const bool added = test::eventually(
        [&] {
          return call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                      {kSession, "seat0", "uint32 1000", "tester", "true"});
        },
        20s);
    if (!added) why = "the mock's session could not be added";
    return added;
  }
  bool set_locked(bool locked) {
    return call(std::string("/org/freedesktop/login1/session/") + kSession, "org.freedesktop.login1.Session.SetLockedHint",
                {locked ? "true" : "false"});
  }
  ~MockLogind() {
    // The pid guards matter: kill with -1 would signal every process this user may signal. The
    // mock is a direct child and is reaped, whereas the daemon put itself in the background with
    // --fork and can just be signalled.
    if (mock_pid_ > 0) {
      ::kill(mock_pid_, SIGTERM);
      ::waitpid(mock_pid_, nullptr, 0);
    }
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("XDG_SESSION_ID");
  }

 private:
  // gdbus reads each argument as GVariant text, so "uint32 1000" carries its type. A nonzero exit
  // counts as failure, which is what start() retries on.
  bool call(const std::string& path, const std::string& method, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"gdbus", "call",        "--address", address_, "--dest", "org.freedesktop.login1",
                                     "--object-path", path, "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_command(argv, "", 5000).exit_code == 0;
  }

  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t mock_pid_ = -1;
};

TEST(InputAndTheSessionLock, NormalModeHoldsInputBackWhileTheSessionIsLocked) {
  MockLogind logind;
  std::string why;
  ASSERT_TRUE(logind.start(why)) << why;

  auto injector = std::make_unique<Counting>();
  // Taken before the move below, after which injector is null.
  auto calls = injector->calls;
  InputExecutorOptions opts;
  opts.dry_run = false;
  opts.injector = std::move(injector);  // no probe given: the session's own
  auto ex = InputExecutor::create(InputMonitor{0, "M", 0, 0, 100, 100, true}, std::move(opts));
  ASSERT_TRUE(ex) << ex.error().chain();
  (*ex)->set_mode(InputMode::Normal);
  const InputEvent click{InputEvent::MouseButton{Button::Left, true}};
  // Tells whether a click reached the injector. apply must succeed either way: a held-back click
  // is dropped silently and is not an error.
  auto applied = [&] {
    const int before = calls->load();
    EXPECT_TRUE((*ex)->apply(click));
    return calls->load() > before;
  };

  EXPECT_TRUE(applied()) << "an unlocked session takes input";
  ASSERT_TRUE(logind.set_locked(true));
  // Polled because the lock change reaches the executor with some delay. The single check after it
  // shows that input stays held back.
  EXPECT_TRUE(test::eventually([&] { return !applied(); }, 5s)) << "input still reached a locked session";
  EXPECT_FALSE(applied());
  ASSERT_TRUE(logind.set_locked(false));
  EXPECT_TRUE(test::eventually(applied, 5s)) << "input stayed held back after the unlock";

  // Host mode is full control: the lock does not hold it back.
  ASSERT_TRUE(logind.set_locked(true));
  // Gives the lock time to be noticed, so that the click below passes because of Host mode and not
  // because the lock is still unseen.
  std::this_thread::sleep_for(600ms);
  (*ex)->set_mode(InputMode::Host);
  EXPECT_TRUE(applied());
}

}  // namespace
}  // namespace vorlan
