#pragma once
// Installing, removing, starting, stopping and inspecting the companion service VorlanHost.
//
// Each operation opens the manager and the service with the rights it needs, and closes both
// (service first) before it answers; nothing is kept between calls. All run on the caller's
// thread and block it for their system calls; uninstall also waits up to about 5 s for a running
// service to stop. Every operation answers a ServiceState or one line of failure text, "<step>:
// <cause>", where the cause of a refused manager call is a fixed generic text.
//
// The program itself runs as the desktop's user and asks for no rights: the manager asks polkit,
// call by call, whether this user may make each change (platform/scm/scm.h), and a refusal, a
// cancelled prompt or a missing authorisation agent fails the step it hit. Reading the state asks
// for nothing.
//
// The service runs as root, so install registers only what root owns: vorlan-service and its
// unit file VorlanHost.service, shipped together in the program's folder, must each belong to root
// and lie below folders that no one else can write; install refuses them otherwise and registers
// the resolved paths.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/runtime/error.h"
#include "platform/scm/scm.h"

namespace vorlan {

inline constexpr std::string_view kServiceName = "VorlanHost";
inline constexpr std::string_view kServiceDisplayName = "Vorlan Host";
inline constexpr std::string_view kServiceDescription =
    "Vorlan unattended host service \xE2\x80\x94 accepts incoming connections while the user is logged out.";
// The service's program file and its unit file, beside the running desktop program.
inline constexpr std::string_view kServiceProgramName = "vorlan-service";
inline constexpr std::string_view kServiceUnitFileName = "VorlanHost.service";

struct ServiceState {
  // "missing", "stopped", "start_pending", "stop_pending", "running", "continue_pending",
  // "pause_pending", "paused".
  std::string state;
  std::optional<std::string> bin_path;       // none when missing
  std::optional<std::uint32_t> process_id;   // only while running, and never 0
  bool operator==(const ServiceState&) const = default;

  // {"state":..,"binPath":..,"processId":..}, in that order.
  platform::json::Json to_json() const;
};

ServiceState missing_service_state();

// The clock and sleep of uninstall's wait for the service to stop.
struct StopWait {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the thread sleeps
};

platform::Result<ServiceState> query_service(platform::scm::ServiceControl& scm);

// The commands. `own_program` is the running desktop program's path; the overload without it
// reads the process's own.
platform::Result<ServiceState> get_service_state(platform::scm::ServiceControl& scm);
platform::Result<ServiceState> install_vorlan_service(platform::scm::ServiceControl& scm);
platform::Result<ServiceState> install_vorlan_service(platform::scm::ServiceControl& scm,
                                                      const platform::Result<std::filesystem::path>& own_program);
platform::Result<ServiceState> uninstall_vorlan_service(platform::scm::ServiceControl& scm, const StopWait& wait = {});
platform::Result<ServiceState> start_vorlan_service(platform::scm::ServiceControl& scm);
platform::Result<ServiceState> stop_vorlan_service(platform::scm::ServiceControl& scm);

}  // namespace vorlan
