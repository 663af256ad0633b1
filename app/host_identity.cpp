/*
 * Supplies the machine's ten-digit host ID and keeps it the same for the life of the process. The
 * first call to load_or_create_host_id reads host.id, or makes and stores a new ID; later calls
 * return the cached value without touching the disk. A mutex guards the cache throughout.
 */
#include "app/host_identity.h"

#include <mutex>
#include <optional>
#include <variant>

#include "app/host_paths.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/runtime/utf8.h"
#include "shared/password.h"

namespace vorlan {
namespace {

namespace log = platform::log;
namespace paths = platform::paths;

inline constexpr log::Target kLog{"vorlan_app_lib::host_identity"};

// The mutex and the cell are function-local statics, so they are built on first use, whatever the
// order of static initialisation.
std::mutex& cache_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<HostId>& cache() {
  static std::optional<HostId> id;
  return id;
}

// Ten digits, each uniform over 0-9 from the system's secure source; a leading 0 is allowed.
std::string random_host_digits() {
  std::string digits = generate_pin() + generate_pin();
  // Cuts the two joined PINs to ten digits. Together they must hold at least ten, since resize
  // would pad a shorter string with null characters.
  digits.resize(10);
  return digits;
}

HostId read_or_create() {
  // Must come before the read, so that an ID from the old per-user place is found and kept.
  migrate_host_file("host.id");
  const auto path = host_file_path("host.id");
  if (auto text = paths::read_text_file(path, kStoreFileMaxBytes)) {
    auto parsed = HostId::parse(platform::utf8::trim(*text));
    if (auto* id = std::get_if<HostId>(&parsed)) {
      kLog.debug("host.id diskten yüklendi", {{"id", *id}});
      return *id;
    }
    // A file that does not parse is not fatal: control falls through and the new ID is written to
    // the same path.
    kLog.warn("host.id içeriği bozuk, yeni ID üretilecek",
              {{"error", std::get<HostIdError>(parsed).to_string()}, {"path", path.string()}});
  }
  HostId fresh = HostId::from_digits_unchecked(random_host_digits());
  if (auto made = paths::create_dirs(path.parent_path()); !made) {
    kLog.warn("host.id parent dir oluşturulamadı, in-memory ID kullanılacak", {{"error", made.error().error.chain()}});
    // The caller caches this value, so the ID still holds for the rest of the run.
    return fresh;
  }
  if (auto written = paths::write_file_atomic(path, fresh.str(), 0644); !written) {
    kLog.warn("host.id yazılamadı, in-memory ID kullanılacak (restart'ta yeniden üretilir)",
              {{"error", written.error().error.chain()}, {"path", path.string()}});
  } else {
    kLog.info("yeni host.id yazıldı", {{"fresh", fresh}, {"path", path.string()}});
  }
  return fresh;
}

}  // namespace

HostId load_or_create_host_id() {
  // Held during the disk work too, so two first callers cannot each make a different ID.
  std::lock_guard lk(cache_mu());
  if (!cache()) cache() = read_or_create();
  return *cache();
}

void reset_host_id_for_test() {
  std::lock_guard lk(cache_mu());
  cache().reset();
}

}  // namespace vorlan
