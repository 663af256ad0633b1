#include "platform/protect/protect.h"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <optional>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/protect/secret_service.h"

namespace vorlan::platform::protect {

namespace {

namespace fs = std::filesystem;
namespace log = platform::log;

constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;

// Key bytes that are wiped when they go.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

Status init_sodium() {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  return {};
}

Result<std::unique_ptr<Key>> read_key(const fs::path& key_file) {
  auto data = paths::read_file(key_file, 4096);
  if (!data) return fail(data.error().error.context("protection key unreadable"));
  auto key = std::make_unique<Key>();
  bool ok = data->size() == kKeyBytes;
  if (ok) std::copy(data->begin(), data->end(), key->bytes.begin());
  sodium_memzero(data->data(), data->size());
  if (!ok) return fail("protection key {} is damaged ({} bytes, expected {})", key_file.string(), data->size(), kKeyBytes);
  return key;
}

// The key in `key_file`, made when no file is there yet. Two processes making it at the same
// moment agree on one: the key is written under a name of its own and linked into place only
// when nothing is there yet.
Result<std::unique_ptr<Key>> read_or_create_key(const fs::path& key_file) {
  if (paths::exists_no_follow(key_file)) return read_key(key_file);
  if (key_file.has_parent_path()) {
    if (auto st = paths::create_dirs(key_file.parent_path()); !st)
      return fail(st.error().error.context("protection key folder could not be created"));
  }
  Key fresh;
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  fs::path staged = key_file;
  staged += fmt::format(".new-{}-{:08x}", ::getpid(), randombytes_random());
  auto written = paths::write_file_atomic(
      staged, std::string_view(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size()), 0600);
  if (!written) return fail(written.error().error.context("protection key could not be written"));
  auto placed = paths::rename_no_replace(staged, key_file);
  if (!placed) {
    ::unlink(staged.c_str());
    if (placed.error().code != EEXIST)
      return fail(placed.error().error.context("protection key could not be written"));
  }
  return read_key(key_file);
}

constexpr log::Target kLog{"vorlan::protect"};

// Logs where the key is kept, once per place and process.
void note_store(bool secret_service, const fs::path& key_file) {
  static std::atomic<bool> told_service{false}, told_file{false};
  if (secret_service) {
    if (!told_service.exchange(true))
      kLog.info("protection key kept in the Secret Service", {{"key_file", key_file.string()}});
  } else if (!told_file.exchange(true)) {
    kLog.info("protection key kept in a key file (no Secret Service in this session)", {{"path", key_file.string()}});
  }
}

Result<std::unique_ptr<Key>> key_from_secret(const std::string& secret, const fs::path& key_file) {
  auto bytes = from_base64(secret);
  auto key = std::make_unique<Key>();
  const bool ok = bytes && bytes->size() == kKeyBytes;
  if (ok) std::copy(bytes->begin(), bytes->end(), key->bytes.begin());
  if (bytes) sodium_memzero(bytes->data(), bytes->size());
  if (!ok) return fail("protection key of {} in the Secret Service is damaged", key_file.string());
  return key;
}

// The marker beside the key file that says the key lives in the Secret Service. It is what
// keeps a later session without the service (none on the bus, locked, failing) from making a
// fresh key file: data sealed earlier would never open again, and new data would be sealed
// under a second key.
fs::path service_marker(const fs::path& key_file) {
  fs::path marker = key_file;
  marker += ".in-secret-service";
  return marker;
}

Status write_service_marker(const fs::path& key_file) {
  const fs::path marker = service_marker(key_file);
  if (paths::exists_no_follow(marker)) return {};
  if (marker.has_parent_path()) {
    if (auto st = paths::create_dirs(marker.parent_path()); !st)
      return fail(st.error().error.context("Secret Service marker folder could not be created"));
  }
  auto written = paths::write_file_atomic(
      marker, "The protection key for this folder is kept in the user's Secret Service.\n", 0600);
  if (!written) return fail(written.error().error.context("Secret Service marker could not be written"));
  return {};
}

// The key from the Secret Service. Not there yet: a key file left from before is moved in (and
// removed once stored and marked), else a fresh key is made when `create`. None: the service
// could not be used, and the key file serves (the reason is logged).
std::optional<Result<std::unique_ptr<Key>>> secret_service_key(const fs::path& key_file, bool create) {
  if (!secret_service_present()) return std::nullopt;
  auto found = secret_lookup(key_file);
  if (!found) {
    kLog.warn("Secret Service unusable, the key file serves", {{"error", found.error()}});
    return std::nullopt;
  }
  if (*found) {
    note_store(true, key_file);
    // A key stored before the marker existed: mark it now.
    if (auto marked = write_service_marker(key_file); !marked)
      kLog.warn("Secret Service marker could not be written", {{"error", marked.error()}});
    return key_from_secret(**found, key_file);
  }
  const bool have_file = paths::exists_no_follow(key_file);
  if (!have_file && !create) return std::nullopt;
  // Marked, yet the service answers without the key (another keyring, or a locked one that
  // hides its items): no second key is made.
  if (!have_file && paths::exists_no_follow(service_marker(key_file))) return std::nullopt;
  std::unique_ptr<Key> key;
  if (have_file) {
    auto read = read_key(key_file);
    if (!read) return std::optional<Result<std::unique_ptr<Key>>>(fail(read.error()));
    key = std::move(*read);
  } else {
    key = std::make_unique<Key>();
    randombytes_buf(key->bytes.data(), key->bytes.size());
  }
  std::string secret = to_base64(std::string_view(reinterpret_cast<const char*>(key->bytes.data()), kKeyBytes));
  auto stored = secret_store(key_file, secret);
  sodium_memzero(secret.data(), secret.size());
  if (!stored) {
    kLog.warn("Secret Service unusable, the key file serves", {{"error", stored.error()}});
    if (have_file) return std::optional<Result<std::unique_ptr<Key>>>(std::move(key));
    return std::nullopt;
  }
  if (auto marked = write_service_marker(key_file); !marked) {
    // Unmarked, a later session without the service would make a second key: a key file stays
    // where it is, and a fresh key is not used.
    kLog.warn("Secret Service marker could not be written", {{"error", marked.error()}});
    if (have_file) return std::optional<Result<std::unique_ptr<Key>>>(std::move(key));
    return std::optional<Result<std::unique_ptr<Key>>>(fail(marked.error()));
  }
  if (have_file) {
    ::unlink(key_file.c_str());
    kLog.info("protection key moved from its key file into the Secret Service", {{"path", key_file.string()}});
  }
  note_store(true, key_file);
  return std::optional<Result<std::unique_ptr<Key>>>(std::move(key));
}

Result<std::unique_ptr<Key>> key_for(const fs::path& key_file, bool create) {
  if (auto from_service = secret_service_key(key_file, create)) return std::move(*from_service);
  // Marked: the key is in the service, and none is made here. A key file beside the marker (its
  // removal after the move failed) holds that same key and still serves.
  const fs::path marker = service_marker(key_file);
  if (paths::exists_no_follow(marker) && !paths::exists_no_follow(key_file)) {
    kLog.error(
        "protection key is kept in the Secret Service, which does not give it in this session; no new key is made",
        {{"marker", marker.string()}});
    return fail(
        "protection key is kept in the Secret Service, which does not give it in this session (not running, locked "
        "or failing); no new key is made, so data sealed earlier stays openable once the service is back ({})",
        marker.string());
  }
  auto key = create ? read_or_create_key(key_file) : read_key(key_file);
  if (key) note_store(false, key_file);
  return key;
}

}  // namespace

Result<std::string> protect(const fs::path& key_file, std::string_view data) {
  if (auto st = init_sodium(); !st) return fail(st.error());
  auto key = key_for(key_file, true);
  if (!key) return fail(key.error());
  std::string blob(1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + data.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kVersion;
  unsigned char* nonce = out + 1;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(data.data()),
                        data.size(), nonce, (*key)->bytes.data());
  return blob;
}

Result<std::string> unprotect(const fs::path& key_file, std::string_view blob) {
  if (auto st = init_sodium(); !st) return fail(st.error());
  constexpr std::size_t overhead = 1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (blob.size() < overhead) return fail("protected data too short ({} bytes)", blob.size());
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  if (in[0] != kVersion) return fail("protected data has unknown version {}", static_cast<unsigned>(in[0]));
  auto key = key_for(key_file, false);
  if (!key) return fail(key.error());
  const unsigned char* nonce = in + 1;
  const unsigned char* boxed = nonce + crypto_secretbox_NONCEBYTES;
  std::string plain(blob.size() - overhead, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), boxed,
                                 blob.size() - 1 - crypto_secretbox_NONCEBYTES, nonce, (*key)->bytes.data()) != 0)
    return fail("protected data does not open with this user's key");
  return plain;
}

std::string to_base64(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> from_base64(std::string_view text) {
  if (auto st = init_sodium(); !st) return fail(st.error());
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("invalid Base64");
  out.resize(len);
  return out;
}

}  // namespace vorlan::platform::protect
