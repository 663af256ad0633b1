// The first steps of the program's start-up, for the start-up tests
// (build/tests/support/vorlan-startup-probe): logging, the first line, the user check and crash
// reporting, run exactly as the program runs them, then one line and exit 0.
//
// Test seams, none of them a product setting:
//   ELEVATION_STUB_ROOT=1  this process counts as running as root
//   STARTUP_PROBE_FATAL    after crash reporting, end with this fatal start-up error

#include <cstdlib>
#include <string>

#include "app/crash_reporting.h"
#include "app/elevation.h"
#include "app/startup_logging.h"
#include "platform/log/log.h"

int main() {
  using namespace vorlan;
  auto log_dir = setup_logging();
  log_app_starting(log_dir);

  ElevationOptions elevation;
  elevation.is_elevated = [] {
    const char* v = std::getenv("ELEVATION_STUB_ROOT");
    return v && std::string(v) == "1";
  };
  if (check_start_user(elevation) == StartUser::RootRefused) std::_Exit(1);

  init_crash_reporting();
  if (const char* fatal = std::getenv("STARTUP_PROBE_FATAL")) exit_fatal_startup_error(fatal);

  constexpr platform::log::Target kLog{"vorlan_app_lib"};
  kLog.info("startup probe went on", {{"elevated", elevation.is_elevated()}});
  return 0;
}
