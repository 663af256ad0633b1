#include "app/password_store.h"

#include <mutex>
#include <optional>

#include "app/password_meta.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/runtime/utf8.h"
#include "shared/password.h"

namespace vorlan {

namespace fs = std::filesystem;
namespace paths = platform::paths;
namespace log = platform::log;
using platform::Result;
using platform::Status;

namespace {

inline constexpr log::Target kLog{"vorlan_app_lib::password_store"};

struct Slot {
  std::mutex mu;
  std::optional<std::string> pin;
};
Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

Status write_pin(std::string_view pin) {
  fs::path path = host_file_path(kPasswordFile);
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto made = paths::create_dirs(dir); !made) {
    kLog.warn("host.password parent dir oluşturulamadı", {{"error", made.error().error}});
    return std::unexpected(made.error().error);
  }
  // Owner-only from the first byte on; a crash leaves the old PIN or the new one, never half.
  if (auto w = paths::write_file_atomic(path, pin, 0600); !w) {
    kLog.warn("host.password yazılamadı", {{"error", w.error().error}, {"path", path.string()}});
    return std::unexpected(w.error().error);
  }
  return {};
}

Result<std::string> load_or_generate_pin() {
  // The whole look-up runs under the slot's lock, so a rotation never lands between the read
  // of the file and the slot's update.
  std::lock_guard lk(slot().mu);
  if (slot().pin) return *slot().pin;
  migrate_host_file(kPasswordFile);
  fs::path path = host_file_path(kPasswordFile);
  std::optional<std::string> pin;
  if (auto text = paths::read_text_file(path, kStoreFileMaxBytes)) {
    auto parsed = parse_pin(platform::utf8::trim(*text));
    if (parsed)
      pin = std::move(*parsed);
    else
      kLog.warn("host.password içeriği bozuk, yeni PIN üretilecek",
                {{"error", parsed.error().to_string()}, {"path", path.string()}});
  }
  if (!pin) {
    std::string fresh = generate_pin();
    if (auto w = write_pin(fresh); !w) return std::unexpected(w.error());
    kLog.info("yeni host.password yazıldı", {{"path", path.string()}});
    pin = std::move(fresh);
  }
  slot().pin = *pin;
  return *pin;
}

Result<std::string> rotate_pin(const StoreClock& clock) {
  // The slot's lock is held from the write of the file through the metadata update (slot before
  // metadata, never the other way round): two rotations at once leave the file and the slot
  // with the same PIN.
  std::lock_guard lk(slot().mu);
  std::string fresh = generate_pin();
  if (auto w = write_pin(fresh); !w) return std::unexpected(w.error());
  slot().pin = fresh;
  if (auto marked = mark_rotated(clock); !marked)
    kLog.warn("host.password.meta mark_rotated başarısız (PIN yine de güncellendi)", {{"error", marked.error()}});
  kLog.info("host.password döndürüldü", {{"path", host_file_path(kPasswordFile).string()}});
  return fresh;
}

void reset_pin_slot_for_test() {
  std::lock_guard lk(slot().mu);
  slot().pin.reset();
}

}  // namespace vorlan
