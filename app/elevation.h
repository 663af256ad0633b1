#pragma once
// Elevation of the desktop program: the automatic relaunch at start-up, and the bodies of the
// commands `get_elevation_status` and `restart_as_admin`.
//
// "Elevated" is an effective user ID of 0; the relaunch goes through pkexec and never runs a
// program file that another user could change (platform/elevation/elevation.h).
//
// Threads: `auto_elevate` runs on the main thread during start-up; the command bodies run on the
// main thread (the relaunch blocks it while the prompt is open); `restart_as_admin` schedules the
// delayed exit on the asynchronous runtime and returns without waiting.

#include <chrono>
#include <functional>
#include <string>

#include "platform/elevation/elevation.h"
#include "platform/json/json.h"
#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan {

struct RunnerState;

// The result of `get_elevation_status`: {"isElevated":true} or {"isElevated":false}.
struct ElevationStatus {
  bool is_elevated = false;
  platform::json::Json to_json() const;
};

// Seams for tests; the defaults are the real ones.
struct ElevationOptions {
  std::function<bool()> is_elevated = platform::elevation::is_elevated;
  platform::elevation::RelaunchOptions relaunch;
  // The delay of `restart_as_admin` before the exit request.
  std::chrono::milliseconds exit_delay = std::chrono::milliseconds(500);
};

// The relaunch with its failure texts: "current_exe: <reason>" when the program path cannot be
// found or is not safe to run as root, "pkexec returned <status>" when pkexec fails or the user
// declines.
std::expected<void, std::string> relaunch_elevated(const ElevationOptions& options = {});

// What start-up does after step 3.
enum class ElevationOutcome {
  Continue,  // go on with start-up (skipped, already elevated, or the relaunch failed)
  ExitNow,   // the elevated copy runs: end the process at once with exit code 0
};

// Step 3 of start-up. Always first tells a waiting first process that this copy has started.
// Then: VORLAN_SKIP_ELEVATE present (any value): Continue, no log line; elevated: Continue, no
// log line; else logs "not running elevated -> pkexec and exit" (info), relaunches, and answers
// ExitNow on success; a failure logs the warning "auto-elevate failed; continuing as standard
// user (capture + input may fail against elevated windows)" with the field `error` (for
// display) and answers Continue. Target "vorlan_app_lib".
ElevationOutcome auto_elevate(const ElevationOptions& options = {});

// The `get_elevation_status` command. Never fails.
ElevationStatus get_elevation_status(const ElevationOptions& options = {});

// The `restart_as_admin` command: relaunches (a failure is the command's failure text and
// changes nothing); on success takes the running host out of `state` and shuts it down, then
// spawns on `executor` a task that waits `exit_delay` and calls `request_exit` (the program's
// exit request, code 0), and answers at once.
std::expected<void, std::string> restart_as_admin(RunnerState& state, platform::runtime::Executor executor,
                                                  std::function<void()> request_exit,
                                                  const ElevationOptions& options = {});

}  // namespace vorlan
