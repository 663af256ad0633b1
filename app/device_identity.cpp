/*
 * Finds or makes the UUID that names this installation and keeps it in one mutex-guarded slot for
 * the rest of the process. A load goes from the slot to the file to a fresh UUID, and its result
 * ends up in the slot, so later calls touch no disk. A file that cannot be read, holds no UUID or
 * cannot be written does not fail the load.
 */
#include "app/device_identity.h"

#include <sodium.h>

#include <array>
#include <mutex>
#include <optional>

#include "app/host_paths.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace fs = std::filesystem;
namespace paths = platform::paths;
namespace log = platform::log;

namespace {

inline constexpr log::Target kLog{"vorlan_app_lib::device_identity"};

struct Slot {
  std::mutex mu;
  std::optional<std::string> id;
};
Slot& slot() {
  static Slot s;
  return s;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Hyphens must stand at 8, 13, 18 and 23 and hex digits at the other 32 places. The version and
// variant digits are not looked at, so any 128-bit value passes.
bool is_hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

}  // namespace

bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s)
      if (!is_hex(c)) return false;
    return true;
  }
  // 36 characters plus two braces. The size test comes first, so front() and back() never see an
  // empty view.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return is_hyphenated(s.substr(1, 36));
  if (s.starts_with("urn:uuid:")) return is_hyphenated(s.substr(9));
  return is_hyphenated(s);
}

std::string new_uuid_v4() {
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe to fall back on
  std::array<unsigned char, 16> b;
  randombytes_buf(b.data(), b.size());
  // Only the top bits are replaced, the rest stay random: 0xFF here becomes 0x4F, and 0xFF in byte
  // 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Each byte gives two digits, so hyphens before bytes 4, 6, 8 and 10 land at text positions 8,
    // 13, 18 and 23, where is_hyphenated expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

platform::Result<std::string> load_or_create_device_id() {
  {
    // The lock is not held during the file work below. The second look at the slot at the end
    // makes concurrent first callers return the same ID.
    std::lock_guard lk(slot().mu);
    if (slot().id) return *slot().id;
  }
  auto dir = user_data_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path path = *dir / kDeviceIdFile;
  if (!path.has_parent_path()) return platform::fail("device.id path parent None");

  std::optional<std::string> id;
  if (auto text = paths::read_text_file(path, kStoreFileMaxBytes)) {
    std::string_view trimmed = platform::utf8::trim(*text);
    if (is_uuid_text(trimmed)) {
      kLog.debug("device.id diskten yüklendi", {{"trimmed", trimmed}});
      id = std::string(trimmed);
    } else {
      kLog.warn("device.id içeriği bozuk, yeni ID üretilecek", {{"path", path.string()}});
    }
  }
  if (!id) {
    std::string fresh = new_uuid_v4();
    if (auto made = paths::create_dirs(path.parent_path()); !made) {
      kLog.warn("device.id parent dir oluşturulamadı, in-memory ID kullanılacak", {{"error", made.error().error}});
    } else if (auto w = paths::write_file_atomic(path, fresh, 0600); !w) {
      kLog.warn("device.id yazılamadı, in-memory ID kullanılacak (restart'ta yeniden üretilir)",
                {{"error", w.error().error}, {"path", path.string()}});
    } else {
      kLog.info("yeni device.id yazıldı", {{"fresh", fresh}, {"path", path.string()}});
    }
    id = std::move(fresh);
  }
  std::lock_guard lk(slot().mu);
  if (!slot().id) slot().id = std::move(*id);  // the first ID in the slot stays for the run
  return *slot().id;
}

void reset_device_id_for_test() {
  std::lock_guard lk(slot().mu);
  slot().id.reset();
}

}  // namespace vorlan
