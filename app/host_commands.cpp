/*
 * Turns the interface's commands into actions on the running host and answers each with JSON or an
 * error text. Starting is a coroutine that awaits start_host; the steering commands go through
 * with_running, which locks the handle slot in the application state and calls the handle only if
 * a host is there. Without a host they still answer null, so the interface cannot tell from the
 * answer whether anything was done. The last commands only log or report settings and need no
 * host.
 */
#include "app/host_commands.h"

#include <optional>
#include <utility>

#include "app/ice_servers.h"
#include "app/input.h"
#include "app/session_runner.h"
#include "app/tray.h"
#include "config/config.h"
#include "platform/log/log.h"

namespace vorlan {

namespace json = platform::json;
namespace rt = platform::runtime;

namespace {

inline constexpr platform::log::Target kLibLog{"vorlan_app_lib"};

// Runs `act` on the running host's handle while the slot's lock is held, so a command never
// reaches a host that `stop_host` has already taken out. The actions never wait.
template <class Act>
void with_running(const CommandEnv& env, Act&& act) {
  // Having no application state is treated like having no running host: `act` is not called.
  if (!env.state) return;
  std::lock_guard lk(env.state->runner_handle_mu);
  if (env.state->runner_handle) act(*env.state->runner_handle);
}

}  // namespace

HostStartOptions host_start_options(const CommandEnv& env) {
  // The seams are copied first and the three fields below are then overwritten, so values set for
  // them in `env.host_start` have no effect.
  HostStartOptions o = env.host_start ? *env.host_start : HostStartOptions{};
  o.app_handle = env.app;
  o.executor = env.runtime;
  o.blocking_pool = env.blocking_pool;
  return o;
}

// `env` is taken by value because the coroutine can outlive the call that started it.
rt::Task<CommandResult> start_host_command(CommandEnv env, CommandArgs) {
  if (!env.state) co_return std::unexpected(std::string("session runner start failed: no application state"));
  auto starting = start_host(*env.state, host_start_options(env));
  platform::Status started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error().display());
  // The tray icon shows once a host runs; a failure is ignored.
  if (auto icon = find_tray_icon()) (void)icon->set_visible(true);
  co_return json::Json(nullptr);
}

CommandResult stop_host_command(CommandEnv& env, CommandArgs&) {
  // Only the log line depends on a host having been stopped. The clean-up below runs in either
  // case, so a repeated stop does no harm.
  if (env.state && stop_host(*env.state)) kLibLog.info("session runner stopped");
  // Whether or not a host ran: no tray icon and no overlay. Failures are ignored.
  if (auto icon = find_tray_icon()) (void)icon->set_visible(false);
  if (auto overlay = env.app ? env.app->get_window("overlay") : nullptr) (void)overlay->hide();
  return json::Json(nullptr);
}

CommandResult get_host_snapshot_command(CommandEnv& env, CommandArgs&) {
  json::Json out(nullptr);
  // The snapshot is built under the slot's lock, so the handle stays in place meanwhile. Without a
  // host `out` keeps its null.
  with_running(env, [&](const RunnerHandle& h) { out = build_snapshot(*h.host_context).to_json(); });
  return out;
}

CommandResult accept_pending_viewer_command(CommandEnv& env, CommandArgs& args) {
  auto mode = args.opt_text("mode");
  if (!mode) return std::unexpected(mode.error());
  // The comparison is exact: a missing mode, "Normal" or "host" all give InputMode::Host. Only an
  // error from opt_text stops the command, before the host is touched.
  const InputMode m = *mode == std::optional<std::string>("normal") ? InputMode::Normal : InputMode::Host;
  with_running(env, [m](const RunnerHandle& h) { h.accept_pending(m); });
  return json::Json(nullptr);
}

CommandResult reject_pending_command(CommandEnv& env, CommandArgs&) {
  with_running(env, [](const RunnerHandle& h) { h.reject_pending(); });
  return json::Json(nullptr);
}

CommandResult disconnect_active_host_command(CommandEnv& env, CommandArgs&) {
  with_running(env, [](const RunnerHandle& h) { h.disconnect_active(); });
  return json::Json(nullptr);
}

CommandResult regenerate_code_command(CommandEnv& env, CommandArgs&) {
  with_running(env, [](const RunnerHandle& h) { h.regenerate_code(); });
  return json::Json(nullptr);
}

CommandResult grant_control_command(CommandEnv& env, CommandArgs&) {
  with_running(env, [](const RunnerHandle& h) {
    // Both the context and its input executor can be absent. The command then changes nothing and
    // still answers null.
    if (h.host_context && h.host_context->input_executor) set_host_mode(h.host_context->input_executor);
  });
  return json::Json(nullptr);
}

CommandResult deny_control_command(CommandEnv& env, CommandArgs&) {
  with_running(env, [](const RunnerHandle& h) {
    // Telling the viewer is a coroutine, so it is spawned on the host's executor. Awaiting it here
    // would mean waiting with the slot's lock held.
    if (h.host_context) platform::runtime::spawn(h.host_context->executor, "deny_control", tell_control_denied(h.host_context));
  });
  return json::Json(nullptr);
}

CommandResult viewer_disconnect_command(CommandEnv&, CommandArgs&) {
  kLibLog.info("viewer disconnect request");
  return json::Json(nullptr);
}

CommandResult get_viewer_config_command(CommandEnv&, CommandArgs&) {
  const std::string url = default_signaling_url();
  kLibLog.info("viewer config requested", {{"signaling_url", url}});
  json::Json server = json::Json::object();
  // `urls` is an array even for a single address, and so is `iceServers` below.
  server["urls"] = json::Json::array({fallback_stun_url()});
  json::Json out = json::Json::object();
  out["signalingUrl"] = url;
  out["iceServers"] = json::Json::array({std::move(server)});
  return out;
}

CommandResult get_app_info_command(CommandEnv&, CommandArgs&) {
  json::Json out = json::Json::object();
  out["platform"] = "linux";
  out["hostAvailable"] = true;
  out["version"] = std::string(config::kVersion);
  out["signalingUrl"] = default_signaling_url();
  return out;
}

}  // namespace vorlan
