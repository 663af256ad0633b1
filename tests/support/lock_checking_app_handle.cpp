/*
 * Probes the watched context's locks before an event is recorded, then hands the event to the base
 * class, so a violation is noted without stopping the event. emit() turns the weak pointer stored
 * by watch() into a strong one, which keeps the mutexes alive during the probes, and runs these
 * one after another through check(). Before watch() is called, or once the context is gone, it
 * only forwards the event.
 */
#include "tests/support/lock_checking_app_handle.h"

#include <thread>

namespace vorlan::test {

using namespace std::chrono_literals;

void LockCheckingAppHandle::watch(std::shared_ptr<HostContext> ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
}

platform::Status LockCheckingAppHandle::emit(std::string_view event, std::optional<platform::json::Json> payload) {
  // Fetched under mu_ but used after its release: check() locks mu_ itself to store a violation,
  // and a std::mutex must not be locked twice by one thread.
  std::shared_ptr<HostContext> ctx;
  {
    std::lock_guard lk(mu_);
    ctx = ctx_.lock();
  }
  if (ctx) {
    auto plain = [](std::mutex& m) {
      return [&m] {
        if (!m.try_lock()) return false;
        m.unlock();
        return true;
      };
    };
    check(event, "status_mu", 200ms, plain(ctx->status_mu));
    check(event, "pending_viewer_mu", 200ms, plain(ctx->pending_viewer_mu));
    check(event, "active_monitor_mu", 200ms, plain(ctx->active_monitor_mu));
    // The session lock is held across awaits (a stream start waits for its first picture), so
    // another task may keep it for a while; the emitting task itself would keep it for ever.
    check(event, "session_mu", 3s, [&] { return ctx->session_mu.try_lock().has_value(); });
    std::lock_guard lk(mu_);
    ++checked_;
  }
  return RecordingAppHandle::emit(event, std::move(payload));
}

std::vector<std::string> LockCheckingAppHandle::violations() const {
  std::lock_guard lk(mu_);
  return violations_;
}

std::size_t LockCheckingAppHandle::checked() const {
  std::lock_guard lk(mu_);
  return checked_;
}

template <class TryLock>
void LockCheckingAppHandle::check(std::string_view event, const char* name, std::chrono::milliseconds patience,
                                  TryLock try_lock) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The first try comes before any look at the clock, so a free lock costs no wait. With all four
  // locks stuck, one emit takes about 3 x 200 ms + 3 s = 3.6 s.
  for (;;) {
    if (try_lock()) return;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lk(mu_);
  violations_.push_back(std::string(event) + " emitted while " + name + " was held");
}

}  // namespace vorlan::test
