// The host commands through the real dispatcher with raw argument texts, against a real runner
// and the loopback signaling server (the hardware seams faked by the host harness).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "app/commands.h"
#include "app/password_store.h"
#include "app/host_commands.h"
#include "app/lib.h"
#include "platform/json/json.h"
#include "platform/monitors/monitors.h"
#include "tests/support/command_caller.h"
#include "tests/support/host_runner_harness.h"

namespace vorlan {
namespace {

namespace json = platform::json;
namespace pm = platform::monitors;
using namespace std::chrono_literals;
using json::Json;

std::string failure_json(std::string_view text) { return json::quote(text); }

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

  // Starts the host through the command and waits until the server has its registration.
  std::string start_by_command() {
    auto [ok, text] = call("start_host");
    EXPECT_TRUE(ok) << text;
    auto peer = server.wait_for_registration(kHostId, kWait);
    EXPECT_TRUE(peer) << "the host did not register";
    return peer.value_or("");
  }
  // The running host's input mode; none when no host is running. The context is held for the
  // read, so a host that stops meanwhile cannot take it away.
  std::optional<InputMode> running_mode() {
    std::shared_ptr<HostContext> ctx;
    {
      std::lock_guard lk(state.runner_handle_mu);
      if (state.runner_handle) ctx = state.runner_handle->host_context;
    }
    if (!ctx || !ctx->input_executor) return std::nullopt;
    return ctx->input_executor->mode();
  }

  RunnerState state;
  std::optional<test::CommandCaller> caller;
};

// Sets an environment variable for the life of the object (unset: none).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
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

TEST_F(HostCommandsTest, NamesMatchExactlyAndAMisspelledStartStartsNothing) {
  for (const char* name : {"Start_host", "start_host ", "START_HOST"}) {
    EXPECT_EQ(call(name), std::make_pair(false, failure_json(fmt::format("Command {} not found", name)))) << name;
  }
  EXPECT_FALSE(host_running());
  EXPECT_TRUE(app->events().empty());
}

TEST_F(HostCommandsTest, AStartInProgressHoldsBackTheNextStartButNoStoreCommand) {
  // The first start waits inside its monitor listing until released.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto listings = std::make_shared<std::atomic<int>>(0);
  auto o = host_options();
  o.list_monitors = [opened, listings] {
    ++*listings;
    (void)opened.wait_for(std::chrono::seconds(30));
    return platform::Result<std::vector<MonitorInfo>>(test_monitors());
  };
  seams(std::move(o));
  auto first = caller->dispatch("start_host");
  ASSERT_TRUE(test::eventually([&] { return listings->load() == 1; }, kWait));
  auto second = caller->dispatch("start_host");

  // The main thread's commands answer meanwhile; the host is not there yet.
  EXPECT_TRUE(call("get_password_info").first);
  EXPECT_EQ(call("get_host_snapshot"), std::make_pair(true, std::string("null")));
  {
    std::lock_guard lk(second->mu);
    EXPECT_EQ(second->count, 0) << "the second start must wait for the first";
  }

  gate->set_value();
  ASSERT_TRUE(test::eventually(
      [&] {
        std::scoped_lock lk(first->mu, second->mu);
        return first->count == 1 && second->count == 1;
      },
      kWait));
  EXPECT_EQ(first->text, "null");
  EXPECT_EQ(second->text, "null");
  EXPECT_EQ(listings->load(), 1) << "the second start found the host running";
  EXPECT_EQ(cap->count("session runner started"), 1u);
  EXPECT_TRUE(host_running());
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
  EXPECT_EQ(call("start_host"), std::make_pair(false, failure_json(GetParam().failure)));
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

TEST_F(HostCommandsTest, EveryHostCommandWithoutAHostAnswersNullAndChangesNothing) {
  const auto before = store.snapshot();
  for (const char* name : {"stop_host", "get_host_snapshot", "accept_pending", "reject_pending",
                           "disconnect_active_host", "regenerate_code", "grant_control", "deny_control", "viewer_disconnect"}) {
    EXPECT_EQ(call(name), std::make_pair(true, std::string("null"))) << name;
  }
  EXPECT_EQ(call("accept_pending", R"({"mode":"normal"})"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("accept_pending", R"({"mode":5})"),
            std::make_pair(false, failure_json("invalid args `mode` for command `accept_pending`: invalid type: integer "
                                         "`5`, expected a string")));
  // No PIN was rotated, no host started, nothing stopped.
  EXPECT_EQ(store.snapshot(), before);
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(host_connections(), 0u);
  EXPECT_EQ(cap->count("session runner stopped"), 0u);
  EXPECT_EQ(cap->count("viewer disconnect request"), 1u);
}

struct ModeCase {
  const char* args;
  InputMode accepted;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.args; }

class AcceptMode : public HostCommandsTest, public ::testing::WithParamInterface<ModeCase> {};

// The page accepts a waiting viewer: only "normal" exactly gives normal mode; grant_control then
// hands the viewer full control.
TEST_P(AcceptMode, AcceptsThePendingViewerInTheChosenMode) {
  ASSERT_FALSE(start_by_command().empty());
  test::TestViewer v = connect_viewer();
  ASSERT_TRUE(wait_status_kind("pending_viewer"));
  EXPECT_EQ(call("accept_pending", GetParam().args), std::make_pair(true, std::string("null")));
  auto connecting = wait_status_kind("connecting");
  ASSERT_TRUE(connecting);
  EXPECT_EQ((*connecting)["status"]["viewer_id"], v.peer_id);
  EXPECT_EQ(running_mode(), GetParam().accepted);
  EXPECT_TRUE(v.ws->next_of_type("sdp", kWait)) << "the accepted viewer got no offer";

  EXPECT_EQ(call("grant_control"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(running_mode(), InputMode::Host);
}

INSTANTIATE_TEST_SUITE_P(Modes, AcceptMode,
                         ::testing::Values(ModeCase{R"({"mode":"normal"})", InputMode::Normal},
                                           ModeCase{R"({"mode":"Normal"})", InputMode::Host},
                                           ModeCase{R"({"mode":"host"})", InputMode::Host},
                                           ModeCase{R"({"mode":""})", InputMode::Host},
                                           ModeCase{R"({"mode":null})", InputMode::Host},
                                           ModeCase{"{}", InputMode::Host}));

TEST_F(HostCommandsTest, RejectAndRotateFromThePage) {
  const std::string first = start_by_command();
  ASSERT_FALSE(first.empty());
  test::TestViewer v = connect_viewer();
  ASSERT_TRUE(wait_status_kind("pending_viewer"));

  // Reject: the host registers again at once and is idle; the PIN stays.
  EXPECT_EQ(call("reject_pending"), std::make_pair(true, std::string("null")));
  auto second = wait_new_registration({first});
  ASSERT_TRUE(second) << "the host did not register again";
  ASSERT_TRUE(wait_status_kind("idle"));
  EXPECT_EQ(test::read_file(store.machine_dir() / "host.password"), std::optional<std::string>(kPin));

  // Rotate: a new PIN in the file and in the next snapshot, and get_host_snapshot shows it too.
  const std::size_t before = snapshots().size();
  EXPECT_EQ(call("regenerate_code"), std::make_pair(true, std::string("null")));
  ASSERT_TRUE(test::eventually([&] { return snapshots().size() > before; }, kWait));
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file(store.machine_dir() / "host.password") != std::optional<std::string>(kPin); },
      kWait));
  const std::string pin = test::read_file(store.machine_dir() / "host.password").value_or("");
  ASSERT_EQ(pin.size(), 6u);
  const std::string shown = pin.substr(0, 3) + "-" + pin.substr(3);
  ASSERT_TRUE(test::eventually([&] { return last_snapshot().value()["password"] == shown; }, kWait));
  auto [ok, text] = call("get_host_snapshot");
  ASSERT_TRUE(ok);
  auto snapshot = json::parse(text);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["password"], shown);
  EXPECT_EQ((*snapshot)["hostId"], last_snapshot().value()["hostId"]);
  EXPECT_EQ((*snapshot)["monitors"], last_snapshot().value()["monitors"]);

  // A viewer that proves the old PIN waits for the user; one that proves the new PIN is let in.
  test::TestViewer stale = connect_viewer(proof_for(kPin, kHostId));
  ASSERT_TRUE(wait_status_kind("pending_viewer"));
  EXPECT_TRUE(wait_log("viewer PIN proof geçmedi — modal flow'a düşülüyor"));
  // The connections known before the reject: the host may register again before this thread
  // reads the server's state after the call.
  const std::vector<std::string> before_reject = registered_peers();
  EXPECT_EQ(call("reject_pending"), std::make_pair(true, std::string("null")));
  ASSERT_TRUE(wait_new_registration(before_reject));
  test::TestViewer fresh = connect_viewer(proof_for(pin, kHostId));
  auto connecting = wait_status_kind("connecting");
  ASSERT_TRUE(connecting);
  EXPECT_EQ((*connecting)["status"]["viewer_id"], fresh.peer_id);
}

TEST_F(HostCommandsTest, StopHostAnswersAtOnceAndAStartAfterItBuildsANewHost) {
  const std::string first = start_by_command();
  ASSERT_FALSE(first.empty());
  const Json id = last_snapshot().value()["hostId"];

  EXPECT_EQ(call("stop_host"), std::make_pair(true, std::string("null")));
  // The slot is empty at once; the runner ends in its own time.
  EXPECT_EQ(call("get_host_snapshot"), std::make_pair(true, std::string("null")));
  EXPECT_FALSE(host_running());
  EXPECT_TRUE(wait_log("runner kapandı"));
  EXPECT_TRUE(server.wait_for_close(first, kWait));
  EXPECT_EQ(cap->count("session runner stopped"), 1u);

  // A second stop finds nothing and logs nothing.
  EXPECT_EQ(call("stop_host"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(cap->count("session runner stopped"), 1u);

  // A new start builds a new host with the same host ID.
  const std::string again = start_by_command();
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, first);
  EXPECT_EQ(last_snapshot().value()["hostId"], id);
  EXPECT_EQ(cap->count("session runner started"), 2u);
}

TEST_F(HostCommandsTest, AnUnusablePinStoreLeavesTheAutoAcceptSwitchOn) {
  // host.password cannot be read, and no PIN can be written in its place.
  std::filesystem::remove(store.machine_dir() / "host.password");
  std::filesystem::create_directories(store.machine_dir() / "host.password");
  auto o = host_options();
  o.auto_accept_env = "1";
  seams(std::move(o));
  ASSERT_FALSE(start_by_command().empty());

  auto warned = cap->with_message("host PIN yüklenemedi/üretilemedi — auto-accept devre dışı");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].field("error"));
  // Whatever the line says, the switch stays as the environment set it: on, and a viewer
  // without any proof is let in with full control.
  auto snaps = snapshots();
  ASSERT_FALSE(snaps.empty());
  EXPECT_EQ(snaps[0]["autoAccept"], true);
  EXPECT_TRUE(snaps[0]["password"].is_null());
  test::TestViewer v = connect_viewer();
  auto connecting = wait_status_kind("connecting");
  ASSERT_TRUE(connecting);
  EXPECT_EQ((*connecting)["status"]["viewer_id"], v.peer_id);
  EXPECT_EQ(running_mode(), InputMode::Host);
}

// The monitors come from the display system: a monitor whose name cannot be read and a
// duplicate name still give a working host with the list as the system gives it.
TEST_F(HostCommandsTest, MonitorListFromTheDisplaySystem) {
  using M = pm::FakeMonitorSystem::Monitor;
  M unreadable{"DP-9", {2000, 0, 800, 600}, false};
  unreadable.details_fail = true;
  auto fake = std::make_shared<pm::FakeMonitorSystem>(std::vector<M>{
      M{"DUP", {0, 0, 1920, 1080}, true},
      unreadable,
      M{"DUP", {1920, 0, 1280, 1024}, false},
  });
  pm::install_system(fake);
  struct Restore {
    ~Restore() { pm::install_system(nullptr); }
  } restore;
  auto o = host_options();
  o.list_monitors = {};  // the real listing over the installed system
  seams(std::move(o));
  ASSERT_FALSE(start_by_command().empty());

  auto monitors = snapshots().at(0)["monitors"];
  ASSERT_EQ(monitors.size(), 3u) << monitors.dump();
  // Both "DUP" take the placement of the later one; the unreadable one is "Monitor 1", 0x0 at
  // 0,0, with the warning for its missing match.
  EXPECT_EQ(monitors[0]["name"], "DUP");
  EXPECT_EQ(monitors[0]["x"], 1920);
  EXPECT_EQ(monitors[0]["isPrimary"], false);
  EXPECT_EQ(monitors[1]["name"], "Monitor 1");
  EXPECT_EQ(monitors[1]["width"], 0);
  EXPECT_EQ(monitors[1]["x"], 0);
  EXPECT_EQ(monitors[1]["isPrimary"], false);
  EXPECT_EQ(monitors[2]["name"], "DUP");
  EXPECT_EQ(monitors[2]["width"], 1280);
  EXPECT_EQ(monitors[2]["x"], 1920);
  auto warned = cap->with_message("Win32 eşleşmesi yok, offset=0 varsayılıyor");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("name"), "Monitor 1");
  // No monitor is primary any more, so the first is taken for input.
  ASSERT_TRUE(executor_monitor->has_value());
  EXPECT_EQ((*executor_monitor)->index, 0u);
  EXPECT_EQ((*executor_monitor)->width, 1920u);
}

struct UrlCase {
  const char* name;
  std::optional<std::string> env;
  std::string url;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class SignalingUrlRead : public HostCommandsTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(SignalingUrlRead, ViewerConfigAndAppInfoReadTheEnvironmentAtEachCall) {
  ScopedEnv env("VORLAN_SIGNALING_URL", GetParam().env);
  const std::string url = json::quote(GetParam().url);
  EXPECT_EQ(call("get_viewer_config"),
            std::make_pair(true, R"({"signalingUrl":)" + url + R"(,"iceServers":[{"urls":["stun:127.0.0.1:3478"]}]})"));
  EXPECT_EQ(call("get_app_info"),
            std::make_pair(true, R"({"platform":"linux","hostAvailable":true,"version":"0.6.1","signalingUrl":)" + url +
                                     "}"));
  auto logged = cap->with_message("viewer config requested");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("signaling_url"), GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Env, SignalingUrlRead,
    ::testing::Values(UrlCase{"Unset", std::nullopt, "wss://signal.vorlan.app/ws"},
                      UrlCase{"Empty", std::string(), ""},
                      UrlCase{"Set", std::string("ws://127.0.0.1:9/ws"), "ws://127.0.0.1:9/ws"},
                      UrlCase{"NotUtf8", std::string("ws://\xff"), "wss://signal.vorlan.app/ws"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlan
