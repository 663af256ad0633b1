// The host state the interface shows: the JSON form of the snapshot, its status and monitors,
// and when it is published.

#include <cstdint>
#include <cstdlib>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/clipboard.h"
#include "app/session_runner.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "tests/support/host_runner_harness.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/store_env.h"

namespace vorlan {
namespace {

using platform::json::dump_compact;
using platform::json::Json;
using test::HostRunnerTest;

// The lower-case hyphenated spelling, which is also the one expected in the JSON whatever spelling
// went in.
constexpr const char* kViewer = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A text that does not parse gives a default PeerId, so a mistake in a test shows up as a mismatch
// and not as a crash.
PeerId viewer_id(const char* text = kViewer) { return PeerId::parse(text).value_or(PeerId{}); }

// Lets a ClipboardSync exist without a desktop. Reads complete at once, inside the call, with an
// empty result; writes succeed and are dropped; no change count is offered.
class NoTextClipboard : public platform::clipboard::Clipboard {
 public:
  void read_text(ReadCallback done) override { done(platform::clipboard::ReadResult{}); }
  platform::Status set_text(std::string) override { return {}; }
  std::optional<std::uint64_t> change_count() const override { return std::nullopt; }
};

struct StatusCase {
  const char* name;
  AppStatus status;
  const char* json;
};
// GoogleTest finds this by argument type and prints the case name on failure, where it would
// otherwise dump the raw bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusForm : public ::testing::TestWithParam<StatusCase> {};

// The JSON is compared as text, so the order of members counts as well as their values.
TEST_P(StatusForm, KindFirstThenItsOneMember) {
  EXPECT_EQ(dump_compact(GetParam().status.to_json()), GetParam().json);
  EXPECT_EQ(to_string(GetParam().status.kind), GetParam().name);
}

// The last argument names each test after its case, so the names must be unique and made of
// letters, digits and underscores only. The three viewer cases feed in upper-case, braced and
// unhyphenated spellings of the same UUID.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StatusForm,
    ::testing::Values(
        StatusCase{"initializing", AppStatus::initializing(), R"({"kind":"initializing"})"},
        StatusCase{"idle", AppStatus::idle(), R"({"kind":"idle"})"},
        // Any UUID spelling becomes the lower-case hyphenated form.
        StatusCase{"pending_viewer", AppStatus::pending_viewer(viewer_id("0F8FAD5B-D9CB-469F-A165-70867728950E")),
                   R"({"kind":"pending_viewer","viewer_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
        StatusCase{"connecting", AppStatus::connecting(viewer_id("{0f8fad5b-d9cb-469f-a165-70867728950e}")),
                   R"({"kind":"connecting","viewer_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
        StatusCase{"connected", AppStatus::connected(viewer_id("0f8fad5bd9cb469fa16570867728950e")),
                   R"({"kind":"connected","viewer_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
        StatusCase{"signaling_error", AppStatus::signaling_error("viewer 30 sn içinde answer göndermedi"),
                   R"({"kind":"signaling_error","message":"viewer 30 sn içinde answer göndermedi"})"},
        StatusCase{"shutting_down", AppStatus::shutting_down(), R"({"kind":"shutting_down"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MonitorForm, SignedEdgesAndUnsignedSizes) {
  EXPECT_EQ(dump_compact(monitor_to_json(MonitorInfo{3, "DISPLAY2", 1280, 1024, -1280, -200, false})),
            R"({"index":3,"name":"DISPLAY2","width":1280,"height":1024,"x":-1280,"y":-200,"isPrimary":false})");
  // The extremes catch a wrong integer type: an unsigned size of 4294967295 passed through a
  // signed 32-bit value would print as -1. The quotes in the name check escaping.
  constexpr auto kU = std::numeric_limits<std::uint32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(dump_compact(monitor_to_json(MonitorInfo{kU, "Ekran \"ana\"", kU, kU, kMin, 2147483647, true})),
            R"({"index":4294967295,"name":"Ekran \"ana\"","width":4294967295,"height":4294967295,)"
            R"("x":-2147483648,"y":2147483647,"isPrimary":true})");
}

// A host context made by hand, without a runner.
class SnapshotTest : public ::testing::Test {
 protected:
  // The stored PIN, which the snapshots below show as "135-790". A test that wants no readable PIN
  // has to undo this.
  void SetUp() override { test::write_file(store.machine_dir() / "host.password", "135790"); }

  // Leaves the status, active monitor, auto-accept and clipboard as a new HostContext has them;
  // each test sets what it needs. The context takes its own copy of the `app` pointer, so a test
  // that swaps the handle must do so before calling this.
  std::shared_ptr<HostContext> make_context() {
    auto ctx = std::make_shared<HostContext>();
    ctx->app_handle = app;
    ctx->host_id = HostId::from_digits_unchecked("1234567890");
    ctx->signaling_url = "wss://signal.example.net/ws";
    ctx->log_path = "/var/log/vorlan/vorlan.log";
    ctx->monitors = std::make_shared<const std::vector<MonitorInfo>>(HostRunnerTest::test_monitors());
    return ctx;
  }

  test::StoreEnv store;
  std::shared_ptr<test::RecordingAppHandle> app = std::make_shared<test::RecordingAppHandle>();
};

// Has to match HostRunnerTest::test_monitors() entry for entry. The left monitor has a negative x
// because it sits beside the primary one at 0,0.
constexpr const char* kMonitorsJson =
    R"([{"index":0,"name":"Left","width":1280,"height":1024,"x":-1280,"y":0,"isPrimary":false},)"
    R"({"index":1,"name":"Main","width":1920,"height":1080,"x":0,"y":0,"isPrimary":true}])";

TEST_F(SnapshotTest, EveryFieldInOrderAndInItsDisplayForm) {
  auto ctx = make_context();
  ctx->status = AppStatus::pending_viewer(viewer_id());
  ctx->active_monitor_index = 1;
  ctx->auto_accept = true;
  // The clipboardActive member is expected to be true here because a sync object is present; its
  // clipboard holds no text.
  ctx->clipboard_sync = ClipboardSync::with_clipboard(std::make_shared<NoTextClipboard>());

  AppSnapshot snap = build_snapshot(*ctx);
  EXPECT_EQ(snap.host_id, "123-456-7890");
  EXPECT_EQ(snap.password, std::optional<std::string>("135-790"));
  EXPECT_EQ(dump_compact(snap.to_json()),
            std::string(R"({"hostId":"123-456-7890","password":"135-790",)"
                        R"("status":{"kind":"pending_viewer","viewer_id":"0f8fad5b-d9cb-469f-a165-70867728950e"},)"
                        R"("signalingUrl":"wss://signal.example.net/ws","logPath":"/var/log/vorlan/vorlan.log",)"
                        R"("monitors":)") +
                kMonitorsJson + R"(,"activeMonitorIndex":1,"autoAccept":true,"clipboardActive":true})");

  // The snapshot is a value: later changes of the host do not reach it.
  ctx->status = AppStatus::idle();
  // The context is idle by now, so this would fail if the snapshot referred to the context's
  // status and did not hold its own.
  EXPECT_EQ(snap.status, AppStatus::pending_viewer(viewer_id()));
}

TEST_F(SnapshotTest, AbsentValuesAreNullOrFalse) {
  auto ctx = make_context();
  // Only the log path is cleared by hand. The null monitor index and the two false switches come
  // from the context's initial values.
  ctx->log_path.reset();
  ctx->status = AppStatus::idle();
  EXPECT_EQ(dump_compact(build_snapshot(*ctx).to_json()),
            std::string(R"({"hostId":"123-456-7890","password":"135-790","status":{"kind":"idle"},)"
                        R"("signalingUrl":"wss://signal.example.net/ws","logPath":null,"monitors":)") +
                kMonitorsJson + R"(,"activeMonitorIndex":null,"autoAccept":false,"clipboardActive":false})");
}

TEST_F(SnapshotTest, PasswordIsNullWhenThePinCanBeNeitherReadNorCreated) {
  // The machine-wide folder cannot exist: a file has its name.
  std::filesystem::remove_all(store.machine_dir());
  // A plain file at the folder's path defeats both reading and creating the PIN, even for root,
  // whom removed permissions would not stop.
  test::write_file(store.machine_dir(), "not a folder");
  auto ctx = make_context();
  ctx->status = AppStatus::idle();

  AppSnapshot snap = build_snapshot(*ctx);
  EXPECT_FALSE(snap.password);
  Json j = snap.to_json();
  EXPECT_TRUE(j["password"].is_null());
  // The missing PIN must not take the rest of the snapshot with it, so other members are checked
  // too.
  EXPECT_EQ(j["hostId"], "123-456-7890");
  EXPECT_EQ(j["status"]["kind"], "idle");

  // It is still published.
  emit_snapshot(*ctx);
  auto events = app->events_named("app:snapshot");
  // ASSERT and not EXPECT, since the lines below index events[0] and read its payload.
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].payload);
  EXPECT_TRUE((*events[0].payload)["password"].is_null());
  EXPECT_EQ((*events[0].payload)["monitors"].size(), 2u);
}

TEST_F(SnapshotTest, EverySetStatusPublishesEvenTheSameValue) {
  auto ctx = make_context();
  set_status(*ctx, AppStatus::idle());
  set_status(*ctx, AppStatus::idle());
  set_status(*ctx, AppStatus::signaling_error("signaling bağlantısı koptu: eof"));
  auto events = app->events_named("app:snapshot");
  ASSERT_EQ(events.size(), 3u);
  // Equal payloads in two separate events show that an unchanged status is published again and not
  // filtered out.
  EXPECT_EQ(events[0].payload_text, events[1].payload_text);
  EXPECT_EQ((*events[2].payload)["status"],
            Json::parse(R"({"kind":"signaling_error","message":"signaling bağlantısı koptu: eof"})"));
  // The status is read under its mutex, the same rule that code sharing a context between threads
  // has to follow.
  std::lock_guard lk(ctx->status_mu);
  EXPECT_EQ(ctx->status, AppStatus::signaling_error("signaling bağlantısı koptu: eof"));
}

TEST_F(SnapshotTest, SettingThePendingViewerPublishesNothing) {
  auto ctx = make_context();
  set_pending_viewer(*ctx, viewer_id());
  {
    // The braces end the lock before the next call into the context.
    std::lock_guard lk(ctx->pending_viewer_mu);
    EXPECT_EQ(ctx->pending_viewer_id, std::optional<PeerId>(viewer_id()));
  }
  set_pending_viewer(*ctx, std::nullopt);
  {
    std::lock_guard lk(ctx->pending_viewer_mu);
    EXPECT_FALSE(ctx->pending_viewer_id);
  }
  // Checked once at the end, so it covers both setting and clearing the viewer.
  EXPECT_TRUE(app->events().empty());
}

// Fails each emit and records nothing, because it does not call the base class.
class FailingAppHandle : public test::RecordingAppHandle {
 public:
  platform::Status emit(std::string_view, std::optional<platform::json::Json>) override {
    return platform::fail("the interface is gone");
  }
};

TEST_F(SnapshotTest, AnEmitFailureIsLoggedAndTheStatusStays) {
  // Swapped in before make_context, which copies the pointer; done afterwards, the context would
  // still hold the handle that works.
  app = std::make_shared<FailingAppHandle>();
  auto ctx = make_context();
  // Must exist before set_status so that the warning lands in the capture.
  platform::log::ScopedCapture cap;
  set_status(*ctx, AppStatus::idle());
  auto warnings = cap->with_message("snapshot emit hatası");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, platform::log::Level::Warn);
  EXPECT_THAT(warnings[0].field("error").value_or(""), ::testing::HasSubstr("the interface is gone"));
  std::lock_guard lk(ctx->status_mu);
  // The status is kept although nobody could be told of it: a failed publication does not roll it
  // back.
  EXPECT_EQ(ctx->status, AppStatus::idle());
}

// ---------------------------------------------------------------------------------------------
// The snapshot of a started host

TEST_F(HostRunnerTest, StartPublishesTheInitializingSnapshot) {
  ASSERT_FALSE(start_registered().empty());
  auto events = app->events_named("app:snapshot");
  ASSERT_FALSE(events.empty());
  // Only the first event is compared, as the host goes on to other states and may publish more.
  // The server address is inserted at run time, since it belongs to this run's test server.
  EXPECT_EQ(events[0].payload_text,
            std::string(R"({"hostId":"123-456-7890","password":"135-790","status":{"kind":"initializing"},)") +
                R"("signalingUrl":")" + server.ws_url() + R"(","logPath":"/var/log/vorlan/vorlan.log","monitors":)" +
                kMonitorsJson + R"(,"activeMonitorIndex":null,"autoAccept":false,"clipboardActive":false})");
  // The host reaches idle on its own time, so the test waits for it before it builds a fresh
  // snapshot.
  ASSERT_TRUE(wait_status_kind("idle"));
  EXPECT_EQ(build_snapshot(ctx()).to_json()["status"], Json::parse(R"({"kind":"idle"})"));
}

TEST_F(HostRunnerTest, ClipboardSyncShowsAsActive) {
  auto o = host_options();
  // Supplies the sync through the options, so this test does not depend on a real clipboard being
  // there.
  o.make_clipboard_sync = [] { return ClipboardSync::with_clipboard(std::make_shared<NoTextClipboard>()); };
  start_host(std::move(o));
  auto events = app->events_named("app:snapshot");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ((*events[0].payload)["clipboardActive"], true);
}

// The default clipboard sync of a host whose X clipboard cannot be opened (no display at all):
// made all the same, so the host shows clipboard sync as active and keeps trying.
TEST_F(HostRunnerTest, ClipboardSyncIsMadeEvenWhenTheClipboardCannotBeOpened) {
  // Restores DISPLAY in its destructor, so the variable comes back even when an ASSERT leaves the
  // test early. If it was unset before, it stays unset. The change affects the whole process and
  // must be in place before the host starts.
  struct NoDisplay {
    std::optional<std::string> saved;
    NoDisplay() {
      if (const char* d = std::getenv("DISPLAY")) saved = d;
      ::unsetenv("DISPLAY");
    }
    ~NoDisplay() {
      if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
    }
  } no_display;
  platform::log::ScopedCapture cap;
  auto o = host_options();
  // An empty factory makes the host fall back to its default clipboard sync, the one under test
  // here.
  o.make_clipboard_sync = nullptr;
  start_host(std::move(o));
  EXPECT_TRUE(ctx().clipboard_sync);
  auto events = app->events_named("app:snapshot");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ((*events[0].payload)["clipboardActive"], true);
  // The failure to open is logged, and exactly once by this point, while the sync object is still
  // there.
  EXPECT_EQ(cap->count("clipboard açılamadı, tekrar denenecek"), 1u);
}

struct SwitchCase {
  const char* text;
  bool on;
};
// The quotes make the empty text and the leading space of " 1" visible in a failure message.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one HostRunnerTest already has.
class AutoAcceptSwitch : public HostRunnerTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(AutoAcceptSwitch, OnlyExactWordsTurnItOn) {
  auto o = host_options();
  o.auto_accept_env = GetParam().text;
  start_host(std::move(o));
  // Checks the host's own setting first and then the published one, so a failure shows which of
  // the two is wrong.
  EXPECT_EQ(ctx().auto_accept, GetParam().on);
  auto events = app->events_named("app:snapshot");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ((*events[0].payload)["autoAccept"], GetParam().on);
}

// The words are matched exactly: another case, another word or a leading space leaves the switch
// off. No name generator is given, because texts such as "" and " 1" are not valid test names;
// GoogleTest numbers the cases.
INSTANTIATE_TEST_SUITE_P(Texts, AutoAcceptSwitch,
                         ::testing::Values(SwitchCase{"1", true}, SwitchCase{"true", true}, SwitchCase{"yes", true},
                                           SwitchCase{"TRUE", false}, SwitchCase{"Yes", false},
                                           SwitchCase{"on", false}, SwitchCase{"0", false}, SwitchCase{"", false},
                                           SwitchCase{" 1", false}));

}  // namespace
}  // namespace vorlan
