/*
 * Decides what closing a window does and applies app snapshots that arrive as JSON. A close either
 * hides the window or asks the program to exit, depending on the window's label and the host
 * status read from shared state. A snapshot is parsed field by field into a typed value, and only
 * a complete one goes on to update the tray and show or hide the overlay window.
 */
#include "app/window_events.h"

#include <array>
#include <mutex>
#include <utility>

#include "app/lib.h"
#include "platform/log/log.h"

namespace vorlan {
namespace {

namespace json = platform::json;
using platform::Result;

inline constexpr platform::log::Target kLog{"vorlan_app_lib"};

// What closing "main" does in each host status: true hides it, the program goes on in the tray.
bool keeps_running(AppStatus::Kind kind) {
  switch (kind) {
    case AppStatus::Kind::PendingViewer:
    case AppStatus::Kind::Connecting:
    case AppStatus::Kind::Connected: return true;
    // Initializing, Idle, SignalingError and ShuttingDown land here, so closing "main" then quits.
    // A status added later also quits unless it is listed above.
    default: return false;
  }
}

// The kinds parse_status() can recognise: one left out here is refused as unknown, even if
// to_string() has a name for it.
constexpr std::array<AppStatus::Kind, 7> kKinds{AppStatus::Kind::Initializing,  AppStatus::Kind::Idle,
                                               AppStatus::Kind::PendingViewer, AppStatus::Kind::Connecting,
                                               AppStatus::Kind::Connected,     AppStatus::Kind::SignalingError,
                                               AppStatus::Kind::ShuttingDown};

// Finds the kind by comparing with the to_string() names, so reading and writing share one
// spelling. The kind then decides which further field is required: a viewer id, a message or none.
Result<AppStatus> parse_status(const json::Json& j) {
  auto r = json::ObjectReader::of(j, "AppStatus");
  if (!r) return std::unexpected(r.error());
  auto kind_text = r->str("kind");
  if (!kind_text) return std::unexpected(kind_text.error());
  AppStatus status;
  bool known = false;
  for (AppStatus::Kind k : kKinds) {
    if (to_string(k) == *kind_text) {
      status.kind = k;
      known = true;
    }
  }
  // Has to come before the switch, or the default kind of a fresh AppStatus would pass for one
  // that was read.
  if (!known) return platform::fail("unknown variant `{}` of AppStatus", *kind_text);
  switch (status.kind) {
    case AppStatus::Kind::PendingViewer:
    case AppStatus::Kind::Connecting:
    case AppStatus::Kind::Connected: {
      auto v = r->str("viewer_id");
      if (!v) return std::unexpected(v.error());
      status.viewer_id = std::move(*v);
      break;
    }
    case AppStatus::Kind::SignalingError: {
      auto m = r->str("message");
      if (!m) return std::unexpected(m.error());
      status.message = std::move(*m);
      break;
    }
    default: break;
  }
  return status;
}

// Reads all seven fields first and then checks them in order, so with several bad fields the first
// one checked is reported. The limits given to the reader make the narrowing casts below lossless.
// Positions are signed because a monitor left of the primary one has a negative x, such as -1920.
Result<MonitorInfo> parse_monitor(const json::Json& j) {
  auto r = json::ObjectReader::of(j, "MonitorInfo");
  if (!r) return std::unexpected(r.error());
  MonitorInfo m;
  auto index = r->uint("index", UINT32_MAX);
  auto name = r->str("name");
  auto width = r->uint("width", UINT32_MAX);
  auto height = r->uint("height", UINT32_MAX);
  auto x = r->int64("x", INT32_MIN, INT32_MAX);
  auto y = r->int64("y", INT32_MIN, INT32_MAX);
  auto primary = r->boolean("isPrimary");
  if (!index) return std::unexpected(index.error());
  if (!name) return std::unexpected(name.error());
  if (!width) return std::unexpected(width.error());
  if (!height) return std::unexpected(height.error());
  if (!x) return std::unexpected(x.error());
  if (!y) return std::unexpected(y.error());
  if (!primary) return std::unexpected(primary.error());
  m.index = static_cast<std::uint32_t>(*index);
  m.name = std::move(*name);
  m.width = static_cast<std::uint32_t>(*width);
  m.height = static_cast<std::uint32_t>(*height);
  m.x = static_cast<std::int32_t>(*x);
  m.y = static_cast<std::int32_t>(*y);
  m.is_primary = *primary;
  return m;
}

}  // namespace

// All or nothing: the first bad field ends the parse with its error. The fields read with an
// `opt_` call may be absent; the others are required.
Result<AppSnapshot> parse_app_snapshot(const json::Json& payload) {
  auto r = json::ObjectReader::of(payload, "AppSnapshot");
  if (!r) return std::unexpected(r.error());
  AppSnapshot s;
  auto host_id = r->opt_str("hostId");
  if (!host_id) return std::unexpected(host_id.error());
  // An absent id becomes "", so the result no longer tells it from an empty one; the password
  // keeps that difference.
  s.host_id = host_id->value_or("");
  auto password = r->opt_str("password");
  if (!password) return std::unexpected(password.error());
  s.password = std::move(*password);
  auto status = r->member("status");
  if (!status) return std::unexpected(status.error());
  auto parsed_status = parse_status(**status);
  // The added context names the outer field, since the inner error only knows about the status
  // object.
  if (!parsed_status) return std::unexpected(parsed_status.error().context("invalid field `status`"));
  s.status = std::move(*parsed_status);
  auto url = r->str("signalingUrl");
  if (!url) return std::unexpected(url.error());
  s.signaling_url = std::move(*url);
  auto log_path = r->opt_str("logPath");
  if (!log_path) return std::unexpected(log_path.error());
  s.log_path = std::move(*log_path);
  auto monitors = r->member("monitors");
  if (!monitors) return std::unexpected(monitors.error());
  if (!(*monitors)->is_array()) return platform::fail("invalid type: {} for field `monitors`, expected a sequence", json::kind_name(**monitors));
  // One bad entry fails the whole snapshot, while an empty array simply gives no monitors.
  for (const json::Json& m : **monitors) {
    auto monitor = parse_monitor(m);
    if (!monitor) return std::unexpected(monitor.error().context("invalid field `monitors`"));
    s.monitors.push_back(std::move(*monitor));
  }
  auto active = r->opt_uint("activeMonitorIndex", UINT32_MAX);
  if (!active) return std::unexpected(active.error());
  // `active` is the outcome of the read and `*active` the optional value inside it; without a
  // value the member keeps its default.
  if (*active) s.active_monitor_index = static_cast<std::uint32_t>(**active);
  auto auto_accept = r->boolean("autoAccept");
  if (!auto_accept) return std::unexpected(auto_accept.error());
  s.auto_accept = *auto_accept;
  auto clipboard = r->boolean("clipboardActive");
  if (!clipboard) return std::unexpected(clipboard.error());
  s.clipboard_active = *clipboard;
  return s;
}

// Returns false on the hiding path and true on the exit path. Both hold even when there is no
// window to hide or no exit function to call.
bool on_window_event(const WindowEventEnv& env, std::string_view label) {
  auto hide = [&] {
    if (auto window = env.app ? env.app->get_window(label) : nullptr) (void)window->hide();
    return false;
  };
  auto exit_program = [&] {
    if (env.request_exit) env.request_exit(0);
    return true;
  };
  // Closing a window other than "main" never ends the program.
  if (label != "main") return hide();
  if (!env.state) return exit_program();
  std::optional<AppStatus::Kind> kind;
  {
    // `runner_handle_mu` is taken before `status_mu`; code that needs both must keep this order or
    // risk a deadlock. Only the kind is copied out, so both locks are free before a window is
    // hidden or an exit requested.
    std::lock_guard lk(env.state->runner_handle_mu);
    if (env.state->runner_handle && env.state->runner_handle->host_context) {
      const HostContext& ctx = *env.state->runner_handle->host_context;
      std::lock_guard status_lk(ctx.status_mu);
      kind = ctx.status.kind;
    }
  }
  // Without a runner or host context `kind` stays empty, and closing "main" quits as it does for
  // Idle.
  if (kind && keeps_running(*kind)) return hide();
  // No runner command first: the host ends with the process.
  return exit_program();
}

void on_snapshot_event(const Tray& tray, platform::webview::AppHandle& app, const json::Json& payload) {
  auto snapshot = parse_app_snapshot(payload);
  // A payload that does not parse leaves the tray and the overlay as they were.
  if (!snapshot) {
    kLog.warn("snapshot parse error", {{"error", snapshot.error().chain()}});
    return;
  }
  // The tray comes first, so it is updated even when no overlay window exists.
  tray.snapshot_hook(*snapshot);
  auto overlay = app.get_window("overlay");
  if (!overlay) return;
  // Only Connected shows the overlay; PendingViewer and Connecting still hide it, although they
  // keep the program running when "main" is closed.
  if (snapshot->status.kind == AppStatus::Kind::Connected) {
    (void)overlay->show();
  } else {
    (void)overlay->hide();
  }
}

}  // namespace vorlan
