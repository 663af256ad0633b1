#pragma once
// The command surface: the table of every command the web interface may call, and the one
// dispatcher that matches a call, reads its arguments and answers it.
//
// Contract
// - `dispatch_command` is called on the main thread, once per call, with the call's reply slot.
//   Every call is answered exactly once (platform::webview::Reply): an unknown name with
//   "Command {} not found", an argument that does not read with "invalid args `{}` for command
//   `{}`: {}", else the body's result or failure text.
// - A "main" command's body runs inside the call, on the main thread, one at a time. A "runtime"
//   command's call is handed whole (arguments unread) to a new task on the runtime; the task
//   reads the arguments, runs the body and answers; nobody waits for it.
// - Arguments are read strictly and lazily, in the order the body asks for them: the argument
//   text is parsed on the first read (a duplicate member, trailing text or bad UTF-8 fails that
//   read), members the body does not ask for are ignored, and a command without arguments never
//   looks at the text.
//
// Adding a command: write its body next to its module (`CommandResult body(CommandEnv&,
// CommandArgs&)` for the main thread, or a coroutine `Task<CommandResult> body(CommandEnv,
// CommandArgs)` taking everything by value for the runtime), then add one line to the table in
// app/commands.cpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "app/elevation.h"
#include "app/service_admin.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/app_handle.h"
#include "platform/webview/shell.h"

namespace vorlan {

struct RunnerState;
class DroppedFiles;
struct HostStartOptions;

// The seams of the service commands.
struct ServiceSeams {
  std::shared_ptr<platform::scm::ServiceControl> scm;  // none: systemd, connected per call
  std::optional<std::filesystem::path> own_program;    // none: the running program's own path
  StopWait stop_wait;                                  // uninstall's wait for the service to stop
};

// What a command body may use besides its arguments. Copied into runtime tasks; everything it
// points to lives until the process ends.
struct CommandEnv {
  RunnerState* state = nullptr;
  std::shared_ptr<platform::webview::AppHandle> app;
  platform::runtime::Executor runtime;
  boost::asio::thread_pool* blocking_pool = nullptr;
  // The program's exit request: the event loop ends with this code; returns at once.
  std::function<void(int code)> request_exit;
  // The elevation seams; none: the real ones.
  std::shared_ptr<const ElevationOptions> elevation;
  // The seams of a host start (monitors, services, clocks); none: the machine's own.
  std::shared_ptr<const HostStartOptions> host_start;
  // The service commands' seams; none: the machine's own.
  std::shared_ptr<const ServiceSeams> service;
  // Paths dropped on the program's windows: the only files the file commands touch. None: no
  // drop was ever recorded.
  std::shared_ptr<DroppedFiles> dropped_files;
  // The label of the window whose page made the call; set by dispatch_command.
  std::string window;
};

// A result (any JSON value, null for "nothing"; a binary value crosses to the page as bytes)
// or a one-line failure text.
using CommandResult = std::expected<platform::json::Json, std::string>;

// The arguments of one call, read on demand. Every failure is the complete failure text of the
// call ("invalid args `key` for command `name`: reason").
class CommandArgs {
 public:
  using Payload = std::variant<std::string, std::vector<std::uint8_t>>;
  template <class T>
  using Read = std::expected<T, std::string>;

  CommandArgs(std::string command, Payload payload);

  const std::string& command() const { return command_; }

  Read<std::string> text(std::string_view key);
  Read<std::optional<std::string>> opt_text(std::string_view key);
  Read<bool> boolean(std::string_view key);
  // A whole number within [0, max]; optional: missing or null is none.
  Read<std::optional<std::uint64_t>> opt_uint(std::string_view key, std::uint64_t max);
  // A required member of any kind, for records the body reads itself (report their problems
  // through invalid()).
  Read<platform::json::Json> value(std::string_view key);

  // The raw bytes of a call made with a bytes payload; null for an argument text.
  std::vector<std::uint8_t>* bytes() { return std::get_if<std::vector<std::uint8_t>>(&payload_); }

  // The failure text for `key` with `reason`.
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  // The member `key`: its value, nullptr when missing or when the arguments are not an object.
  Read<const platform::json::Json*> member(std::string_view key);

  std::string command_;
  Payload payload_;
  std::optional<platform::json::Json> parsed_;
};

enum class CommandThread { Main, Runtime };

using MainBody = std::function<CommandResult(CommandEnv& env, CommandArgs& args)>;
// Must not use lambda captures inside the coroutine (see platform/runtime/runtime.h).
using RuntimeBody = std::function<platform::runtime::Task<CommandResult>(CommandEnv env, CommandArgs args)>;

struct CommandSpec {
  std::string name;
  CommandThread thread = CommandThread::Main;
  MainBody main;
  RuntimeBody runtime;
};

CommandSpec on_main(std::string name, MainBody body);
CommandSpec on_runtime(std::string name, RuntimeBody body);

// Every command of the program.
const std::vector<CommandSpec>& command_table();

// The program's commands plus those only the end-to-end tests and benchmarks call
// (`test_emit_events` {event, count}: emits `count` events {"seq": n} from a runtime thread).
// The program offers them only when VORLAN_E2E_COMMANDS is "1".
const std::vector<CommandSpec>& test_command_table();

// Matches `call` against `table` and answers `reply` as the contract above says.
void dispatch_command(std::span<const CommandSpec> table, const CommandEnv& env, platform::webview::CommandCall call,
                      platform::webview::Reply reply);

}  // namespace vorlan
