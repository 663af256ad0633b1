/*
 * Drives the hourly PIN rotation task through simulated hours and checks when it rotates, logs and
 * announces. Ticks hands the task a schedule whose waits return at once and move a fake wall
 * clock; the task runs on a runtime and leaves its traces in a Shared block, which the tests read
 * once the task has been joined. The table tests put a PIN and its meta file on disk first, then
 * compare the PIN recorded at each wait with the checks expected to rotate. The last two tests do
 * without Ticks and use the real timer and two racing threads.
 */
#include "app/auto_rotate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/password_meta.h"
#include "app/password_store.h"
#include "platform/log/log.h"
#include "tests/support/store_env.h"
#include "tests/support/wait.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
namespace runtime = platform::runtime;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

constexpr std::int64_t kStartWall = 1'700'000'000;
constexpr std::int64_t kHour = 3600;

// The doubled braces are fmt escapes for literal ones. Without `days` the period is written as
// JSON null, which the "Off" case relies on; meta_text(kStartWall, 1) means last rotated at the
// start, due a day later.
std::string meta_text(std::int64_t last, std::optional<std::uint32_t> days) {
  return fmt::format("{{\n  \"lastRotatedAt\": {},\n  \"autoRotateDays\": {}\n}}", last,
                     days ? std::to_string(*days) : "null");
}

// Runs the task against a fake steady clock whose every wait jumps the wall clock to the
// deadline. Each wait records the PIN on disk (the check before it has finished by then); after
// `ticks` hourly checks the next wait parks until the task is aborted.
class Ticks {
 public:
  // The task fills this while run() polls it, so `mu` guards the vectors. `wall` is atomic because
  // the clock callback reads it without the lock.
  struct Shared {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> deadlines;
    std::vector<std::optional<std::string>> pins;  // after the start check, then after each tick
    std::atomic<std::int64_t> wall{kStartWall};
    fs::path pin_file;
    std::size_t ticks = 0;
    std::vector<std::size_t> announced;  // the checks (0 = the start) after which on_rotated ran
  };

  Ticks(fs::path pin_file, std::size_t ticks) {
    shared_->pin_file = std::move(pin_file);
    shared_->ticks = ticks;
  }

  // Static, with the pointer taken by value: the copy lives in the coroutine frame, so the state
  // stays valid while the wait is suspended, even if the lambda that made the call is gone.
  static runtime::Task<void> wait(std::shared_ptr<Shared> s, std::chrono::steady_clock::time_point deadline) {
    bool park = false;
    {
      // The lock ends with this block, before the co_await; held through the 24-hour sleep it
      // would block the polling in run().
      std::lock_guard lk(s->mu);
      s->pins.push_back(read_file(s->pin_file));
      // Tested before this deadline is added. With ticks = 3, the waits that find 0, 1 and 2
      // deadlines return, and the fourth, finding 3, parks.
      park = s->deadlines.size() == s->ticks;
      s->deadlines.push_back(deadline);
      // The wall clock moves as far as the steady one: a deadline at steady0() + 1h sets it to
      // 1'700'003'600, the time the next check sees.
      s->wall = kStartWall + std::chrono::duration_cast<std::chrono::seconds>(deadline - steady0()).count();
    }
    if (park) co_await runtime::sleep_for(24h);
  }

  // Any fixed point would do, provided that schedule(), wait() and the deadline checks share it.
  static std::chrono::steady_clock::time_point steady0() { return std::chrono::steady_clock::time_point(1000h); }

  AutoRotateSchedule schedule() const {
    AutoRotateSchedule s;
    s.now = [] { return steady0(); };
    s.wait_until = [sh = shared_](std::chrono::steady_clock::time_point d) { return wait(sh, d); };
    s.clock = [sh = shared_] { return std::chrono::system_clock::time_point(std::chrono::seconds(sh->wall.load())); };
    s.on_rotated = [sh = shared_] {
      std::lock_guard lk(sh->mu);
      // The number of waits begun so far is the number of the check now running: 0 during the
      // start check, 1 after the first wait.
      sh->announced.push_back(sh->deadlines.size());
    };
    return s;
  }

  // Runs the task until it has made its start check and `ticks` hourly checks.
  void run() {
    runtime::Runtime rt(1, 1);
    auto handle = runtime::spawn(rt.executor(), "auto_rotate", auto_rotate_task(schedule()));
    ASSERT_TRUE(test::eventually(
        [&] {
          std::lock_guard lk(shared_->mu);
          return shared_->deadlines.size() == shared_->ticks + 1;
        },
        10s));
    // By now the task sits in its long sleep, so only an abort lets the join finish. After the
    // join nothing writes to Shared, and the tests may read it without the lock.
    handle.abort();
    ASSERT_TRUE(handle.join_for(5s));
    rt.shutdown();
  }

  // Initialised here so that the constructor body can already fill it. The schedule's callbacks
  // hold copies of the pointer and so do not depend on the Ticks object.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class AutoRotateTask : public ::testing::Test {
 protected:
  test::StoreEnv env;
  platform::log::ScopedCapture cap;
  fs::path meta_file() const { return env.machine_dir() / "host.password.meta"; }
  fs::path pin_file() const { return env.machine_dir() / "host.password"; }
};

struct ScheduleCase {
  const char* name;
  std::optional<std::uint32_t> days;
  std::int64_t last_rotated_before_start;  // seconds; negative = after the start (clock set back)
  std::size_t ticks;
  std::vector<std::size_t> rotates_at;  // 0 = the start check, k = the k-th hourly check
};

class AutoRotateSchedules : public AutoRotateTask, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(AutoRotateSchedules, RotatesAtTheChecksWhoseTimeHasCome) {
  const auto& c = GetParam();
  write_file(pin_file(), "135790");
  write_file(meta_file(), meta_text(kStartWall - c.last_rotated_before_start, c.days));
  Ticks ticks(pin_file(), c.ticks);
  ticks.run();

  auto& s = *ticks.shared_;
  ASSERT_EQ(s.pins.size(), c.ticks + 1);
  // Deadlines are counted from the start, not from the end of the previous check, so a slow check
  // does not shift the later ones.
  for (std::size_t k = 0; k < s.deadlines.size(); ++k)
    EXPECT_EQ(s.deadlines[k], Ticks::steady0() + std::chrono::hours(k + 1)) << "tick " << k + 1;

  std::vector<std::size_t> rotated;
  std::optional<std::string> previous = "135790";
  // Each snapshot is compared with the one before it, so a change at index k means that check k
  // rotated; index 0 is compared with the PIN written above.
  for (std::size_t k = 0; k < s.pins.size(); ++k) {
    ASSERT_TRUE(s.pins[k].has_value());
    if (s.pins[k] != previous) rotated.push_back(k);
    previous = s.pins[k];
  }
  EXPECT_EQ(rotated, c.rotates_at);
  EXPECT_EQ(s.announced, c.rotates_at) << "each rotation, and only a rotation, is announced";
  EXPECT_EQ(cap->count("auto-rotated host PIN"), c.rotates_at.size());
  EXPECT_EQ(cap->count("startup auto-rotate hatası") + cap->count("auto-rotate poll hatası"), 0u);
}

// A check rotates once the full period has passed, the exact moment included. 23.5 hours at the
// start become 24.5 at tick 1; six days plus 24 ticks make exactly seven. After rotating at tick
// 24 the daily case counts afresh and is due again at 48. A last rotation ten days ahead is not
// reached within 48 ticks.
INSTANTIATE_TEST_SUITE_P(
    Table, AutoRotateSchedules,
    ::testing::Values(
        ScheduleCase{"Off", std::nullopt, 400 * 24 * kHour, 48, {}},
        ScheduleCase{"OneDayDueAtStart", 1, 25 * kHour, 3, {0}},
        ScheduleCase{"OneDayDueAtTheFirstTick", 1, 23 * kHour + 30 * 60, 3, {1}},
        ScheduleCase{"OneDayFromNowRotatesDaily", 1, 0, 50, {24, 48}},
        ScheduleCase{"SevenDays", 7, 6 * 24 * kHour, 30, {24}},
        ScheduleCase{"ClockSetBeforeTheLastRotation", 1, -10 * 24 * kHour, 48, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutoRotateTask, FailedChecksAreWarnedAndTheNextTickTriesAgain) {
  // Two days old with a one-day period, so the start check and each tick find a rotation due.
  write_file(meta_file(), meta_text(kStartWall - 2 * 24 * kHour, 1));
  fs::create_directories(pin_file() / "x");  // the new PIN cannot be written
  Ticks ticks(pin_file(), 3);
  ticks.run();

  auto start = cap->with_message("startup auto-rotate hatası");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].level, platform::log::Level::Warn);
  EXPECT_EQ(start[0].target, "vorlan_app_lib");
  EXPECT_TRUE(start[0].field("error").has_value());
  EXPECT_EQ(cap->count("auto-rotate poll hatası"), 3u);
  EXPECT_THAT(ticks.shared_->announced, ::testing::IsEmpty()) << "a failed rotation announces nothing";

  // The folder goes away: the next check rotates.
  fs::remove_all(pin_file());
  // This can only be due if the failed attempts left the recorded rotation time alone.
  EXPECT_TRUE(auto_rotate_if_due(ticks.schedule().clock).value());
}

TEST_F(AutoRotateTask, TicksMissedWhileHeldUpComeAtOnceEachWithItsCheck) {
  write_file(meta_file(), meta_text(kStartWall, 1));
  fs::create_directories(pin_file() / "x");
  // Every check fails and says so, which counts them; the days rule makes each one due.
  AutoRotateSchedule s;
  s.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kStartWall + 30 * 24 * kHour)); };
  // The start check is taken to have happened three hours and a bit ago on the real timer.
  s.now = [] { return std::chrono::steady_clock::now() - 3h - 1min; };
  runtime::Runtime rt(1, 1);
  auto handle = runtime::spawn(rt.executor(), "auto_rotate", auto_rotate_task(s));
  EXPECT_TRUE(test::eventually([&] { return cap->count("auto-rotate poll hatası") == 3; }, 10s));
  EXPECT_EQ(cap->count("startup auto-rotate hatası"), 1u);
  handle.abort();
  ASSERT_TRUE(handle.join_for(5s));
  EXPECT_EQ(cap->count("auto-rotate poll hatası"), 3u) << "the fourth tick is an hour away";
  rt.shutdown();
}

TEST_F(AutoRotateTask, ARotationRacingARequestedOneLeavesFileAndSlotAgreeing) {
  write_file(pin_file(), "135790");
  write_file(meta_file(), meta_text(kStartWall - 2 * 24 * kHour, 1));
  StoreClock clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kStartWall)); };
  for (int round = 0; round < 20; ++round) {
    // Makes a rotation due again, since the previous round recorded a fresh one; the cache reset
    // below makes the stores read this text.
    write_file(meta_file(), meta_text(kStartWall - 2 * 24 * kHour, 1));
    test::StoreEnv::reset_store_caches();
    std::atomic<bool> go{false};
    std::thread scheduled([&] {
      while (!go) std::this_thread::yield();
      // Only success is required, not that it rotated: if the requested rotation comes first,
      // nothing is due any more.
      ASSERT_TRUE(auto_rotate_if_due(clock).has_value());
    });
    std::thread requested([&] {
      while (!go) std::this_thread::yield();
      ASSERT_TRUE(rotate_pin(clock).has_value());
    });
    // Both threads spin until this is set, so that they start as close together as possible.
    go = true;
    scheduled.join();
    requested.join();
    auto slot = load_or_generate_pin();
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(read_file(pin_file()), *slot) << "round " << round;
    // Both rotations use the same fixed clock, so the recorded time is the same whichever finished
    // last.
    EXPECT_EQ(load_password_meta(clock).last_rotated_at, static_cast<std::uint64_t>(kStartWall));
  }
}

}  // namespace
}  // namespace vorlan
