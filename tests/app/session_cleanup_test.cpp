// The common session teardown: what it resets without a session, what it stops with one, and
// that two teardowns at once stop a session only once. The streaming case runs a real streamer
// on a private X server.

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/input.h"
#include "app/session_runner.h"
#include "app/streaming.h"
#include "app/webrtc_peer.h"
#include "platform/log/log.h"
#include "platform/monitors/monitors.h"
#include "tests/support/host_runner_harness.h"
#include "tests/support/media_xvfb.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/store_env.h"

namespace vorlan {
namespace {

namespace asio = boost::asio;
namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Each test builds a HostContext by hand, places an ActiveSession in its slot if the case needs
// one, and runs cleanup_session on the fixture's runtime while the test thread waits. Storing
// moves the session into the context, so a test keeps its own handles to the tokens and the peer
// and reads the outcome through them. The other evidence is the captured log, the recorded app
// events and the count of empty "app:perf" payloads. This limit bounds each wait, so a teardown
// that hangs shows as a failed assertion.
constexpr auto kWait = 20s;

// The same id goes into the context's status and pending viewer, and expect_resting compares the
// status with it again.
PeerId viewer() { return PeerId::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value_or(PeerId{}); }

// Reports success for each sample, so the streamer never meets a sink error. The keyframe flag
// starts false and nothing here sets it.
class DiscardSink : public VideoSink {
 public:
  platform::Status write_sample(std::vector<std::uint8_t>, std::chrono::nanoseconds) override { return {}; }
  std::shared_ptr<std::atomic<bool>> keyframe_requested() override { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

// What a streamer publishes as "app:perf".
struct PerfLog {
  // The streamer may emit from a runtime thread while the test thread reads the count.
  std::mutex mu;
  int cleared = 0;  // null payloads
  // The function captures a bare pointer to this object, so copies of it do not keep the log
  // alive.
  EventEmitter emitter() {
    return [this](const std::string& name, const std::optional<platform::json::Json>& payload) -> platform::Status {
      std::lock_guard lk(mu);
      if (name == "app:perf" && !payload) ++cleared;
      return {};
    };
  }
  int clears() {
    std::lock_guard lk(mu);
    return cleared;
  }
};

// The parameters are taken by value so that the coroutine frame owns both pointers while it is
// suspended on the lock. The guard lives until the coroutine ends, so the slot is written under
// session_mu.
rt::Task<void> store_session(std::shared_ptr<HostContext> ctx, std::shared_ptr<ActiveSession> session) {
  auto locking = ctx->session_mu.lock();
  auto guard = co_await std::move(locking);
  ctx->session_slot = std::move(*session);
}

rt::Task<std::optional<platform::Result<Streamer>>> start_streamer(EventEmitter app, std::shared_ptr<VideoSink> sink,
                                                                   rt::CancellationToken token, MonitorHandle monitor,
                                                                   StreamerOptions options) {
  auto starting = Streamer::start(std::move(app), std::move(sink), std::move(token), std::move(monitor), options);
  co_return co_await std::move(starting);
}

class SessionCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VORLAN_ENCODER", "openh264", 1);
    set_webrtc_peer_settings(WebRtcPeerSettings{{"127.0.0.1"}});
  }
  void TearDown() override {
    // rt is the first member and so would be destroyed last, after the stores, the log capture and
    // the app handle. Shutting it down here comes before any of them goes away.
    rt.shutdown();
    ::unsetenv("VORLAN_ENCODER");
  }

  std::shared_ptr<HostContext> make_context() {
    auto ctx = std::make_shared<HostContext>();
    ctx->app_handle = app;
    ctx->host_id = HostId::from_digits_unchecked("1234567890");
    ctx->signaling_url = "ws://127.0.0.1:9/ws";
    ctx->monitors = std::make_shared<const std::vector<MonitorInfo>>(test::HostRunnerTest::test_monitors());
    ctx->executor = rt.executor();
    ctx->blocking_pool = &rt.blocking_pool();
    // Status, pending viewer and monitor start with values set, so expect_resting can tell a field
    // that was cleared from one that was never filled. The session slot stays empty until store()
    // is called.
    ctx->status = AppStatus::connecting(viewer());
    ctx->pending_viewer_id = viewer();
    ctx->active_monitor_index = 1;
    return ctx;
  }

  // Gives null after recording a failure, so callers assert on the pointer before using it.
  std::shared_ptr<WebRtcPeer> make_peer() {
    auto peer = WebRtcPeer::create(rt.executor(), {});
    EXPECT_TRUE(peer) << (peer ? "" : peer.error().chain());
    return peer ? *peer : nullptr;
  }

  void store(const std::shared_ptr<HostContext>& ctx, ActiveSession session) {
    auto holder = std::make_shared<ActiveSession>(std::move(session));
    ASSERT_TRUE(rt::block_on(rt.executor(), store_session(ctx, holder), kWait));
  }

  // A failed try_lock also gives false, so true means both that the slot is empty and that no
  // teardown still holds the mutex.
  bool slot_empty(HostContext& ctx) {
    auto guard = ctx.session_mu.try_lock();
    return guard && !ctx.session_slot.has_value();
  }

  static void expect_resting(HostContext& ctx) {
    {
      // The inner blocks release each mutex before the next is taken, so this check never holds
      // two of them at once.
      std::lock_guard lk(ctx.pending_viewer_mu);
      EXPECT_FALSE(ctx.pending_viewer_id);
    }
    {
      std::lock_guard lk(ctx.active_monitor_mu);
      EXPECT_FALSE(ctx.active_monitor_index);
    }
    // The caller owns the status.
    std::lock_guard lk(ctx.status_mu);
    EXPECT_EQ(ctx.status, AppStatus::connecting(viewer()));
  }

  rt::Runtime rt{4, 4};
  test::StoreEnv stores;
  platform::log::ScopedCapture cap;
  std::shared_ptr<test::RecordingAppHandle> app = std::make_shared<test::RecordingAppHandle>();
};

TEST_F(SessionCleanup, WithoutASessionOnlyResetsThePendingViewerAndTheMonitor) {
  auto ctx = make_context();
  ASSERT_TRUE(rt::block_on(rt.executor(), cleanup_session(ctx), kWait));
  expect_resting(*ctx);
  ASSERT_TRUE(rt::block_on(rt.executor(), cleanup_session(ctx), kWait));  // and again
  expect_resting(*ctx);
  EXPECT_TRUE(slot_empty(*ctx));
  EXPECT_TRUE(app->events().empty());
  // Other log targets may write during the test; only records from the app's own target prefix
  // count as a failure.
  for (const auto& r : cap->records()) {
    EXPECT_FALSE(r.target.starts_with("vorlan_app_lib")) << r.target << ": " << r.message;
  }
}

TEST_F(SessionCleanup, SessionWithoutStreamerHasItsTokensCancelledAndItsPeerClosed) {
  auto ctx = make_context();
  auto peer = make_peer();
  ASSERT_TRUE(peer);
  InputExecutorOptions io;
  io.dry_run = true;
  auto executor = InputExecutor::create(InputMonitor{1, "Main", 0, 0, 1920, 1080, true}, std::move(io));
  ASSERT_TRUE(executor);
  auto input = InputQueue::create(*executor, rt.blocking_pool().get_executor());

  ActiveSession s;
  s.peer = peer;
  s.viewer_id = viewer();
  s.active_monitor_index = 1;
  s.input_queue = input;
  // These copies are taken before the session is moved away. They share their cancelled state with
  // the stored tokens, which is what lets the checks below see the teardown.
  rt::CancellationToken session_token = s.session_token;
  rt::CancellationToken clipboard_token = s.clipboard_token;
  store(ctx, std::move(s));

  ASSERT_TRUE(rt::block_on(rt.executor(), cleanup_session(ctx), kWait));
  EXPECT_TRUE(slot_empty(*ctx));
  EXPECT_TRUE(session_token.is_cancelled());
  EXPECT_TRUE(clipboard_token.is_cancelled());
  EXPECT_EQ(peer->connection_state(), PeerConnectionState::Closed);
  // Viewer input stops with the session.
  EXPECT_FALSE(input->submit(InputEvent{InputEvent::MouseMove{0.5f, 0.5f}}));
  expect_resting(*ctx);
  EXPECT_EQ(cap->count("streamer stop hatası"), 0u);
  EXPECT_EQ(cap->count("streamer durdu"), 0u);
  EXPECT_TRUE(app->events().empty());
}

TEST_F(SessionCleanup, TwoCleanupsAtOnceStopAStreamingSessionOnce) {
  PerfLog perf;  // outlives the streamer
  std::string err;
  auto x = test::Xvfb::start(320, 240, &err);
  ASSERT_TRUE(x) << err;
  auto system = platform::monitors::x11_system(x->display());
  auto ids = system->enumerate();
  ASSERT_TRUE(ids && !ids->empty());

  auto ctx = make_context();
  auto peer = make_peer();
  ASSERT_TRUE(peer);
  ActiveSession s;
  StreamerOptions so;
  so.blocking_pool = &rt.blocking_pool();
  // The streamer gets the session's own token, so cancelling the session reaches it as well.
  auto started = rt::block_on(rt.executor(),
                              start_streamer(perf.emitter(), std::make_shared<DiscardSink>(), s.session_token,
                                             MonitorHandle{system, ids->front()}, so),
                              kWait);
  // There are three layers to unwrap: block_on's result, empty if the wait ran out, then the
  // optional from Streamer::start, then the Result that holds the streamer or an error. That is
  // why the move below needs three dereferences.
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(**started) << (**started).error().chain();
  s.streamer.emplace(std::move(***started));
  s.peer = peer;
  s.viewer_id = viewer();
  rt::CancellationToken session_token = s.session_token;
  rt::CancellationToken clipboard_token = s.clipboard_token;
  store(ctx, std::move(s));

  // Both teardowns are launched before either is waited for, so they can overlap. Which one gets
  // the session is not fixed, and the checks below hold for either order.
  auto first = asio::co_spawn(rt.executor(), cleanup_session(ctx), asio::use_future);
  auto second = asio::co_spawn(rt.executor(), cleanup_session(ctx), asio::use_future);
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
  // get() rethrows an exception that escaped the coroutine, which the ready state alone would not
  // show.
  first.get();
  second.get();

  EXPECT_TRUE(slot_empty(*ctx));
  EXPECT_TRUE(session_token.is_cancelled());
  EXPECT_TRUE(clipboard_token.is_cancelled());
  EXPECT_EQ(peer->connection_state(), PeerConnectionState::Closed);
  // One stop: the streamer cleared its telemetry once and nothing failed.
  EXPECT_EQ(perf.clears(), 1);
  EXPECT_EQ(cap->count("streamer stop hatası"), 0u);
  // This message is expected to be absent even though a streamer was stopped here.
  EXPECT_EQ(cap->count("streamer durdu"), 0u);
  expect_resting(*ctx);
}

}  // namespace
}  // namespace vorlan
