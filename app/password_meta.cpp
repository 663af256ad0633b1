/*
 * Keeps the PIN's rotation record in a file and a process-wide cache, and decides when an
 * automatic rotation is due. Loading fills the cache once, and later loads are answered from it
 * without touching the file. Changes take a copy of the record, save it, and update the cache only
 * when the save succeeded.
 */
#include "app/password_meta.h"

#include <algorithm>
#include <mutex>

#include "app/password_store.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace vorlan {

namespace fs = std::filesystem;
namespace paths = platform::paths;
namespace json = platform::json;
namespace log = platform::log;
using platform::Result;
using platform::Status;

namespace {

inline constexpr log::Target kLog{"vorlan_app_lib::password_meta"};

// The mutex guards meta for one read or write at a time and is not held during file access. An
// empty meta means nothing has been loaded yet.
struct Cache {
  std::mutex mu;
  std::optional<PasswordMeta> meta;
};
Cache& cache() {
  static Cache c;
  return c;
}

void store_in_cache(const PasswordMeta& m) {
  std::lock_guard lk(cache().mu);
  cache().meta = m;
}

}  // namespace

Result<PasswordMeta> password_meta_from_json(std::string_view text) {
  auto j = json::parse(text);
  if (!j) return std::unexpected(j.error());
  auto obj = json::ObjectReader::of(*j, "PasswordMeta");
  if (!obj) return std::unexpected(obj.error());
  PasswordMeta m;
  if (const auto* v = obj->find("lastRotatedAt")) {
    auto n = json::as_uint(*v);
    if (!n) return platform::fail("field `lastRotatedAt`: {}", n.error().display());
    m.last_rotated_at = *n;
  }
  // Absent and null both leave rotation off. The number is not clamped here: a 0 is kept, and
  // auto_rotate_if_due treats it as off.
  if (const auto* v = obj->find("autoRotateDays"); v && !v->is_null()) {
    auto n = json::as_uint(*v, UINT32_MAX);
    if (!n) return platform::fail("field `autoRotateDays`: {}", n.error().display());
    m.auto_rotate_days = static_cast<std::uint32_t>(*n);
  }
  return m;
}

json::Json password_meta_to_json(const PasswordMeta& m) {
  json::Json j = json::Json::object();
  j["lastRotatedAt"] = m.last_rotated_at;
  j["autoRotateDays"] = m.auto_rotate_days ? json::Json(*m.auto_rotate_days) : json::Json(nullptr);
  return j;
}

Status save_password_meta(const PasswordMeta& m) {
  fs::path path = host_file_path(kPasswordMetaFile);
  // A bare file name has no parent, so the current directory stands in for it.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto made = paths::create_dirs(dir); !made) return std::unexpected(made.error().error);
  if (auto w = paths::write_file_atomic(path, json::dump_pretty(password_meta_to_json(m)), 0600); !w)
    return std::unexpected(w.error().error);
  return {};
}

PasswordMeta load_password_meta(const StoreClock& clock) {
  {
    // The lock ends with this block because store_in_cache takes the same non-recursive mutex
    // further down; holding it on would deadlock.
    std::lock_guard lk(cache().mu);
    if (cache().meta) return *cache().meta;
  }
  migrate_host_file(kPasswordMetaFile);
  fs::path path = host_file_path(kPasswordMetaFile);
  PasswordMeta m;
  auto text = paths::read_text_file(path, kStoreFileMaxBytes);
  if (!text) {
    // A missing file is the normal first run and stays silent; other read errors are logged, and
    // both go on with the default record.
    if (!text.error().not_found())
      kLog.warn("host.password.meta read failed", {{"error", text.error().error}, {"path", path.string()}});
  } else if (auto parsed = password_meta_from_json(*text); !parsed) {
    kLog.warn("host.password.meta parse failed, starting fresh", {{"error", parsed.error()}, {"path", path.string()}});
  } else {
    m = *parsed;
  }
  if (m.last_rotated_at == 0) {
    // The first period counts from when the record was first made.
    m.last_rotated_at = unix_seconds(clock());
    // A failed save is not fatal: the stamp is cached anyway, so the period keeps one starting
    // point within this process.
    if (auto saved = save_password_meta(m); !saved)
      kLog.warn("host.password.meta initial stamp failed", {{"error", saved.error()}});
  }
  store_in_cache(m);
  return m;
}

Status mark_rotated(const StoreClock& clock) {
  // Starts from the current record so that the rotation period survives the new stamp.
  PasswordMeta m = load_password_meta(clock);
  m.last_rotated_at = unix_seconds(clock());
  if (auto saved = save_password_meta(m); !saved) return saved;
  store_in_cache(m);
  return {};
}

Result<bool> auto_rotate_if_due(const StoreClock& clock) {
  PasswordMeta m = load_password_meta(clock);
  if (!m.auto_rotate_days || *m.auto_rotate_days == 0) return false;
  std::uint64_t now = unix_seconds(clock());
  // A clock set back before the last rotation counts as no time elapsed; the plain unsigned
  // subtraction would wrap to a huge value and rotate at once.
  std::uint64_t elapsed = now > m.last_rotated_at ? now - m.last_rotated_at : 0;
  // Widened first because the file may hold large values: 49,711 days is 4,295,030,400 seconds,
  // beyond 32 bits. With 7 days the period is 604,800, and rotation is due from exactly that
  // second on.
  std::uint64_t period = static_cast<std::uint64_t>(*m.auto_rotate_days) * 86400u;
  if (elapsed < period) return false;
  if (auto rotated = rotate_pin(clock); !rotated) return std::unexpected(rotated.error());
  kLog.info("auto-rotated host PIN", {{"days", *m.auto_rotate_days}});
  return true;
}

Result<PasswordMeta> set_auto_rotate(std::optional<std::uint32_t> days, const StoreClock& clock) {
  PasswordMeta m = load_password_meta(clock);
  // 0 becomes 1 and 1000 becomes 365. The last stamp is kept, so choosing 7 days when the last
  // rotation was 10 days ago makes the next check due.
  m.auto_rotate_days = days ? std::optional(std::clamp<std::uint32_t>(*days, 1, 365)) : std::nullopt;
  if (auto saved = save_password_meta(m); !saved) return std::unexpected(saved.error());
  store_in_cache(m);
  return m;
}

void reset_password_meta_cache_for_test() {
  std::lock_guard lk(cache().mu);
  cache().meta.reset();
}

}  // namespace vorlan
