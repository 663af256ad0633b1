#pragma once
// The desktop program's user: the check at start-up, and the bodies of the commands
// `get_elevation_status` and `restart_as_admin`.
//
// "Elevated" is an effective user ID of 0. The program runs as the desktop's user: on X11 capture
// and synthetic input reach every window without root, and its web engine, which parses what
// remote peers send, must keep its sandbox. It never relaunches itself and never asks for root;
// the service commands ask for authorisation one step at a time (app/service_admin.h).
//
// Started as root, the program stops at once with one error line and exit code 1, unless
// VORLAN_ALLOW_ROOT=1 allows it (containers and CI): then it goes on, its web engine without a
// sandbox (the engine cannot sandbox itself for root), and says so at warn level. Nothing else
// turns the engine's sandbox off.
//
// Threads: `check_start_user` runs on the main thread during start-up, before any window or engine
// exists; the command bodies run on the main thread and return at once.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/elevation/elevation.h"
#include "platform/json/json.h"

namespace vorlan {

// The one switch that lets the program run as root: "1" allows it, any other value or none does not.
inline constexpr const char* kAllowRootVariable = "VORLAN_ALLOW_ROOT";

// The result of `get_elevation_status`: {"isElevated":true} or {"isElevated":false}.
struct ElevationStatus {
  bool is_elevated = false;
  platform::json::Json to_json() const;
};

// Seams for tests; the defaults are the real ones.
struct ElevationOptions {
  std::function<bool()> is_elevated = platform::elevation::is_elevated;
};

enum class StartUser {
  User,         // not root: start-up goes on, the engine keeps its sandbox
  RootAllowed,  // root with VORLAN_ALLOW_ROOT=1: start-up goes on, the engine without its sandbox
  RootRefused,  // root without the switch: end the process at once with exit code 1
};

// Step 3 of start-up. User: no log line. RootAllowed: the warning "running as root
// (VORLAN_ALLOW_ROOT=1): the web engine runs without its sandbox". RootRefused: the error line
// "vorlan runs as the desktop's user, not as root; start it as that user (VORLAN_ALLOW_ROOT=1
// allows root in containers and CI)". Target "vorlan_app_lib".
StartUser check_start_user(const ElevationOptions& options = {});

// The `get_elevation_status` command. Never fails.
ElevationStatus get_elevation_status(const ElevationOptions& options = {});

// The `restart_as_admin` command: always fails with `kNoRestartAsAdmin` and changes nothing (a
// running host goes on).
inline constexpr std::string_view kNoRestartAsAdmin =
    "vorlan runs as the desktop's user and does not restart as administrator; service changes ask for "
    "authorisation when they run";
std::expected<void, std::string> restart_as_admin();

}  // namespace vorlan
