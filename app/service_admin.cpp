/*
 * Installs, removes, starts, stops and inspects one system service through the ServiceControl the
 * caller passes in. Once its file checks pass, install registers the service, while start and stop
 * send a single request; all three then end in query_service, which opens its own connection.
 * Their answer is therefore the state read back, and they can report a failure even though the
 * change itself went through. Uninstall answers "missing" without asking again. A refused create,
 * delete, start or stop gives the caller only the step and a generic cause, and the manager's own
 * cause goes to the log.
 */
#include "app/service_admin.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace fs = std::filesystem;
namespace scm = platform::scm;
namespace log = platform::log;

namespace {

inline constexpr log::Target kLog{"vorlan_app_lib::service_admin"};

// The cause shown for every refused call of the service control manager.
constexpr std::string_view kCallFailed = "system call failed";

namespace label {
constexpr std::string_view kQueryConnect = "connect to service control manager";
constexpr std::string_view kOpenForCreate = "open service control manager for service creation";
constexpr std::string_view kOpenManager = "open service control manager";
constexpr std::string_view kOpenService = "open VorlanHost service";
constexpr std::string_view kQueryStatus = "query service status";
constexpr std::string_view kQueryConfig = "query service configuration";
constexpr std::string_view kCreate = "create service";
constexpr std::string_view kDelete = "delete service";
constexpr std::string_view kOwnPath = "find running program path";
constexpr std::string_view kStart = "start";
constexpr std::string_view kStop = "stop";
}  // namespace label

// Returns a bare unexpected, so it converts to whatever Result type the caller answers with. For
// kStart the text is "start: system call failed".
std::unexpected<platform::Error> step_failed(std::string_view step) { return platform::fail("{}: {}", step, kCallFailed); }

// A step the manager refused: the answer keeps the generic cause, the log keeps the manager's own
// (a refused or cancelled authorisation, no authorisation agent, ...).
std::unexpected<platform::Error> step_failed(std::string_view step, const platform::Error& cause) {
  kLog.warn("service step failed", {{"step", std::string(step)}, {"error", cause.display()}});
  return step_failed(step);
}

const char* state_text(std::uint32_t state) {
  // Indexed by state number minus one, so the order of the texts matters: 4 gives kTexts[3],
  // "running". Numbers outside 1 to 7, such as 0 or 8, give nullptr, which callers must check
  // before use.
  static constexpr const char* kTexts[] = {"stopped",          "start_pending", "stop_pending", "running",
                                           "continue_pending", "pause_pending", "paused"};
  return state >= 1 && state <= 7 ? kTexts[state - 1] : nullptr;
}

// Bytes that are not UTF-8 become U+FFFD.
std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  // The loop has no increment: a successful decode must move pos past the character itself, and
  // the failure branch steps one byte so that a bad byte cannot stall the loop.
  for (std::size_t pos = 0; pos < s.size();) {
    if (auto cp = platform::utf8::decode(s, pos)) {
      platform::utf8::append(out, *cp);
    } else {
      out += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return out;
}

const std::string& name() {
  static const std::string n(kServiceName);
  return n;
}

// A failed query counts as not stopped, so uninstall's wait keeps polling through it instead of
// deleting early.
bool is_stopped(const platform::Result<scm::ServiceStatus>& st) {
  return st && st->current_state == static_cast<std::uint32_t>(scm::State::Stopped);
}

// Whether the file-system entry can be read (a dangling link counts).
bool present(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec && fs::exists(p, ec);
}

platform::Result<fs::path> own_program_path() {
  std::error_code ec;
  // On Linux this link names the running executable, whatever the working directory or argv[0].
  // Install uses only its folder, to find the two files beside it.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return platform::fail("{}: {} (os error {})", label::kOwnPath, ec.message(), ec.value());
  return self;
}

}  // namespace

platform::json::Json ServiceState::to_json() const {
  platform::json::Json j = platform::json::Json::object();
  j["state"] = state;
  // Absent values are written as null rather than left out, so the object has the same three keys
  // in each state.
  j["binPath"] = bin_path ? platform::json::Json(*bin_path) : platform::json::Json(nullptr);
  j["processId"] = process_id ? platform::json::Json(*process_id) : platform::json::Json(nullptr);
  return j;
}

ServiceState missing_service_state() { return ServiceState{"missing", std::nullopt, std::nullopt}; }

platform::Result<ServiceState> query_service(scm::ServiceControl& control) {
  auto conn = control.connect(scm::kConnect);
  if (!conn) return step_failed(label::kQueryConnect);
  // Any failure to open the service reads as "not installed", whatever its cause.
  auto svc = (*conn)->open_service(name(), scm::kQueryConfig | scm::kQueryStatus);
  if (!svc) return missing_service_state();
  auto status = (*svc)->query_status();
  if (!status) return step_failed(label::kQueryStatus);
  const char* text = state_text(status->current_state);
  // A state number without a text fails the whole query as a status failure, before the
  // configuration is asked for.
  if (!text) return step_failed(label::kQueryStatus);
  auto config = (*svc)->query_config();
  if (!config) return step_failed(label::kQueryConfig);
  ServiceState out{text, to_utf8_lossy(config->binary_path), std::nullopt};
  // A process id is passed on only in the running state. In "start_pending", for example, it stays
  // empty even if the manager already reports one.
  if (status->current_state == static_cast<std::uint32_t>(scm::State::Running) && status->process_id != 0)
    out.process_id = status->process_id;
  return out;
}

platform::Result<ServiceState> get_service_state(scm::ServiceControl& control) { return query_service(control); }

platform::Result<ServiceState> install_vorlan_service(scm::ServiceControl& control) {
  // A failed path lookup is handed over as it is; the other overload returns its error before
  // doing anything else.
  return install_vorlan_service(control, own_program_path());
}

platform::Result<ServiceState> install_vorlan_service(scm::ServiceControl& control,
                                                      const platform::Result<fs::path>& own_program) {
  if (!own_program) return std::unexpected(own_program.error());
  // A bare name such as "vorlan" has no parent path, and the parent of "/" is "/" itself. Neither
  // gives a folder in which to look for the service's files.
  if (!own_program->has_parent_path() || own_program->parent_path() == *own_program)
    return platform::fail("running program path has no parent folder");
  // The file checks all come before the first call to the manager, so a missing or refused file
  // ends the install with nothing registered.
  const fs::path program = own_program->parent_path() / kServiceProgramName;
  if (!present(program))
    return platform::fail("service binary missing at {} \xE2\x80\x94 installer may be incomplete", program.string());
  const fs::path unit_file = own_program->parent_path() / kServiceUnitFileName;
  if (!present(unit_file))
    return platform::fail("service unit file missing at {} \xE2\x80\x94 installer may be incomplete", unit_file.string());
  // On success the result holds the path to register. create_service below gets that path, not
  // `program`, so what was checked is what is registered.
  auto trusted = scm::check_root_owned(program);
  if (!trusted)
    return platform::fail("service binary at {} is not safe to run as root: {}", program.string(),
                          trusted.error().display());
  auto trusted_unit = scm::check_root_owned(unit_file);
  if (!trusted_unit)
    return platform::fail("service unit file at {} is not safe to run as root: {}", unit_file.string(),
                          trusted_unit.error().display());

  {
    // The enclosing block closes this connection before query_service opens its own.
    auto conn = control.connect(scm::kConnect | scm::kCreateService);
    if (!conn) return step_failed(label::kOpenForCreate);
    {
      // The inner scope drops the handle from the creation before the service is opened again with
      // the right to change its configuration.
      auto created = (*conn)->create_service(
          scm::NewService{name(), std::string(kServiceDisplayName), *trusted, *trusted_unit});
      if (!created) return step_failed(label::kCreate, created.error());
    }
    // The description is a nicety: a failure leaves the service installed without one.
    if (auto svc = (*conn)->open_service(name(), scm::kChangeConfig); svc)
      (void)(*svc)->set_description(std::string(kServiceDescription));
  }
  kLog.info("VorlanHost service installed");
  return query_service(control);
}

platform::Result<ServiceState> uninstall_vorlan_service(scm::ServiceControl& control, const StopWait& wait) {
  auto conn = control.connect(scm::kConnect);
  if (!conn) return step_failed(label::kOpenManager);
  auto svc = (*conn)->open_service(name(), scm::kDelete | scm::kStop | scm::kQueryStatus);
  // A service that cannot be opened counts as already gone, so uninstalling twice succeeds both
  // times.
  if (!svc) return missing_service_state();

  auto status = (*svc)->query_status();
  // Stopping is tried only for a known state other than stopped. If the query fails or the number
  // is unknown, the code goes straight to the delete.
  const bool stop_first =
      status && state_text(status->current_state) != nullptr && !is_stopped(status);
  if (stop_first) {
    if (auto stopped = (*svc)->stop(); !stopped) {
      kLog.warn("stop before delete failed (continuing)", {{"error", stopped.error().display()}});
    } else {
      const auto began = wait.now();
      // With 200 ms between polls this makes about 25 rounds at most. The time is checked before
      // each sleep, so the wait can run slightly past 5 s. Running out of time is no failure: the
      // delete follows either way.
      while (wait.now() - began < std::chrono::seconds(5)) {
        if (wait.sleep)
          wait.sleep(std::chrono::milliseconds(200));
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (is_stopped((*svc)->query_status())) break;
      }
    }
  }
  if (auto removed = (*svc)->remove(); !removed) return step_failed(label::kDelete, removed.error());
  // The service handle is closed before the connection it came from; keep this order.
  svc->reset();
  conn->reset();
  kLog.info("VorlanHost service uninstalled");
  return missing_service_state();
}

namespace {

// Opens the service with only the one right it needs, plus the status right. Unlike query and
// uninstall, it treats a service that cannot be opened as an error, not as "missing".
platform::Result<ServiceState> control_service(scm::ServiceControl& control, bool start) {
  {
    auto conn = control.connect(scm::kConnect);
    if (!conn) return step_failed(label::kOpenManager);
    auto svc = (*conn)->open_service(name(), (start ? scm::kStart : scm::kStop) | scm::kQueryStatus);
    if (!svc) return step_failed(label::kOpenService);
    auto done = start ? (*svc)->start() : (*svc)->stop();
    if (!done) return step_failed(start ? label::kStart : label::kStop, done.error());
  }
  kLog.info(start ? "VorlanHost service start requested" : "VorlanHost service stop requested");
  // Nothing waits for the request to take effect, so the answer may still be a pending state such
  // as "start_pending".
  return query_service(control);
}

}  // namespace

platform::Result<ServiceState> start_vorlan_service(scm::ServiceControl& control) {
  return control_service(control, true);
}

platform::Result<ServiceState> stop_vorlan_service(scm::ServiceControl& control) {
  return control_service(control, false);
}

}  // namespace vorlan
