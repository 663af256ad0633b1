#include "app/elevation.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/lib.h"
#include "platform/log/log.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace rt = platform::runtime;
namespace pe = platform::elevation;

namespace {

constexpr platform::log::Target kLog{"vorlan_app_lib"};

std::string failure_text(const pe::RelaunchError& e) {
  switch (e.kind) {
    case pe::RelaunchError::Kind::ProgramPath:
    case pe::RelaunchError::Kind::UnsafePath:
      return "current_exe: " + e.detail;
    case pe::RelaunchError::Kind::Launcher:
      return fmt::format("pkexec returned {}", e.status);
  }
  return "pkexec returned -1";
}

}  // namespace

platform::json::Json ElevationStatus::to_json() const {
  platform::json::Json j = platform::json::Json::object();
  j["isElevated"] = is_elevated;
  return j;
}

std::expected<void, std::string> relaunch_elevated(const ElevationOptions& options) {
  auto r = pe::relaunch_elevated(options.relaunch);
  if (!r) return std::unexpected(failure_text(r.error()));
  return {};
}

ElevationOutcome auto_elevate(const ElevationOptions& options) {
  // A first process may be waiting for this copy to start.
  pe::signal_started(options.relaunch.ready_variable);
  // Present with any value, the empty one too; a value that is not UTF-8 counts as absent.
  if (const char* skip = std::getenv("VORLAN_SKIP_ELEVATE"); skip && platform::utf8::is_valid(skip))
    return ElevationOutcome::Continue;
  if (options.is_elevated()) return ElevationOutcome::Continue;
  kLog.info("not running elevated -> pkexec and exit");
  auto relaunched = relaunch_elevated(options);
  if (relaunched) return ElevationOutcome::ExitNow;
  kLog.warn("auto-elevate failed; continuing as standard user (capture + input may fail against elevated windows)",
            {platform::log::Field::display("error", relaunched.error())});
  return ElevationOutcome::Continue;
}

ElevationStatus get_elevation_status(const ElevationOptions& options) { return {options.is_elevated()}; }

std::expected<void, std::string> restart_as_admin(RunnerState& state, rt::Executor executor,
                                                  std::function<void()> request_exit,
                                                  const ElevationOptions& options) {
  if (auto r = relaunch_elevated(options); !r) return r;
  stop_host(state);
  rt::spawn(executor, "exit_after_delay",
            [](std::chrono::milliseconds delay, std::function<void()> exit) -> rt::Task<void> {
              co_await rt::sleep_for(delay);
              if (exit) exit();
            }(options.exit_delay, std::move(request_exit)));
  return {};
}

}  // namespace vorlan
