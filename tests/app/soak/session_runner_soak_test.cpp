// A long run of signaling-server restarts: the host registers after each one and keeps no
// thread or descriptor of the connections it gave up.

#include <gtest/gtest.h>

#include "tests/support/host_runner_harness.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::HostRunnerTest;
using test::TestSignalingServer;

// Takes the signaling server down fifty times under one running host and expects a registration
// after each restart. The ids collected in seen go into the next wait, and the last must be the
// one the server holds at the end. Thread and descriptor counts taken early in the run are the
// ceiling for the final check.
TEST_F(HostRunnerTest, FiftyServerRestartsInARow) {
  constexpr int kRestarts = 50;
  constexpr int kWarmUp = 5;
  backoff->set_actual(1ms);
  const std::string first = start_registered();
  ASSERT_FALSE(first.empty());

  std::vector<std::string> seen{first};
  std::size_t base_threads = 0;
  std::size_t base_fds = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= kRestarts; ++i) {
    // Odd rounds drop the connection and even ones send a close frame, so each way of ending gets
    // 25 rounds.
    const auto how = i % 2 ? TestSignalingServer::Goodbye::Drop : TestSignalingServer::Goodbye::CloseFrame;
    ASSERT_TRUE(server.restart(how)) << "restart " << i;
    auto next = wait_new_registration(seen);
    ASSERT_TRUE(next) << "no registration after restart " << i;
    seen.push_back(*next);
    // What the first five rounds add is not counted as growth.
    if (i == kWarmUp) {
      base_threads = test::thread_count();
      base_fds = test::open_fd_count();
    }
  }
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_TRUE(wait_status_kind("idle"));
  auto state = server.state();
  const auto* host = state.host(kHostId);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->peer_id, seen.back());
  EXPECT_EQ(host->device_id, std::optional<std::string>(kDeviceId));
  EXPECT_EQ(state.open_clients(), 1u);
  // Exactly one backoff per restart is allowed, so a second one in any round fails here.
  EXPECT_EQ(backoff->count(), static_cast<std::size_t>(kRestarts));

  std::size_t threads = 0;
  std::size_t fds = 0;
  // Polled for up to five seconds, as resources may be released late; the last sample feeds the
  // failure message.
  EXPECT_TRUE(eventually(
      [&] {
        threads = test::thread_count();
        fds = test::open_fd_count();
        return threads <= base_threads && fds <= base_fds;
      },
      5s))
      << "threads " << base_threads << " -> " << threads << ", descriptors " << base_fds << " -> " << fds;
  RecordProperty("restart_cycle_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / kRestarts));
}

}  // namespace
}  // namespace vorlan
