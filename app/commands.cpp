/*
 * Turns a call from the page into a run of a C++ body and one answer. dispatch_command looks the
 * name up in a table, wraps the payload in CommandArgs and copies the environment, then runs the
 * body in place or spawns run_on_runtime, which owns what it needs. Bodies pull arguments through
 * typed readers that share CommandArgs::member, and a failed read comes back as the body's error
 * text. Both paths finish in answer. The tables are built on first use and do not change
 * afterwards.
 */
#include "app/commands.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/dropped_files.h"
#include "app/elevation.h"
#include "app/host_commands.h"
#include "app/incoming_files.h"
#include "app/service_commands.h"
#include "app/store_commands.h"
#include "app/lib.h"
#include "app/tray.h"
#include "platform/log/log.h"

namespace vorlan {
namespace {

namespace json = platform::json;
namespace rt = platform::runtime;
using platform::webview::Reply;

inline constexpr platform::log::Target kLog{"vorlan_app_lib::commands"};

// How the reader names a value it did not expect: the kind, and a short value where it helps.
std::string unexpected_value(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null: return "null";
    case json::Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::Json::value_t::number_float: return fmt::format("floating point `{}`", json::dump_compact(v));
    case json::Json::value_t::string: return fmt::format("string {}", json::quote(v.get_ref<const std::string&>()));
    // Arrays and objects are named by kind alone, so their contents never swell the failure text.
    case json::Json::value_t::array: return "sequence";
    case json::Json::value_t::object: return "map";
    default: return std::string(json::kind_name(v));
  }
}

// Only the two type limits get a short name; another bound is spelled out, so 100000 gives "an
// integer from 0 to 100000".
std::string integer_name(std::uint64_t max) {
  if (max == std::numeric_limits<std::uint32_t>::max()) return "u32";
  if (max == std::numeric_limits<std::uint64_t>::max()) return "u64";
  return fmt::format("an integer from 0 to {}", max);
}

// Moves the value out on success, so the caller must not read the result afterwards.
void answer(Reply& reply, CommandResult result) {
  if (result) {
    reply.ok(std::move(*result));
  } else {
    reply.fail(result.error());
  }
}

// The parameters are taken by value because they live in the coroutine frame: dispatch_command has
// usually returned while the body is still suspended. Holding `body` here also keeps the function
// object alive until its coroutine has finished.
rt::Task<void> run_on_runtime(RuntimeBody body, CommandEnv env, CommandArgs args, Reply reply) {
  CommandResult result = co_await body(std::move(env), std::move(args));
  answer(reply, std::move(result));
}

// ---- bodies of the commands that have no module of their own ---------------------------------

const ElevationOptions& elevation_options(const CommandEnv& env) {
  // The returned reference is either this process-long default or an object owned by
  // env.elevation, so it must not outlive the environment in the second case.
  static const ElevationOptions defaults;
  return env.elevation ? *env.elevation : defaults;
}

CommandResult get_elevation_status_command(CommandEnv& env, CommandArgs&) {
  return get_elevation_status(elevation_options(env)).to_json();
}

CommandResult restart_as_admin_command(CommandEnv&, CommandArgs&) {
  auto done = restart_as_admin();
  if (!done) return std::unexpected(done.error());
  return json::Json(nullptr);
}

// Emits `count` events named `event`, each {"seq": n} from 0 up, from a runtime thread.
rt::Task<CommandResult> test_emit_events_command(CommandEnv env, CommandArgs args) {
  auto event = args.text("event");
  if (!event) co_return std::unexpected(event.error());
  // The bound caps the loop below: 100001 is refused before a single event goes out. `event` is
  // read first, so when both arguments are bad the caller hears about `event`.
  auto count = args.opt_uint("count", 100'000);
  if (!count) co_return std::unexpected(count.error());
  // A missing or null count means one event, 0 means none, and 3 gives seq 0, 1 and 2. The result
  // of emit is dropped, so the command answers null whatever emit returned, and also when there is
  // no app handle.
  for (std::uint64_t i = 0; i < count->value_or(1); ++i) {
    json::Json payload = json::Json::object();
    payload["seq"] = i;
    if (env.app) (void)env.app->emit(*event, std::move(payload));
  }
  co_return json::Json(nullptr);
}

}  // namespace

// ---- arguments --------------------------------------------------------------------------------

CommandArgs::CommandArgs(std::string command, Payload payload) : command_(std::move(command)), payload_(std::move(payload)) {}

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Has three outcomes: an error when the payload cannot be read, nullptr when the key is absent, or
// a pointer into parsed_. That pointer belongs to this object, so readers copy the value out
// before returning.
CommandArgs::Read<const json::Json*> CommandArgs::member(std::string_view key) {
  // Bytes have no named members, so a keyed read fails here even for an optional argument; a body
  // that expects bytes uses bytes() instead.
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload_)) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  // The parsed document is kept for later reads. After a failed parse parsed_ stays empty, so the
  // next read parses again and reports the error under its own key.
  if (!parsed_) {
    auto parsed = json::parse(std::get<std::string>(payload_));
    if (!parsed) return std::unexpected(invalid(key, parsed.error().display()));
    parsed_ = std::move(*parsed);
  }
  // Valid JSON that is not an object, such as `[1]`, counts as having no members: required reads
  // report a missing key and optional ones yield none.
  if (!parsed_->is_object()) return nullptr;
  auto it = parsed_->find(key);
  if (it == parsed_->end()) return nullptr;
  return &*it;
}

// A member that is present but null is not "missing": it reaches the type check and fails with
// "invalid type: null, expected a string".
CommandArgs::Read<std::string> CommandArgs::text(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  if (!(*m)->is_string()) {
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", unexpected_value(**m))));
  }
  return (*m)->get<std::string>();
}

CommandArgs::Read<std::optional<std::string>> CommandArgs::opt_text(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // Absent and null both mean none, but a value of another type is still an error rather than
  // being treated as none.
  if (!*m || (*m)->is_null()) return std::nullopt;
  if (!(*m)->is_string()) {
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", unexpected_value(**m))));
  }
  return (*m)->get<std::string>();
}

// Nothing is converted: 1 fails with "invalid type: integer `1`, expected a boolean", and so does
// the string "true" with its own text.
CommandArgs::Read<bool> CommandArgs::boolean(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  if (!(*m)->is_boolean()) {
    return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a boolean", unexpected_value(**m))));
  }
  return (*m)->get<bool>();
}

CommandArgs::Read<std::optional<std::uint64_t>> CommandArgs::opt_uint(std::string_view key, std::uint64_t max) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m || (*m)->is_null()) return std::nullopt;
  const json::Json& v = **m;
  // Signed and unsigned integers are stored as different kinds. The unsigned kind is tested first
  // and read as uint64, because 18446744073709551615 read as int64 would look like -1 and be
  // refused.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    std::uint64_t n = v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (n <= max) return n;
    return std::unexpected(invalid(key, fmt::format("invalid value: {}, expected {}", unexpected_value(v), integer_name(max))));
  }
  // Only negative integers get this far. With max 100000, -1 gives "invalid value: integer `-1`,
  // expected an integer from 0 to 100000".
  if (v.is_number_integer()) {
    return std::unexpected(invalid(key, fmt::format("invalid value: {}, expected {}", unexpected_value(v), integer_name(max))));
  }
  // A number stored as floating point is a type error even when it is whole; it is not rounded.
  return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected {}", unexpected_value(v), integer_name(max))));
}

// Unlike the optional readers, this returns a present null as a JSON null. The result is a copy,
// so it stays valid after the arguments are gone.
CommandArgs::Read<json::Json> CommandArgs::value(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  return **m;
}

// ---- the table ----------------------------------------------------------------------------------

CommandSpec on_main(std::string name, MainBody body) {
  // The thread and the matching body are set together, and the other body stays empty.
  // dispatch_command picks the body by `thread` alone, so a row that mixed them would call an
  // empty function.
  return CommandSpec{std::move(name), CommandThread::Main, std::move(body), {}};
}

CommandSpec on_runtime(std::string name, RuntimeBody body) {
  return CommandSpec{std::move(name), CommandThread::Runtime, {}, std::move(body)};
}

const std::vector<CommandSpec>& command_table() {
  // Initialised once, on the first call, even if threads race for it. Names must be unique, since
  // the lookup stops at the first match. A main row holds the main thread until its body returns,
  // so work that waits belongs in a runtime row.
  static const std::vector<CommandSpec> table = [] {
    std::vector<CommandSpec> t;
    t.push_back(on_runtime("start_host", start_host_command));
    t.push_back(on_main("stop_host", stop_host_command));
    t.push_back(on_main("get_host_snapshot", get_host_snapshot_command));
    t.push_back(on_main("accept_pending", accept_pending_viewer_command));
    t.push_back(on_main("reject_pending", reject_pending_command));
    t.push_back(on_main("disconnect_active_host", disconnect_active_host_command));
    t.push_back(on_main("regenerate_code", regenerate_code_command));
    t.push_back(on_main("grant_control", grant_control_command));
    t.push_back(on_main("deny_control", deny_control_command));
    t.push_back(on_main("viewer_disconnect", viewer_disconnect_command));
    t.push_back(on_main("get_viewer_config", get_viewer_config_command));
    t.push_back(on_main("get_app_info", get_app_info_command));
    t.push_back(on_main("get_device_id", get_device_id_command));
    t.push_back(on_runtime("send_file_to_viewer", send_file_to_viewer_command));
    t.push_back(on_runtime("read_dropped_file", read_dropped_file_command));
    t.push_back(on_runtime("incoming_file_begin", incoming_file_begin_command));
    t.push_back(on_runtime("incoming_file_write", incoming_file_write_command));
    t.push_back(on_runtime("incoming_file_finish", incoming_file_finish_command));
    t.push_back(on_runtime("incoming_file_abort", incoming_file_abort_command));
    t.push_back(on_main("get_password_info", get_password_info_command));
    t.push_back(on_main("set_password_auto_rotate", set_password_auto_rotate_command));
    t.push_back(on_main("compute_password_proof", compute_password_proof_command));
    t.push_back(on_main("get_bandwidth_profile", get_bandwidth_profile_command));
    t.push_back(on_main("set_bandwidth_profile", set_bandwidth_profile_command));
    t.push_back(on_main("list_saved_devices", list_saved_devices_command));
    t.push_back(on_main("save_device", save_device_command));
    t.push_back(on_main("update_saved_device_trust", update_saved_device_trust_command));
    t.push_back(on_main("touch_saved_device", touch_saved_device_command));
    t.push_back(on_main("forget_device", forget_device_command));
    t.push_back(on_runtime("get_service_state", get_service_state_command));
    t.push_back(on_runtime("install_vorlan_service", install_vorlan_service_command));
    t.push_back(on_runtime("uninstall_vorlan_service", uninstall_vorlan_service_command));
    t.push_back(on_runtime("start_vorlan_service", start_vorlan_service_command));
    t.push_back(on_runtime("stop_vorlan_service", stop_vorlan_service_command));
    t.push_back(on_main("restart_as_admin", restart_as_admin_command));
    t.push_back(on_main("get_elevation_status", get_elevation_status_command));
    t.push_back(on_main("set_tray_tooltip", set_tray_tooltip_command));
    t.push_back(on_main("set_tray_menu_labels", set_tray_menu_labels_command));
    return t;
  }();
  return table;
}

const std::vector<CommandSpec>& test_command_table() {
  static const std::vector<CommandSpec> table = [] {
    // Starts from a copy, so the extra row never appears in command_table().
    std::vector<CommandSpec> t = command_table();
    t.push_back(on_runtime("test_emit_events", test_emit_events_command));
    return t;
  }();
  return table;
}

// ---- dispatch -----------------------------------------------------------------------------------

void dispatch_command(std::span<const CommandSpec> table, const CommandEnv& env, platform::webview::CommandCall call,
                      Reply reply) {
  const CommandSpec* spec = nullptr;
  for (const CommandSpec& s : table) {
    if (s.name == call.name) {
      spec = &s;
      break;
    }
  }
  // An unknown name is answered before the arguments are touched.
  if (!spec) {
    reply.fail(fmt::format("Command {} not found", call.name));
    return;
  }
  // The name is copied because the log, the failure text and the task below still need it, while
  // the payload is moved.
  CommandArgs args(call.name, std::move(call.args));
  // The caller's environment is shared between calls, so the window label goes into a private
  // copy. The runtime path then moves that copy into its task.
  CommandEnv local = env;
  local.window = std::move(call.window_label);
  if (spec->thread == CommandThread::Main) {
    // Turns a standard exception from the body into a failed reply, so the page still gets its
    // answer and the exception does not unwind into the caller.
    try {
      answer(reply, spec->main(local, args));
    } catch (const std::exception& e) {
      kLog.error("command failed", {{"command", call.name}, {"panic", e.what()}});
      reply.fail(fmt::format("command {} failed: {}", call.name, e.what()));
    }
    return;
  }
  // The body is copied out of the row and the rest is moved, so the task holds no reference to the
  // table, the environment or this frame. `local`, `args` and `reply` must not be used after this.
  rt::spawn(env.runtime, "command " + call.name,
            run_on_runtime(spec->runtime, std::move(local), std::move(args), std::move(reply)));
}

}  // namespace vorlan
