/*
 * Creates and parses PINs, and turns a PIN plus a host ID into an Argon2 proof in PHC form that
 * the host can check. Making and checking a proof both reach Argon2 through kept_or_hashed, so
 * they share one small mutex-guarded table of earlier results, which prime_pin_proof can fill
 * ahead of time. A check parses the proof, compares its salt with the host ID, bounds its cost and
 * only then hashes. The async wrappers run the same synchronous functions on a thread pool, with
 * arguments the task owns.
 */
#include "shared/password.h"

#include <argon2.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/utf8.h"

namespace vorlan {

namespace utf8 = platform::utf8;

std::string PinError::to_string() const {
  switch (kind) {
    case Kind::WrongLength: return fmt::format("PIN uzunluğu yanlış: beklenen {} hane, {} geldi", expected, got);
    case Kind::InvalidChar:
      return fmt::format("PIN'de geçersiz karakter: '{}' (sadece 0-9 izinli)", utf8::encode(ch));
    case Kind::Hash: return fmt::format("Argon2 hash hatası: {}", text);
    case Kind::Verify: return fmt::format("Argon2 verify hatası: {}", text);
  }
  return {};
}

// Length is judged before content: "12a" reports WrongLength with got 3, while "12345a" reports
// InvalidChar for the 'a'. Three two-byte letters also make six bytes, so they fail on the
// character.
PinResult<std::string> parse_pin(std::string_view text) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = utf8::decode(text, pos);
    if (!cp) {  // an ill-formed byte stays and can only fail the checks below
      kept += text[start];
      // Counted from start, so the loop moves on by exactly one byte wherever decode left pos.
      pos = start + 1;
      continue;
    }
    if (*cp == U'-' || utf8::is_white_space(*cp)) continue;
    kept.append(text.substr(start, pos - start));
  }
  if (kept.size() != 6) return std::unexpected(PinError::wrong_length(kept.size()));
  pos = 0;
  while (pos < kept.size()) {
    auto cp = utf8::decode(kept, pos);
    // An ill-formed byte has no code point to report, so the replacement character takes its place
    // in the error.
    if (!cp) return std::unexpected(PinError::invalid_char(U'\uFFFD'));
    if (*cp < U'0' || *cp > U'9') return std::unexpected(PinError::invalid_char(*cp));
  }
  return kept;
}

namespace {

// One uniform digit: multiply a random 32-bit value by 10 and keep the high half, drawing again
// when the low half falls in the short zone at the top that would favour some digits.
char random_digit() {
  for (;;) {
    std::uint64_t m = static_cast<std::uint64_t>(randombytes_random()) * 10u;
    // 2^32 leaves remainder 6 when divided by 10, so the top 6 low halves are refused; the
    // 4294967290 left hold exactly 429496729 multiples of 10 for each digit. A draw of 0x80000000
    // gives m = 5 * 2^32: low half 0, digit '5'.
    if (static_cast<std::uint32_t>(m) <= 0xFFFFFFF9u) return static_cast<char>('0' + (m >> 32));
  }
}

}  // namespace

std::string generate_pin() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe to fall back on
  std::string pin(6, '0');
  for (auto& c : pin) c = random_digit();
  return pin;
}

// Does not check its input: "135790" gives "135-790", but fewer than three characters make the
// second substr throw std::out_of_range.
std::string format_pin(std::string_view pin) {
  return fmt::format("{}-{}", pin.substr(0, 3), pin.substr(3));
}

// ---- PHC Base64 ----

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The '=' sign gives -1 like any other foreign character, so padded Base64 is refused by the
// decoder.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string phc_b64_encode(std::string_view bytes) {
  std::string out;
  // The exact unpadded length, rounded up: 10 bytes give 42 / 3 = 14 characters, 32 bytes give 130
  // / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Goes through unsigned char because a signed char of 0x80 or more would sign-extend and spoil
  // the neighbouring bytes in v.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  // One leftover byte becomes two characters with four zero bits at the end, two leftover bytes
  // become three characters with two. The decoder insists on these zeros.
  if (bytes.size() - i == 1) {
    std::uint32_t v = byte(i) << 16;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
  }
  return out;
}

std::expected<std::string, std::string> phc_b64_decode(std::string_view text) {
  // A single character beyond a multiple of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected("invalid Base64 length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) return std::unexpected(fmt::format("invalid Base64 character '{}'", c));
    // Bits already written out stay in acc and are shifted off the top, which is well defined for
    // an unsigned type. Only the low `bits` bits still count, at most 12 at this point.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // "QQ" decodes to "A" and leaves four zero bits; "QR" would give the same byte but leaves 0001,
  // so it is refused. Each byte string thus has one accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected("non-canonical Base64 ending");
  return out;
}

// ---- PHC strings ----

namespace {

constexpr std::size_t kMaxSaltBytes = 48;
constexpr std::size_t kMaxProofChars = 256;

// The views point into the text given to parse_phc, so that text must outlive this struct. Only
// the decoded hash is owned.
struct PhcString {
  std::string_view id;
  std::optional<std::uint32_t> version;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  // Kept in its encoded form; verify_pin_proof encodes the expected salt and compares the texts.
  std::optional<std::string_view> salt;
  std::optional<std::string> hash;  // decoded
};

bool is_symbol_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_value_char(char c) { return b64_value(c) >= 0 || c == '.' || c == '-'; }

// Ten characters are enough for the largest 32-bit value. from_chars takes no sign or leading
// space, reports 4294967296 as out of range, and the ptr check refuses a tail as in "19x".
std::optional<std::uint32_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at '$', then walks the fields with i: the identifier is required, and version,
// parameters, salt and hash are each taken only if present, in that order. Whatever is left over
// at the end is an error.
std::expected<PhcString, std::string> parse_phc(std::string_view s) {
  if (s.empty()) return std::unexpected("PHC string is empty");
  if (s.size() > kMaxProofChars) return std::unexpected(fmt::format("PHC string too long ({} characters)", s.size()));
  if (s[0] != '$') return std::unexpected("PHC string must start with '$'");
  std::vector<std::string_view> fields;
  std::string_view rest = s.substr(1);
  for (;;) {
    // When no '$' is left, d is npos and substr takes the whole remainder as the last field. A
    // trailing '$' therefore yields an empty field, which is refused below.
    auto d = rest.find('$');
    fields.push_back(rest.substr(0, d));
    if (d == std::string_view::npos) break;
    rest = rest.substr(d + 1);
  }
  for (auto f : fields)
    if (f.empty()) return std::unexpected("PHC string has an empty field");
  PhcString out;
  std::size_t i = 0;
  out.id = fields[i++];
  if (out.id.size() > 32) return std::unexpected("PHC algorithm identifier too long");
  for (char c : out.id)
    if (!is_symbol_char(c)) return std::unexpected("invalid character in PHC algorithm identifier");
  if (i < fields.size() && fields[i].starts_with("v=")) {
    out.version = parse_decimal(fields[i].substr(2));
    if (!out.version) return std::unexpected("invalid PHC version field");
    ++i;
  }
  // An '=' tells parameters from a salt, since is_value_char refuses '=' in a salt. A string
  // without parameters goes straight on to the salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::string_view list = fields[i++];
    for (;;) {
      auto comma = list.find(',');
      std::string_view pair = list.substr(0, comma);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) return std::unexpected("PHC parameter without '='");
      std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (name.empty() || name.size() > 32 || value.empty() || value.size() > 64)
        return std::unexpected("invalid PHC parameter");
      for (char c : name)
        if (!is_symbol_char(c)) return std::unexpected("invalid character in PHC parameter name");
      for (char c : value)
        if (!is_value_char(c)) return std::unexpected("invalid character in PHC parameter value");
      // Refusing duplicates means that no later value can silently replace an earlier one when
      // verify_pin_proof copies them. The length limit on the whole string keeps this scan short.
      for (const auto& [n, v] : out.params)
        if (n == name) return std::unexpected(fmt::format("duplicate PHC parameter '{}'", name));
      out.params.emplace_back(name, value);
      if (comma == std::string_view::npos) break;
      list = list.substr(comma + 1);
    }
  }
  if (i < fields.size()) {
    std::string_view salt = fields[i++];
    for (char c : salt)
      if (!is_value_char(c)) return std::unexpected("invalid character in PHC salt");
    out.salt = salt;
  }
  if (i < fields.size()) {
    auto hash = phc_b64_decode(fields[i++]);
    if (!hash) return std::unexpected(fmt::format("PHC hash: {}", hash.error()));
    if (hash->size() < 10 || hash->size() > 64)
      return std::unexpected(fmt::format("PHC hash length {} out of range (10 to 64 bytes)", hash->size()));
    out.hash = std::move(*hash);
  }
  if (i < fields.size()) return std::unexpected("PHC string has too many fields");
  return out;
}

std::expected<std::string, std::string> encode_salt(std::string_view salt) {
  if (salt.size() > kMaxSaltBytes)
    return std::unexpected(fmt::format("salt too long ({} bytes, at most {})", salt.size(), kMaxSaltBytes));
  return phc_b64_encode(salt);
}

// The defaults are the cost of our own proofs; hash_pin and prime_pin_proof use them unchanged, so
// both land on the same kept entry.
struct Argon2Params {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint32_t m = kProofMemoryKiB;
  std::uint32_t t = kProofPasses;
  std::uint32_t p = kProofLanes;
  std::size_t out_len = kProofHashBytes;
};

// Produces raw bytes only: the null pointer and zero length tell Argon2 not to write its encoded
// form. The salt goes in unencoded, and a value Argon2 refuses, such as a salt under 8 bytes,
// comes back as its error text.
std::expected<std::string, std::string> argon2_raw(const Argon2Params& a, std::string_view pin,
                                                   std::string_view salt) {
  std::string out(a.out_len, '\0');
  int rc = argon2_hash(a.t, a.m, a.p, pin.data(), pin.size(), salt.data(), salt.size(), out.data(), out.size(),
                       nullptr, 0, a.type, a.version);
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  return out;
}

// A hash computed for a proof, with everything it was computed from. A few are kept, since one
// program is a host (its own ID and PIN) and a viewer (the hosts it connects to) at once.
struct KeptHash {
  std::string host;
  std::string pin;
  Argon2Params params;
  std::string hash;
  std::uint64_t used = 0;

  // Must compare everything that affects the hash. A field added to Argon2Params but not here
  // would let a hash made under other settings be returned.
  bool same_input(std::string_view h, std::string_view p, const Argon2Params& a) const {
    return host == h && pin == p && params.type == a.type && params.version == a.version && params.m == a.m &&
           params.t == a.t && params.p == a.p && params.out_len == a.out_len;
  }
};

struct KeptHashes {
  // Guards the slots and the clock. The clock rises with each use, so the smallest `used` marks
  // the slot idle longest.
  std::mutex mu;
  std::array<std::optional<KeptHash>, 4> slots;
  std::uint64_t clock = 0;
};

KeptHashes& kept_hashes() {
  static KeptHashes k;
  return k;
}

// The Argon2 hash of `pin` salted with `host` under `a`, reused when it was computed before from
// the same. Hashing happens outside the lock; the least recently used slot makes room.
std::expected<std::string, std::string> kept_or_hashed(const Argon2Params& a, std::string_view host,
                                                       std::string_view pin) {
  // Two threads that miss at once both hash and may store equal entries in two slots; that costs
  // time and a slot but does not change the result.
  auto& k = kept_hashes();
  {
    std::lock_guard lk(k.mu);
    for (auto& slot : k.slots) {
      if (slot && slot->same_input(host, pin, a)) {
        slot->used = ++k.clock;
        // The copy is made while the lock is held, because another thread may replace this slot as
        // soon as it is released.
        return slot->hash;
      }
    }
  }
  auto hash = argon2_raw(a, pin, host);
  if (!hash) return hash;
  std::lock_guard lk(k.mu);
  // An empty slot ends the search at once. With all four full and last used at 5, 2, 7 and 3, the
  // second one is replaced.
  auto* oldest = &k.slots[0];
  for (auto& slot : k.slots) {
    if (!slot) {
      oldest = &slot;
      break;
    }
    if (slot->used < (*oldest)->used) oldest = &slot;
  }
  if (*oldest) {
    // Wiped before the assignment below, which may free the old buffers or overwrite only part of
    // them. Unlike a plain memset, sodium_memzero is not optimized away.
    sodium_memzero((*oldest)->pin.data(), (*oldest)->pin.size());
    sodium_memzero((*oldest)->hash.data(), (*oldest)->hash.size());
  }
  *oldest = KeptHash{std::string(host), std::string(pin), a, *hash, ++k.clock};
  return hash;
}

}  // namespace

// The salt is encoded for the text but hashed as given. Encoding comes first, so a salt over 48
// bytes fails before any hashing.
PinResult<std::string> hash_pin(std::string_view pin, std::string_view salt) {
  auto salt_b64 = encode_salt(salt);
  if (!salt_b64) return std::unexpected(PinError::hash(fmt::format("salt encode: {}", salt_b64.error())));
  auto hash = kept_or_hashed(Argon2Params{}, salt, pin);
  if (!hash) return std::unexpected(PinError::hash(hash.error()));
  // The literal v=19 is 0x13, the version Argon2Params uses by default; the algorithm name and
  // version here must change together with those defaults.
  return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", kProofMemoryKiB, kProofPasses, kProofLanes, *salt_b64,
                     phc_b64_encode(*hash));
}

PinResult<bool> verify_pin_proof(const HostId& host_id, std::string_view pin, std::string_view proof) {
  auto phc = parse_phc(proof);
  if (!phc) return std::unexpected(PinError::verify(phc.error()));
  auto expected_salt = encode_salt(host_id.str());
  if (!expected_salt) return std::unexpected(PinError::hash(fmt::format("salt encode: {}", expected_salt.error())));
  // Another host's proof, or one without its parts, never matches; nothing is hashed for it.
  if (!phc->salt || *phc->salt != *expected_salt) return false;
  if (!phc->hash) return false;

  // Starts from our own settings, so a version or parameter the proof leaves out takes our value.
  Argon2Params a;
  if (phc->id == "argon2id")
    a.type = Argon2_id;
  else if (phc->id == "argon2i")
    a.type = Argon2_i;
  else if (phc->id == "argon2d")
    a.type = Argon2_d;
  else
    return std::unexpected(PinError::verify(fmt::format("unknown algorithm '{}'", phc->id)));
  if (phc->version) {
    if (*phc->version == 19)
      a.version = ARGON2_VERSION_13;
    else if (*phc->version == 16)
      a.version = ARGON2_VERSION_10;
    else
      return std::unexpected(PinError::verify(fmt::format("unsupported version {}", *phc->version)));
  }
  for (const auto& [name, value] : phc->params) {
    // Maps the name to the field it sets; a null slot means an unknown name, which is an error and
    // is not skipped.
    std::uint32_t* slot = name == "m" ? &a.m : name == "t" ? &a.t : name == "p" ? &a.p : nullptr;
    if (!slot) return std::unexpected(PinError::verify(fmt::format("unknown parameter '{}'", name)));
    auto v = parse_decimal(value);
    if (!v) return std::unexpected(PinError::verify(fmt::format("invalid value for parameter '{}'", name)));
    *slot = *v;
  }
  // Argon2 mixes the output length into its result, so the length must be known before hashing.
  // The check below then holds it to 32.
  a.out_len = phc->hash->size();
  // The proof names its own cost; hold it to what our own proofs cost.
  if (a.m > kVerifyMaxMemoryKiB || a.t > kVerifyMaxPasses || a.p != kProofLanes || a.out_len != kProofHashBytes)
    return std::unexpected(PinError::verify(fmt::format(
        "parameters out of bounds: m={},t={},p={}, {}-byte hash (allowed: m<={}, t<={}, p={}, {}-byte hash)", a.m,
        a.t, a.p, a.out_len, kVerifyMaxMemoryKiB, kVerifyMaxPasses, kProofLanes, kProofHashBytes)));

  auto hash = kept_or_hashed(a, host_id.str(), pin);
  if (!hash) return std::unexpected(PinError::verify(hash.error()));
  // Compares in constant time, so the duration does not tell how many leading bytes match. Both
  // sides are 32 bytes here, as the bounds check requires.
  return sodium_memcmp(hash->data(), phc->hash->data(), hash->size()) == 0;
}

// The result is dropped; what matters is the entry left in the table, which a later check finds if
// the proof states our default parameters.
PinResult<void> prime_pin_proof(const HostId& host_id, std::string_view pin) {
  auto hash = kept_or_hashed(Argon2Params{}, host_id.str(), pin);
  if (!hash) return std::unexpected(PinError::hash(hash.error()));
  return {};
}

namespace {

// Takes fn by value so that it lives in the coroutine frame; a reference could dangle by the time
// the pool runs it.
template <class R, class F>
platform::runtime::Task<R> call(F fn) {
  co_return fn();
}

// Runs `fn` on `pool` and resumes the caller on its own executor with the result. Not a
// coroutine itself: the function object goes straight into the frame of `call`, which starts on
// the pool. (The kit's spawn_blocking builds a capturing lambda inside a co_await expression,
// which GCC 12 destroys twice when the result is not trivially destructible.)
template <class R, class F>
platform::runtime::Task<R> on_blocking_pool(boost::asio::thread_pool& pool, F fn) {
  return boost::asio::co_spawn(pool.get_executor(), call<R>(std::move(fn)), boost::asio::use_awaitable);
}

}  // namespace

platform::runtime::Task<PinResult<std::string>> hash_pin_async(boost::asio::thread_pool& pool, std::string pin,
                                                                std::string salt) {
  // This function returns before the hashing is done, so the strings are moved into the lambda and
  // do not depend on the parameters.
  return on_blocking_pool<PinResult<std::string>>(
      pool, [pin = std::move(pin), salt = std::move(salt)] { return hash_pin(pin, salt); });
}

platform::runtime::Task<PinResult<bool>> verify_pin_proof_async(boost::asio::thread_pool& pool, HostId host_id,
                                                                 std::string pin, std::string proof) {
  return on_blocking_pool<PinResult<bool>>(
      pool, [host_id = std::move(host_id), pin = std::move(pin), proof = std::move(proof)] {
        return verify_pin_proof(host_id, pin, proof);
      });
}

}  // namespace vorlan
