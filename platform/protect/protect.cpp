#include "platform/protect/protect.h"

#include <sodium.h>
#include <unistd.h>

#include <array>

#include "platform/paths/paths.h"

namespace vorlan::platform::protect {

namespace {

namespace fs = std::filesystem;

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

}  // namespace

Result<std::string> protect(const fs::path& key_file, std::string_view data) {
  if (auto st = init_sodium(); !st) return fail(st.error());
  auto key = read_or_create_key(key_file);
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
  auto key = read_key(key_file);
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
