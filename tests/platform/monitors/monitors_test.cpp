/*
 * Checks the monitor interface against a real X server, started for each fixture test, and against
 * a scripted fake. Tests enumerate ids first and then ask for details, mode size or capture area
 * by id, so they also pin down how long an id stays valid. Failures have to come back as error
 * results, including when the server is gone or was never there. The last test covers the
 * process-wide choice of system.
 */
#include "platform/monitors/monitors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/media_xvfb.h"

namespace vorlan::platform::monitors {
namespace {

// Gives each test its own virtual screen of 1600x900. The server is declared before the system
// that talks to it, so the system is destroyed first.
class X11Monitors : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    x_ = test::Xvfb::start(1600, 900, &err);
    ASSERT_TRUE(x_) << err;
    sys_ = x11_system(x_->display());
  }
  std::unique_ptr<test::Xvfb> x_;
  std::shared_ptr<MonitorSystem> sys_;
};

TEST_F(X11Monitors, TheScreenIsOneMonitor) {
  auto ids = sys_->enumerate();
  ASSERT_TRUE(ids) << ids.error().chain();
  ASSERT_EQ(ids->size(), 1u);
  auto d = sys_->details(ids->at(0));
  ASSERT_TRUE(d) << d.error().chain();
  EXPECT_EQ(d->rect, (Rect{0, 0, 1600, 900}));
  auto mode = sys_->mode_size(ids->at(0));
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, (Size{1600, 900}));
  auto area = sys_->capture_area(ids->at(0));
  ASSERT_TRUE(area);
  EXPECT_EQ(area->display, x_->display());
  EXPECT_EQ(area->rect, (Rect{0, 0, 1600, 900}));
}

TEST_F(X11Monitors, VirtualMonitorsAreListedAndFollowChanges) {
  x_->set_monitor("LEFT", 0, 0, 800, 900, true);
  x_->set_monitor("RIGHT", 800, 0, 800, 900, false);
  auto ids = sys_->enumerate();
  ASSERT_TRUE(ids);
  // The whole screen is listed as a monitor of its own beside the two virtual ones, hence three.
  ASSERT_EQ(ids->size(), 3u);
  std::vector<std::string> names;
  std::uint64_t right = 0;
  for (auto id : *ids) {
    auto d = sys_->details(id);
    ASSERT_TRUE(d);
    names.push_back(d->device_name);
    if (d->device_name == "RIGHT") {
      right = id;
      EXPECT_EQ(d->rect, (Rect{800, 0, 800, 900}));
      EXPECT_FALSE(d->primary);
    }
    if (d->device_name == "LEFT") {
      EXPECT_TRUE(d->primary);
    }
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("LEFT", "RIGHT", "screen"));

  // The same monitor, resized: the handle stays valid and reports the new area.
  x_->set_monitor("RIGHT", 800, 100, 640, 480, false);
  auto area = sys_->capture_area(right);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->rect, (Rect{800, 100, 640, 480}));

  x_->delete_monitor("RIGHT");
  // After the deletion the old id must fail in all three queries, not fall back to another
  // monitor.
  EXPECT_FALSE(sys_->capture_area(right));
  EXPECT_FALSE(sys_->details(right));
  EXPECT_FALSE(sys_->mode_size(right));
}

TEST_F(X11Monitors, ALostServerIsAnErrorNotAnExit) {
  // The first call makes sure the connection worked before the server is killed. Xlib's default
  // reaction to a lost connection is to end the process, so reaching the lines below is part of
  // the test.
  ASSERT_TRUE(sys_->enumerate());
  x_->kill_server();
  auto ids = sys_->enumerate();
  ASSERT_FALSE(ids);
  EXPECT_FALSE(ids.error().chain().empty());
  EXPECT_FALSE(sys_->capture_area(1));
}

TEST(X11MonitorsNoServer, UnreachableDisplayIsAnError) {
  auto sys = x11_system(":65000");
  auto ids = sys->enumerate();
  ASSERT_FALSE(ids);
  EXPECT_THAT(ids.error().chain(), ::testing::HasSubstr("cannot open X display"));
}

TEST(FakeMonitors, ScriptsEnumerationAndPerMonitorFailures) {
  FakeMonitorSystem::Monitor a{.device_name = "A", .rect = {0, 0, 100, 50}, .primary = true};
  // B fails in details and mode size only; its capture area still works, as the end of the test
  // shows.
  FakeMonitorSystem::Monitor b{.device_name = "B", .rect = {100, 0, 200, 50}, .details_fail = true, .mode_fail = true};
  FakeMonitorSystem fake({a, b});
  // The script covers the first two calls, success and then failure. The third call is past its
  // end and succeeds.
  fake.script_enumeration({true, false});
  auto first = fake.enumerate();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ::testing::ElementsAre(1u, 2u));
  EXPECT_FALSE(fake.enumerate());
  EXPECT_TRUE(fake.enumerate());
  EXPECT_EQ(fake.enumerate_calls(), 3u);

  EXPECT_TRUE(fake.details(1));
  EXPECT_FALSE(fake.details(2));
  EXPECT_FALSE(fake.mode_size(2));
  EXPECT_EQ(*fake.mode_size(1), (Size{100, 50}));

  // Ids stay with their monitor when another goes.
  fake.remove(0);
  // remove() takes a position while the queries take ids: removing position 0 drops id 1, and B
  // keeps id 2 although it is now first.
  EXPECT_THAT(fake.ids(), ::testing::ElementsAre(2u));
  EXPECT_FALSE(fake.capture_area(1));
  EXPECT_EQ(fake.capture_area(2)->rect, (Rect{100, 0, 200, 50}));
}

TEST(ProcessWideSystem, InstalledSystemIsCurrent) {
  auto fake = std::make_shared<FakeMonitorSystem>();
  install_system(fake);
  EXPECT_EQ(current_system(), fake);
  // Installing null takes the fake out again, so it does not stay behind for later tests in the
  // process.
  install_system(nullptr);
  EXPECT_NE(current_system(), fake);
}

}  // namespace
}  // namespace vorlan::platform::monitors
