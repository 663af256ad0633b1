#pragma once
// Keeps the desktop program running in the user's console session.
//
// The Supervisor is the whole decision logic and nothing else: it owns the started child and the
// re-spawn schedule, and it reaches the world only through the interfaces below (a clock, a
// spawner, the log), so it runs unchanged on fakes. One thread drives it: the service loop calls
// start() once, then handle() for each event and on_timeout() whenever a wait for events ended
// empty, and release_for_stop() at the end. Every call returns the first log write that failed;
// the caller must then end the service (release_on_fatal() and the last log line).
//
// Rules, in short:
// - every exit of the child other than code 0 within 5 s of its start is a crash; a crash after
//   60 s or more of running counts as the first one again;
// - crashes 1 to 5 are followed by a re-spawn after 1, 2, 4, 8 and 30 s; the 6th pauses re-spawns
//   until the next logon or console connect, as does a clean exit within 5 s (another copy of the
//   desktop program already runs) and a re-spawn that finds nobody logged on;
// - a logon or console connect starts the program unless a child is held and clears the crash
//   count; a logoff or console disconnect of any session terminates the child.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/runtime/error.h"

namespace vorlan::service {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using Clock = std::function<MonoTime()>;

// What the event source hands the loop.
struct ServiceEvent {
  enum class Kind : std::uint8_t { Stop, SessionChange };
  Kind kind = Kind::Stop;
  std::string reason;           // SessionChange: "SessionLogon", "ConsoleDisconnect", ...
  std::uint32_t session_id = 0;  // printed, never compared
};

// How a child ended; `available` false when its exit code could not be read.
struct ChildExit {
  bool available = true;
  std::uint32_t code = 0;
};

// A started desktop program. Destroying it terminates the process (a process that has already
// ended is unaffected) and frees what refers to it.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Tests without waiting: none while it runs (a failed test counts as running).
  virtual std::optional<ChildExit> try_exit() = 0;
};
using ChildPtr = std::unique_ptr<ChildProcess>;

// The outcome of a start in the active console session: a child, nobody to start it for, or an
// error text.
struct NoSession {};
struct SpawnError {
  std::string text;
};
using SpawnOutcome = std::variant<ChildPtr, NoSession, SpawnError>;

class Spawner {
 public:
  virtual ~Spawner() = default;
  virtual SpawnOutcome spawn_in_user_session() = 0;
};

// One message, one line; an error ends the service.
class ServiceLog {
 public:
  virtual ~ServiceLog() = default;
  virtual platform::Status append(std::string_view message) = 0;
};

inline constexpr std::uint32_t kCrashBudget = 5;
inline constexpr std::chrono::milliseconds kRespawnBackoff[kCrashBudget] = {
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
    std::chrono::milliseconds(8000), std::chrono::milliseconds(30000)};
inline constexpr std::chrono::milliseconds kCleanExitWindow{5000};
inline constexpr std::chrono::milliseconds kCrashRunReset{60000};

class Supervisor {
 public:
  Supervisor(Spawner& spawner, ServiceLog& log, Clock clock);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The start when the service starts. A failed or empty start schedules nothing.
  platform::Status start();
  // A SessionChange event (a Stop is the caller's: it ends the loop and calls release_for_stop).
  platform::Status handle(const ServiceEvent& event);
  // A wait for events ended without one: checks the child, then a due re-spawn.
  platform::Status on_timeout();
  // The stop sequence's part: terminates a held child and says so.
  platform::Status release_for_stop();
  // The fatal path: terminates a held child without a log line.
  void release_on_fatal();

  bool has_child() const { return child_ != nullptr; }
  std::uint32_t consecutive_crashes() const { return consecutive_crashes_; }
  std::optional<MonoTime> respawn_at() const { return respawn_at_; }

 private:
  platform::Status on_child_exit(ChildExit exit);
  platform::Status respawn();
  void take_child(ChildPtr child);

  Spawner& spawner_;
  ServiceLog& log_;
  Clock clock_;
  ChildPtr child_;
  std::uint32_t child_pid_ = 0;
  MonoTime child_started_at_{};
  std::uint32_t consecutive_crashes_ = 0;
  std::optional<MonoTime> respawn_at_;
};

}  // namespace vorlan::service
