// What closing a window means in each host status, and the snapshot listener that shows the
// overlay only while a viewer is connected and keeps Disconnect session in step.

#include "app/window_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/lib.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "tests/support/memory_tray.h"
#include "tests/support/recording_app_handle.h"

namespace vorlan {
namespace {

namespace json = platform::json;
namespace rt = platform::runtime;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Defined above the parameter table because three of its statuses carry this id; value() insists
// that the literal parses.
const PeerId kViewer = PeerId::parse("0f0e0d0c-0b0a-4908-8706-050403020100").value();

// Holds what on_window_event can reach or change, so a test reads the outcome from app, exits and
// commands. env() hands out a pointer to state and a lambda over this, so a Program has to outlive
// the env and stay where it is.
struct Program {
  RunnerState state;
  std::shared_ptr<test::RecordingAppHandle> app = std::make_shared<test::RecordingAppHandle>();
  std::vector<int> exits;
  rt::Receiver<RunnerCommand> commands;

  // Installs a runner handle with only a status, a channel and a token. No runner is started, so
  // nothing drains the channel and a command sent by the code under test would still be there for
  // try_recv.
  void run_host(AppStatus status) {
    auto ctx = std::make_shared<HostContext>();
    ctx->status = std::move(status);
    auto [tx, rx] = rt::unbounded_channel<RunnerCommand>();
    commands = std::move(rx);
    state.runner_handle = RunnerHandle{ctx, tx, rt::CancellationToken()};
  }
  // With with_state false the state pointer is null, the case where the program manages no state.
  // The exit callback records the code instead of ending the process, so the call returns and its
  // result can be checked too.
  WindowEventEnv env(bool with_state = true) {
    return WindowEventEnv{with_state ? &state : nullptr, app, [this](int code) { exits.push_back(code); }};
  }
};

// hides true means the close is held back and the window hidden; false means the close goes on and
// exit code 0 is requested.
struct CloseCase {
  const char* name;
  std::optional<AppStatus> host;  // none: no host runs
  bool hides;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the raw bytes of the struct.
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseMain : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseMain, HidesWhileAViewerIsInPlayAndEndsTheProgramOtherwise) {
  const CloseCase& c = GetParam();
  Program p;
  if (c.host) p.run_host(*c.host);

  const bool close_goes_on = on_window_event(p.env(), "main");

  if (c.hides) {
    EXPECT_FALSE(close_goes_on);
    // ElementsAre matches the whole list, so an extra window call fails as well as a missing one.
    EXPECT_THAT(p.app->window_calls(), ElementsAre("main.hide"));
    EXPECT_THAT(p.exits, IsEmpty());
  } else {
    EXPECT_TRUE(close_goes_on);
    EXPECT_THAT(p.app->window_calls(), IsEmpty());
    EXPECT_THAT(p.exits, ElementsAre(0));
  }
  // Closing leaves the host alone on both paths: even when exit is requested, no command is queued
  // and the handle stays in place. With no host there is no channel to ask.
  if (c.host) {
    EXPECT_FALSE(p.commands.try_recv()) << "no runner command is sent";
    EXPECT_TRUE(p.state.runner_handle.has_value());
  }
}

// The three statuses that carry a viewer hide the window, and the other four behave like no host
// at all. The last argument turns each name into a test name suffix, so names must be unique and
// use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, CloseMain,
                         ::testing::Values(CloseCase{"NoHost", std::nullopt, false},
                                           CloseCase{"Initializing", AppStatus::initializing(), false},
                                           CloseCase{"Idle", AppStatus::idle(), false},
                                           CloseCase{"PendingViewer", AppStatus::pending_viewer(kViewer), true},
                                           CloseCase{"Connecting", AppStatus::connecting(kViewer), true},
                                           CloseCase{"Connected", AppStatus::connected(kViewer), true},
                                           CloseCase{"SignalingError", AppStatus::signaling_error("refused"), false},
                                           CloseCase{"ShuttingDown", AppStatus::shutting_down(), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CloseWindows, WithoutManagedStateMainEndsTheProgramAndOtherWindowsOnlyHide) {
  Program p;
  EXPECT_TRUE(on_window_event(p.env(/*with_state=*/false), "main"));
  EXPECT_THAT(p.exits, ElementsAre(0));

  // A fresh Program keeps the exit recorded above out of the IsEmpty check. Its host is idle, a
  // status in which closing main would end the program, so the hide here depends on the label and
  // not on the status.
  Program q;
  q.run_host(AppStatus::idle());
  EXPECT_FALSE(on_window_event(q.env(), "overlay"));
  EXPECT_FALSE(on_window_event(q.env(false), "overlay"));
  EXPECT_THAT(q.app->window_calls(), ElementsAre("overlay.hide", "overlay.hide"));
  EXPECT_THAT(q.exits, IsEmpty());
}

// ---- the snapshot listener ------------------------------------------------------------------------

json::Json snapshot(AppStatus status) {
  AppSnapshot s;
  s.host_id = "123-456-7890";
  s.password = "135-790";
  s.status = std::move(status);
  s.signaling_url = "wss://127.0.0.1:1/ws";
  // The second monitor lies left of the primary: it starts at x -1920 and is 1920 wide, so it ends
  // at 0 where the first begins. The negative origin checks that the sign survives the trip
  // through JSON.
  s.monitors = {MonitorInfo{0, "Xvfb-0", 1280, 720, 0, 0, true}, MonitorInfo{1, "DP-2", 1920, 1080, -1920, 0, false}};
  s.active_monitor_index = 1;
  return s.to_json();
}

// Builds a real Tray over an in-memory icon. The factory keeps a second reference to the icon it
// returns, which is how disconnect() sees the menu item that the listener changes through tray.
struct Listener {
  Tray tray;
  std::shared_ptr<test::MemoryTray> icon;
  test::RecordingAppHandle app;
  Listener() {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(build_tray(
        tray, [this](platform::tray::TraySpec s) -> platform::Result<std::shared_ptr<platform::tray::TrayIcon>> {
          icon = std::make_shared<test::MemoryTray>(std::move(s));
          return icon;
        },
        platform::tray::Image{1, 1, {0, 0, 0, 0}}, {}));
  }
  // Needs the icon stored by the factory, so it is valid only after build_tray has called it.
  bool disconnect() { return icon->item("disconnect").enabled(); }
};

TEST(SnapshotListener, OverlayOnlyWhileConnectedAndDisconnectWhileConnectingOrConnected) {
  Listener l;
  struct Step {
    AppStatus status;
    const char* overlay_call;
    bool disconnect;
  };
  // One listener goes through all steps in order. Connecting already enables Disconnect while the
  // overlay stays hidden, and the repeated connected step shows that each snapshot makes its
  // window call even when the status has not changed. The idle step after it checks that
  // Disconnect is switched off again.
  const std::vector<Step> steps{
      {AppStatus::idle(), "overlay.hide", false},
      {AppStatus::pending_viewer(kViewer), "overlay.hide", false},
      {AppStatus::connecting(kViewer), "overlay.hide", true},
      {AppStatus::connected(kViewer), "overlay.show", true},
      {AppStatus::connected(kViewer), "overlay.show", true},
      {AppStatus::idle(), "overlay.hide", false},
      {AppStatus::signaling_error("gone"), "overlay.hide", false},
      {AppStatus::shutting_down(), "overlay.hide", false},
  };
  std::vector<std::string> expected_calls;
  for (const Step& s : steps) {
    on_snapshot_event(l.tray, l.app, snapshot(s.status));
    expected_calls.push_back(s.overlay_call);
    EXPECT_EQ(l.disconnect(), s.disconnect) << to_string(s.status.kind);
  }
  // Comparing the full list, eight calls for eight snapshots, also rules out any other window call
  // in between.
  EXPECT_EQ(l.app.window_calls(), expected_calls) << "neither moved, nor resized, nor focused";
}

TEST(SnapshotListener, OptionalMembersMayBeNullOrAbsentAndUnknownOnesAreIgnored) {
  Listener l;
  json::Json p = snapshot(AppStatus::connected(kViewer));
  // Null and absent are separate cases for the reader, so two members are set to null and two are
  // erased.
  p["hostId"] = nullptr;
  p.erase("logPath");
  p.erase("password");
  p["activeMonitorIndex"] = nullptr;
  p["somethingNew"] = json::Json::array({1, 2});
  platform::log::ScopedCapture cap;
  on_snapshot_event(l.tray, l.app, p);
  EXPECT_EQ(cap->count("snapshot parse error"), 0u);
  EXPECT_THAT(l.app.window_calls(), ElementsAre("overlay.show"));
  EXPECT_TRUE(l.disconnect());

  // Round trip from to_json back through the parser, checking that values arrive intact and not
  // merely that parsing succeeds.
  auto parsed = parse_app_snapshot(snapshot(AppStatus::signaling_error("refused")));
  ASSERT_TRUE(parsed) << parsed.error().chain();
  EXPECT_EQ(parsed->status, AppStatus::signaling_error("refused"));
  EXPECT_EQ(parsed->monitors.size(), 2u);
  EXPECT_EQ(parsed->monitors[1].x, -1920);
  EXPECT_EQ(parsed->active_monitor_index, 1u);
  EXPECT_EQ(parsed->password, "135-790");
}

TEST(SnapshotListener, APayloadThatDoesNotReadWarnsOnceAndChangesNothing) {
  using Edit = std::function<void(json::Json&)>;
  // Each edit breaks one thing in an otherwise good payload. The index case uses 4294967296, one
  // more than the largest 32-bit unsigned value, 4294967295; the last case replaces the whole
  // object with a string.
  const std::vector<std::pair<const char*, Edit>> cases{
      {"no monitors", [](json::Json& j) { j.erase("monitors"); }},
      {"no status", [](json::Json& j) { j.erase("status"); }},
      {"unknown kind", [](json::Json& j) { j["status"]["kind"] = "paused"; }},
      {"connected without viewer", [](json::Json& j) { j["status"].erase("viewer_id"); }},
      {"autoAccept not a boolean", [](json::Json& j) { j["autoAccept"] = "yes"; }},
      {"monitor without isPrimary", [](json::Json& j) { j["monitors"][0].erase("isPrimary"); }},
      {"index beyond u32", [](json::Json& j) { j["activeMonitorIndex"] = 4294967296LL; }},
      {"not an object", [](json::Json& j) { j = "connected"; }},
  };
  for (const auto& [name, edit] : cases) {
    Listener l;
    // A good snapshot first sets a known state: one overlay.hide and Disconnect enabled. The bad
    // payload is then built from a connected status, so applying it even partly could add an
    // overlay.show to the list.
    on_snapshot_event(l.tray, l.app, snapshot(AppStatus::connecting(kViewer)));
    ASSERT_TRUE(l.disconnect());
    json::Json bad = snapshot(AppStatus::connected(kViewer));
    edit(bad);
    // Opened after the good snapshot, so only the bad payload's log records are counted.
    platform::log::ScopedCapture cap;
    on_snapshot_event(l.tray, l.app, bad);
    auto warnings = cap->with_message("snapshot parse error");
    // ASSERT, because the lines below index warnings[0].
    ASSERT_EQ(warnings.size(), 1u) << name;
    EXPECT_EQ(warnings[0].level, platform::log::Level::Warn) << name;
    EXPECT_EQ(warnings[0].target, "vorlan_app_lib") << name;
    EXPECT_TRUE(warnings[0].field("error").has_value()) << name;
    EXPECT_THAT(l.app.window_calls(), ElementsAre("overlay.hide")) << name << ": the overlay is untouched";
    EXPECT_TRUE(l.disconnect()) << name << ": the item is untouched";
  }
}

TEST(SnapshotListener, WithoutAnOverlayWindowTheTrayStillFollows) {
  Listener l;
  // A handle without windows: RecordingAppHandle finds every label but "main" when told so, so
  // use a handle that finds none.
  struct NoWindows : test::RecordingAppHandle {
    // Returns null for every label, so the listener finds no overlay to show or hide.
    std::shared_ptr<platform::webview::Window> get_window(std::string_view) override { return nullptr; }
  } app;
  platform::log::ScopedCapture cap;
  on_snapshot_event(l.tray, app, snapshot(AppStatus::connected(kViewer)));
  // The missing window must not cut the listener short: the tray item is still updated, and the
  // absence is not logged.
  EXPECT_TRUE(l.disconnect());
  EXPECT_THAT(app.window_calls(), IsEmpty());
  EXPECT_TRUE(cap->records().empty()) << "no log";
}

}  // namespace
}  // namespace vorlan
