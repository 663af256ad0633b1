/*
 * Checks that pointer, wheel and key input injected through XTest arrives at an X server as the
 * right events. The fixture starts a virtual server, connects a recorder and then opens the
 * injector on the same display; a test drives the injector and compares what the recorder saw.
 * Events arrive with a delay, so tests wait for a known count or for a marker before comparing. A
 * marker works because the server handles the requests of one connection in order: once it is
 * seen, whatever was sent before it has been handled.
 */
#include "platform/input/input.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "tests/support/input_x11.h"

namespace vorlan::platform::input {
namespace {

using test::x11::EventRecorder;
using test::x11::Xvfb;
using Ev = EventRecorder::Event;

TEST(KeysymTable, CoversTheKeyGroups) {
  struct Case {
    std::uint32_t vk;
    std::uint32_t keysym;
  };
  // Letters map to the lower-case keysym, as upper case comes from holding Shift. The general
  // codes for Shift, Control and Alt map to the left key, while 0xA1 names the right Shift.
  const Case cases[] = {
      {'A', XK_a},          {'Z', XK_z},          {'0', XK_0},
      {'9', XK_9},          {0x60, XK_KP_0},      {0x69, XK_KP_9},
      {0x6B, XK_KP_Add},    {0x6F, XK_KP_Divide}, {0x70, XK_F1},
      {0x7B, XK_F12},       {0x87, XK_F24},       {0x08, XK_BackSpace},
      {0x0D, XK_Return},    {0x1B, XK_Escape},    {0x21, XK_Prior},
      {0x28, XK_Down},      {0x2E, XK_Delete},    {0x10, XK_Shift_L},
      {0xA1, XK_Shift_R},   {0x11, XK_Control_L}, {0x12, XK_Alt_L},
      {0x5B, XK_Super_L},   {0x14, XK_Caps_Lock}, {0xBA, XK_semicolon},
      {0xBF, XK_slash},     {0xC0, XK_grave},     {0xDE, XK_apostrophe},
      {0xE2, XK_less},      {0xAD, XF86XK_AudioMute},
  };
  for (const auto& c : cases) {
    auto sym = keysym_for_virtual_key(c.vk);
    ASSERT_TRUE(sym.has_value()) << c.vk;
    EXPECT_EQ(*sym, c.keysym) << c.vk;
  }
  // These have no key: 0x88 comes directly after F24 at 0x87, and 0x10000 is the first value that
  // does not fit in 16 bits.
  for (std::uint32_t vk : {0x00u, 0x07u, 0x3Au, 0x40u, 0x88u, 0xFFu, 0x10000u})
    EXPECT_FALSE(keysym_for_virtual_key(vk).has_value()) << vk;
}

class XTestInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    // Connected before the injector is opened, so that no injected event can be missed.
    recorder_ = std::make_unique<EventRecorder>(server_.display());
    ASSERT_TRUE(recorder_->ok());
    auto inj = open_xtest(server_.display());
    ASSERT_TRUE(inj) << inj.error().chain();
    injector_ = std::move(*inj);
  }

  std::vector<Ev> of_type(Ev::Type t) {
    std::vector<Ev> out;
    for (const auto& e : recorder_->events())
      if (e.type == t) out.push_back(e);
    return out;
  }
  std::size_t count(Ev::Type t, unsigned button) {
    std::size_t n = 0;
    for (const auto& e : recorder_->events())
      if (e.type == t && e.button == button) ++n;
    return n;
  }
  // ASSERT macros return from the enclosing function, so this must return void, and a failure here
  // ends only the tap and not the calling test.
  void tap(std::uint32_t vk) {
    ASSERT_TRUE(injector_->key(vk, Direction::Press));
    ASSERT_TRUE(injector_->key(vk, Direction::Release));
  }

  // Declared first and so destroyed last: the injector and the recorder close their connections
  // while the server is still up.
  Xvfb server_{1280, 720};
  std::unique_ptr<EventRecorder> recorder_;
  std::unique_ptr<Injector> injector_;
};

TEST_F(XTestInjection, MovesThePointerAndKeepsItOnTheScreen) {
  struct Case {
    int x, y, want_x, want_y;
  };
  // On a 1280 by 720 screen the last pixel is 1279, 719, so 1280, 720 is pulled back by one and
  // -50 becomes 0. The value 5000000 does not fit the 16-bit coordinates of the X protocol, so it
  // has to be limited before it is sent.
  for (auto c : {Case{100, 200, 100, 200}, Case{1279, 719, 1279, 719}, Case{1280, 720, 1279, 719},
                 Case{-50, 10, 0, 10}, Case{5000000, -5000000, 1279, 0}}) {
    ASSERT_TRUE(injector_->move_to(c.x, c.y));
    EXPECT_TRUE(recorder_->wait_for_pointer(c.want_x, c.want_y))
        << c.x << "," << c.y << " -> " << recorder_->pointer().first << "," << recorder_->pointer().second;
  }
}

TEST_F(XTestInjection, ButtonsArriveWhereThePointerIs) {
  ASSERT_TRUE(injector_->move_to(300, 400));
  ASSERT_TRUE(recorder_->wait_for_pointer(300, 400));
  for (Button b : {Button::Left, Button::Middle, Button::Right}) {
    ASSERT_TRUE(injector_->button(b, Direction::Press));
    ASSERT_TRUE(injector_->button(b, Direction::Release));
  }
  // Each release follows its press, so three releases mean that all six events are in.
  ASSERT_TRUE(recorder_->wait_for([](const auto& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const Ev& e) { return e.type == Ev::ButtonUp; }) == 3;
  }));
  std::vector<std::pair<Ev::Type, unsigned>> seen;
  for (const auto& e : recorder_->events()) {
    // The recorder may hold other events, such as pointer motion, which are not part of the
    // comparison.
    if (e.type != Ev::ButtonDown && e.type != Ev::ButtonUp) continue;
    seen.emplace_back(e.type, e.button);
    EXPECT_EQ(e.x, 300);
    EXPECT_EQ(e.y, 400);
  }
  std::vector<std::pair<Ev::Type, unsigned>> want{{Ev::ButtonDown, 1}, {Ev::ButtonUp, 1},
                                                  {Ev::ButtonDown, 2}, {Ev::ButtonUp, 2},
                                                  {Ev::ButtonDown, 3}, {Ev::ButtonUp, 3}};
  EXPECT_EQ(seen, want);
}

TEST_F(XTestInjection, WheelNotchesAreWheelButtonClicks) {
  ASSERT_TRUE(injector_->move_to(10, 10));
  ASSERT_TRUE(injector_->scroll(Axis::Vertical, 3));     // down: button 5
  ASSERT_TRUE(injector_->scroll(Axis::Vertical, -2));    // up: button 4
  ASSERT_TRUE(injector_->scroll(Axis::Horizontal, 1));   // right: button 7
  ASSERT_TRUE(injector_->scroll(Axis::Horizontal, -4));  // left: button 6
  ASSERT_TRUE(injector_->scroll(Axis::Vertical, 0));
  // The expected total is 3 + 2 + 1 + 4 = 10 clicks; the scroll by 0 adds none.
  ASSERT_TRUE(recorder_->wait_for([](const auto& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const Ev& e) { return e.type == Ev::ButtonUp; }) == 10;
  }));
  EXPECT_EQ(count(Ev::ButtonDown, 5), 3u);
  EXPECT_EQ(count(Ev::ButtonDown, 4), 2u);
  EXPECT_EQ(count(Ev::ButtonDown, 7), 1u);
  EXPECT_EQ(count(Ev::ButtonDown, 6), 4u);
}

TEST_F(XTestInjection, AHugeWheelCountIsCut) {
  // The smallest 32-bit value has no positive counterpart in 32 bits, so taking its size needs
  // care. It is negative and therefore scrolls up, as button 4.
  ASSERT_TRUE(injector_->scroll(Axis::Vertical, std::numeric_limits<std::int32_t>::min()));
  ASSERT_TRUE(injector_->scroll(Axis::Vertical, 1));  // a marker after the cut burst
  ASSERT_TRUE(recorder_->wait_for([](const auto& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const Ev& e) { return e.type == Ev::ButtonUp && e.button == 5; });
  }));
  // The marker scrolls the other way, as button 5, so it does not disturb this count.
  EXPECT_EQ(count(Ev::ButtonDown, 4), static_cast<std::size_t>(kMaxScrollNotches));
}

TEST_F(XTestInjection, TypesTextThroughVirtualKeys) {
  const std::uint32_t shift = 0x10;
  auto shifted = [&](std::uint32_t vk) {
    ASSERT_TRUE(injector_->key(shift, Direction::Press));
    tap(vk);
    ASSERT_TRUE(injector_->key(shift, Direction::Release));
  };
  shifted('H');
  // Virtual-key codes of letters and digits equal their upper-case ASCII codes, so the strings are
  // written in capitals; typed without Shift they come out in lower case.
  for (char c : std::string("ELLO")) tap(static_cast<std::uint32_t>(c));
  tap(0xBC);  // ,
  tap(0x20);
  shifted('W');
  for (char c : std::string("ORLD")) tap(static_cast<std::uint32_t>(c));
  shifted('1');  // !
  tap(0x20);
  for (char c : std::string("0123456789")) tap(static_cast<std::uint32_t>(c));
  // On a US layout these give ;=,-./`[\]' in this order, which is the matching stretch of the
  // expected text.
  for (std::uint32_t vk : {0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xDB, 0xDC, 0xDD, 0xDE}) tap(vk);
  tap(0x90);  // Num Lock on: the keypad types digits
  for (std::uint32_t vk : {0x60, 0x65, 0x69, 0x6A, 0x6B, 0x6D, 0x6E, 0x6F}) tap(vk);
  const std::string want = "Hello, World! 0123456789;=,-./`[\\]'059*+-./";
  // Waits for at least the expected length, so surplus characters show up in the comparison below
  // and not as a timeout.
  EXPECT_TRUE(recorder_->wait_for([&](const auto&) { return recorder_->typed().size() >= want.size(); }));
  EXPECT_EQ(recorder_->typed(), want);
}

TEST_F(XTestInjection, FunctionNavigationAndModifierKeysArrive) {
  struct Case {
    std::uint32_t vk;
    unsigned long keysym;
  };
  const Case cases[] = {{0x70, XK_F1},       {0x7B, XK_F12},      {0x1B, XK_Escape},    {0x09, XK_Tab},
                        {0x0D, XK_Return},   {0x08, XK_BackSpace}, {0x24, XK_Home},     {0x23, XK_End},
                        {0x21, XK_Prior},    {0x22, XK_Next},     {0x25, XK_Left},      {0x26, XK_Up},
                        {0x27, XK_Right},    {0x28, XK_Down},     {0x2D, XK_Insert},    {0x2E, XK_Delete},
                        {0x11, XK_Control_L}, {0xA3, XK_Control_R}, {0x12, XK_Alt_L},   {0xA1, XK_Shift_R},
                        {0x5B, XK_Super_L},  {0x5D, XK_Menu}};
  // Each key is released before the next is pressed, so a modifier in the list does not alter the
  // keys after it.
  for (const auto& c : cases) tap(c.vk);
  ASSERT_TRUE(recorder_->wait_for([&](const auto& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const Ev& e) { return e.type == Ev::KeyUp; }) ==
           static_cast<long>(std::size(cases));
  }));
  auto presses = of_type(Ev::KeyDown);
  ASSERT_EQ(presses.size(), std::size(cases));
  // Compares by position, since the presses must arrive in the order of the table.
  for (std::size_t i = 0; i < presses.size(); ++i) EXPECT_EQ(presses[i].keysym, cases[i].keysym) << cases[i].vk;
}

TEST_F(XTestInjection, RefusesCodesWithoutAKey) {
  // Two codes are beyond 16 bits and two are within range but have no key; both kinds must fail,
  // though only the first is checked for its message.
  for (std::uint32_t vk : {0x10000u, 0xFFFFFFFFu, 0x07u, 0xFFu}) {
    auto r = injector_->key(vk, Direction::Press);
    EXPECT_FALSE(r) << vk;
  }
  EXPECT_EQ(injector_->key(0x10000, Direction::Press).error().display(), "virtual-key code out of range");
  tap('Q');  // a marker: nothing came before it
  ASSERT_TRUE(recorder_->wait_for([](const auto& ev) { return !ev.empty() && ev.back().type == Ev::KeyUp; }));
  EXPECT_EQ(recorder_->typed(), "q");
}

TEST_F(XTestInjection, ReleasesWhatIsStillHeld) {
  ASSERT_TRUE(injector_->key(0x10, Direction::Press));
  ASSERT_TRUE(injector_->key('A', Direction::Press));
  ASSERT_TRUE(injector_->key('B', Direction::Press));
  ASSERT_TRUE(injector_->key('B', Direction::Release));
  ASSERT_TRUE(injector_->button(Button::Left, Direction::Press));
  ASSERT_TRUE(injector_->button(Button::Right, Direction::Press));
  ASSERT_TRUE(injector_->button(Button::Right, Direction::Release));
  ASSERT_TRUE(injector_->release_all());
  // Three key releases are expected: B by the test itself, then Shift and A by release_all. The
  // two button releases are Right by the test and Left by release_all.
  ASSERT_TRUE(recorder_->wait_for([](const auto& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const Ev& e) { return e.type == Ev::KeyUp; }) == 3 &&
           std::count_if(ev.begin(), ev.end(), [](const Ev& e) { return e.type == Ev::ButtonUp; }) == 2;
  }));
  EXPECT_EQ(count(Ev::ButtonUp, 1), 1u);
  // Nothing is left to release a second time.
  ASSERT_TRUE(injector_->release_all());
  tap('Q');
  ASSERT_TRUE(recorder_->wait_for([](const auto& ev) { return !ev.empty() && ev.back().type == Ev::KeyUp; }));
  // Four is the three from before plus the marker; a repeated release of Shift or A would raise
  // it.
  EXPECT_EQ(of_type(Ev::KeyUp).size(), 4u);
  EXPECT_EQ(count(Ev::ButtonUp, 1), 1u);
}

TEST_F(XTestInjection, ClosingReleasesHeldKeys) {
  ASSERT_TRUE(injector_->key(0x11, Direction::Press));
  ASSERT_TRUE(injector_->button(Button::Middle, Direction::Press));
  // Destroying the injector has to send the releases before its connection closes, as nobody else
  // can lift these keys.
  injector_.reset();
  EXPECT_TRUE(recorder_->wait_for([](const auto& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const Ev& e) { return e.type == Ev::KeyUp; }) &&
           std::any_of(ev.begin(), ev.end(), [](const Ev& e) { return e.type == Ev::ButtonUp && e.button == 2; });
  }));
}

TEST_F(XTestInjection, ALostServerGivesErrorsNotACrash) {
  // The recorder goes first, so that the injector is the only one to lose its connection.
  recorder_.reset();
  server_.stop();
  // The first request may still be buffered; the loss shows by the next flush at the latest.
  (void)injector_->move_to(1, 1);
  (void)injector_->move_to(2, 2);
  EXPECT_FALSE(injector_->move_to(3, 3));
  EXPECT_FALSE(injector_->key('A', Direction::Press));
  // Destruction must also get through with the connection gone.
  injector_.reset();
}

TEST(XTestOpen, FailsWithoutADisplay) {
  // No server is expected under this number, and the error must name the display that was asked
  // for.
  auto r = open_xtest(":98765");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cannot open X display :98765");
}

// The probe is called without a null check, so plain X11 must still hand back an object, one that
// answers false.
TEST(SecureDesktop, PlainX11IsNeverLocked) { EXPECT_FALSE(open_secure_desktop_probe()->secure_desktop_active()); }

}  // namespace
}  // namespace vorlan::platform::input
