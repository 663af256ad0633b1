/*
 * Decides when the desktop program is started, started again or terminated, from session events,
 * child exits and a clock. The held child, the crash count and an optional due time are the state
 * behind each decision. Logon and logoff events act at once and clear the count and the due time;
 * on_timeout polls the child, turns an exit into a new due time or a pause, and starts the program
 * once that time has come.
 */
#include "service/supervisor.h"

#include <limits>

#include <fmt/format.h>

#include "service/service_log.h"

namespace vorlan::service {

namespace {

// Stays at the maximum because wrapping to 0 would put the count back within the budget and make
// backoff_for index below its table.
std::uint32_t saturating_inc(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

bool is_logon(std::string_view reason) { return reason == "SessionLogon" || reason == "ConsoleConnect"; }
bool is_logoff(std::string_view reason) { return reason == "SessionLogoff" || reason == "ConsoleDisconnect"; }

// Needs 1 <= crashes <= kCrashBudget: 1 gives 1000 ms, 5 gives 30000 ms. Callers compare with the
// budget first.
std::chrono::milliseconds backoff_for(std::uint32_t crashes) { return kRespawnBackoff[crashes - 1]; }

}  // namespace

Supervisor::Supervisor(Spawner& spawner, ServiceLog& log, Clock clock)
    : spawner_(spawner), log_(log), clock_(std::move(clock)) {}

Supervisor::~Supervisor() = default;

void Supervisor::take_child(ChildPtr child) {
  // The pid is read before the move empties the pointer, and kept apart so that log lines can name
  // it after the child is gone.
  child_pid_ = child->pid();
  child_ = std::move(child);
  child_started_at_ = clock_();
}

platform::Status Supervisor::start() {
  consecutive_crashes_ = 0;
  respawn_at_.reset();
  auto outcome = spawner_.spawn_in_user_session();
  if (auto* child = std::get_if<ChildPtr>(&outcome)) {
    take_child(std::move(*child));
    return log_.append("spawned user-session host at service start");
  }
  // With neither a child nor a due time, on_timeout does nothing, so the next try comes from a
  // logon or console connect.
  if (std::holds_alternative<NoSession>(outcome))
    return log_.append("no active user session at start — waiting for logon");
  return log_.append(fmt::format("initial spawn failed: {}", std::get<SpawnError>(outcome).text));
}

platform::Status Supervisor::handle(const ServiceEvent& event) {
  if (event.kind != ServiceEvent::Kind::SessionChange) return {};
  const std::string& reason = event.reason;
  if (auto s = log_.append(fmt::format("SessionChange: reason={} session_id={}", reason, event.session_id)); !s)
    return s;

  if (is_logon(reason)) {
    // Cleared even when a child is already running: after four crashes, its next short run counts
    // as crash 1 with a 1 s delay, not crash 5 with 30 s.
    consecutive_crashes_ = 0;
    respawn_at_.reset();
    if (child_) return log_.append(fmt::format("{}: child already running, no-op", reason));
    auto outcome = spawner_.spawn_in_user_session();
    if (auto* child = std::get_if<ChildPtr>(&outcome)) {
      take_child(std::move(*child));
      return log_.append(fmt::format("spawned user-session host after {}", reason));
    }
    if (std::holds_alternative<NoSession>(outcome))
      return log_.append(fmt::format("{} but no active console session resolved", reason));
    return log_.append(fmt::format("spawn after {} failed: {}", reason, std::get<SpawnError>(outcome).text));
  }

  if (is_logoff(reason)) {
    const bool had_child = child_ != nullptr;
    // Dropping the child here bypasses on_child_exit, so this termination is not counted as a
    // crash.
    child_.reset();  // terminates it
    consecutive_crashes_ = 0;
    respawn_at_.reset();
    if (had_child) return log_.append(fmt::format("{}: cleared child handle (process exits with session)", reason));
  }
  return {};
}

platform::Status Supervisor::on_timeout() {
  if (child_) {
    auto exit = child_->try_exit();
    if (!exit) return {};
    if (auto s = on_child_exit(*exit); !s) return s;
    // A schedule that is already due (a clock that jumped while the child ran) is acted on now.
  }
  // Tested only after an empty wait, so with the service loop's 200 ms waits a start normally
  // comes up to about that much after its due time.
  if (!child_ && respawn_at_ && clock_() >= *respawn_at_) return respawn();
  return {};
}

platform::Status Supervisor::on_child_exit(ChildExit exit) {
  // Measured before the child is destroyed, so the time its destructor takes does not count as
  // running time.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - child_started_at_);
  const std::uint32_t pid = child_pid_;
  child_.reset();

  // Code 0 after 4999 ms is a clean exit, after 5000 ms a crash. The available test matters
  // because ChildExit's code defaults to 0 even when nothing was read.
  if (exit.available && exit.code == 0 && elapsed < kCleanExitWindow) {
    consecutive_crashes_ = 0;
    respawn_at_.reset();
    return log_.append(fmt::format(
        "user-session host pid={} exited cleanly in {} ms — assuming another vorlan.exe is already running in this "
        "session; pausing re-spawn until next SessionLogon",
        pid, elapsed.count()));
  }

  // Three crashes after 10 s runs count 1, 2, 3; a fourth after a 60 s run counts as 1 again and
  // waits 1 s.
  consecutive_crashes_ = elapsed >= kCrashRunReset ? 1 : saturating_inc(consecutive_crashes_);
  if (auto s = log_.append(fmt::format("user-session host pid={} exited (code={}, consecutive_crashes={})", pid,
                                       exit_code_text(exit.available, exit.code), consecutive_crashes_));
      !s)
    return s;
  if (consecutive_crashes_ <= kCrashBudget) {
    const auto delay = backoff_for(consecutive_crashes_);
    respawn_at_ = clock_() + delay;
    return log_.append(fmt::format("scheduled re-spawn in {} ms", delay.count()));
  }
  respawn_at_.reset();
  return log_.append(
      fmt::format("crash budget exceeded ({}); pausing re-spawn until next SessionLogon", kCrashBudget));
}

platform::Status Supervisor::respawn() {
  auto outcome = spawner_.spawn_in_user_session();
  if (auto* child = std::get_if<ChildPtr>(&outcome)) {
    take_child(std::move(*child));
    // The crash count stays as it is: if this child was attempt 2 and soon crashes, that is crash
    // 3 with a 4 s delay.
    respawn_at_.reset();
    return log_.append(fmt::format("re-spawned user-session host (attempt {}/{})", consecutive_crashes_, kCrashBudget));
  }
  if (std::holds_alternative<NoSession>(outcome)) {
    respawn_at_.reset();
    return log_.append("re-spawn deferred: no active user session");
  }
  if (auto s = log_.append(fmt::format("re-spawn failed: {}", std::get<SpawnError>(outcome).text)); !s) return s;
  // A failed start counts like a crash: failing at count 2 makes it 3 and waits 4 s, failing at 5
  // makes it 6 and ends the schedule.
  consecutive_crashes_ = saturating_inc(consecutive_crashes_);
  if (consecutive_crashes_ <= kCrashBudget) {
    respawn_at_ = clock_() + backoff_for(consecutive_crashes_);
    return {};
  }
  // A failed re-spawn past the budget stops re-spawning without a line of its own: the failure line above
  // is the last word until the next SessionLogon or ConsoleConnect.
  respawn_at_.reset();
  return {};
}

platform::Status Supervisor::release_for_stop() {
  if (!child_) return {};
  const std::uint32_t pid = child_pid_;
  child_.reset();
  return log_.append(fmt::format("terminated user-session host pid={}", pid));
}

// Writes nothing because a failed log write may be what led here.
void Supervisor::release_on_fatal() { child_.reset(); }

}  // namespace vorlan::service
