// A host session from the viewer's request to its end, on loopback: the real runner against
// the test signaling server, a second webrtcbin as the viewer, a private X server as the screen.

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/lib.h"
#include "app/password_store.h"
#include "app/session_internal.h"
#include "app/session_runner.h"
#include "platform/log/log.h"
#include "platform/monitors/monitors.h"
#include "platform/runtime/utf8.h"
#include "shared/password.h"
#include "tests/support/input_x11.h"
#include "tests/support/media_xvfb.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/lock_checking_app_handle.h"
#include "tests/support/signaling_server.h"
#include "tests/support/signaling_server_test_client.h"
#include "tests/support/store_env.h"
#include "tests/support/wait.h"
#include "tests/support/webrtc_answerer.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace pm = platform::monitors;
using platform::json::Json;

// The viewer's side of signaling, pumped on a thread: answers the host's offer with a
// webrtcbin and trickles candidates both ways. `answer` false: never answers.
class Viewer {
 public:
  Viewer(std::uint16_t port, std::string host_id, std::optional<std::string> proof, bool answer = true)
      : answer_(answer) {
    auto c = test::TestWsClient::connect(port);
    if (!c) throw std::runtime_error(c.error().chain());
    ws_ = std::move(*c);
    Json req = Json::object();
    req["type"] = "connect_to_host";
    req["host_id"] = host_id;
    if (proof) req["password_proof"] = *proof;
    (void)ws_->send_json(req);
    pump_ = std::thread([this] { run(); });
  }
  ~Viewer() { leave(); }

  // Closes the viewer's signaling connection (as a closed tab does) and its peer.
  void leave() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (ws_) ws_->drop();
  }

  test::TestAnswerer answerer;
  std::atomic<bool> offer_seen{false};
  std::atomic<bool> peer_disconnected{false};

 private:
  void run() {
    while (!stop_) {
      if (auto j = ws_->next_json(20ms)) handle(*j);
      if (!host_.empty()) {
        for (auto& [mline, cand] : answerer.take_candidates()) {
          Json m = Json::object();
          m["type"] = "ice_candidate";
          m["target"] = host_;
          m["candidate"] = cand;
          m["sdp_mid"] = nullptr;
          m["sdp_m_line_index"] = mline;
          (void)ws_->send_json(m);
        }
      }
    }
  }
  void handle(const Json& j) {
    const std::string type = j.value("type", "");
    if (type == "host_ready") {
      host_ = j.value("host_peer_id", "");
    } else if (type == "sdp" && j.value("kind", "") == "offer") {
      offer_seen = true;
      host_ = j.value("from", host_);
      if (!answer_) return;
      const std::string sdp = answerer.answer(j.value("sdp", ""));
      Json m = Json::object();
      m["type"] = "sdp";
      m["target"] = host_;
      m["sdp"] = sdp;
      m["kind"] = "answer";
      (void)ws_->send_json(m);
    } else if (type == "ice_candidate") {
      answerer.add_ice_candidate(j.value("sdp_m_line_index", 0u), j.value("candidate", ""));
    } else if (type == "peer_disconnected") {
      peer_disconnected = true;
    }
  }

  std::unique_ptr<test::TestWsClient> ws_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::string host_;
  bool answer_;
};

bool wait_logged(const platform::log::ScopedCapture& cap, std::string_view message, std::chrono::milliseconds timeout,
                 std::size_t count = 1) {
  return test::eventually([&] { return cap->count(message) >= count; }, timeout);
}

class SessionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    xvfb_ = test::Xvfb::start(640, 360, &err);
    ASSERT_TRUE(xvfb_) << err;
    xvfb_->fill(0, 0, 640, 360, 0x20, 0x60, 0xc0);
    setenv("VORLAN_FALLBACK_STUN_URL", "stun:127.0.0.1:3478", 1);
    setenv("VORLAN_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
    // Two monitors side by side on the one X screen; the second is the primary one.
    pm::FakeMonitorSystem::Monitor left{"LEFT", {0, 0, 320, 360}, false};
    left.capture_display = xvfb_->display();
    pm::FakeMonitorSystem::Monitor right{"RIGHT", {320, 0, 320, 360}, true};
    right.capture_display = xvfb_->display();
    monitors_ = std::make_shared<pm::FakeMonitorSystem>(std::vector{left, right});
    pm::install_system(monitors_);
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override {
    if (handle_) {
      handle_->shutdown();
      app_->wait_for_status("shutting_down", 10s);
      // Let the runner finish its clean-up before the runtime goes.
      std::this_thread::sleep_for(100ms);
      EXPECT_THAT(app_->violations(), ::testing::IsEmpty());
    }
    runtime_.shutdown();
    server_.stop();
  }

  void start(std::chrono::milliseconds answer_timeout = 30s) {
    HostStartOptions o;
    o.app_handle = app_;
    o.signaling_url = server_.ws_url();
    o.executor = runtime_.executor();
    o.blocking_pool = &runtime_.blocking_pool();
    o.timing = RunnerTiming::real();
    o.timing.answer_timeout = answer_timeout;
    o.make_input_executor = [](const MonitorInfo& m) {
      InputExecutorOptions io;
      io.dry_run = true;
      return InputExecutor::create(input_monitor(m),
                                   std::move(io));
    };
    o.make_file_receiver = [this] { return FileReceiver::create(stores_.root() / "incoming", true); };
    o.make_clipboard_sync = [this] {
      if (!with_clipboard_) return std::shared_ptr<ClipboardSync>();
      return ClipboardSync::create(xvfb_->display());
    };
    o.auto_accept_env = "";
    auto h = start_host_core(std::move(o));
    ASSERT_TRUE(h) << h.error().chain();
    handle_ = std::move(*h);
    app_->watch(handle_->host_context);
    ASSERT_TRUE(app_->wait_for_status("idle", 10s));
    host_id_ = handle_->host_context->host_id.str();
    ASSERT_TRUE(server_.wait_for_registration(host_id_, 5s));
  }

  std::string proof() {
    auto pin = load_or_generate_pin();
    auto p = hash_pin(*pin, host_id_);
    return *p;
  }

  ActiveSession* session() { return handle_->host_context->session_slot ? &*handle_->host_context->session_slot : nullptr; }

  bool wait_status(std::string_view kind, std::chrono::milliseconds t = 10s) {
    return app_->wait_for_status(kind, t).has_value();
  }

  // Waits until `viewer` is connected, the host says so, and "control" is open.
  ::testing::AssertionResult connected_with_control(Viewer& viewer) {
    if (!viewer.answerer.wait_connected(15s)) return ::testing::AssertionFailure() << viewer.answerer.last_error();
    if (!wait_status("connected", 15s)) return ::testing::AssertionFailure() << "the host never showed connected";
    if (!viewer.answerer.wait_channel_open("control", 10s)) return ::testing::AssertionFailure() << "control never opened";
    return ::testing::AssertionSuccess();
  }

  // Asks the host for monitor `index` on "control" and waits for its acknowledgement.
  ::testing::AssertionResult select_monitor(Viewer& viewer, std::uint32_t index) {
    if (!viewer.answerer.send_text("control", fmt::format(R"({{"type":"select_monitor","index":{}}})", index)))
      return ::testing::AssertionFailure() << "select_monitor not sent";
    const std::string ack = host_active_monitor_json(index);
    if (!viewer.answerer.wait_message(
            [&](const test::TestAnswerer::Received& r) { return r.label == "control" && r.data == ack; }, 10s))
      return ::testing::AssertionFailure() << "no " << ack;
    return ::testing::AssertionSuccess();
  }

  bool with_clipboard_ = false;  // the host syncs the private X server's clipboard
  test::StoreEnv stores_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::shared_ptr<pm::FakeMonitorSystem> monitors_;
  test::TestSignalingServer server_;
  rt::Runtime runtime_{4, 4};
  // Every flow also checks that no event leaves while a lock of the host context is held.
  std::shared_ptr<test::LockCheckingAppHandle> app_ = std::make_shared<test::LockCheckingAppHandle>();
  std::optional<RunnerHandle> handle_;
  std::string host_id_;
};

TEST_F(SessionFlow, ProofAcceptsAtOnceStreamsThePrimaryMonitorAndTellsTheViewerItsMonitors) {
  start();
  app_->clear();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(viewer.answerer.wait_connected(15s)) << viewer.answerer.last_error();
  ASSERT_TRUE(wait_status("connected", 15s));
  for (const auto& e : app_->events_named("app:snapshot"))
    EXPECT_NE(e.payload->at("status").at("kind"), "pending_viewer") << "accepted without asking the host user";
  EXPECT_TRUE(app_->window_calls().empty());

  // "monitors" when "control" opens, the primary monitor active.
  ASSERT_TRUE(viewer.answerer.wait_message(
      [](const test::TestAnswerer::Received& r) { return r.label == "control" && r.data.find("\"monitors\"") != std::string::npos; },
      10s));
  std::string monitors_msg;
  for (const auto& r : viewer.answerer.messages())
    if (r.label == "control" && r.data.find("\"monitors\"") != std::string::npos) monitors_msg = r.data;
  EXPECT_EQ(monitors_msg, host_monitors_json(*handle_->host_context->monitors, 1));
  EXPECT_THAT(monitors_msg, ::testing::HasSubstr(R"("active_index":1})"));

  EXPECT_TRUE(viewer.answerer.wait_rtp_packets(20, 10s));
  auto snap = app_->wait_for_status("connected", 1s);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->at("activeMonitorIndex"), 1);

  // The viewer leaves: the host tears the session down and is idle on the same connection.
  app_->clear();
  viewer.leave();
  ASSERT_TRUE(wait_status("idle", 15s));
  EXPECT_EQ(session(), nullptr);
  auto idle = app_->wait_for_status("idle", 1s);
  EXPECT_TRUE(idle->at("activeMonitorIndex").is_null());
  EXPECT_EQ(server_.state().host(host_id_)->peer_id, *server_.wait_for_registration(host_id_, 1s));
}

TEST_F(SessionFlow, WithoutProofTheHostUserDecidesAndRejectRegistersAgainAtOnce) {
  start();
  const auto first_peer = *server_.wait_for_registration(host_id_, 1s);
  const auto pin_before = load_or_generate_pin();

  Viewer viewer(server_.port(), host_id_, std::nullopt);
  ASSERT_TRUE(wait_status("pending_viewer"));
  // The window is brought forward right after the status is published.
  EXPECT_TRUE(test::eventually([&] { return app_->window_calls().size() >= 4; }, 5s));
  EXPECT_THAT(app_->window_calls(), ::testing::ElementsAre("main.show", "main.unminimize", "main.set_focus",
                                                           "main.request_user_attention(informational)"));
  EXPECT_FALSE(viewer.offer_seen);

  app_->clear();
  const auto started = std::chrono::steady_clock::now();
  handle_->reject_pending();
  ASSERT_TRUE(server_.wait_until(
      [&](const test::ServerState& s) {
        auto h = s.host(host_id_);
        return h && h->peer_id != first_peer;
      },
      10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "registered again without a back-off wait";
  EXPECT_TRUE(wait_status("idle"));
  EXPECT_EQ(load_or_generate_pin().value_or(""), pin_before.value_or("-"));
  EXPECT_TRUE(test::eventually([&] { return viewer.peer_disconnected.load(); }, 5s))
      << "the viewer learns that the host is gone";
  EXPECT_FALSE(viewer.offer_seen);
}

// How the host ends a session reaches the viewer: a session its user ends, or a host that
// quits, closes the viewer's channels while the connection still stands (the viewer takes
// that as the host's end); a viewer that leaves gets no such close.
struct EndCase {
  const char* name;
  std::function<void(RunnerHandle&)> end;
};

class SessionEnd : public SessionFlow, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEnd, TheHostsEndClosesTheViewersChannelsBeforeTheConnection) {
  start();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(connected_with_control(viewer));
  ASSERT_TRUE(viewer.answerer.wait_channel_open("files", 10s));
  GetParam().end(*handle_);
  for (const char* label : {"control", "files"}) {
    bool while_connected = false;
    ASSERT_TRUE(viewer.answerer.wait_channel_closed(label, 10s, &while_connected)) << label;
    EXPECT_TRUE(while_connected) << label << " closed only with the connection";
  }
  EXPECT_TRUE(test::eventually([&] { return viewer.peer_disconnected.load(); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionEnd,
                         ::testing::Values(EndCase{"UserDisconnect", [](RunnerHandle& h) { h.disconnect_active(); }},
                                           EndCase{"Shutdown", [](RunnerHandle& h) { h.shutdown(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFlow, ASessionLostWithTheSignalingConnectionClosesNoChannelFirst) {
  start();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(connected_with_control(viewer));
  // not the user's end: the session goes with the connection, and the viewer may reconnect
  ASSERT_TRUE(server_.drop(*server_.wait_for_registration(host_id_, 1s)));
  ASSERT_TRUE(test::eventually([&] { return session() == nullptr; }, 10s));
  bool while_connected = false;
  if (viewer.answerer.wait_channel_closed("control", 1500ms, &while_connected)) {
    EXPECT_FALSE(while_connected);
  }
}

TEST_F(SessionFlow, AControlRequestBringsTheWindowForwardAndARefusalReachesTheViewer) {
  start();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(connected_with_control(viewer));
  app_->clear();
  ASSERT_TRUE(viewer.answerer.send_text("control", R"({"type":"request_control"})"));
  ASSERT_TRUE(test::eventually([&] { return !app_->events_named("app:control_request").empty(); }, 10s));
  // the same calls as for a waiting viewer, right after the event
  EXPECT_TRUE(test::eventually([&] { return app_->window_calls().size() >= 4; }, 5s));
  EXPECT_THAT(app_->window_calls(), ::testing::ElementsAre("main.show", "main.unminimize", "main.set_focus",
                                                           "main.request_user_attention(informational)"));

  ASSERT_TRUE(rt::block_on(runtime_.executor(), tell_control_denied(handle_->host_context)));
  EXPECT_TRUE(viewer.answerer.wait_message(
      [](const test::TestAnswerer::Received& r) { return r.label == "control" && r.data == R"({"type":"control_denied"})"; }, 10s));
  EXPECT_EQ(handle_->host_context->input_executor->mode(), InputMode::Host) << "a refusal leaves the input mode alone";
}

TEST_F(SessionFlow, AcceptThroughTheCommandConnects) {
  start();
  Viewer viewer(server_.port(), host_id_, std::nullopt);
  ASSERT_TRUE(wait_status("pending_viewer"));
  handle_->accept_pending(InputMode::Normal);
  ASSERT_TRUE(viewer.answerer.wait_connected(15s)) << viewer.answerer.last_error();
  ASSERT_TRUE(wait_status("connected", 15s));
  EXPECT_EQ(handle_->host_context->input_executor->mode(), InputMode::Normal);
}

TEST_F(SessionFlow, AViewerThatNeverAnswersIsCleanedUpWhenTheAnswerTimeEnds) {
  start(/*answer_timeout=*/1500ms);
  app_->clear();
  Viewer viewer(server_.port(), host_id_, proof(), /*answer=*/false);
  ASSERT_TRUE(wait_status("connecting"));
  auto err = app_->wait_for_status("signaling_error", 10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->at("status").at("message"), "viewer 30 sn içinde answer göndermedi");
  ASSERT_TRUE(wait_status("idle"));
  EXPECT_EQ(session(), nullptr);
}

TEST_F(SessionFlow, MonitorSwitchMovesTheStreamAndALateSwitchBackWorks) {
  start();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(connected_with_control(viewer));

  for (std::uint32_t target : {0u, 1u}) {
    ASSERT_TRUE(select_monitor(viewer, target));
    auto* ctx = handle_->host_context.get();
    std::lock_guard lk(ctx->active_monitor_mu);
    EXPECT_EQ(ctx->active_monitor_index, target);
  }
  EXPECT_TRUE(viewer.answerer.wait_rtp_packets(40, 10s));
}

// The next viewer starts on the primary monitor for input too, whatever the last one chose.
TEST_F(SessionFlow, ANewSessionMapsInputOntoThePrimaryMonitorAgain) {
  start();
  {
    Viewer first(server_.port(), host_id_, proof());
    ASSERT_TRUE(connected_with_control(first));
    ASSERT_TRUE(select_monitor(first, 0));
    app_->clear();
  }
  ASSERT_TRUE(wait_status("idle", 15s));

  platform::log::ScopedCapture cap;
  app_->clear();
  Viewer second(server_.port(), host_id_, proof());
  ASSERT_TRUE(second.answerer.wait_connected(15s));
  ASSERT_TRUE(wait_status("connected", 15s));
  auto moved = cap->with_message("InputExecutor aktif monitör değiştirildi");
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.back().field("monitor_index"), "1");
  EXPECT_EQ(moved.back().field("monitor_name"), "RIGHT");
}

// A late "closed" of an earlier session must not end the session that runs now.
TEST_F(SessionFlow, CleanupOfAnEarlierPeerLeavesTheCurrentSessionAlone) {
  start();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(viewer.answerer.wait_connected(15s));
  ASSERT_TRUE(wait_status("connected", 15s));

  auto ctx = handle_->host_context;
  std::shared_ptr<WebRtcPeer> stale;
  {
    auto made = WebRtcPeer::create(runtime_.executor(), fallback_ice_servers());
    ASSERT_TRUE(made);
    stale = *made;
  }
  auto ended = rt::block_on(runtime_.executor(), cleanup_own_session(ctx, stale, std::nullopt));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  EXPECT_NE(session(), nullptr);
  EXPECT_TRUE(viewer.answerer.wait_rtp_packets(10, 5s));
  (void)rt::block_on(runtime_.executor(), stale->close());
}

// A peer that recovers (disconnected, then connected again) after a monitor switch streams
// again with the session's current token and monitor, not those of the session's start.
TEST_F(SessionFlow, AReconnectAfterAMonitorSwitchKeepsStreamingTheChosenMonitor) {
  start();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(connected_with_control(viewer));
  ASSERT_TRUE(select_monitor(viewer, 0));

  platform::log::ScopedCapture cap;
  auto ctx = handle_->host_context;
  std::weak_ptr<WebRtcPeer> peer = session()->peer;
  on_peer_state(ctx, peer, PeerConnectionState::Disconnected);
  on_peer_state(ctx, peer, PeerConnectionState::Connected);
  ASSERT_TRUE(wait_logged(cap, "streaming pipeline başladı", 10s));

  const std::size_t frames = viewer.answerer.rtp_timestamps().size();
  EXPECT_TRUE(test::eventually([&] { return viewer.answerer.rtp_timestamps().size() >= frames + 10; }, 5s))
      << "no pictures after the reconnect";
  {
    decltype(ctx->session_mu.try_lock()) guard;
    ASSERT_TRUE(test::eventually([&] { return (guard = ctx->session_mu.try_lock()).has_value(); }, 5s));
    ASSERT_NE(session(), nullptr);
    EXPECT_EQ(session()->active_monitor_index, 0u);
    ASSERT_TRUE(session()->streamer);
    EXPECT_FALSE(session()->streamer->token().is_cancelled());
  }
  auto snap = app_->wait_for_status("connected", 1s);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->at("activeMonitorIndex"), 0);
}

// A late "closed" or "failed" of an earlier peer touches neither the viewer waiting for the host
// user's answer nor the session accepted after it.
TEST_F(SessionFlow, ALateLossOfAnEarlierPeerLeavesTheNewerViewerAlone) {
  start();
  auto ctx = handle_->host_context;
  std::shared_ptr<WebRtcPeer> earlier;
  {
    Viewer first(server_.port(), host_id_, proof());
    ASSERT_TRUE(first.answerer.wait_connected(15s));
    ASSERT_TRUE(wait_status("connected", 15s));
    earlier = session()->peer;
  }
  ASSERT_TRUE(wait_status("idle", 15s));

  Viewer second(server_.port(), host_id_, std::nullopt);
  ASSERT_TRUE(wait_status("pending_viewer"));
  std::optional<PeerId> pending;
  {
    std::lock_guard lk(ctx->pending_viewer_mu);
    pending = ctx->pending_viewer_id;
  }
  ASSERT_TRUE(pending);
  platform::log::ScopedCapture cap;
  on_peer_state(ctx, earlier, PeerConnectionState::Closed);
  ASSERT_TRUE(wait_logged(cap, "peer kalıcı koptu, oturum temizleniyor", 5s));
  std::this_thread::sleep_for(300ms);  // the clean-up runs on the runtime
  {
    std::lock_guard lk(ctx->pending_viewer_mu);
    EXPECT_EQ(ctx->pending_viewer_id, pending);
  }
  EXPECT_EQ(app_->events_named("app:snapshot").back().payload->at("status").at("kind"), "pending_viewer");

  handle_->accept_pending(InputMode::Host);
  ASSERT_TRUE(second.answerer.wait_connected(15s)) << second.answerer.last_error();
  ASSERT_TRUE(wait_status("connected", 15s));
  on_peer_state(ctx, earlier, PeerConnectionState::Failed);
  ASSERT_TRUE(wait_logged(cap, "peer kalıcı koptu, oturum temizleniyor", 5s, 2));
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(session(), nullptr);
  EXPECT_EQ(app_->events_named("app:snapshot").back().payload->at("status").at("kind"), "connected");
  EXPECT_TRUE(second.answerer.wait_rtp_packets(10, 5s));
}

// An accept that cannot build its peer closes what it made and goes back to idle on the same
// registration; the next viewer is served.
TEST_F(SessionFlow, AFailedAcceptReturnsToIdleAndTheNextViewerConnects) {
  start();
  const auto registered = *server_.wait_for_registration(host_id_, 1s);
  const WebRtcPeerSettings usable = webrtc_peer_settings();
  WebRtcPeerSettings broken = usable;
  broken.local_addresses = {"not-an-address"};
  set_webrtc_peer_settings(broken);
  {
    platform::log::ScopedCapture cap;
    app_->clear();
    Viewer viewer(server_.port(), host_id_, proof());
    ASSERT_TRUE(wait_status("connecting"));
    ASSERT_TRUE(app_->wait_for([](const std::vector<test::EmittedEvent>& events) {
      bool connecting = false;
      for (const auto& e : events) {
        if (e.name != "app:snapshot") continue;
        const auto kind = e.payload->at("status").at("kind");
        if (kind == "connecting") connecting = true;
        if (connecting && kind == "idle") return true;
      }
      return false;
    }, 10s));
    EXPECT_EQ(session(), nullptr);
    EXPECT_FALSE(viewer.offer_seen);
    // The failure is logged by the loop that ran the accept, after the status went back to idle.
    EXPECT_TRUE(test::eventually([&] { return cap->contains_text("peer kurulamadı"); }, 5s));
  }
  set_webrtc_peer_settings(usable);
  EXPECT_EQ(server_.state().host(host_id_)->peer_id, registered) << "the registration stays";

  Viewer next(server_.port(), host_id_, proof());
  ASSERT_TRUE(next.answerer.wait_connected(15s)) << next.answerer.last_error();
  ASSERT_TRUE(wait_status("connected", 15s));
}


// ---- Streams that end or fail while the session runs ----------------------------------------

// Waits for a "signaling_error" snapshot followed by "idle"; the error's message.
std::optional<std::string> error_then_idle(test::RecordingAppHandle& app, std::chrono::milliseconds timeout) {
  std::optional<std::string> message;
  const bool seen = app.wait_for(
      [&](const std::vector<test::EmittedEvent>& events) {
        message.reset();
        for (const auto& e : events) {
          if (e.name != "app:snapshot") continue;
          const auto& status = e.payload->at("status");
          if (status.at("kind") == "signaling_error") message = status.at("message").get<std::string>();
          if (message && status.at("kind") == "idle") return true;
        }
        return false;
      },
      timeout);
  return seen ? message : std::nullopt;
}

bool perf_cleared(const test::RecordingAppHandle& app) {
  for (const auto& e : app.events_named("app:perf"))
    if (e.payload_text == "null") return true;
  return false;
}

// The monitor being streamed goes away: the session does not stay "connected" with a frozen
// picture; it ends as a failed stream does.
TEST_F(SessionFlow, AMonitorThatGoesAwayMidStreamEndsTheSession) {
  start();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(connected_with_control(viewer));
  ASSERT_TRUE(viewer.answerer.wait_rtp_packets(10, 10s));
  app_->clear();
  monitors_->remove(1);  // the primary monitor, the one streamed
  auto message = error_then_idle(*app_, 15s);
  ASSERT_TRUE(message) << "the session stayed as it was";
  EXPECT_THAT(*message, ::testing::StartsWith("stream pipeline hatası: "));
  EXPECT_EQ(session(), nullptr);
  EXPECT_TRUE(test::eventually([&] { return perf_cleared(*app_); }, 5s));
}

// A switch whose new stream cannot start: the old one is already gone, so the session ends the
// way a failed streaming start ends, instead of staying "connected" without a picture.
TEST_F(SessionFlow, ASwitchToAMonitorThatFailsToStartEndsTheSession) {
  start();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(connected_with_control(viewer));
  pm::FakeMonitorSystem::Monitor broken{"LEFT", {0, 0, 320, 360}, false};
  broken.capture_display = ":987";  // no such X server
  monitors_->set(0, broken);
  app_->clear();
  ASSERT_TRUE(viewer.answerer.send_text("control", R"({"type":"select_monitor","index":0})"));
  auto message = error_then_idle(*app_, 15s);
  ASSERT_TRUE(message) << "the session stayed as it was";
  EXPECT_THAT(*message, ::testing::StartsWith("stream pipeline hatası: ScreenCapture başlatılamadı"));
  EXPECT_EQ(session(), nullptr);
  EXPECT_TRUE(perf_cleared(*app_));
  for (const auto& r : viewer.answerer.messages())
    EXPECT_NE(r.data, host_active_monitor_json(0)) << "a failed switch is not acknowledged";
}

// ---- Long waits outside the session lock ------------------------------------------------------

// The fixture's monitors, with a capture area that can be made to hang (as a stalled X server
// does) until released: a capture thread caught in it makes the streamer's stop take seconds.
class StallingMonitors final : public pm::MonitorSystem {
 public:
  explicit StallingMonitors(std::shared_ptr<pm::FakeMonitorSystem> inner) : inner_(std::move(inner)) {}
  platform::Result<std::vector<std::uint64_t>> enumerate() override { return inner_->enumerate(); }
  platform::Result<pm::MonitorDetails> details(std::uint64_t id) override { return inner_->details(id); }
  platform::Result<pm::Size> mode_size(std::uint64_t id) override { return inner_->mode_size(id); }
  platform::Result<pm::CaptureArea> capture_area(std::uint64_t id) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 8s, [&] { return !stalled_; });
    return inner_->capture_area(id);
  }
  void stall(bool on) {
    {
      std::lock_guard lk(mu_);
      stalled_ = on;
    }
    cv_.notify_all();
  }

 private:
  std::shared_ptr<pm::FakeMonitorSystem> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
};

// A Shutdown while a monitor switch waits for the old streamer's stop is handled at once: the
// switch holds no lock that the clean-up needs.
TEST_F(SessionFlow, AShutdownDuringASlowSwitchIsHandledAtOnce) {
  auto stalling = std::make_shared<StallingMonitors>(monitors_);
  pm::install_system(stalling);
  start();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(connected_with_control(viewer));
  platform::log::ScopedCapture cap;
  stalling->stall(true);
  std::this_thread::sleep_for(300ms);  // the capture thread looks its area up every 100 ms
  ASSERT_TRUE(viewer.answerer.send_text("control", R"({"type":"select_monitor","index":0})"));
  ASSERT_TRUE(wait_logged(cap, "monitor switched", 5s));
  std::this_thread::sleep_for(200ms);  // the switch is in the old streamer's stop

  const auto asked = std::chrono::steady_clock::now();
  handle_->shutdown();
  const bool down = app_->wait_for_status("shutting_down", 10s).has_value();
  const auto took = std::chrono::steady_clock::now() - asked;
  stalling->stall(false);
  ASSERT_TRUE(down);
  // The stalled stop alone lasts about eight seconds; a loaded machine still answers in a few.
  EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A burst of monitor choices costs one switch (or two), not one per message, and the last
// choice is the one carried out.
TEST_F(SessionFlow, ABurstOfMonitorChoicesCarriesOutOnlyTheLatest) {
  start();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(connected_with_control(viewer));
  platform::log::ScopedCapture cap;
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(viewer.answerer.send_text("control", fmt::format(R"({{"type":"select_monitor","index":{}}})", i % 2)));
  ASSERT_TRUE(viewer.answerer.send_text("control", R"({"type":"select_monitor","index":0})"));
  ASSERT_TRUE(viewer.answerer.wait_message(
      [&](const test::TestAnswerer::Received& r) { return r.label == "control" && r.data == host_active_monitor_json(0); },
      20s));
  std::this_thread::sleep_for(1s);  // anything still queued would switch again by now
  EXPECT_LE(cap->count("monitor switched"), 3u);
  {
    std::lock_guard lk(handle_->host_context->active_monitor_mu);
    EXPECT_EQ(handle_->host_context->active_monitor_index, 0u);
  }
  EXPECT_TRUE(viewer.answerer.wait_rtp_packets(20, 10s));
}

// ---- Clipboard texts near the channel's message size -------------------------------------------

// The clipboard_update messages the viewer got, their texts in order.
std::vector<std::string> clipboard_texts(const test::TestAnswerer& answerer) {
  std::vector<std::string> out;
  for (const auto& r : answerer.messages()) {
    if (r.label != "control" || r.data.find(R"("type":"clipboard_update")") == std::string::npos) continue;
    auto j = platform::json::parse(r.data);
    if (j) out.push_back(j->at("content").get<std::string>());
  }
  return out;
}

// Host texts whose message would pass the channel's limit (a full-size text, a longer one, and
// one whose escapes double it) all reach the viewer, each cut at a character so that its whole
// message fits; none is lost or taken for sent when it was not.
TEST_F(SessionFlow, LargeHostClipboardTextsReachTheViewerCutToFit) {
  with_clipboard_ = true;
  start();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(connected_with_control(viewer));
  std::string wide;  // 200 KB of two-byte characters: a cut must not split one
  while (wide.size() < 200'000) wide += "ğ";
  const std::string texts[] = {std::string(65536, 'a'), wide, std::string(40'000, '\n')};
  std::size_t expected = 0;
  for (const auto& text : texts) {
    test::x11::ClipboardOwner owner(xvfb_->display(), text);
    ASSERT_TRUE(owner.ok());
    ++expected;
    ASSERT_TRUE(test::eventually([&] { return clipboard_texts(viewer.answerer).size() >= expected; }, 10s))
        << "text " << expected << " never reached the viewer";
    const std::string got = clipboard_texts(viewer.answerer).back();
    const std::string message = host_clipboard_update_json(got);
    EXPECT_LE(message.size(), kMaxChannelMessage);
    EXPECT_GT(message.size() + 8, kMaxChannelMessage) << "cut shorter than it had to be";
    EXPECT_TRUE(text.starts_with(got));
    EXPECT_TRUE(platform::utf8::is_valid(got));
  }
}

// ---- A viewer flooding "control" ------------------------------------------------------------------

std::size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A viewer that floods "control" with large texts for ten seconds neither delays its own click
// behind them nor leaves the host holding what it sent.
TEST_F(SessionFlow, AFloodOnControlNeitherStarvesInputNorKeepsMemory) {
  with_clipboard_ = true;
  start();
  Viewer viewer(server_.port(), host_id_, proof());
  ASSERT_TRUE(connected_with_control(viewer));
  ASSERT_TRUE(viewer.answerer.wait_rtp_packets(10, 10s));
  malloc_trim(0);
  const std::size_t before = heap_in_use();

  const std::string flood = host_clipboard_update_json(std::string(60'000, 'x'));
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (viewer.answerer.buffered_amount("control") > (4u << 20)) {
      std::this_thread::sleep_for(2ms);  // the viewer's own queue is not what is measured here
      continue;
    }
    if (viewer.answerer.send_text("control", flood)) ++sent;
  }
  ASSERT_TRUE(test::eventually([&] { return viewer.answerer.buffered_amount("control") == 0; }, 20s));
  EXPECT_GT(sent, 1000u) << "the flood was too thin to show anything";

  platform::log::ScopedCapture cap;
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(viewer.answerer.send_text("control", R"({"type":"mouse_button","button":"left","pressed":true})"));
  const bool applied = test::eventually(
      [&] {
        for (const auto& r : cap->with_message("dry-run: input uygulanmadı"))
          if (r.field("msg").value_or("").starts_with("MouseButton")) return true;
        return false;
      },
      5s);
  const auto took = std::chrono::steady_clock::now() - clicked;
  ASSERT_TRUE(applied) << "the click was not applied";
  // Behind a backlog of the flood it would take seconds; a loaded machine needs some slack.
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  std::size_t after = 0;
  const bool settled = test::eventually(
      [&] {
        malloc_trim(0);
        after = heap_in_use();
        return after < before + (20u << 20);
      },
      15s);
  EXPECT_TRUE(settled) << "heap in use " << (before >> 20) << " MiB before, " << (after >> 20) << " MiB after";
}
}  // namespace
}  // namespace vorlan
