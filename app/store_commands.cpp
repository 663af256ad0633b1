/*
 * Turns command arguments into calls on the local stores, and turns their answers into JSON or an
 * error text. The bodies that take arguments read them from CommandArgs, parse them into checked
 * types and only then call a store, so a bad argument leaves the stores as they were. No body
 * keeps state of its own or uses the CommandEnv it is given; whatever lasts between calls lives in
 * the stores.
 */
#include "app/store_commands.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/bandwidth_profile.h"
#include "app/device_identity.h"
#include "app/password_meta.h"
#include "app/password_store.h"
#include "app/saved_devices.h"
#include "platform/runtime/utf8.h"
#include "shared/host_id.h"
#include "shared/password.h"

namespace vorlan {

namespace json = platform::json;

namespace {

inline constexpr std::uint32_t kMinFps = 1;
inline constexpr std::uint32_t kMaxFps = 120;
inline constexpr std::uint32_t kMinKbps = 100;
inline constexpr std::uint32_t kMaxKbps = 50'000;

// For errors that are a platform::Error, such as those from the stores and the trust parser. Host
// ID and PIN parse errors are other types and go through their own to_string().
std::unexpected<std::string> failed(const platform::Error& e) { return std::unexpected(e.display()); }

// Serves the commands whose only argument is a host ID. Commands with more arguments parse it
// themselves, because they must read every argument before they examine the first. HostId::parse
// answers a variant; the error alternative is ruled out first, so the std::get below it cannot
// throw.
std::expected<HostId, std::string> host_id_arg(CommandArgs& args) {
  auto text = args.text("hostId");
  if (!text) return std::unexpected(text.error());
  auto parsed = HostId::parse(*text);
  if (auto* err = std::get_if<HostIdError>(&parsed)) return std::unexpected(err->to_string());
  return std::get<HostId>(std::move(parsed));
}

CommandResult password_info(const std::string& pin, const PasswordMeta& meta) {
  json::Json out = json::Json::object();
  out["pin"] = format_pin(pin);
  out["lastRotatedAt"] = meta.last_rotated_at;
  // Null tells the caller that rotation is off; a number is the period in days.
  out["autoRotateDays"] = meta.auto_rotate_days ? json::Json(*meta.auto_rotate_days) : json::Json(nullptr);
  return out;
}

}  // namespace

CommandResult get_password_info_command(CommandEnv&, CommandArgs&) {
  auto pin = load_or_generate_pin();
  if (!pin) return failed(pin.error());
  return password_info(*pin, load_password_meta());
}

// The result of opt_uint has two layers: the outer one fails on a bad argument, the inner one is
// empty when no number was given. Zero and empty both leave `period` unset, so 30 stores 30 while
// 0 turns rotation off. The upper bound passed to opt_uint is what keeps the narrowing cast from
// losing digits.
CommandResult set_password_auto_rotate_command(CommandEnv&, CommandArgs& args) {
  auto days = args.opt_uint("days", std::numeric_limits<std::uint32_t>::max());
  if (!days) return std::unexpected(days.error());
  std::optional<std::uint32_t> period;
  if (*days && **days != 0) period = static_cast<std::uint32_t>(**days);
  auto meta = set_auto_rotate(period);
  if (!meta) return failed(meta.error());
  auto pin = load_or_generate_pin();
  if (!pin) return failed(pin.error());
  return password_info(*pin, *meta);
}

CommandResult compute_password_proof_command(CommandEnv&, CommandArgs& args) {
  auto host_text = args.text("hostId");
  if (!host_text) return std::unexpected(host_text.error());
  auto password = args.text("password");
  if (!password) return std::unexpected(password.error());
  // The host ID is parsed before the PIN, so when both are bad the caller sees the host ID's
  // error.
  auto host = HostId::parse(*host_text);
  if (auto* err = std::get_if<HostIdError>(&host)) return std::unexpected(err->to_string());
  auto pin = parse_pin(*password);
  if (!pin) return std::unexpected(pin.error().to_string());
  // The hash takes the host ID's normalised text, not the text as typed, so spacing or dashes in
  // the argument do not change the proof.
  auto proof = hash_pin(*pin, std::get<HostId>(host).str());
  if (!proof) return std::unexpected(proof.error().to_string());
  return json::Json(*proof);
}

CommandResult get_bandwidth_profile_command(CommandEnv&, CommandArgs&) {
  return bandwidth_profile_to_json(load_bandwidth_profile());
}

CommandResult set_bandwidth_profile_command(CommandEnv&, CommandArgs& args) {
  auto value = args.value("profile");
  if (!value) return std::unexpected(value.error());
  auto profile = bandwidth_profile_from_json(*value);
  if (!profile) return std::unexpected(args.invalid("profile", profile.error().display()));
  // Only a manual profile carries numbers that the encoder uses; for the other presets
  // resolve_encoder_settings picks its own. Out of range values are moved to the nearest limit,
  // not refused: 0 fps becomes 1, 500 fps becomes 120 and 50 kbps becomes 100.
  if (profile->preset == BandwidthProfile::Preset::Manual) {
    profile->fps = std::clamp(profile->fps, kMinFps, kMaxFps);
    profile->bitrate_kbps = std::clamp(profile->bitrate_kbps, kMinKbps, kMaxKbps);
  }
  if (auto stored = set_bandwidth_profile(*profile); !stored) return failed(stored.error());
  // Answers the profile after clamping, so the caller sees the values that were stored and not the
  // ones it sent.
  return bandwidth_profile_to_json(*profile);
}

CommandResult list_saved_devices_command(CommandEnv&, CommandArgs&) {
  json::Json out = json::Json::array();
  for (const SavedDevice& d : load_devices()) out.push_back(saved_device_to_json(d));
  return out;
}

CommandResult save_device_command(CommandEnv&, CommandArgs& args) {
  // Every argument is read before any is examined.
  auto host_text = args.text("hostId");
  if (!host_text) return std::unexpected(host_text.error());
  auto label = args.text("label");
  if (!label) return std::unexpected(label.error());
  auto password = args.opt_text("password");
  if (!password) return std::unexpected(password.error());
  auto trust_text = args.text("trust");
  if (!trust_text) return std::unexpected(trust_text.error());

  auto host = HostId::parse(*host_text);
  if (auto* err = std::get_if<HostIdError>(&host)) return std::unexpected(err->to_string());
  std::optional<std::string> pin;
  if (*password) {
    // `trimmed` is a view into `password`, which must stay alive and unchanged until parse_pin is
    // done. Text of white space only leaves `pin` empty instead of failing as a malformed PIN.
    std::string_view trimmed = platform::utf8::trim(**password);
    if (!trimmed.empty()) {
      auto parsed = parse_pin(trimmed);
      if (!parsed) return std::unexpected(parsed.error().to_string());
      pin = std::move(*parsed);
    }
  }
  auto trust = parse_trust_level(*trust_text);
  if (!trust) return failed(trust.error());

  auto stored = upsert_device(std::get<HostId>(host), *label, std::move(pin), *trust);
  if (!stored) return failed(stored.error());
  return saved_device_to_json(*stored);
}

CommandResult update_saved_device_trust_command(CommandEnv&, CommandArgs& args) {
  auto host_text = args.text("hostId");
  if (!host_text) return std::unexpected(host_text.error());
  auto trust_text = args.text("trust");
  if (!trust_text) return std::unexpected(trust_text.error());
  auto host = HostId::parse(*host_text);
  if (auto* err = std::get_if<HostIdError>(&host)) return std::unexpected(err->to_string());
  auto trust = parse_trust_level(*trust_text);
  if (!trust) return failed(trust.error());
  // The trust level has been parsed by now, so an unknown level is reported without looking the
  // device up.
  if (auto set = set_device_trust(std::get<HostId>(host), *trust); !set) return failed(set.error());
  return json::Json(nullptr);
}

CommandResult touch_saved_device_command(CommandEnv&, CommandArgs& args) {
  auto host = host_id_arg(args);
  if (!host) return std::unexpected(host.error());
  if (auto touched = touch_device(*host); !touched) return failed(touched.error());
  return json::Json(nullptr);
}

CommandResult forget_device_command(CommandEnv&, CommandArgs& args) {
  auto host = host_id_arg(args);
  if (!host) return std::unexpected(host.error());
  if (auto forgotten = forget_device(*host); !forgotten) return failed(forgotten.error());
  return json::Json(nullptr);
}

CommandResult get_device_id_command(CommandEnv&, CommandArgs&) {
  auto id = load_or_create_device_id();
  if (!id) return failed(id.error());
  return json::Json(*id);
}

}  // namespace vorlan
