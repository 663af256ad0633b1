/*
 * Checks how viewer input becomes pointer, button, wheel and key injection, from the plain mapping
 * functions up to a queue that drives an X server. Many tests build their executor through
 * recorded(), which gives it a recording injector and a switchable lock probe but keeps shared
 * handles to both, so a test can read the calls and flip the lock after ownership has moved.
 * Events enter through apply() or through the queue's submit() and come out as call strings or as
 * X events. Tests that look at log lines open their capture before creating the executor, because
 * creation logs too.
 */
#include "app/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "tests/support/input_x11.h"
#include "tests/support/wait.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using platform::input::Axis;
using platform::input::Button;
using platform::input::Direction;
using test::x11::EventRecorder;
using test::x11::Xvfb;
using Ev = EventRecorder::Event;

// The index decides the name and the primary flag as well: index 0 gives DISPLAY1 and is primary,
// index 1 gives DISPLAY2 and is not.
InputMonitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t index = 0) {
  return InputMonitor{index, "\\\\.\\DISPLAY" + std::to_string(index + 1), x, y, w, h, index == 0};
}

// Coordinates are fractions of the active monitor, not pixels, so 0.5, 0.5 is its middle whatever
// its size.
InputEvent move(float x, float y) { return {InputEvent::MouseMove{x, y}}; }
InputEvent key(std::uint32_t code, bool pressed) { return {InputEvent::Key{code, pressed}}; }
InputEvent click(Button b, bool pressed) { return {InputEvent::MouseButton{b, pressed}}; }
// The horizontal delta comes first, and both are raw deltas rather than steps: a dy of 250 reaches
// the injector as 3.
InputEvent wheel(float dx, float dy) { return {InputEvent::MouseScroll{dx, dy}}; }

// Records what the executor asks of the injection layer; exact coordinates show here even
// where an X screen has none (left of the origin).
struct Recording : platform::input::Injector {
  // Lives apart from the injector because the executor takes the injector over by unique_ptr; a
  // test that copied the pointer beforehand can still read the calls and set the failure text.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> calls;
    std::string fail_with;  // non-empty: every call fails with this text
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();

  // The call is stored before the failure is decided, so a failing call still appears in the list.
  // ReportsFailuresWithoutTheKey relies on this to see which scroll was attempted.
  platform::Status note(std::string call) {
    std::lock_guard lk(s->mu);
    s->calls.push_back(std::move(call));
    if (!s->fail_with.empty()) return platform::fail(s->fail_with);
    return {};
  }
  platform::Status move_to(std::int32_t x, std::int32_t y) override {
    return note("move " + std::to_string(x) + "," + std::to_string(y));
  }
  // Buttons are written as their enum value; the expectations below depend on Left being 0, Middle
  // 1 and Right 2.
  platform::Status button(Button b, Direction d) override {
    return note("button " + std::to_string(int(b)) + (d == Direction::Press ? " down" : " up"));
  }
  platform::Status scroll(Axis a, std::int32_t n) override {
    return note(std::string(a == Axis::Vertical ? "vscroll " : "hscroll ") + std::to_string(n));
  }
  platform::Status key(std::uint32_t vk, Direction d) override {
    return note("key " + std::to_string(vk) + (d == Direction::Press ? " down" : " up"));
  }
  platform::Status release_all() override { return note("release all"); }
};

// The flag sits behind a shared_ptr so that a test can change it after the probe has been moved
// into the executor, and it is atomic so that a read from another thread is well defined.
struct Locked : platform::input::SecureDesktopProbe {
  std::shared_ptr<std::atomic<bool>> locked = std::make_shared<std::atomic<bool>>(false);
  bool secure_desktop_active() override { return locked->load(); }
};

struct Fixture {
  std::shared_ptr<Recording::Shared> calls;
  std::shared_ptr<std::atomic<bool>> locked;
  std::shared_ptr<InputExecutor> ex;
};

// Builds an executor around the recording injector and the lock probe. The fixture copies both
// shared pointers before the unique_ptrs are moved into the options; after the moves, inj and
// probe are null and could no longer supply them.
Fixture recorded(const InputMonitor& m, bool dry_run = false) {
  auto inj = std::make_unique<Recording>();
  auto probe = std::make_unique<Locked>();
  Fixture f{inj->s, probe->locked, nullptr};
  InputExecutorOptions opts;
  // Set explicitly, even when false, so that VORLAN_INPUT_DRY_RUN in the environment cannot decide
  // for these tests.
  opts.dry_run = dry_run;
  opts.injector = std::move(inj);
  opts.secure_desktop = std::move(probe);
  auto ex = InputExecutor::create(m, std::move(opts));
  EXPECT_TRUE(ex) << ex.error().chain();
  f.ex = *ex;
  return f;
}

// A position is the monitor's origin plus the fraction, clamped to 0..1, times the size, rounded.
// For the monitor at 1920,200 sized 1280x1024, 0.25 and 0.75 give 1920 + 320 = 2240 and 200 + 768
// = 968.
TEST(InputMapping, PointerPositionsLandOnTheMonitor) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::int32_t mx, my, w, h;
    float x, y;
    PixelPosition want;
  };
  // The edge rows fix the rest of the rule: infinities clamp like other values outside the range,
  // NaN falls back to the monitor's origin, and a sum beyond int32 stays at the int32 maximum
  // instead of wrapping.
  const Case cases[] = {
      {-1920, 0, 1920, 1080, 0.5f, 0.5f, {-960, 540}},
      {-1920, 0, 1920, 1080, 2.0f, -1.0f, {0, 0}},  // clamped to (1, 0)
      {0, 0, 1920, 1080, 1.0f, 1.0f, {1920, 1080}},  // one past the last pixel
      {0, 0, 1920, 1080, 0.0f, 0.0f, {0, 0}},
      {1920, 200, 1280, 1024, 0.25f, 0.75f, {2240, 968}},
      {0, 0, 3, 3, 0.5f, 0.5f, {2, 2}},  // 1.5 rounds away from zero
      {0, 0, 1920, 1080, inf, -inf, {1920, 0}},
      {100, 50, 1920, 1080, nan, nan, {100, 50}},
      {std::numeric_limits<std::int32_t>::max(), 0, 100, 100, 1.0f, 0.0f, {std::numeric_limits<std::int32_t>::max(), 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(map_pointer(c.mx, c.my, c.w, c.h, c.x, c.y), c.want) << c.mx << " " << c.x << "," << c.y;
}

TEST(InputMapping, WheelNotches) {
  struct Case {
    float delta;
    std::int32_t notches;
  };
  // One notch is 100 units, rounded with halves away from zero: 250 is 2.5 and gives 3, -149 gives
  // -1, -150 gives -2. A delta that is not zero yields at least one notch, so 30 and 0.001 both
  // give 1, while 0 gives none. Huge deltas saturate at the int32 limits.
  const Case cases[] = {{250, 3},  {30, 1},    {-30, -1},  {-149, -1}, {-150, -2}, {100, 1},
                        {120, 1},  {-120, -1}, {0.001f, 1}, {0, 0},     {1e12f, std::numeric_limits<std::int32_t>::max()},
                        {-1e12f, std::numeric_limits<std::int32_t>::min()}};
  for (const auto& c : cases) EXPECT_EQ(scroll_notches(c.delta), c.notches) << c.delta;
}

// These strings end up in log fields, as the msg checks further down show. Whole floats keep their
// decimal, so 1 is written as 1.0.
TEST(InputMapping, LogForms) {
  EXPECT_EQ(describe(move(0.5f, 0.25f)), "MouseMove { x: 0.5, y: 0.25 }");
  EXPECT_EQ(describe(move(1, 0)), "MouseMove { x: 1.0, y: 0.0 }");
  EXPECT_EQ(describe(click(Button::Middle, true)), "MouseButton { button: Middle, pressed: true }");
  EXPECT_EQ(describe(wheel(0, -120)), "MouseScroll { dx: 0.0, dy: -120.0 }");
  EXPECT_EQ(describe(key(65, false)), "Key { code: 65, pressed: false }");
  EXPECT_EQ(to_string(InputMode::Host), "Host");
  EXPECT_EQ(to_string(InputMode::Normal), "Normal");
}

TEST(InputExecutorCreate, RefusesAMonitorWithoutArea) {
  // One side of zero is enough to be refused, whichever it is, and asking for a dry run does not
  // lift the check.
  for (auto [w, h] : {std::pair{0u, 1080u}, std::pair{1920u, 0u}}) {
    auto ex = InputExecutor::create(monitor(0, 0, w, h), InputExecutorOptions{.dry_run = true});
    ASSERT_FALSE(ex);
    EXPECT_EQ(ex.error().display(), fmt::format("geçersiz monitör boyutu: {}x{}", w, h));
  }
}

TEST(InputExecutorCreate, LogsItsMonitorAndStartsInHostMode) {
  platform::log::ScopedCapture cap;
  // Index 1 makes this a secondary monitor left of the origin, which exercises the negative x and
  // the false is_primary field.
  auto f = recorded(monitor(-1920, 0, 1920, 1080, 1));
  EXPECT_EQ(f.ex->mode(), InputMode::Host);
  auto recs = cap->with_message("InputExecutor hazır");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "vorlan_app_lib::input");
  EXPECT_EQ(recs[0].field("monitor_index"), "1");
  EXPECT_EQ(recs[0].field("monitor_x"), "-1920");
  EXPECT_EQ(recs[0].field("monitor_width"), "1920");
  EXPECT_EQ(recs[0].field("is_primary"), "false");
  EXPECT_EQ(recs[0].field("dry_run"), "false");
}

TEST(InputExecutorCreate, DryRunFollowsTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool dry;
  };
  // Only "1" and "true" in any letter case switch the dry run on; other values, the empty string
  // and an unset variable leave it off. The variable belongs to the whole process, so it is
  // removed after the loop to keep later tests unaffected.
  for (auto c : {Case{"1", true}, Case{"true", true}, Case{"TRUE", true}, Case{"tRuE", true}, Case{"0", false},
                 Case{"yes", false}, Case{"", false}, Case{nullptr, false}}) {
    if (c.value)
      ::setenv("VORLAN_INPUT_DRY_RUN", c.value, 1);
    else
      ::unsetenv("VORLAN_INPUT_DRY_RUN");
    // dry_run stays unset here, which is what lets the environment decide. The variable has to be
    // in place before create(), which settles the mode.
    InputExecutorOptions opts;
    opts.injector = std::make_unique<Recording>();
    auto ex = InputExecutor::create(monitor(0, 0, 800, 600), std::move(opts));
    ASSERT_TRUE(ex);
    EXPECT_EQ((*ex)->dry_run(), c.dry) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VORLAN_INPUT_DRY_RUN");
}

TEST(InputExecutorApply, TurnsMessagesIntoInjection) {
  // The mapped positions are -1920 + 960 = -960 for 0.5, and 0,0 for the move to 2,-1, which
  // clamps to the top right corner.
  auto f = recorded(monitor(-1920, 0, 1920, 1080));
  for (const auto& ev : {move(0.5f, 0.5f), move(2, -1), click(Button::Left, true), click(Button::Right, false),
                         wheel(30, 250), wheel(0, 0), wheel(-150, 0), key(65, true), key(65, false)})
    ASSERT_TRUE(f.ex->apply(ev)) << describe(ev);
  // A wheel event with both deltas becomes two calls, vertical first: dy 250 gives 3 and dx 30
  // gives 1. A zero delta makes no call for its axis, so wheel(0, 0) succeeds without leaving a
  // trace here.
  std::vector<std::string> want{"move -960,540", "move 0,0",  "button 0 down", "button 2 up", "vscroll 3",
                                "hscroll 1",     "hscroll -2", "key 65 down",   "key 65 up"};
  EXPECT_EQ(f.calls->calls, want);
}

TEST(InputExecutorApply, FollowsTheActiveMonitor) {
  platform::log::ScopedCapture cap;
  auto f = recorded(monitor(0, 0, 1920, 1080));
  ASSERT_TRUE(f.ex->apply(move(0.5f, 0.5f)));
  // The same fractions now land on the new monitor: 1920 + 640 = 2560 and -200 + 512 = 312. Events
  // already applied keep their old positions.
  f.ex->set_active_monitor(monitor(1920, -200, 1280, 1024, 1));
  ASSERT_TRUE(f.ex->apply(move(0.5f, 0.5f)));
  EXPECT_EQ(f.calls->calls, (std::vector<std::string>{"move 960,540", "move 2560,312"}));
  auto recs = cap->with_message("InputExecutor aktif monitör değiştirildi");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].field("monitor_index"), "1");
  EXPECT_EQ(recs[0].field("monitor_y"), "-200");
}

TEST(InputExecutorApply, ReportsFailuresWithoutTheKey) {
  platform::log::ScopedCapture cap;
  auto f = recorded(monitor(0, 0, 100, 100));
  // Set through the shared state after creation, so from here on each injector call is recorded
  // and then fails.
  f.calls->fail_with = "boom";
  struct Case {
    InputEvent ev;
    std::string error;
  };
  // The error names the action and direction and ends with the injector's own text. Key errors
  // leave out the code, so a failure that gets logged does not reveal what was typed. With both
  // deltas set, the vertical scroll runs first and is the one reported.
  const Case cases[] = {
      {move(0, 0), "move_mouse başarısız: boom"},
      {click(Button::Middle, true), "button Middle Press başarısız: boom"},
      {click(Button::Left, false), "button Left Release başarısız: boom"},
      {wheel(100, 100), "scroll vertical başarısız: boom"},
      {wheel(100, 0), "scroll horizontal başarısız: boom"},
      {key(81, true), "key Press başarısız: boom"},
      {key(81, false), "key Release başarısız: boom"},
  };
  for (const auto& c : cases) {
    auto r = f.ex->apply(c.ev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  // A failed vertical scroll does not go on to the horizontal one.
  f.calls->calls.clear();
  (void)f.ex->apply(wheel(100, 100));
  EXPECT_EQ(f.calls->calls, std::vector<std::string>{"vscroll 1"});
  // Which key it was shows only at debug.
  for (const auto& r : cap->records()) {
    // Covers Info and the levels ordered before it. On a mismatch the record's message is printed,
    // which shows the log call that let the code through.
    if (r.level <= platform::log::Level::Info) {
      EXPECT_FALSE(r.field("code").has_value()) << r.message;
    }
  }
}

TEST(InputExecutorApply, DryRunLogsInsteadOfInjecting) {
  platform::log::ScopedCapture cap;
  auto f = recorded(monitor(0, 0, 100, 100), /*dry_run=*/true);
  // Normal mode plus a locked screen would drop the input, yet the dry-run record is expected for
  // both events. The dry-run check therefore has to come before the lock check.
  f.ex->set_mode(InputMode::Normal);
  *f.locked = true;
  ASSERT_TRUE(f.ex->apply(key(65, true)));
  ASSERT_TRUE(f.ex->apply(move(0.5f, 0.25f)));
  // The injector must not be reached at all in a dry run, although apply() reports success.
  EXPECT_TRUE(f.calls->calls.empty());
  auto recs = cap->with_message("dry-run: input uygulanmadı");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, platform::log::Level::Debug);
  EXPECT_EQ(recs[0].field("msg"), "Key { code: 65, pressed: true }");
  EXPECT_EQ(recs[1].field("msg"), "MouseMove { x: 0.5, y: 0.25 }");
}

TEST(InputExecutorApply, NormalModeDropsInputOnTheLockedScreen) {
  platform::log::ScopedCapture cap;
  auto f = recorded(monitor(0, 0, 100, 100));
  *f.locked = true;
  ASSERT_TRUE(f.ex->apply(key(13, true)));  // Host mode: the lock does not matter
  f.ex->set_mode(InputMode::Normal);
  // A drop returns success just like an injection, so the caller cannot tell them apart; only the
  // debug record shows it.
  ASSERT_TRUE(f.ex->apply(key(13, false)));  // dropped
  *f.locked = false;
  ASSERT_TRUE(f.ex->apply(key(14, true)));  // Normal mode, unlocked: injected
  // The key 13 release is missing because it was dropped, not queued: unlocking the screen does
  // not replay it.
  EXPECT_EQ(f.calls->calls, (std::vector<std::string>{"key 13 down", "key 14 down"}));
  auto drops = cap->with_message("secure desktop aktif, normal mode'da input drop edildi");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].level, platform::log::Level::Debug);
  EXPECT_EQ(drops[0].field("msg"), "Key { code: 13, pressed: false }");
}

TEST(InputExecutorApply, TakesViewerMessagesAsRead) {
  platform::log::ScopedCapture cap;
  // With this monitor a mouse_move to x 1 lands on -1920 + 1920 = 0, its right edge, which
  // explains the first expected call.
  auto f = recorded(monitor(-1920, 0, 1920, 1080));
  for (const char* text : {R"({"x":1,"y":0,"type":"mouse_move"})", R"({"type":"mouse_button","button":"middle","pressed":true})",
                           R"({"type":"mouse_scroll","dx":0,"dy":-120})", R"({"type":"key","code":65,"pressed":false})",
                           R"({"type":"select_monitor","index":1})", R"({"type":"request_control"})",
                           R"({"type":"clipboard_update","content":"gizli pano"})"}) {
    // Parsed messages go straight to apply(). The first one carries its type last, so the parser
    // must not depend on the order of the fields.
    auto msg = parse_client_message(text);
    ASSERT_TRUE(msg) << text;
    ASSERT_TRUE(f.ex->apply(*msg)) << text;
  }
  // Seven messages give four calls. Monitor selection, control requests and clipboard updates
  // succeed without injection, and each leaves one no-op record instead.
  EXPECT_EQ(f.calls->calls, (std::vector<std::string>{"move 0,0", "button 1 down", "vscroll -1", "key 65 up"}));
  auto select = cap->with_message("SelectMonitor executor'a düştü, no-op");
  ASSERT_EQ(select.size(), 1u);
  EXPECT_EQ(select[0].level, platform::log::Level::Debug);
  EXPECT_EQ(select[0].field("index"), "1");
  EXPECT_EQ(cap->count("RequestControl executor'a düştü, no-op"), 1u);
  EXPECT_EQ(cap->count("ClipboardUpdate executor'a düştü, no-op"), 1u);

  // In normal mode on the locked screen they are dropped first; clipboard text stays out of
  // every log line, dry run included.
  f.ex->set_mode(InputMode::Normal);
  *f.locked = true;
  ASSERT_TRUE(f.ex->apply(ClientMessage{ClientMessage::ClipboardUpdate{"gizli pano"}}));
  ASSERT_TRUE(f.ex->apply(ClientMessage{ClientMessage::RequestControl{}}));
  auto drops = cap->with_message("secure desktop aktif, normal mode'da input drop edildi");
  ASSERT_EQ(drops.size(), 2u);
  // The drop record describes the message, so the description itself has to withhold clipboard
  // text; it gives only the length, 10 bytes for "gizli pano".
  EXPECT_EQ(drops[0].field("msg"), "ClipboardUpdate { content: <10 bytes> }");
  EXPECT_EQ(drops[1].field("msg"), "RequestControl");
  // A second executor under the same capture, so its records join those above and the final search
  // for the clipboard text covers both.
  auto dry = recorded(monitor(0, 0, 10, 10), /*dry_run=*/true);
  ASSERT_TRUE(dry.ex->apply(ClientMessage{ClientMessage::ClipboardUpdate{"gizli pano"}}));
  ASSERT_TRUE(dry.ex->apply(ClientMessage{ClientMessage::Key{66, true}}));
  auto dry_logs = cap->with_message("dry-run: input uygulanmadı");
  ASSERT_EQ(dry_logs.size(), 2u);
  EXPECT_EQ(dry_logs[1].field("msg"), "Key { code: 66, pressed: true }");
  EXPECT_FALSE(cap->contains_text("gizli"));
}

TEST(InputExecutorMode, LogsOnlyChanges) {
  platform::log::ScopedCapture cap;
  auto f = recorded(monitor(0, 0, 100, 100));
  // The executor starts in Host mode, so this sets the mode it already has and must not log.
  f.ex->set_mode(InputMode::Host);
  EXPECT_EQ(cap->count("input mode değişti"), 0u);
  f.ex->set_mode(InputMode::Normal);
  f.ex->set_mode(InputMode::Normal);
  // Goes back to Host through the free function and is logged like a direct set_mode(). Of the
  // four calls only two change the mode: Host to Normal here above, then Normal to Host.
  set_host_mode(f.ex);
  auto recs = cap->with_message("input mode değişti");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].field("mode"), "Normal");
  EXPECT_EQ(recs[0].field("prev"), "Host");
  EXPECT_EQ(recs[1].field("mode"), "Host");
  EXPECT_EQ(f.ex->mode(), InputMode::Host);
}

// Holds every injection until released, so a test can fill the queue behind it; records what
// it was asked.
struct Gate : platform::input::Injector {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu, as are the other fields. Once true it stays true, so later calls pass without
    // waiting.
    bool open = false;
    // Counts calls that have begun, including one still held, which lets a test know that the
    // worker is inside the injector.
    int entered = 0;
    std::vector<std::string> calls;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  // Records the call and announces it before waiting, so a test can see it while it hangs. The
  // wait gives the mutex up, which is what allows the test to take it and open the gate. After 10
  // seconds the call returns success anyway, so a failed test does not hang for ever.
  platform::Status wait(std::string call) {
    std::unique_lock lk(s->mu);
    ++s->entered;
    s->calls.push_back(std::move(call));
    s->cv.notify_all();
    s->cv.wait_for(lk, 10s, [&] { return s->open; });
    return {};
  }
  // Only x is recorded; the queue test moves along y 0 and needs no more.
  platform::Status move_to(std::int32_t x, std::int32_t) override { return wait("move " + std::to_string(x)); }
  platform::Status button(Button, Direction d) override {
    return wait(d == Direction::Press ? "button down" : "button up");
  }
  platform::Status scroll(Axis, std::int32_t) override { return wait("scroll"); }
  platform::Status key(std::uint32_t vk, Direction d) override {
    return wait("key " + std::to_string(vk) + (d == Direction::Press ? " down" : " up"));
  }
  // Not gated, so releasing held input cannot get stuck behind a closed gate.
  platform::Status release_all() override { return {}; }
};

// A queue of four behind an injection that hangs: moves coalesce, and when the queue is full
// moves give way first, then wheel steps; keys and buttons are refused only when nothing else
// can go, and the overflow is logged once.
TEST(InputQueueBounds, MovesCoalesceAndGiveWayBeforeKeysAndButtons) {
  platform::log::ScopedCapture cap;
  platform::runtime::Runtime rt(1, 2);
  auto gate = std::make_unique<Gate>();
  // The shared state has to be copied out before the gate is moved into the options.
  auto g = gate->s;
  InputExecutorOptions opts;
  opts.dry_run = false;
  opts.injector = std::move(gate);
  auto ex = InputExecutor::create(monitor(0, 0, 100, 100), std::move(opts));
  ASSERT_TRUE(ex);
  auto q = InputQueue::create(*ex, rt.blocking_pool().get_executor(), 4);
  ASSERT_TRUE(q->submit(move(0, 0)));
  {
    std::unique_lock lk(g->mu);
    // Waits until the first move has left the queue and hangs in the injector. Without this it
    // could still be queued and merge with the moves below, and the sizes and the final call list
    // would depend on timing.
    ASSERT_TRUE(g->cv.wait_for(lk, 5s, [&] { return g->entered == 1; }));
  }
  // Each move replaces the one already waiting, so 500 submissions are all accepted and still take
  // one of the four places.
  for (int i = 1; i <= 500; ++i) ASSERT_TRUE(q->submit(move(i / 1000.0f, 0)));
  EXPECT_EQ(q->size(), 1u) << "a run of moves waits as one";
  struct Step {
    InputEvent event;
    bool taken;
  };
  // The comments show the queue after each step. From the fourth step on it is full: the 0.9 move,
  // the release of A and the left release each displace an entry, leaving down, A down, A up and
  // left up, none of which may be given up.
  const Step steps[] = {
      {click(Button::Left, true), true},   // [move, down]
      {key(65, true), true},               // [move, down, A]
      {wheel(0, 1), true},                 // [move, down, A, wheel]  full
      {move(0.9f, 0), true},               // the older move goes
      {key(65, false), true},              // the newer move goes
      {click(Button::Left, false), true},  // the wheel step goes
      {key(66, true), false},              // nothing left to give way
  };
  for (const auto& st : steps) EXPECT_EQ(q->submit(st.event), st.taken) << describe(st.event);
  // Four submissions met a full queue, three that displaced something and one that was refused,
  // yet only one record is written.
  EXPECT_EQ(cap->count("input kuyruğu dolu, mesajlar atılıyor"), 1u);
  {
    std::lock_guard lk(g->mu);
    g->open = true;
  }
  g->cv.notify_all();
  ASSERT_TRUE(test::eventually([&] { return q->size() == 0; }, 5s));
  {
    std::lock_guard lk(g->mu);
    // "move 0" is the call that was held from the start. No other move survives, and the remaining
    // entries keep the order in which they were submitted.
    EXPECT_THAT(g->calls, ::testing::ElementsAre("move 0", "button down", "key 65 down", "key 65 up", "button up"));
  }
  q->close();
  EXPECT_FALSE(q->submit(move(0, 0)));
  rt.shutdown();
}

// Against a real X server.
class InputExecutorX11 : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running. The server must be up first,
  // because the recorder connects to its display.
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    recorder_ = std::make_unique<EventRecorder>(server_.display());
    ASSERT_TRUE(recorder_->ok());
  }
  // The default of false overrides the environment; passing nullopt leaves the choice to
  // VORLAN_INPUT_DRY_RUN. Returns null when creation fails, after recording the failure.
  std::shared_ptr<InputExecutor> executor(const InputMonitor& m, std::optional<bool> dry_run = false) {
    InputExecutorOptions opts;
    opts.dry_run = dry_run;
    opts.display = server_.display();
    auto ex = InputExecutor::create(m, std::move(opts));
    EXPECT_TRUE(ex) << ex.error().chain();
    return ex ? *ex : nullptr;
  }
  // Counts what the recorder holds at the moment of the call, so it is used inside wait_for()
  // predicates or after settle() rather than straight after an apply().
  std::size_t count(Ev::Type t) {
    const auto& ev = recorder_->events();
    return static_cast<std::size_t>(std::count_if(ev.begin(), ev.end(), [&](const Ev& e) { return e.type == t; }));
  }

  // Declared before the recorder so that it is destroyed after it; the recorder's connection must
  // not outlive the server.
  Xvfb server_{1280, 720};
  std::unique_ptr<EventRecorder> recorder_;
};

TEST_F(InputExecutorX11, PointerClicksWheelAndKeysReachTheServer) {
  // The lower right quarter of the screen stands for a second monitor.
  auto ex = executor(monitor(640, 360, 640, 360, 1));
  // 640 + 320 = 960 and 360 + 180 = 540, so the offset of the monitor is added once and by the
  // executor alone.
  ASSERT_TRUE(ex->apply(move(0.5f, 0.5f)));
  EXPECT_TRUE(recorder_->wait_for_pointer(960, 540));
  ASSERT_TRUE(ex->apply(move(0, 0)));
  EXPECT_TRUE(recorder_->wait_for_pointer(640, 360));
  // Leaves the pointer at 640 + 160 = 800, 540. The button and wheel events below must report this
  // position, since nothing moves it again.
  ASSERT_TRUE(ex->apply(move(0.25f, 0.5f)));
  EXPECT_TRUE(recorder_->wait_for_pointer(800, 540));
  ASSERT_TRUE(ex->apply(click(Button::Left, true)));
  ASSERT_TRUE(ex->apply(click(Button::Left, false)));
  // Three notches, as 250 is 2.5 rounded up. X has no wheel events, so each notch arrives as a
  // press and release of button 5.
  ASSERT_TRUE(ex->apply(wheel(0, 250)));
  // 0x10 is the virtual key for Shift. It is held around H only, which makes the typed text "Hi".
  ASSERT_TRUE(ex->apply(key(0x10, true)));
  ASSERT_TRUE(ex->apply(key('H', true)));
  ASSERT_TRUE(ex->apply(key('H', false)));
  ASSERT_TRUE(ex->apply(key(0x10, false)));
  ASSERT_TRUE(ex->apply(key('I', true)));
  ASSERT_TRUE(ex->apply(key('I', false)));
  ASSERT_TRUE(recorder_->wait_for([&](const auto&) { return count(Ev::KeyUp) == 3; }));
  std::vector<std::pair<Ev::Type, unsigned>> buttons;
  for (const auto& e : recorder_->events()) {
    if (e.type != Ev::ButtonDown && e.type != Ev::ButtonUp) continue;
    buttons.emplace_back(e.type, e.button);
    EXPECT_EQ(std::pair(e.x, e.y), std::pair(800, 540));
  }
  std::vector<std::pair<Ev::Type, unsigned>> want{{Ev::ButtonDown, 1}, {Ev::ButtonUp, 1}, {Ev::ButtonDown, 5},
                                                  {Ev::ButtonUp, 5},   {Ev::ButtonDown, 5}, {Ev::ButtonUp, 5},
                                                  {Ev::ButtonDown, 5}, {Ev::ButtonUp, 5}};
  EXPECT_EQ(buttons, want);
  EXPECT_EQ(recorder_->typed(), "Hi");
}

TEST_F(InputExecutorX11, MonitorSwitchMovesTheMapping) {
  auto ex = executor(monitor(0, 0, 640, 720, 0));
  ASSERT_TRUE(ex->apply(move(1, 1)));
  EXPECT_TRUE(recorder_->wait_for_pointer(640, 719));  // x = one past the monitor; y kept on the screen
  // The pointer mapping changes with the next event: the middle is now 640 + 320 = 960, and
  // switching back below gives 320 again.
  ex->set_active_monitor(monitor(640, 0, 640, 720, 1));
  ASSERT_TRUE(ex->apply(move(0.5f, 0.5f)));
  EXPECT_TRUE(recorder_->wait_for_pointer(960, 360));
  ex->set_active_monitor(monitor(0, 0, 640, 720, 0));
  ASSERT_TRUE(ex->apply(move(0.5f, 0.5f)));
  EXPECT_TRUE(recorder_->wait_for_pointer(320, 360));
}

TEST_F(InputExecutorX11, DryRunInjectsNothing) {
  platform::log::ScopedCapture cap;
  ::setenv("VORLAN_INPUT_DRY_RUN", "true", 1);
  // nullopt lets the environment decide. The variable is removed right after creation, so the dry
  // run that follows rests on the value taken by create().
  auto ex = executor(monitor(0, 0, 1280, 720), std::nullopt);
  ::unsetenv("VORLAN_INPUT_DRY_RUN");
  ASSERT_TRUE(ex->dry_run());
  auto before = recorder_->pointer();
  ASSERT_TRUE(ex->apply(move(0.9f, 0.9f)));
  ASSERT_TRUE(ex->apply(click(Button::Left, true)));
  ASSERT_TRUE(ex->apply(key('A', true)));
  // Releasing held input succeeds in a dry run too, and adds no dry-run record: the three counted
  // below come from the three apply() calls.
  ASSERT_TRUE(ex->release_held());
  // Gives stray events time to arrive, otherwise the checks for no movement and no presses could
  // pass too early.
  recorder_->settle();
  EXPECT_EQ(recorder_->pointer(), before);
  EXPECT_EQ(count(Ev::ButtonDown) + count(Ev::KeyDown), 0u);
  EXPECT_EQ(cap->count("dry-run: input uygulanmadı"), 3u);
}

TEST_F(InputExecutorX11, QueueAppliesInOrderAndReleasesAtTheEnd) {
  platform::runtime::Runtime rt(2, 4);
  auto ex = executor(monitor(0, 0, 1280, 720));
  auto q = InputQueue::create(ex, rt.blocking_pool().get_executor());
  std::string want;
  // 8 rounds of 26 letters, each with a move, a press and a release. The moves between the keys
  // must neither reorder nor displace them, and each submission must be accepted.
  for (int round = 0; round < 8; ++round) {
    for (char c = 'A'; c <= 'Z'; ++c) {
      ASSERT_TRUE(q->submit(move(static_cast<float>(c - 'A') / 26.0f, 0.5f)));
      ASSERT_TRUE(q->submit(key(static_cast<std::uint32_t>(c), true)));
      ASSERT_TRUE(q->submit(key(static_cast<std::uint32_t>(c), false)));
      want += static_cast<char>(c - 'A' + 'a');
    }
  }
  // Left held: shift, a key and a button, as when a viewer drops mid-drag.
  ASSERT_TRUE(q->submit(key(0x10, true)));
  ASSERT_TRUE(q->submit(key('Z', true)));
  ASSERT_TRUE(q->submit(click(Button::Left, true)));
  // The click was submitted last and the queue keeps order, so once it arrives the keys before it
  // have been typed, the final Z as a capital because Shift is down.
  ASSERT_TRUE(recorder_->wait_for([&](const auto&) { return count(Ev::ButtonDown) == 1; }));
  EXPECT_EQ(recorder_->typed(), want + "Z");
  // Nothing was submitted to let go of Shift, Z or the left button, so the releases awaited below
  // can only come from closing the queue.
  q->close();
  EXPECT_FALSE(q->submit(key('X', true)));
  // 208 releases from the letter rounds plus Shift and Z make 210, along with one button release.
  ASSERT_TRUE(recorder_->wait_for([&](const auto&) { return count(Ev::ButtonUp) == 1 && count(Ev::KeyUp) == 26 * 8 + 2; }));
  // Nothing is down any more: a fresh key types unshifted.
  ASSERT_TRUE(ex->apply(key('Q', true)));
  ASSERT_TRUE(ex->apply(key('Q', false)));
  // A lower case q shows that Shift is up on the server; if it were still held, this would read Q
  // and the wait would fail.
  ASSERT_TRUE(recorder_->wait_for([&](const auto&) { return recorder_->typed().back() == 'q'; }));
  rt.shutdown();
}

TEST_F(InputExecutorX11, CannotStartWithoutTheDisplay) {
  InputExecutorOptions opts;
  opts.dry_run = false;
  opts.display = ":98763";
  // The display is opened during creation, so a missing one is reported here and not by the first
  // event.
  auto ex = InputExecutor::create(monitor(0, 0, 100, 100), std::move(opts));
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().display(), "cannot open X display :98763");
}

}  // namespace
}  // namespace vorlan
