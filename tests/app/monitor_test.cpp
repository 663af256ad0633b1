/*
 * Checks the listing of monitors and their lookup by index, first against a fake system filled by
 * the test and then against a real X server under Xvfb. A test installs a monitor system into one
 * process-wide slot, calls the functions under test, which read from that slot, and compares
 * names, places and sizes with what was installed. The system must therefore be installed before
 * the call, and the fixture empties the slot after the test. Where an entry is filled with
 * fallbacks, captured log records show whether a warning went with it.
 */
#include "app/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "tests/support/media_xvfb.h"

namespace vorlan {
namespace {

using platform::monitors::FakeMonitorSystem;
using platform::monitors::Rect;
using platform::monitors::Size;
using Monitor = FakeMonitorSystem::Monitor;

class MonitorLookup : public ::testing::Test {
 protected:
  // The returned pointer is the same object the slot holds, so a test can script failures or read
  // the ids after installing it. A second call in one test puts a new system in place of the
  // first.
  std::shared_ptr<FakeMonitorSystem> install(std::vector<Monitor> monitors) {
    auto fake = std::make_shared<FakeMonitorSystem>(std::move(monitors));
    platform::monitors::install_system(fake);
    return fake;
  }
  // Clearing the slot keeps the monitors of one test from reaching the next.
  void TearDown() override { platform::monitors::install_system(nullptr); }
};

// An empty system makes even index 0 an error for the lookup, while the listing treats it as a
// valid, empty result. With two monitors, index 2 is the first one refused.
TEST_F(MonitorLookup, IndexOutsideTheListIsAnErrorNotAClamp) {
  install({});
  auto none = get_monitor_by_index(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "monitor index 0 dışında (toplam 0)");
  auto empty = list_monitors();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto fake = install({{.device_name = "A", .rect = {0, 0, 800, 600}}, {.device_name = "B", .rect = {800, 0, 800, 600}}});
  auto two = get_monitor_by_index(2);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().chain(), "monitor index 2 dışında (toplam 2)");
  auto second = get_monitor_by_index(1);
  ASSERT_TRUE(second);
  // Index 1 matches the second id, so the lookup counts from zero in the system's own order.
  EXPECT_EQ(second->id, fake->ids()[1]);
  EXPECT_EQ(monitor_device_name(*second), "B");
}

TEST_F(MonitorLookup, EnumerationFailures) {
  auto fake = install({{.device_name = "A", .rect = {0, 0, 800, 600}}});
  // The script holds the outcomes of the coming enumerations in order and is used up by them, so
  // it is set again before the next case.
  fake->script_enumeration({false});
  auto h = get_monitor_by_index(0);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().chain(), "monitor enumerate: enumeration failed (scripted)");

  fake->script_enumeration({false});
  auto first = list_monitors();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().chain(), "monitor enumeration failed: enumeration failed (scripted)");

  // The listing enumerates more than once in a single call. The first outcome succeeds here so
  // that the failure falls on a later pass, which reports it with a different message.
  fake->script_enumeration({true, false});
  auto second = list_monitors();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), "EnumDisplayMonitors başarısız");

  // Nothing is cached: the next listing enumerates afresh.
  EXPECT_TRUE(list_monitors());
}

TEST_F(MonitorLookup, ListsPositionsSizesAndPrimary) {
  // The capture has to exist before the listing runs, or its records would be missed.
  platform::log::ScopedCapture cap;
  install({
      {.device_name = "\\\\.\\DISPLAY1", .rect = {0, 0, 1920, 1080}},
      {.device_name = "\\\\.\\DISPLAY2", .rect = {-1280, 200, 1280, 1024}, .primary = true},
      // Scaled: the display mode is larger than the monitor's logical rectangle.
      {.device_name = "\\\\.\\DISPLAY3", .rect = {1920, 0, 1280, 720}, .mode = Size{2560, 1440}},
  });
  auto list = list_monitors();
  ASSERT_TRUE(list) << list.error().chain();
  // Size comes from the display mode and position from the rectangle: the third monitor has a 1280
  // by 720 rectangle but is listed as 2560 by 1440 at x 1920. The second shows that the primary
  // need not be first and that x may be negative.
  EXPECT_THAT(*list, ::testing::ElementsAre(MonitorInfo{0, "\\\\.\\DISPLAY1", 1920, 1080, 0, 0, false},
                                            MonitorInfo{1, "\\\\.\\DISPLAY2", 1280, 1024, -1280, 200, true},
                                            MonitorInfo{2, "\\\\.\\DISPLAY3", 2560, 1440, 1920, 0, false}));
  auto lines = cap->with_message("monitor listelendi");
  // One record per monitor in list order, so lines[1] belongs to DISPLAY2.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].field("x"), "-1280");
  EXPECT_EQ(lines[1].field("is_primary"), "true");
  EXPECT_EQ(cap->count("Win32 eşleşmesi yok, offset=0 varsayılıyor"), 0u);
}

// An unreadable monitor stays in the list, because dropping it would shift the indexes of those
// behind it.
TEST_F(MonitorLookup, UnreadableMonitorsKeepTheirPlaceWithFallbacks) {
  struct Case {
    const char* what;
    Monitor bad;
    std::size_t position;
    // When the placement cannot be matched, the entry is named after its index, gets zeros for
    // position and size, and counts as primary only at index 0. The first row sets primary and
    // still expects false at index 1; the second leaves it unset and expects true at index 0.
    MonitorInfo expected;
    // False for the unreadable mode: its name and x of 800 are still found, and only the width and
    // height drop to zero.
    bool warns;
  } cases[] = {
      {"invalid UTF-8 name, second",
       {.device_name = "DISP\xff", .rect = {800, 0, 640, 480}, .primary = true},
       1,
       {1, "Monitor 1", 0, 0, 0, 0, false},
       true},
      {"invalid UTF-8 name, first",
       {.device_name = "DISP\xff", .rect = {800, 0, 640, 480}},
       0,
       {0, "Monitor 0", 0, 0, 0, 0, true},
       true},
      {"information unreadable",
       {.device_name = "GONE", .rect = {800, 0, 640, 480}, .details_fail = true},
       1,
       {1, "Monitor 1", 0, 0, 0, 0, false},
       true},
      {"display mode unreadable",
       {.device_name = "NOMODE", .rect = {800, 0, 640, 480}, .mode_fail = true},
       1,
       {1, "NOMODE", 0, 0, 800, 0, false},
       false},
  };
  for (const auto& c : cases) {
    platform::log::ScopedCapture cap;
    std::vector<Monitor> ms = {{.device_name = "GOOD", .rect = {0, 0, 800, 600}}};
    // Position 0 puts the bad monitor before GOOD, position 1 behind it.
    ms.insert(ms.begin() + static_cast<std::ptrdiff_t>(c.position), c.bad);
    install(ms);
    auto list = list_monitors();
    ASSERT_TRUE(list) << c.what;
    ASSERT_EQ(list->size(), 2u) << c.what;
    EXPECT_EQ(list->at(c.position), c.expected) << c.what;
    EXPECT_EQ(cap->count("Win32 eşleşmesi yok, offset=0 varsayılıyor"), c.warns ? 1u : 0u) << c.what;
    if (c.warns) {
      EXPECT_EQ(cap->with_message("Win32 eşleşmesi yok, offset=0 varsayılıyor")[0].field("name"), c.expected.name);
    }
    // Still counted by the lookup by index.
    EXPECT_TRUE(get_monitor_by_index(1)) << c.what;
  }
}

// Placements are matched by device name, so with equal names the later one wins for both entries:
// the first monitor loses its 0,0 position and its primary flag.
TEST_F(MonitorLookup, DuplicateNamesTakeTheLaterPlacement) {
  install({{.device_name = "SAME", .rect = {0, 0, 800, 600}, .primary = true},
           {.device_name = "SAME", .rect = {800, 50, 1024, 768}}});
  auto list = list_monitors();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& m : *list) {
    EXPECT_EQ(m.x, 800);
    EXPECT_EQ(m.y, 50);
    EXPECT_FALSE(m.is_primary);
  }
}

TEST_F(MonitorLookup, DeviceNameIsCutAtNulOrThirtyTwoUnits) {
  const std::string long_name(40, 'x');
  // The explicit length of 13 keeps the NUL and the four bytes after it in the string. The third
  // name is 31 bytes plus a two-byte character, so a cut at 32 leaves half of that character.
  auto fake = install({{.device_name = std::string("DISPLAY1\0junk", 13), .rect = {0, 0, 10, 10}},
                       {.device_name = long_name, .rect = {10, 0, 10, 10}},
                       // Cut inside a two-byte character: refused by the strict reading.
                       {.device_name = std::string(31, 'y') + "\xc3\xa7", .rect = {20, 0, 10, 10}}});
  auto ids = fake->ids();
  EXPECT_EQ(monitor_device_name({fake, ids[0]}), "DISPLAY1");
  EXPECT_EQ(monitor_device_name({fake, ids[1]}), std::string(32, 'x'));
  EXPECT_FALSE(monitor_device_name({fake, ids[2]}));
  auto list = list_monitors();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(1).x, 10);  // the cut name still finds its placement
  EXPECT_EQ(list->at(1).width, 10u) << "and its size, looked up by the monitor, not by the cut name";
  EXPECT_EQ(list->at(1).height, 10u);
  EXPECT_EQ(list->at(2).name, "Monitor 2");
}

TEST_F(MonitorLookup, RealRandrMonitorsUnderXvfb) {
  std::string err;
  auto x = test::Xvfb::start(1600, 900, &err);
  ASSERT_TRUE(x) << err;
  x->set_monitor("LEFT", 0, 0, 800, 900, true);
  x->set_monitor("RIGHT", 800, 0, 800, 900, false);
  platform::monitors::install_system(platform::monitors::x11_system(x->display()));
  auto list = list_monitors();
  ASSERT_TRUE(list) << list.error().chain();
  // The two monitors set above come with a third entry, named screen, which spans the full 1600
  // pixels.
  ASSERT_EQ(list->size(), 3u);
  // Keyed by name so that the test does not depend on the order in which the X server reports
  // them; the lookup below uses the index stored in the entry.
  std::map<std::string, MonitorInfo> by_name;
  for (const auto& m : *list) by_name[m.name] = m;
  EXPECT_EQ(by_name["RIGHT"].x, 800);
  EXPECT_EQ(by_name["RIGHT"].width, 800u);
  EXPECT_TRUE(by_name["LEFT"].is_primary);
  EXPECT_EQ(by_name["screen"].width, 1600u);
  auto h = get_monitor_by_index(by_name["RIGHT"].index);
  ASSERT_TRUE(h);
  EXPECT_EQ(monitor_device_name(*h), "RIGHT");
}

// A RandR monitor whose name is longer than a device name holds is listed under the cut name
// with its real size, so as the primary monitor it can be streamed and take input.
TEST_F(MonitorLookup, ALongRandrNameKeepsItsSize) {
  std::string err;
  auto x = test::Xvfb::start(1600, 900, &err);
  ASSERT_TRUE(x) << err;
  const std::string name = "DELL-U2723QE-EXTERNAL-DISPLAY-PORT-2";  // 36 bytes
  x->set_monitor(name, 0, 0, 1200, 900, true);
  platform::monitors::install_system(platform::monitors::x11_system(x->display()));
  auto list = list_monitors();
  ASSERT_TRUE(list) << list.error().chain();
  const MonitorInfo* primary = nullptr;
  // Found by its flag, since the listed name differs from the one that was set. The pointer refers
  // into the list, which must stay alive while it is used.
  for (const auto& m : *list)
    if (m.is_primary) primary = &m;
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->name, name.substr(0, 32));
  EXPECT_EQ(primary->width, 1200u);
  EXPECT_EQ(primary->height, 900u);
}

}  // namespace
}  // namespace vorlan
