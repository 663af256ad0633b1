#pragma once
// The clock behind the PIN's automatic rotation: one check at start and then one an hour, for as
// long as the program runs, whether or not a host runs. Whether a rotation is due, and the
// rotation itself, belong to the PIN store (`auto_rotate_if_due`).
//
// Threads and lifetime: the task runs on the runtime's workers and never finishes by itself;
// the program starts it once and drops its handle. It holds no lock of its own; the store
// decides how a rotation that meets another one ends. After each rotation it calls
// `on_rotated` on its worker, so whoever shows the PIN can show the new one.

#include <chrono>
#include <functional>

#include "app/host_paths.h"
#include "platform/runtime/runtime.h"

namespace vorlan {

// When and against which clocks the task checks; every member has a real default.
struct AutoRotateSchedule {
  std::chrono::steady_clock::duration period = std::chrono::hours(1);
  // The steady clock the hourly ticks are counted on.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits until `deadline`, or returns at once when it has passed: ticks missed while the task
  // was held up come one after another without waiting, each with its check.
  std::function<platform::runtime::Task<void>(std::chrono::steady_clock::time_point deadline)> wait_until;
  // The wall clock of the due check.
  StoreClock clock = system_now;
  // Called after a rotation; must not block.
  std::function<void()> on_rotated;
};

// Checks at once, then at every tick of `schedule.period` counted from that first check.
// A failed check is logged as a warning and the next tick tries again.
platform::runtime::Task<void> auto_rotate_task(AutoRotateSchedule schedule = {});

}  // namespace vorlan
