#pragma once
// The service control manager as the desktop program uses it: install, remove, start, stop and
// inspect a service, one short-lived connection per operation.
//
// The model is a handle model: connect to the manager with the rights an operation needs, open
// (or create) the service with the rights it needs, make the calls, and drop the handles (which
// closes them). A service's state uses the manager's numbers (1 stopped ... 7 paused); a state
// outside that range passes up unchanged for the caller to judge. Errors are texts that name the
// failed call; a missing service fails open_service.
//
// Two implementations: systemd over D-Bus and an in-process fake with scripted states, delays and
// refusals for tests (one caller at a time). Neither keeps anything between connections; calls
// block the calling thread for their D-Bus round trips, each bounded.
//
// systemd: a service is a system unit whose file ships root-owned beside its program (it runs as
// root, Type=notify, with no [Install] section, so it starts only when asked). The caller needs no
// rights of its own and this layer writes no file: creating links that file into the manager's
// configuration (LinkUnitFiles, then Reload), removing unlinks it (DisableUnitFiles, then Reload),
// starting and stopping are StartUnit and StopUnit. Each of these calls allows interactive
// authorisation, so the manager asks polkit and polkit's agent asks the user, call by call; such a
// call waits up to SystemdOptions::authorisation_timeout while the prompt is open. A refusal, a
// cancelled prompt or a missing agent is the call's error ("Access denied", "Interactive
// authentication required."). Reading the state asks for nothing.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/error.h"

namespace vorlan::platform::scm {

enum class State : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

struct ServiceStatus {
  std::uint32_t current_state = 0;  // a State, or any other number the manager reported
  std::uint32_t process_id = 0;     // 0 when there is no process
};

enum class StartType : std::uint8_t { Manual, Automatic };

struct Config {
  // The registered command line: the program path, quoted by command_line_text.
  std::string binary_path;
  StartType start_type = StartType::Manual;
};

// Rights asked of the manager and of a service (bit sets).
enum ManagerAccess : std::uint32_t { kConnect = 1, kCreateService = 2 };
enum ServiceAccess : std::uint32_t {
  kQueryConfig = 1,
  kQueryStatus = 2,
  kChangeConfig = 4,
  kStart = 8,
  kStop = 16,
  kDelete = 32,
};

struct NewService {
  std::string name;
  std::string display_name;
  std::filesystem::path program;  // absolute; started with no arguments
  // systemd: the service's unit file, "<name>.service", absolute; it runs `program`.
  std::filesystem::path unit_file;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<ServiceStatus> query_status() = 0;
  virtual Result<Config> query_config() = 0;
  virtual Status set_description(const std::string& text) = 0;
  // Fails when the service already runs.
  virtual Status start() = 0;
  // A stop request; fails when the service is not running.
  virtual Status stop() = 0;
  // Removes the registration (a running service goes once it stops).
  virtual Status remove() = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Result<std::unique_ptr<Service>> open_service(const std::string& name, std::uint32_t access) = 0;
  // Fails when a service of that name exists; nothing is changed then, nor after any other
  // failure.
  virtual Result<std::unique_ptr<Service>> create_service(const NewService& spec) = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual Result<std::unique_ptr<Connection>> connect(std::uint32_t access) = 0;
};

// The one-argument command-line form of a program path: unchanged when it holds none of blank,
// tab, line feed, vertical tab and double quote; else in double quotes, with a quote written as
// \" and the backslashes before a quote or before the closing quote doubled.
std::string command_line_text(const std::string& path);

struct SystemdOptions {
  std::optional<std::string> bus_address;  // none: the system bus
  // The bound of every D-Bus call that asks for nothing: a manager that does not answer fails the
  // step after it. None: the bus layer's own bound.
  std::optional<std::chrono::milliseconds> call_timeout;
  // The bound of a call that may ask the user for authorisation: it covers the prompt.
  std::chrono::milliseconds authorisation_timeout = std::chrono::minutes(5);
};
std::unique_ptr<ServiceControl> systemd_control(SystemdOptions options = {});

// A program that the manager runs as root must be one no other user could change: the file and
// every folder above it (after resolving links) belong to root and are writable by no one else.
// Gives the resolved path.
Result<std::filesystem::path> check_root_owned(const std::filesystem::path& program);

// The fake: services by name, in memory.
class FakeScm : public ServiceControl {
 public:
  struct Entry {
    std::string display_name;
    std::string description;
    std::string binary_path;
    StartType start_type = StartType::Manual;
    std::uint32_t state = static_cast<std::uint32_t>(State::Stopped);
    std::uint32_t pid = 0;
    bool deleted = false;  // marked for deletion while running
  };
  std::map<std::string, Entry> services;

  // Scripts. A start leaves the service StartPending for `start_queries` status queries, then
  // Running with `next_pid`; a stop leaves it StopPending for `stop_queries` queries (never
  // stopping when `stop_never`), then Stopped.
  int start_queries = 1;
  int stop_queries = 1;
  bool stop_never = false;
  std::uint32_t next_pid = 4242;
  // Calls that fail: "connect", "create", "open", "query_status", "query_config",
  // "set_description", "start", "stop", "remove".
  std::set<std::string> refuse;
  // Without administrator rights the manager refuses creation, and opening a service with start,
  // stop, delete or change rights.
  bool admin = true;

  // Called at the start of every call with its name ("connect", "open", "query_status", ...),
  // on the calling thread: a test delays or holds a call here.
  std::function<void(const std::string& call)> on_call;

  int connects = 0;
  std::vector<std::string> calls;  // "connect", "open VorlanHost", "stop VorlanHost", ...

  Result<std::unique_ptr<Connection>> connect(std::uint32_t access) override;

  // The generic text of a refused call.
  static constexpr const char* kRefused = "fake scm: call refused";

 private:
  friend class FakeConnection;
  friend class FakeService;
  std::map<std::string, int> pending_queries_;
};

}  // namespace vorlan::platform::scm
