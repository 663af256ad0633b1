#pragma once
// Host PINs and the password proof.
//
// A PIN is six ASCII digits, shown as ddd-ddd. A viewer that knows it proves so with an Argon2id
// hash of the PIN salted with the host ID's ten digits, written as a PHC string:
//   $argon2id$v=19$m=19456,t=2,p=1$<salt b64>$<hash b64>
// The host recomputes the hash with the parameters the proof states, within fixed bounds so a
// viewer cannot make the host spend more memory or time than a proof of ours costs.
//
// Hashing takes ~19 MiB and tens of milliseconds: call the synchronous functions from the
// blocking pool only; tasks on the runtime use the *_async wrappers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "platform/runtime/runtime.h"
#include "shared/host_id.h"

namespace vorlan {

struct PinError {
  enum class Kind { WrongLength, InvalidChar, Hash, Verify };
  Kind kind;
  std::size_t expected = 6;  // WrongLength
  std::size_t got = 0;       // WrongLength
  char32_t ch = 0;           // InvalidChar
  std::string text;          // Hash, Verify

  static PinError wrong_length(std::size_t got) { return {Kind::WrongLength, 6, got, 0, {}}; }
  static PinError invalid_char(char32_t c) { return {Kind::InvalidChar, 6, 0, c, {}}; }
  static PinError hash(std::string t) { return {Kind::Hash, 6, 0, 0, std::move(t)}; }
  static PinError verify(std::string t) { return {Kind::Verify, 6, 0, 0, std::move(t)}; }

  // The display text, as commands show it and logs record it.
  std::string to_string() const;
  bool operator==(const PinError&) const = default;
};

template <class T>
using PinResult = std::expected<T, PinError>;

// The proof's fixed parameters.
inline constexpr std::uint32_t kProofMemoryKiB = 19456;
inline constexpr std::uint32_t kProofPasses = 2;
inline constexpr std::uint32_t kProofLanes = 1;
inline constexpr std::size_t kProofHashBytes = 32;
// The most a proof may ask of the host's check.
inline constexpr std::uint32_t kVerifyMaxMemoryKiB = 19456;
inline constexpr std::uint32_t kVerifyMaxPasses = 3;

// Drops Unicode white space and '-' anywhere, then requires 6 bytes, then 6 ASCII digits.
PinResult<std::string> parse_pin(std::string_view text);

// Six uniformly drawn digits from the system's secure random source; may start with '0'.
std::string generate_pin();

// "ddd-ddd".
std::string format_pin(std::string_view pin);

// The proof for `pin` with `salt` (the host ID's ten digits). Deterministic; the hash is kept (see
// verify_pin_proof).
PinResult<std::string> hash_pin(std::string_view pin, std::string_view salt);

// Whether `proof` proves `pin` for `host_id`. A wrong PIN or another host's proof is false, not an
// error; a malformed proof, an unknown algorithm or version, or parameters beyond the bounds are
// a Verify error.
//
// The hash depends only on the host ID, the PIN and the parameters, so the last few computed are
// kept in memory with what they were computed from, for hash_pin and for this check alike: a
// host warms its own with prime_pin_proof when it starts, and a viewer's proof is then checked
// without hashing while the viewer waits; a viewer that connects again to the same host with the
// same PIN has its proof at once. The proof's own hash is compared every time.
PinResult<bool> verify_pin_proof(const HostId& host_id, std::string_view pin, std::string_view proof);

// Computes and keeps the hash that a proof of ours for `pin` and `host_id` is compared with.
// Thread-safe; hashes like hash_pin (blocking pool only).
PinResult<void> prime_pin_proof(const HostId& host_id, std::string_view pin);

// The same on the blocking pool, for tasks on the runtime's workers.
platform::runtime::Task<PinResult<std::string>> hash_pin_async(boost::asio::thread_pool& pool, std::string pin,
                                                                std::string salt);
platform::runtime::Task<PinResult<bool>> verify_pin_proof_async(boost::asio::thread_pool& pool, HostId host_id,
                                                                 std::string pin, std::string proof);

// The PHC string format's Base64: standard alphabet, no padding. Decoding accepts only the
// canonical form (no stray bits in the last character).
std::string phc_b64_encode(std::string_view bytes);
std::expected<std::string, std::string> phc_b64_decode(std::string_view text);

}  // namespace vorlan
