// The host commands through the real dispatcher with raw argument texts, against a real runner
// and the loopback signaling server (the hardware seams faked by the host harness).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/host_commands.h"
#include "app/lib.h"
#include "platform/json/json.h"
#include "tests/support/command_caller.h"
#include "tests/support/host_runner_harness.h"

namespace vorlan {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

std::string quoted(std::string_view text) { return json::quote(text); }

class HostCommandsTest : public test::HostRunnerTest {
 protected:
  void SetUp() override {
    HostRunnerTest::SetUp();
    CommandEnv env;
    env.state = &state;
    env.app = app;
    env.runtime = rt.executor();
    env.blocking_pool = &rt.blocking_pool();
    state.signaling_url = server.ws_url();
    caller.emplace(command_table(), env);
    seams(host_options());
  }
  void TearDown() override {
    // The host the commands started is shut down by the harness like its own.
    {
      std::lock_guard lk(state.runner_handle_mu);
      if (state.runner_handle) handle = std::exchange(state.runner_handle, std::nullopt);
    }
    EXPECT_TRUE(caller->each_answered_once());
    HostRunnerTest::TearDown();
  }

  void seams(HostStartOptions o) { caller->env().host_start = std::make_shared<const HostStartOptions>(std::move(o)); }
  std::pair<bool, std::string> call(std::string name, std::string args = "{}") {
    return caller->call(std::move(name), std::move(args));
  }
  bool host_running() {
    std::lock_guard lk(state.runner_handle_mu);
    return state.runner_handle.has_value();
  }

  RunnerState state;
  std::optional<test::CommandCaller> caller;
};

TEST_F(HostCommandsTest, StartHostTwiceStartsOneHost) {
  // Two calls at once: both answer null, one host registers, one start line, and the first
  // snapshot the page sees is "initializing".
  auto a = caller->dispatch("start_host");
  auto b = caller->dispatch("start_host");
  ASSERT_TRUE(test::eventually(
      [&] {
        std::scoped_lock lk(a->mu, b->mu);
        return a->count == 1 && b->count == 1;
      },
      kWait));
  EXPECT_TRUE(a->ok && b->ok);
  EXPECT_EQ(a->text, "null");
  EXPECT_EQ(b->text, "null");
  EXPECT_TRUE(server.wait_for_registration(kHostId, kWait));
  EXPECT_EQ(cap->count("session runner started"), 1u);
  auto snaps = snapshots();
  ASSERT_FALSE(snaps.empty());
  EXPECT_EQ(snaps.front()["status"]["kind"], "initializing");
  EXPECT_TRUE(host_running());

  // A third call later changes nothing either.
  EXPECT_EQ(call("start_host"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(cap->count("session runner started"), 1u);
  EXPECT_EQ(host_connections(), 1u);
}

struct StartCase {
  const char* name;
  std::function<void(HostStartOptions&)> seam;
  const char* failure;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class HostStartFailure : public HostCommandsTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(HostStartFailure, AnswersTheOutermostTextAndStartsNothing) {
  auto o = host_options();
  GetParam().seam(o);
  seams(std::move(o));
  EXPECT_EQ(call("start_host"), std::make_pair(false, quoted(GetParam().failure)));
  EXPECT_FALSE(host_running());
  EXPECT_TRUE(app->events_named("app:snapshot").empty());
  EXPECT_EQ(cap->count("session runner started"), 0u);
  // The failure is not remembered: with the machine's seams back the next start works.
  seams(host_options());
  EXPECT_EQ(call("start_host"), std::make_pair(true, std::string("null")));
  EXPECT_TRUE(host_running());
}

INSTANTIATE_TEST_SUITE_P(
    Seams, HostStartFailure,
    ::testing::Values(
        StartCase{"NoMonitorList",
                  [](HostStartOptions& o) {
                    o.list_monitors = [] {
                      return platform::Result<std::vector<MonitorInfo>>(platform::fail("RandR yok"));
                    };
                  },
                  "session runner start failed: monitör listesi alınamadı"},
        StartCase{"NoMonitor",
                  [](HostStartOptions& o) {
                    o.list_monitors = [] { return platform::Result<std::vector<MonitorInfo>>(); };
                  },
                  "session runner start failed: hiç monitör yok"},
        StartCase{"PrimaryOfSizeZero",
                  [](HostStartOptions& o) {
                    o.list_monitors = [] {
                      return platform::Result<std::vector<MonitorInfo>>(std::vector<MonitorInfo>{
                          MonitorInfo{0, "Monitor 0", 0, 0, 0, 0, true}, MonitorInfo{1, "Monitor 1", 0, 0, 0, 0, false}});
                    };
                    o.make_input_executor = {};  // the real executor refuses a 0x0 monitor
                  },
                  "session runner start failed: InputExecutor kurulamadı"},
        StartCase{"NoIncomingFolder",
                  [](HostStartOptions& o) {
                    o.make_file_receiver = [] {
                      return platform::Result<std::shared_ptr<FileReceiver>>(
                          platform::fail("klasör oluşturulamadı: /proc/x"));
                    };
                  },
                  "session runner start failed: FileReceiver kurulamadı"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlan
