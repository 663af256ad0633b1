/*
 * Keeps the list of saved devices in a JSON file in the user data folder, with a copy in process
 * memory. The first load reads the file and fills the cache; later loads return a copy of the
 * cached list. Each change takes such a copy, edits it, writes the whole list to disk and puts it
 * in the cache only once the write succeeded, so a failed save leaves the cached list as it was.
 * PINs are sealed in the file with a key file from the same folder and are plain in memory. A file
 * that could not be read or parsed gives an empty list and sets a flag that makes the next save
 * rename it aside first.
 */
#include "app/saved_devices.h"

#include <time.h>

#include <mutex>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/protect/protect.h"
#include "platform/runtime/utf8.h"
#include "shared/password.h"

namespace vorlan {

namespace fs = std::filesystem;
namespace paths = platform::paths;
namespace protect = platform::protect;
namespace json = platform::json;
namespace log = platform::log;
namespace utf8 = platform::utf8;
using platform::Result;
using platform::Status;

namespace {

inline constexpr log::Target kLog{"vorlan_app_lib::saved_devices"};

// The mutex is held only while fields are copied in or out, never during file access.
struct Cache {
  std::mutex mu;
  // Empty optional means not loaded yet. A loaded list without devices is an empty vector, which
  // stops the file from being read again.
  std::optional<std::vector<SavedDevice>> devices;
  // The file seen at load time could not be read: keep it aside before overwriting it.
  bool keep_aside = false;
};
Cache& cache() {
  static Cache c;
  return c;
}

void store_in_cache(std::vector<SavedDevice> devices) {
  std::lock_guard lk(cache().mu);
  cache().devices = std::move(devices);
}

Result<fs::path> devices_path() {
  auto dir = user_data_dir();
  if (!dir) return std::unexpected(dir.error().context("user data folder unknown"));
  return *dir / kDevicesFile;
}

// The first `max` characters (Unicode scalar values) of `s`; an ill-formed byte counts as one.
std::string_view first_chars(std::string_view s, std::size_t max) {
  // Counts characters but returns a byte prefix, so a multi-byte character is not cut in half:
  // "añb" with max 2 stops at pos 3, after the two bytes of "ñ".
  std::size_t pos = 0, n = 0;
  while (pos < s.size() && n < max) {
    if (!utf8::decode(s, pos)) ++pos;
    ++n;
  }
  return s.substr(0, pos);
}

// Rebuilds one entry and fails at the first bad field; nothing is defaulted or skipped. The PIN is
// tried as plain text first, and only text that parse_pin rejects is decoded from Base64 and
// unsealed with the key file.
Result<SavedDevice> device_from_json(const json::Json& j, const fs::path& key_file) {
  auto obj = json::ObjectReader::of(j, "SavedDevice");
  if (!obj) return std::unexpected(obj.error());
  auto host_text = obj->str("hostId");
  if (!host_text) return std::unexpected(host_text.error());
  auto host = HostId::parse(*host_text);
  if (auto* err = std::get_if<HostIdError>(&host)) return platform::fail(err->to_string());
  auto label = obj->str("label");
  if (!label) return std::unexpected(label.error());
  auto password_text = obj->opt_str("password");
  if (!password_text) return std::unexpected(password_text.error());
  auto trust_text = obj->str("trust");
  if (!trust_text) return std::unexpected(trust_text.error());
  auto trust = parse_trust_level(*trust_text);
  if (!trust) return std::unexpected(trust.error());
  auto added = obj->uint("addedAt");
  if (!added) return std::unexpected(added.error());
  auto last = obj->opt_uint("lastConnectedAt");
  if (!last) return std::unexpected(last.error());

  std::optional<std::string> password;
  if (*password_text) {
    // A plain PIN from an older file is taken as it is (and sealed at the next save).
    if (auto plain = parse_pin(**password_text)) {
      password = std::move(*plain);
    } else {
      auto blob = protect::from_base64(**password_text);
      if (!blob) return std::unexpected(blob.error().context("stored PIN is not Base64"));
      auto opened = protect::unprotect(key_file, *blob);
      if (!opened) return std::unexpected(opened.error().context("stored PIN could not be unprotected"));
      // The unsealed text passes the same PIN check as a plain one, so a loaded device holds
      // either a valid PIN or none.
      auto pin = parse_pin(*opened);
      if (!pin) return platform::fail(pin.error().to_string());
      password = std::move(*pin);
    }
  }
  return SavedDevice{std::get<HostId>(std::move(host)), std::move(*label), std::move(password), *trust, *added,
                     *last};
}

// The caller chooses the password text, sealed for the file or plain otherwise; d.password itself
// is not looked at here. Absent values are written as null.
json::Json device_to_json(const SavedDevice& d, const std::optional<std::string>& password_value) {
  json::Json j = json::Json::object();
  j["hostId"] = d.host_id.str();
  j["label"] = d.label;
  j["password"] = password_value ? json::Json(*password_value) : json::Json(nullptr);
  j["trust"] = std::string(trust_name(d.trust));
  j["addedAt"] = d.added_at;
  j["lastConnectedAt"] = d.last_connected_at ? json::Json(*d.last_connected_at) : json::Json(nullptr);
  return j;
}

std::string utc_stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(system_now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 7 March 2025, 09:05:00 UTC has 125 and 2 and
  // gives 20250307T090500Z.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Renames the unreadable devices.json aside, under a name not yet taken.
Status keep_unreadable_aside(const fs::path& path) {
  std::string base = path.string() + ".unreadable-" + utc_stamp();
  // The first try uses the bare name, later ones add -1 to -99. Only a name already taken leads to
  // another try; the rename never replaces an earlier kept file.
  for (int n = 0; n < 100; ++n) {
    fs::path aside = n == 0 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
    auto moved = paths::rename_no_replace(path, aside);
    if (moved) {
      kLog.warn("unreadable devices.json kept aside", {{"from", path.string()}, {"to", aside.string()}});
      return {};
    }
    if (moved.error().code == ENOENT) return {};  // nothing left to keep
    // Any other failure is returned, which makes save_devices stop before it overwrites the
    // unreadable file.
    if (moved.error().code != EEXIST)
      return std::unexpected(moved.error().error.context("unreadable devices.json could not be kept aside"));
  }
  return platform::fail("unreadable devices.json could not be kept aside: no free name");
}

}  // namespace

// The names are the file's format and must stay in step with parse_trust_level, which accepts
// exactly these two spellings.
std::string_view trust_name(TrustLevel t) { return t == TrustLevel::Host ? "host" : "normal"; }

Result<TrustLevel> parse_trust_level(std::string_view text) {
  if (text == "host") return TrustLevel::Host;
  if (text == "normal") return TrustLevel::Normal;
  return platform::fail("unknown trust level: {}", text);
}

// The result carries the PIN in plain form; sealing happens only in saved_devices_to_file_text.
json::Json saved_device_to_json(const SavedDevice& d) { return device_to_json(d, d.password); }

Result<std::string> saved_devices_to_file_text(const std::vector<SavedDevice>& devices, const fs::path& key_file) {
  json::Json arr = json::Json::array();
  for (const auto& d : devices) {
    std::optional<std::string> sealed;
    if (d.password) {
      auto blob = protect::protect(key_file, *d.password);
      if (!blob) return std::unexpected(blob.error().context("PIN could not be protected"));
      sealed = protect::to_base64(*blob);
    }
    arr.push_back(device_to_json(d, sealed));
  }
  return json::dump_pretty(arr);
}

// All or nothing: one bad entry fails the whole text. load_devices then starts empty, and the next
// save keeps the file aside instead of dropping the bad entry silently.
Result<std::vector<SavedDevice>> saved_devices_from_file_text(std::string_view text, const fs::path& key_file) {
  auto j = json::parse(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_array()) return platform::fail("invalid type: {}, expected an array of saved devices", json::kind_name(*j));
  std::vector<SavedDevice> out;
  out.reserve(j->size());
  for (const auto& item : *j) {
    auto d = device_from_json(item, key_file);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

std::vector<SavedDevice> load_devices() {
  {
    std::lock_guard lk(cache().mu);
    if (cache().devices) return *cache().devices;
  }
  std::vector<SavedDevice> devices;
  bool unreadable = false;
  if (auto path = devices_path()) {
    auto text = paths::read_text_file(*path, kDevicesFileMaxBytes);
    if (!text) {
      // A missing file is the normal first start: an empty list, with nothing to keep aside.
      if (!text.error().not_found()) {
        kLog.warn("devices.json read failed", {{"error", text.error().error}, {"path", path->string()}});
        unreadable = true;
      }
    } else if (auto parsed = saved_devices_from_file_text(*text, path->parent_path() / kProtectKeyFile); !parsed) {
      kLog.warn("devices.json parse failed, starting empty", {{"error", parsed.error()}, {"path", path->string()}});
      unreadable = true;
    } else {
      devices = std::move(*parsed);
    }
  }
  std::lock_guard lk(cache().mu);
  cache().devices = devices;
  // Only ever set here, not cleared: the flag stays until save_devices has moved the file away.
  if (unreadable) cache().keep_aside = true;
  return devices;
}

// Writes the file but leaves the cached list alone; callers store the new list after success.
Status save_devices(const std::vector<SavedDevice>& devices) {
  auto path = devices_path();
  if (!path) return std::unexpected(path.error());
  if (!path->has_parent_path()) return platform::fail("devices.json parent None");
  fs::path dir = path->parent_path();
  if (auto made = paths::create_dirs(dir); !made) return std::unexpected(made.error().error);
  // The text is built before the old file is touched, so a PIN that cannot be sealed leaves the
  // file in place.
  auto text = saved_devices_to_file_text(devices, dir / kProtectKeyFile);
  if (!text) return std::unexpected(text.error());
  bool keep_aside;
  {
    std::lock_guard lk(cache().mu);
    keep_aside = cache().keep_aside;
  }
  if (keep_aside) {
    // Must come before the write, which would replace the unreadable file. The flag is cleared
    // only after the rename worked, so a failed one is tried again at the next save.
    if (auto kept = keep_unreadable_aside(*path); !kept) return kept;
    std::lock_guard lk(cache().mu);
    cache().keep_aside = false;
  }
  if (auto w = paths::write_file_atomic(*path, *text, 0600); !w) return std::unexpected(w.error().error);
  return {};
}

Result<SavedDevice> upsert_device(const HostId& host_id, std::string_view label, std::optional<std::string> password,
                                  TrustLevel trust, const StoreClock& clock) {
  // Trimming comes before cutting, so leading blanks do not use up the label's length.
  std::string clean(first_chars(utf8::trim(label), kLabelMaxChars));
  auto devices = load_devices();
  std::uint64_t now = unix_seconds(clock());
  SavedDevice* stored = nullptr;
  for (auto& d : devices) {
    if (d.host_id == host_id) {
      d.label = clean;
      d.trust = trust;
      // No password given means keep the stored PIN, not remove it. The added and last-connected
      // times of a known device also stay.
      if (password) d.password = std::move(password);
      stored = &d;
      break;
    }
  }
  if (!stored) stored = &devices.emplace_back(SavedDevice{host_id, clean, std::move(password), trust, now, {}});
  // Copied out now because `stored` points into `devices`, which is moved into the cache below.
  SavedDevice result = *stored;
  if (auto saved = save_devices(devices); !saved) return std::unexpected(saved.error());
  store_in_cache(std::move(devices));
  return result;
}

Status set_device_trust(const HostId& host_id, TrustLevel trust) {
  auto devices = load_devices();
  auto it = std::find_if(devices.begin(), devices.end(), [&](const SavedDevice& d) { return d.host_id == host_id; });
  if (it == devices.end()) return platform::fail("device not found");
  it->trust = trust;
  if (auto saved = save_devices(devices); !saved) return saved;
  store_in_cache(std::move(devices));
  return {};
}

Status touch_device(const HostId& host_id, const StoreClock& clock) {
  auto devices = load_devices();
  auto it = std::find_if(devices.begin(), devices.end(), [&](const SavedDevice& d) { return d.host_id == host_id; });
  // An unknown host is no error here, unlike in set_device_trust: connecting to a device that was
  // not saved simply records nothing.
  if (it == devices.end()) return {};
  it->last_connected_at = unix_seconds(clock());
  if (auto saved = save_devices(devices); !saved) return saved;
  store_in_cache(std::move(devices));
  return {};
}

Status forget_device(const HostId& host_id) {
  auto devices = load_devices();
  // A host that is not saved changes nothing, not even the file.
  if (std::erase_if(devices, [&](const SavedDevice& d) { return d.host_id == host_id; }) == 0) return {};
  if (auto saved = save_devices(devices); !saved) return saved;
  store_in_cache(std::move(devices));
  return {};
}

// Clears the flag with the list, so the next load reads the file afresh and an earlier unreadable
// file does not affect later saves.
void reset_saved_devices_cache_for_test() {
  std::lock_guard lk(cache().mu);
  cache().devices.reset();
  cache().keep_aside = false;
}

}  // namespace vorlan
