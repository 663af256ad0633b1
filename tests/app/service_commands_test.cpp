// The companion service's five commands through the real dispatcher on the fake manager: the
// answer of each call in order, the exact failure texts, the refusal of a program file that a
// user could change, and that a manager which does not answer holds neither the main thread nor
// the order of the operations.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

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
#include "tests/support/wait.h"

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
    env.blocking_pool = &runtime.blocking_pool();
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
  platform::runtime::Runtime runtime{1, 2};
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

// A manager call that does not return until the test lets it go (at most 20 s, so a fault shows
// as a failure, not a hung run).
class HeldCall {
 public:
  void hold(scm::FakeScm& fake, std::string call) {
    fake.on_call = [this, call](const std::string& c) {
      if (c != call) return;
      std::unique_lock lk(mu_);
      ++entered_;
      cv_.wait_for(lk, std::chrono::seconds(20), [this] { return released_; });
    };
  }
  bool entered() {
    std::lock_guard lk(mu_);
    return entered_ > 0;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

bool answered(const test::CommandAnswer& a) {
  std::lock_guard lk(a.mu);
  return a.count > 0;
}

TEST_F(ServiceCommands, AManagerThatHangsLeavesTheMainThreadFree) {
  ASSERT_EQ(call("install_vorlan_service"), std::make_pair(true, stopped()));
  // Every command, with the manager stuck in one of its calls.
  for (const char* command : {"get_service_state", "install_vorlan_service", "uninstall_vorlan_service",
                              "start_vorlan_service", "stop_vorlan_service"}) {
    SCOPED_TRACE(command);
    HeldCall held;
    held.hold(*fake, "connect");
    const auto started = std::chrono::steady_clock::now();
    auto pending = caller->dispatch(command);
    // The dispatch came back at once, and a main-thread command answers meanwhile.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(test::eventually([&] { return held.entered(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(caller->call("get_elevation_status", std::string("{}"), std::chrono::seconds(5)).first);
    EXPECT_FALSE(answered(*pending));
    held.release();
    EXPECT_TRUE(test::eventually([&] { return answered(*pending); }, std::chrono::seconds(10)));
    fake->on_call = nullptr;
  }
}

TEST_F(ServiceCommands, OperationsRunOneAtATimeInTheOrderAsked) {
  ASSERT_EQ(call("install_vorlan_service"), std::make_pair(true, stopped()));
  ASSERT_EQ(call("start_vorlan_service").first, true);
  // Uninstall is held in its stop request; the poll and the install asked after it wait for it.
  HeldCall held;
  held.hold(*fake, "stop");
  fake->calls.clear();
  auto uninstall = caller->dispatch("uninstall_vorlan_service");
  ASSERT_TRUE(test::eventually([&] { return held.entered(); }, std::chrono::seconds(10)));
  auto poll = caller->dispatch("get_service_state");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto install = caller->dispatch("install_vorlan_service");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered(*poll));
  EXPECT_FALSE(answered(*install));
  held.release();
  ASSERT_TRUE(test::eventually([&] { return answered(*install) && answered(*poll); }, std::chrono::seconds(10)));
  fake->on_call = nullptr;
  EXPECT_EQ(uninstall->text, kMissing);
  // The poll came after the uninstall, the install after the poll.
  EXPECT_EQ(poll->text, kMissing);
  EXPECT_EQ(install->text, stopped());
  const auto& c = fake->calls;
  auto at = [&](const std::string& what) { return std::find(c.begin(), c.end(), what) - c.begin(); };
  EXPECT_LT(at("remove VorlanHost"), at("create VorlanHost"));
}

}  // namespace
}  // namespace vorlan
