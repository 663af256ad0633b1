// The tray's product rules over an in-memory tray layer: the menu as it is built, the texts the
// commands push, what each menu choice and icon click does to the host and the windows, and the
// Disconnect session item following the host status. The toolkit tray itself is exercised on a
// private session bus by tests/e2e/tray.test.mjs.

#include "app/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/lib.h"
#include "app/session_runner.h"
#include "tests/support/memory_tray.h"
#include "tests/support/recording_app_handle.h"

namespace vorlan {
namespace {

namespace rt = platform::runtime;
namespace tray = platform::tray;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::MemoryItem;
using test::MemoryTray;

// The pixel buffer matches the size: 2 x 2 pixels at four bytes each gives the 16 bytes, all 0xff.
tray::Image picture() { return tray::Image{2, 2, std::vector<std::uint8_t>(16, 0xff)}; }

// A program's tray built through build_tray, with the icon it made.
struct Built {
  // The handlers kept in the icon's spec capture this object through env(), so they may only be
  // called while the Built is alive. The mutex member also keeps it from being copied or moved,
  // which would leave those handlers pointing at the old address.
  Tray tray;
  std::shared_ptr<MemoryTray> icon;
  RunnerState state;
  std::shared_ptr<test::RecordingAppHandle> app = std::make_shared<test::RecordingAppHandle>();
  std::vector<int> exits;
  std::mutex exits_mu;

  // The member initialisers have run by the time this body starts, so env() already hands out a
  // live app handle. build_tray calls the maker with the finished spec, and the maker keeps it
  // inside the MemoryTray, where tests read the items and fire the handlers directly.
  Built() {
    auto st = build_tray(
        tray, [this](tray::TraySpec s) -> platform::Result<std::shared_ptr<tray::TrayIcon>> {
          // The pointer is kept under its own type before it is returned as a plain TrayIcon, so
          // tests still reach the memory tray's extras such as texts(), item() and fail_text.
          icon = std::make_shared<MemoryTray>(std::move(s));
          return icon;
        },
        picture(), env());
    // An EXPECT is used because gtest's ASSERT macros return from the function and cannot be used
    // in a constructor. A failed build therefore lets the test go on.
    EXPECT_TRUE(st.has_value());
  }
  TrayEnv env() {
    // Exit requests are written down instead of ending the process, so a test can compare the
    // codes afterwards. The lock lets the callback run on another thread.
    return TrayEnv{&state, app, [this](int code) {
                     std::lock_guard lk(exits_mu);
                     exits.push_back(code);
                   }};
  }
};

// Calls a command body directly, without the command table. The name matters because it appears in
// the argument error texts, and the arguments need a named variable because the body takes them by
// non-const reference.
CommandResult run(CommandResult (*body)(Tray&, CommandArgs&), Tray& t, std::string name, std::string args) {
  CommandArgs a(std::move(name), std::move(args));
  return body(t, a);
}

TEST(TrayBuild, FiveItemsInOrderWithTheirTextsAndStatesAndAHiddenIcon) {
  Built b;
  // This must stop the test on failure, since the lines below dereference the icon.
  ASSERT_TRUE(b.icon);
  EXPECT_EQ(b.icon->spec.id, "vorlan-tray");
  EXPECT_EQ(b.icon->tooltip(), "Vorlan Host");
  EXPECT_FALSE(b.icon->visible());
  // Collecting id, text and enabled flag into one list lets a single matcher check the order, the
  // count and the values together.
  std::vector<std::tuple<std::string, std::string, bool>> items;
  for (const auto& i : b.icon->spec.items) items.emplace_back(i.id, i.text, i.enabled);
  EXPECT_THAT(items, ElementsAre(std::tuple{"status", "Vorlan — idle", false}, std::tuple{"show", "Show window", true},
                                 std::tuple{"regenerate", "Regenerate code", true},
                                 std::tuple{"disconnect", "Disconnect session", false}, std::tuple{"quit", "Quit", true}));
  EXPECT_EQ(b.tray.icon(), b.icon);
  auto items_record = b.tray.items();
  ASSERT_TRUE(items_record);
  EXPECT_EQ(items_record->disconnect->id(), "disconnect");
  EXPECT_EQ(items_record->quit->id(), "quit");
}

TEST(TrayBuild, FailuresEndTheSetupAndASecondFillKeepsTheFirst) {
  Tray t;
  // The maker reports a failure if it is called at all, which proves that the missing picture is
  // noticed before any icon is made. ADD_FAILURE does not leave the lambda, so a result still has
  // to be returned.
  auto never = [](tray::TraySpec) -> platform::Result<std::shared_ptr<tray::TrayIcon>> {
    ADD_FAILURE() << "no icon is built without a picture";
    return platform::fail("unreachable");
  };
  auto no_icon = build_tray(t, never, std::nullopt, {});
  ASSERT_FALSE(no_icon);
  EXPECT_EQ(no_icon.error().display(), "default window icon missing");

  auto refused = build_tray(
      t, [](tray::TraySpec) -> platform::Result<std::shared_ptr<tray::TrayIcon>> { return platform::fail("menu refused"); },
      picture(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "menu refused");
  // Neither failed build may leave a part of its work in the tray. The successful builds below
  // depend on this, because the first fill is the one that stays.
  EXPECT_EQ(t.icon(), nullptr);
  EXPECT_FALSE(t.items());

  std::vector<std::shared_ptr<MemoryTray>> made;
  auto make = [&](tray::TraySpec s) -> platform::Result<std::shared_ptr<tray::TrayIcon>> {
    made.push_back(std::make_shared<MemoryTray>(std::move(s)));
    return made.back();
  };
  ASSERT_TRUE(build_tray(t, make, picture(), {}));
  // The second build also succeeds and does make an icon, so two are counted, but the tray goes on
  // holding made[0] and its items. Items from made[1] would change a menu that the tray does not
  // hold.
  ASSERT_TRUE(build_tray(t, make, picture(), {}));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(t.icon(), made[0]);
  EXPECT_EQ(t.items()->status, made[0]->items()[0]);
}

// ---- commands -----------------------------------------------------------------------------------

constexpr const char* kFive =
    R"({"labels":{"status":"Vorlan — bağlı","showWindow":"Pencereyi göster","regenerate":"Kodu yenile","disconnect":"Oturumu kapat","quit":"Çıkış"}})";

TEST(TrayCommands, LabelsSetTheFiveTextsInOrderAndLeaveTheStatesAlone) {
  Built b;
  auto r = run(set_tray_menu_labels, b.tray, "set_tray_menu_labels", kFive);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_THAT(b.icon->texts(),
              ElementsAre("Vorlan — bağlı", "Pencereyi göster", "Kodu yenile", "Oturumu kapat", "Çıkış"));
  // Both items start disabled, so a label update that also rebuilt or enabled them would show
  // here.
  EXPECT_FALSE(b.icon->item("status").enabled());
  EXPECT_FALSE(b.icon->item("disconnect").enabled());

  // A sixth member of another name is ignored.
  r = run(set_tray_menu_labels, b.tray, "set_tray_menu_labels",
          R"({"labels":{"status":"a","showWindow":"b","regenerate":"c","disconnect":"d","quit":"e","extra":"f"}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(b.icon->texts(), ElementsAre("a", "b", "c", "d", "e"));
}

// One row of the error table. The arguments are passed on as raw JSON text, and the error is
// compared as a whole, so the wording and the field named are both fixed.
struct BadLabels {
  const char* name;
  const char* args;
  const char* error;
};
// gtest finds this function by the type of its argument and prints the row's name in failure
// messages instead of a dump of the struct.
void PrintTo(const BadLabels& c, std::ostream* os) { *os << c.name; }

class TrayLabelErrors : public ::testing::TestWithParam<BadLabels> {};

// All five labels must be read before the first item is touched. In the NoQuit row the first four
// labels are good, yet the status item must not become "a" when the missing fifth one is found.
TEST_P(TrayLabelErrors, FailWithTheArgumentTextAndChangeNoItem) {
  Built b;
  auto before = b.icon->texts();
  auto r = run(set_tray_menu_labels, b.tray, "set_tray_menu_labels", GetParam().args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GetParam().error);
  EXPECT_EQ(b.icon->texts(), before);
}

// The last argument turns each row's name into part of the test name. gtest accepts only letters,
// digits and underscores there, and the names must differ from each other.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayLabelErrors,
    ::testing::Values(
        BadLabels{"NoQuit", R"({"labels":{"status":"a","showWindow":"b","regenerate":"c","disconnect":"d"}})",
                  "invalid args `labels` for command `set_tray_menu_labels`: missing field `quit`"},
        BadLabels{"SeveralMissingNamesTheFirstInRecordOrder", R"({"labels":{"quit":"e","disconnect":"d"}})",
                  "invalid args `labels` for command `set_tray_menu_labels`: missing field `status`"},
        BadLabels{"NotAString",
                  R"({"labels":{"status":"a","showWindow":5,"regenerate":"c","disconnect":"d","quit":"e"}})",
                  "invalid args `labels` for command `set_tray_menu_labels`: invalid type: integer for field "
                  "`showWindow`, expected a string"},
        BadLabels{"NotAnObject", R"({"labels":"all"})",
                  "invalid args `labels` for command `set_tray_menu_labels`: invalid type: string, expected struct "
                  "TrayMenuLabels object"},
        BadLabels{"NoLabels", R"({})",
                  "invalid args `labels` for command `set_tray_menu_labels`: command set_tray_menu_labels missing "
                  "required key labels"}),
    [](const auto& info) { return std::string(info.param.name); });

// A repeated key is an error rather than a case of the last value winning, so neither "a" nor "z"
// reaches the status item. Only the start of the message and the field name are checked, not its
// full wording.
TEST(TrayCommands, AMemberGivenTwiceFailsTheWholeReadAndChangesNothing) {
  Built b;
  auto before = b.icon->texts();
  auto r = run(set_tray_menu_labels, b.tray, "set_tray_menu_labels",
               R"({"labels":{"status":"a","status":"z","showWindow":"b","regenerate":"c","disconnect":"d","quit":"e"}})");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::StartsWith("invalid args `labels` for command `set_tray_menu_labels`: "));
  EXPECT_THAT(r.error(), ::testing::HasSubstr("status"));
  EXPECT_EQ(b.icon->texts(), before);
}

TEST(TrayCommands, AnItemThatRefusesItsTextEndsTheCallThere) {
  Built b;
  // The refusing item is the third of five. The two before it keep their new texts, and the two
  // after it are never reached, so the menu ends up mixed: there is no rollback.
  b.icon->item("regenerate").fail_text = true;
  auto r = run(set_tray_menu_labels, b.tray, "set_tray_menu_labels", kFive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "item regenerate refused its text");
  EXPECT_THAT(b.icon->texts(),
              ElementsAre("Vorlan — bağlı", "Pencereyi göster", "Regenerate code", "Disconnect session", "Quit"));
}

// A command that arrives before the tray is filled succeeds with a null answer, so a caller need
// not know whether the tray is there yet. Bad arguments still fail in that state.
TEST(TrayCommands, BeforeSetupBothCommandsAnswerNull) {
  Tray empty;
  auto labels = run(set_tray_menu_labels, empty, "set_tray_menu_labels", kFive);
  ASSERT_TRUE(labels);
  EXPECT_TRUE(labels->is_null());
  auto tip = run(set_tray_tooltip, empty, "set_tray_tooltip", R"({"text":"x"})");
  ASSERT_TRUE(tip);
  EXPECT_TRUE(tip->is_null());
  // The arguments are still read first.
  auto bad = run(set_tray_tooltip, empty, "set_tray_tooltip", R"({"text":1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `text` for command `set_tray_tooltip`: invalid type: integer `1`, expected a string");
}

TEST(TrayCommands, TooltipAppliesWhileTheIconIsHiddenAndMayBeEmpty) {
  Built b;
  ASSERT_FALSE(b.icon->visible());
  ASSERT_TRUE(run(set_tray_tooltip, b.tray, "set_tray_tooltip", R"({"text":"Vorlan — 123-456-7890"})"));
  EXPECT_EQ(b.icon->tooltip(), "Vorlan — 123-456-7890");
  // An empty text is a value like any other: it clears the tooltip and does not bring back the one
  // set at the start.
  ASSERT_TRUE(run(set_tray_tooltip, b.tray, "set_tray_tooltip", R"({"text":""})"));
  EXPECT_EQ(b.icon->tooltip(), "");
}

TEST(TrayCommands, BothAreBoundOnTheMainThread) {
  for (const char* name : {"set_tray_tooltip", "set_tray_menu_labels"}) {
    auto it = std::find_if(command_table().begin(), command_table().end(), [&](const CommandSpec& s) { return s.name == name; });
    // The iterator is compared with the end first, because the next line reads through it.
    ASSERT_NE(it, command_table().end()) << name;
    EXPECT_EQ(it->thread, CommandThread::Main) << name;
  }
}

// ---- menu and icon ------------------------------------------------------------------------------

struct MenuCase {
  // The first two fields are the input, the menu id and whether a host handle is set. The others
  // are what must be seen after the event.
  const char* id;
  bool host_running;
  std::vector<RunnerCommand> commands;
  // Kept apart from the commands because the token is a second way to reach the host: quitting
  // with a host has to send Shutdown and cancel the token as well.
  bool shutdown_token_cancelled;
  std::vector<int> exits;
  std::vector<std::string> window_calls;
};
// The id alone would not tell the rows apart, since most ids appear once with a host and once
// without.
void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.id << (c.host_running ? " with a host" : " without a host"); }

class TrayMenu : public ::testing::TestWithParam<MenuCase> {};

TEST_P(TrayMenu, EachChoiceActsOnTheHostAndTheProgram) {
  const MenuCase& c = GetParam();
  Built b;
  auto [tx, rx] = rt::unbounded_channel<RunnerCommand>();
  rt::CancellationToken token;
  // The handle gets copies of the sender and the token. Copies of a token share their state, so a
  // cancel made through the handle is seen on the local one below. Without a host the handle stays
  // unset and the channel must remain empty.
  if (c.host_running) b.state.runner_handle = RunnerHandle{nullptr, tx, token};

  // Fires the handler stored in the spec, so the wiring done by build_tray is tested along with
  // the handler itself.
  b.icon->spec.on_menu_event(c.id);

  // Drains what is already queued without waiting. The menu handler has returned by now, so an
  // empty channel means that nothing more was sent by it.
  std::vector<RunnerCommand> sent;
  while (auto cmd = rx.try_recv()) sent.push_back(*cmd);
  EXPECT_EQ(sent, c.commands);
  EXPECT_EQ(token.is_cancelled(), c.shutdown_token_cancelled);
  EXPECT_EQ(b.exits, c.exits);
  EXPECT_EQ(b.app->window_calls(), c.window_calls);
  EXPECT_EQ(b.state.runner_handle.has_value(), c.host_running) << "the handle stays where it is";
}

// Quit exits with code 0 whether or not there is a host, but sends Shutdown and cancels the token
// only with one. Show makes the same three window calls in both cases. The status line and an
// unknown id are ignored even with a host present.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayMenu,
    ::testing::Values(
        MenuCase{"regenerate", true, {RunnerCommand::RegenerateCode}, false, {}, {}},
        MenuCase{"regenerate", false, {}, false, {}, {}},
        MenuCase{"disconnect", true, {RunnerCommand::DisconnectActive}, false, {}, {}},
        MenuCase{"disconnect", false, {}, false, {}, {}},
        MenuCase{"quit", true, {RunnerCommand::Shutdown}, true, {0}, {}},
        MenuCase{"quit", false, {}, false, {0}, {}},
        MenuCase{"show", true, {}, false, {}, {"main.show", "main.unminimize", "main.set_focus"}},
        MenuCase{"show", false, {}, false, {}, {"main.show", "main.unminimize", "main.set_focus"}},
        MenuCase{"status", true, {}, false, {}, {}},
        MenuCase{"no-such-item", true, {}, false, {}, {}}));

TEST(TrayMenu, HoldsTheHandleLockWhileItRuns) {
  Built b;
  auto [tx, rx] = rt::unbounded_channel<RunnerCommand>();
  b.state.runner_handle = RunnerHandle{nullptr, tx, rt::CancellationToken()};
  bool locked_during_exit = false;
  TrayEnv env{&b.state, b.app, [&](int) { locked_during_exit = !b.state.runner_handle_mu.try_lock(); }};
  on_tray_menu_event(env, "quit");
  EXPECT_TRUE(locked_during_exit) << "the exit request is made under the lock";
  EXPECT_TRUE(b.state.runner_handle_mu.try_lock()) << "and the lock is released afterwards";
  // The successful try_lock above took the mutex, so it has to be given back before the state that
  // owns it is destroyed.
  b.state.runner_handle_mu.unlock();
}

// The left click shows and focuses without the unminimize call that the menu's show item makes. A
// double click has its own event kind and does nothing.
TEST(TrayIconClicks, OnlyALeftClickShowsAndFocusesMain) {
  struct Case {
    tray::IconEvent event;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {{tray::IconEventKind::Click, tray::MouseButton::Left}, {"main.show", "main.set_focus"}},
      {{tray::IconEventKind::Click, tray::MouseButton::Right}, {}},
      {{tray::IconEventKind::Click, tray::MouseButton::Middle}, {}},
      {{tray::IconEventKind::DoubleClick, tray::MouseButton::Left}, {}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh tray and app handle, because the recorded window calls would
    // otherwise pile up from one case to the next.
    Built b;
    b.icon->spec.on_icon_event(c.event);
    EXPECT_EQ(b.app->window_calls(), c.calls) << static_cast<int>(c.event.button) << static_cast<int>(c.event.kind);
  }
  // Without a main window nothing happens.
  Tray t;
  auto app = std::make_shared<test::RecordingAppHandle>(/*with_main_window=*/false);
  // The state pointer is null and the exit callback empty, so this path may use neither of them.
  on_tray_icon_event(TrayEnv{nullptr, app, {}}, {tray::IconEventKind::Click, tray::MouseButton::Left});
  EXPECT_THAT(app->window_calls(), IsEmpty());
}

// The rows alternate, so each disabled status follows an enabled one. The item starts disabled,
// and two disabled rows in a row could pass without the hook doing anything.
TEST(TraySnapshotHook, DisconnectIsEnabledExactlyWhileConnectingOrConnected) {
  Built b;
  PeerId viewer = PeerId::parse("0f0e0d0c-0b0a-4908-8706-050403020100").value();
  const std::vector<std::pair<AppStatus, bool>> cases{
      {AppStatus::connecting(viewer), true},     {AppStatus::idle(), false},
      {AppStatus::connected(viewer), true},      {AppStatus::pending_viewer(viewer), false},
      {AppStatus::connected(viewer), true},      {AppStatus::signaling_error("x"), false},
      {AppStatus::connecting(viewer), true},     {AppStatus::shutting_down(), false},
      {AppStatus::connected(viewer), true},      {AppStatus::initializing(), false},
  };
  for (const auto& [status, enabled] : cases) {
    AppSnapshot s;
    s.status = status;
    b.tray.snapshot_hook(s);
    EXPECT_EQ(b.icon->item("disconnect").enabled(), enabled) << to_string(status.kind);
    // The plain function is checked against the same table, so the rule and the item that the hook
    // sets cannot drift apart.
    EXPECT_EQ(disconnect_enabled(status), enabled);
  }
  EXPECT_FALSE(b.icon->item("status").enabled()) << "the status line is never enabled";
  // Before setup the hook is skipped.
  Tray empty;
  AppSnapshot s;
  s.status = AppStatus::connected(viewer);
  // There is no item to look at here; the check is that the call returns on a tray that was never
  // filled.
  empty.snapshot_hook(s);
}

}  // namespace
}  // namespace vorlan

namespace vorlan {
namespace {

// The program's own tray, as stop_host reaches it: hidden (with the overlay) whether or not a
// host ran. The process-wide record is filled here only.
TEST(ProgramTray, StopHostHidesTheIconAndTheOverlayEvenWithoutAHost) {
  // The icon has no items and no handlers, as stopping the host only needs something to hide.
  auto icon = std::make_shared<MemoryTray>(tray::TraySpec{"vorlan-tray", "Vorlan Host", picture(), {}, {}, {}});
  process_tray().fill(icon, {});
  ASSERT_EQ(find_tray_icon(), icon);
  // A memory tray starts hidden, so it is shown first; otherwise the check for a hidden icon at
  // the end would pass without stop_host doing anything.
  ASSERT_TRUE(icon->set_visible(true));

  // The runner handle is left unset, which is how the state looks when no host was started.
  RunnerState state;
  auto app = std::make_shared<test::RecordingAppHandle>();
  CommandEnv env;
  env.state = &state;
  env.app = app;
  CommandArgs args("stop_host", std::string("{}"));
  auto stop = std::find_if(command_table().begin(), command_table().end(), [](const CommandSpec& s) { return s.name == "stop_host"; });
  ASSERT_NE(stop, command_table().end());
  // The command runs through its table entry, so the test also covers the function that the table
  // binds to the name.
  auto r = stop->main(env, args);
  ASSERT_TRUE(r);
  EXPECT_FALSE(icon->visible());
  EXPECT_THAT(app->window_calls(), ElementsAre("overlay.hide"));
}

}  // namespace
}  // namespace vorlan
