// Starting and stopping the host: what a failed start leaves behind, and the application-wide
// slot that allows one running host at a time.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/lib.h"
#include "tests/support/host_runner_harness.h"

namespace vorlan {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using test::HostRunnerTest;

struct StartFailure {
  const char* name;
  std::function<void(HostStartOptions&)> break_it;
  const char* outermost;
  const char* cause;  // "" when the failure has no cause of its own
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class FailedStart : public HostRunnerTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(FailedStart, ReportsTheStepAndStartsNothing) {
  auto o = host_options();
  GetParam().break_it(o);
  auto h = start_host_core(o);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), GetParam().outermost);
  if (*GetParam().cause) {
    ASSERT_NE(h.error().cause(), nullptr);
    EXPECT_EQ(h.error().cause()->display(), GetParam().cause);
  }

  // Through the application-wide slot the same failure reads as a failed runner start.
  RunnerState state;
  auto started = rt::block_on(rt.executor(), vorlan::start_host(state, o), kWait);
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().display(), std::string("session runner start failed: ") + GetParam().outermost);
  {
    std::lock_guard lk(state.runner_handle_mu);
    EXPECT_FALSE(state.runner_handle);
  }
  EXPECT_FALSE(stop_host(state));

  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(cap->count("session runner started"), 0u);
  EXPECT_EQ(server.state().tcp_connections, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStart,
    ::testing::Values(
        StartFailure{"MonitorListFails",
                     [](HostStartOptions& o) {
                       o.list_monitors = [] {
                         return platform::Result<std::vector<MonitorInfo>>(platform::fail("RandR yok"));
                       };
                     },
                     "monitör listesi alınamadı", "RandR yok"},
        StartFailure{"NoMonitor",
                     [](HostStartOptions& o) {
                       o.list_monitors = [] { return platform::Result<std::vector<MonitorInfo>>(); };
                     },
                     "hiç monitör yok", ""},
        StartFailure{"InputExecutorFails",
                     [](HostStartOptions& o) {
                       o.make_input_executor = [](const MonitorInfo&) {
                         return platform::Result<std::shared_ptr<InputExecutor>>(platform::fail("XTest yok"));
                       };
                     },
                     "InputExecutor kurulamadı", "XTest yok"},
        StartFailure{"FileReceiverFails",
                     [](HostStartOptions& o) {
                       o.make_file_receiver = [] {
                         return platform::Result<std::shared_ptr<FileReceiver>>(
                             platform::fail("Downloads klasörü bulunamadı"));
                       };
                     },
                     "FileReceiver kurulamadı", "Downloads klasörü bulunamadı"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostRunnerTest, OneHostRunsAtATime) {
  RunnerState state;
  auto first = rt::block_on(rt.executor(), vorlan::start_host(state, host_options()), kWait);
  ASSERT_TRUE(first && *first);
  const auto peer = server.wait_for_registration(kHostId, kWait);
  ASSERT_TRUE(peer);

  // A second start while the host runs does nothing.
  auto second = rt::block_on(rt.executor(), vorlan::start_host(state, host_options()), kWait);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(cap->count("session runner started"), 1u);
  EXPECT_EQ(server.state().clients.size(), 1u);

  EXPECT_TRUE(stop_host(state));
  EXPECT_TRUE(wait_log("runner kapandı"));
  EXPECT_TRUE(server.wait_for_close(*peer, kWait));
  EXPECT_FALSE(stop_host(state));
}

}  // namespace
}  // namespace vorlan
