/*
 * Decides at start-up whether the current user may run the program, and answers the two elevation
 * commands. Each check calls the is_elevated function from the options afresh. check_start_user
 * only logs and returns a verdict; ending the process on RootRefused is left to the caller.
 */
#include "app/elevation.h"

#include <cstdlib>

#include "platform/log/log.h"

namespace vorlan {

namespace {

constexpr platform::log::Target kLog{"vorlan_app_lib"};

bool root_allowed() {
  const char* v = std::getenv(kAllowRootVariable);
  // An exact match: "true" or "1 " still leaves root refused. The null test must come first, as a
  // string_view cannot be built from a null pointer.
  return v && std::string_view(v) == "1";
}

}  // namespace

platform::json::Json ElevationStatus::to_json() const {
  platform::json::Json j = platform::json::Json::object();
  j["isElevated"] = is_elevated;
  return j;
}

StartUser check_start_user(const ElevationOptions& options) {
  if (!options.is_elevated()) return StartUser::User;
  if (root_allowed()) {
    kLog.warn("running as root (VORLAN_ALLOW_ROOT=1): the web engine runs without its sandbox");
    return StartUser::RootAllowed;
  }
  kLog.error(
      "vorlan runs as the desktop's user, not as root; start it as that user (VORLAN_ALLOW_ROOT=1 allows root in "
      "containers and CI)");
  return StartUser::RootRefused;
}

ElevationStatus get_elevation_status(const ElevationOptions& options) { return {options.is_elevated()}; }

std::expected<void, std::string> restart_as_admin() { return std::unexpected(std::string(kNoRestartAsAdmin)); }

}  // namespace vorlan
