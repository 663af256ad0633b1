// The companion service's five commands through the real dispatcher on the fake manager: the
// answer of each call in order, the exact failure texts, and the refusal of a program file that
// a user could change.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/commands.h"
#include "app/lib.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/scm/scm.h"
#include "tests/support/command_caller.h"
#include "tests/support/program_folder.h"

namespace vorlan {
namespace {

namespace json = platform::json;
namespace scm = platform::scm;

constexpr const char* kMissing = R"({"state":"missing","binPath":null,"processId":null})";

class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the program folder must be root's";
    ASSERT_TRUE(folder.ok()) << "no folder only root can change was found";
    auto seams = std::make_shared<ServiceSeams>();
    seams->scm = fake;
    seams->own_program = folder.own_program();
    seams->stop_wait = StopWait{[this] { return now; }, [this](std::chrono::milliseconds d) { now += d; }};
    CommandEnv env;
    env.state = &state;
    env.runtime = runtime.executor();
    env.service = seams;
    caller.emplace(command_table(), env);
  }
  void TearDown() override {
    if (caller) {
      EXPECT_TRUE(caller->each_answered_once());
    }
  }

  // (ok, the answer's JSON, or the failure text unquoted)
  std::pair<bool, std::string> call(std::string name) {
    auto [ok, text] = caller->call(std::move(name));
    if (ok) return {true, text};
    auto parsed = json::parse(text);
    return {false, parsed && parsed->is_string() ? parsed->get<std::string>() : text};
  }
  std::string stopped() const {
    return fmt::format(R"({{"state":"stopped","binPath":{},"processId":null}})", json::quote(folder.service().string()));
  }

  test::ProgramFolder folder;
  std::shared_ptr<scm::FakeScm> fake = std::make_shared<scm::FakeScm>();
  platform::runtime::Runtime runtime{1, 1};
  RunnerState state;
  std::optional<test::CommandCaller> caller;
  std::chrono::steady_clock::time_point now{};
  platform::log::ScopedCapture logs;
};

TEST_F(ServiceCommands, ALifeCycleThroughTheSurface) {
  struct Step {
    const char* command;
    bool ok;
    std::string answer;  // "" for a failure whose text is checked by prefix below
  };
  const std::string running = fmt::format(R"({{"state":"running","binPath":{},"processId":4242}})",
                                          json::quote(folder.service().string()));
  const std::string start_pending = fmt::format(R"({{"state":"start_pending","binPath":{},"processId":null}})",
                                                json::quote(folder.service().string()));
  const std::string stop_pending = fmt::format(R"({{"state":"stop_pending","binPath":{},"processId":null}})",
                                               json::quote(folder.service().string()));
  const std::vector<Step> steps = {
      {"get_service_state", true, kMissing},
      {"uninstall_vorlan_service", true, kMissing},
      {"start_vorlan_service", false, ""},
      {"stop_vorlan_service", false, ""},
      {"install_vorlan_service", true, stopped()},
      {"install_vorlan_service", false, ""},
      {"stop_vorlan_service", false, ""},
      {"start_vorlan_service", true, start_pending},
      {"get_service_state", true, running},
      {"start_vorlan_service", false, ""},
      {"stop_vorlan_service", true, stop_pending},
      {"get_service_state", true, stopped()},
      {"start_vorlan_service", true, start_pending},
      {"uninstall_vorlan_service", true, kMissing},
      {"get_service_state", true, kMissing},
  };
  std::vector<std::string> failures;
  for (const Step& s : steps) {
    auto [ok, text] = call(s.command);
    EXPECT_EQ(ok, s.ok) << s.command << ": " << text;
    if (s.ok) {
      EXPECT_EQ(text, s.answer) << s.command;
    } else {
      failures.push_back(text);
    }
  }
  // The failures, in order: the open of a missing service (start, stop), the second creation, a
  // stop of a stopped service, a start of a running one. The manager's refusals show as the
  // step's label and the generic text.
  EXPECT_THAT(failures, ::testing::ElementsAre("open VorlanHost service: system call failed",
                                               "open VorlanHost service: system call failed",
                                               "create service: system call failed", "stop: system call failed",
                                               "start: system call failed"));
  EXPECT_EQ(logs->count("VorlanHost service installed"), 1u);
  EXPECT_EQ(logs->count("VorlanHost service uninstalled"), 1u);
}

TEST_F(ServiceCommands, InstallRefusesAProgramFileAUserCouldChange) {
  // The service program is writable by others: nothing is registered, the manager not asked.
  ASSERT_EQ(::chmod(folder.service().c_str(), 0777), 0);
  auto [ok, text] = call("install_vorlan_service");
  EXPECT_FALSE(ok);
  EXPECT_THAT(text, ::testing::HasSubstr(folder.service().string()));
  EXPECT_TRUE(fake->services.empty());
  EXPECT_EQ(fake->connects, 0);
  EXPECT_EQ(call("get_service_state"), std::make_pair(true, std::string(kMissing)));
}

TEST_F(ServiceCommands, InstallWithoutTheServiceProgram) {
  std::filesystem::remove(folder.service());
  EXPECT_EQ(call("install_vorlan_service"),
            std::make_pair(false, fmt::format("service binary missing at {} — installer may be incomplete",
                                              folder.service().string())));
  EXPECT_EQ(fake->connects, 0);
}

TEST_F(ServiceCommands, ManagerRefusals) {
  // Every step's refusal reaches the page as that step's one line, never a crash or a success.
  ASSERT_EQ(call("install_vorlan_service"), std::make_pair(true, stopped()));
  for (auto [refused, text] : std::vector<std::pair<const char*, const char*>>{
           {"connect", "connect to service control manager: system call failed"},
           {"query_status", "query service status: system call failed"},
           {"query_config", "query service configuration: system call failed"}}) {
    fake->refuse = {refused};
    EXPECT_EQ(call("get_service_state"), std::make_pair(false, std::string(text))) << refused;
  }
  // A service that cannot be opened reads as missing, as the tab expects.
  fake->refuse = {"open"};
  EXPECT_EQ(call("get_service_state"), std::make_pair(true, std::string(kMissing)));
}

}  // namespace
}  // namespace vorlan
