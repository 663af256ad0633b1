// The service commands' bodies run by a user who is not root, against systemd and polkit
// stand-ins on a private system bus (tests/platform/scm/systemd_stand_in.h): the manager asks
// polkit at each change. Allowed, install -> start -> stop -> uninstall goes round; refused (the
// user said no or cancelled the prompt) or with no authentication agent, each step fails with its
// own text, its cause is in the log, and the manager's state is what it was.

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/service_admin.h"
#include "platform/log/log.h"
#include "tests/platform/scm/systemd_stand_in.h"
#include "tests/support/program_folder.h"

namespace vorlan {
namespace {

namespace scm = platform::scm;
constexpr uid_t kNobody = 65534;
using Authority = test::SystemdStandIn::Authority;

std::string json_of(const platform::Result<ServiceState>& r) {
  return r ? platform::json::dump_compact(r->to_json()) : "error: " + r.error().display();
}

// Runs `fn` in a child process that has dropped to the user nobody, and gives what it returned.
// The child makes its own bus connections; this process runs no other thread meanwhile.
std::string as_nobody(const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string text;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::geteuid() != kNobody)
      text = "<could not become nobody>";
    else
      text = fn();
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

class ServiceAuthorisationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the program folder must be root's, and the caller another user";
    ASSERT_TRUE(folder.ok()) << "no folder only root can change was found";
    ASSERT_TRUE(manager.ready()) << "the systemd and polkit stand-ins did not come up";
  }

  // One command body as nobody: its answer as JSON or "error: <text>", then, one a line, the
  // warnings it logged ("<message> step=<step> error=<error>").
  std::string run(const std::function<platform::Result<ServiceState>(scm::ServiceControl&)>& body) {
    const std::string address = manager.address();
    return as_nobody([&] {
      platform::log::ScopedCapture logs;
      auto control = scm::systemd_control(scm::SystemdOptions{address});
      std::string text = json_of(body(*control));
      for (const auto& r : logs->records()) {
        if (r.level != platform::log::Level::Warn) continue;
        text += "\n" + r.message;
        for (const char* f : {"step", "error"})
          if (auto v = r.field(f)) text += std::string(" ") + f + "=" + *v;
      }
      return text;
    });
  }
  std::string install() {
    return run([&](scm::ServiceControl& c) { return install_vorlan_service(c, folder.own_program()); });
  }
  std::string uninstall() {
    return run([](scm::ServiceControl& c) {
      return uninstall_vorlan_service(c, StopWait{[] { return std::chrono::steady_clock::time_point{}; },
                                                  [](std::chrono::milliseconds) {}});
    });
  }
  std::string start() { return run([](scm::ServiceControl& c) { return start_vorlan_service(c); }); }
  std::string stop() { return run([](scm::ServiceControl& c) { return stop_vorlan_service(c); }); }
  std::string query() { return run([](scm::ServiceControl& c) { return get_service_state(c); }); }

  std::string state_json(const char* state, const char* pid = "null") const {
    return std::string(R"({"state":")") + state + R"(","binPath":")" + folder.service().string() +
           R"(","processId":)" + pid + "}";
  }

  test::ProgramFolder folder;
  test::SystemdStandIn manager;
};

TEST_F(ServiceAuthorisationTest, AllowedTheRoundTripGoesThrough) {
  test::BusMonitor monitor(manager.address());
  ASSERT_TRUE(monitor.ready());
  const std::string before = manager.snapshot();
  EXPECT_EQ(query(), R"({"state":"missing","binPath":null,"processId":null})");
  EXPECT_EQ(install(), state_json("stopped"));
  EXPECT_EQ(query(), state_json("stopped"));
  EXPECT_EQ(start(), state_json("running", "4321"));
  EXPECT_EQ(stop(), state_json("stopped"));
  EXPECT_EQ(start(), state_json("running", "4321"));
  // Uninstall stops a running service first.
  EXPECT_EQ(uninstall(), R"({"state":"missing","binPath":null,"processId":null})");
  EXPECT_EQ(query(), R"({"state":"missing","binPath":null,"processId":null})");
  EXPECT_EQ(manager.snapshot(), before);

  // Every change allowed the manager to ask the user; reading asked for nothing.
  EXPECT_EQ(monitor.changes_asking_the_user(),
            (std::vector<std::string>{"LinkUnitFiles", "Reload", "StartUnit", "StopUnit", "StartUnit", "StopUnit",
                                      "DisableUnitFiles", "Reload"}));
}

// Refused, cancelled or with no one to ask: each step its own text, the manager's own cause in
// the log, and nothing changed.
struct Refusal {
  Authority authority;
  const char* cause;
};

class ServiceRefusalTest : public ServiceAuthorisationTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ServiceRefusalTest, EachStepFailsWithItsOwnTextAndNothingChanges) {
  manager.set_authority(GetParam().authority);
  const std::string cause = std::string(": ") + GetParam().cause;

  // Not installed: install fails at the creation, and nothing is linked.
  const std::string empty = manager.snapshot();
  EXPECT_EQ(install(), "error: create service: system call failed\nservice step failed step=create service "
                       "error=LinkUnitFiles" + cause);
  EXPECT_EQ(manager.snapshot(), empty);

  // Installed by an administrator: start, stop and uninstall are each refused where they ask.
  manager.link(folder.unit_file().string());
  const std::string stopped = manager.snapshot();
  EXPECT_EQ(start(), "error: start: system call failed\nservice step failed step=start error=StartUnit" + cause);
  EXPECT_EQ(manager.snapshot(), stopped);
  manager.set_active("VorlanHost.service", "active");
  const std::string running = manager.snapshot();
  EXPECT_EQ(stop(), "error: stop: system call failed\nservice step failed step=stop error=StopUnit" + cause);
  EXPECT_EQ(manager.snapshot(), running);
  // Uninstall: the refused stop is a warning and the removal goes on, to be refused in turn.
  EXPECT_EQ(uninstall(), "error: delete service: system call failed\nstop before delete failed (continuing) error=StopUnit" +
                             cause + "\nservice step failed step=delete service error=DisableUnitFiles" + cause);
  EXPECT_EQ(manager.snapshot(), running);
  // Reading needs no authorisation.
  EXPECT_EQ(query(), state_json("running"));
}

INSTANTIATE_TEST_SUITE_P(Authority, ServiceRefusalTest,
                         ::testing::Values(Refusal{Authority::Deny, "Access denied"},
                                           Refusal{Authority::NoAgent, "Interactive authentication required."}),
                         [](const auto& info) { return info.param.authority == Authority::Deny ? "Refused" : "NoAgent"; });

}  // namespace
}  // namespace vorlan
