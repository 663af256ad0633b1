/*
 * Runs the rotation check once at start and then in an endless loop at fixed ticks. The task fills
 * in clocks the caller left empty, waits for the next deadline and checks again; a check logs a
 * failure or reports a rotation through the callback.
 */
#include "app/auto_rotate.h"

#include <boost/asio/steady_timer.hpp>

#include "app/password_meta.h"
#include "platform/log/log.h"

namespace vorlan {
namespace {

namespace runtime = platform::runtime;
namespace asio = boost::asio;

inline constexpr platform::log::Target kLog{"vorlan_app_lib"};

runtime::Task<void> wait_on_timer(std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

void check(const AutoRotateSchedule& schedule, std::string_view failure_message) {
  auto rotated = auto_rotate_if_due(schedule.clock);
  if (!rotated) kLog.warn(failure_message, {{"error", rotated.error()}});
  else if (*rotated && schedule.on_rotated) schedule.on_rotated();
}

}  // namespace

runtime::Task<void> auto_rotate_task(AutoRotateSchedule schedule) {
  if (!schedule.now) schedule.now = [] { return std::chrono::steady_clock::now(); };
  if (!schedule.wait_until) schedule.wait_until = wait_on_timer;
  if (!schedule.clock) schedule.clock = system_now;

  check(schedule, "startup auto-rotate hatası");
  const auto start = schedule.now();
  for (std::uint64_t tick = 1;; ++tick) {
    // Deadlines count from `start`, not from the previous check, so a slow check adds no drift:
    // with a one-hour period tick 3 falls at start + 3 h.
    const auto deadline = start + schedule.period * static_cast<std::int64_t>(tick);
    auto wait = schedule.wait_until(deadline);
    co_await std::move(wait);
    check(schedule, "auto-rotate poll hatası");
  }
}

}  // namespace vorlan
