/*
 * Checks the PIN and proof code from input text to verified answer: PINs are parsed, formatted and
 * generated, hashed with the host ID as salt into an Argon2id PHC string, and such strings are
 * verified for a host and PIN. One known proof and live runs of the argon2 tool serve as outside
 * references, so a mistake shared by hashing and verifying would still show. Verification may
 * reuse hashes kept by earlier calls, and one test primes them on purpose. The last test runs the
 * coroutine wrappers against a deliberately blocked pool.
 */
#include "shared/password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <latch>
#include <optional>
#include <variant>

#include "tests/support/run_command.h"

namespace vorlan {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Accepts the forms HostId::parse does, such as 111-222-3334; an invalid ID makes std::get throw
// and fails the test.
HostId host(std::string_view digits) { return std::get<HostId>(HostId::parse(digits)); }

// ---- parse_pin ----

struct PinCase {
  const char* name;
  std::string input;
  std::variant<std::string, PinError> want;
};

class ParsePin : public ::testing::TestWithParam<PinCase> {};

TEST_P(ParsePin, NormalizesOrFails) {
  const auto& c = GetParam();
  auto got = parse_pin(c.input);
  if (auto* pin = std::get_if<std::string>(&c.want)) {
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, *pin);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), std::get<PinError>(c.want));
  }
}

// Spaces and ASCII dashes go first, then bytes are counted, then characters checked. Two fullwidth
// digits are 6 bytes, so they pass the length check and fail on U+FF11, while six of them fail as
// length 18; an en dash adds 3 bytes to give 9. The lone byte 0xff is not valid UTF-8 and is
// reported as the replacement character U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePin,
    ::testing::Values(PinCase{"plain", "123456", "123456"}, PinCase{"leading_zero", "012345", "012345"},
                      PinCase{"display_form", "123-456", "123456"}, PinCase{"space_groups", "123 456", "123456"},
                      PinCase{"line_end", "123456\n", "123456"}, PinCase{"padded", "  123 456\r\n", "123456"},
                      PinCase{"unicode_spaces", "\u00A0123\u3000456\u2028", "123456"},
                      PinCase{"dashes_anywhere", "-1-2-3-4-5-6-", "123456"},
                      PinCase{"empty", "", PinError::wrong_length(0)},
                      PinCase{"five", "12345", PinError::wrong_length(5)},
                      PinCase{"seven", "1234567", PinError::wrong_length(7)},
                      PinCase{"en_dash_kept", "123\u2013456", PinError::wrong_length(9)},
                      PinCase{"fullwidth_two_digits_six_bytes", "\uFF11\uFF12", PinError::invalid_char(U'\uFF11')},
                      PinCase{"fullwidth_six_digits", "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", PinError::wrong_length(18)},
                      PinCase{"letter_inside", "12a456", PinError::invalid_char(U'a')},
                      PinCase{"letters", "abcdef", PinError::invalid_char(U'a')},
                      PinCase{"non_ascii_in_six_bytes", "1234\u00e9", PinError::invalid_char(U'\u00e9')},
                      PinCase{"ill_formed_byte", std::string("12345\xff"), PinError::invalid_char(U'\uFFFD')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PinText, ErrorTexts) {
  EXPECT_EQ(PinError::wrong_length(7).to_string(), "PIN uzunluğu yanlış: beklenen 6 hane, 7 geldi");
  EXPECT_EQ(PinError::invalid_char(U'x').to_string(), "PIN'de geçersiz karakter: 'x' (sadece 0-9 izinli)");
  EXPECT_EQ(PinError::hash("boom").to_string(), "Argon2 hash hatası: boom");
  EXPECT_EQ(PinError::verify("bad").to_string(), "Argon2 verify hatası: bad");
}

TEST(PinText, FormatKeepsLeadingZero) {
  EXPECT_EQ(format_pin("123456"), "123-456");
  EXPECT_EQ(format_pin("012345"), "012-345");
  EXPECT_EQ(format_pin("000000"), "000-000");
}

TEST(GeneratePin, SixDigitsEveryDigitUniformLeadingZeroKept) {
  // 5000 PINs give 30000 digits, 3000 expected of each. The chance that none starts with 0 is
  // 0.9^5000, about 1e-229, so the leading_zero_seen check does not fail by bad luck.
  constexpr int kPins = 5000;
  std::array<int, 10> counts{};
  bool leading_zero_seen = false;
  for (int i = 0; i < kPins; ++i) {
    auto pin = generate_pin();
    ASSERT_EQ(pin.size(), 6u);
    for (char c : pin) {
      // Must stop the test on failure: c - '0' indexes the ten counters below, and another
      // character would reach outside the array.
      ASSERT_TRUE(c >= '0' && c <= '9') << pin;
      ++counts[c - '0'];
    }
    if (pin[0] == '0') {
      leading_zero_seen = true;
      EXPECT_EQ(parse_pin(pin).value(), pin);
      EXPECT_EQ(format_pin(pin)[0], '0');
    }
  }
  EXPECT_TRUE(leading_zero_seen);
  // Chi-square with 9 degrees of freedom: 45 lies beyond the one-in-a-million tail, so only a
  // real skew (a digit missing or favoured) fails here.
  double expected = kPins * 6 / 10.0, chi2 = 0;
  // Each digit adds its squared deviation over the expected count: 3300 hits instead of 3000 add
  // 300 * 300 / 3000 = 30, and a digit that never appears adds 3000 by itself.
  for (int n : counts) chi2 += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi2, 45.0);
}

// ---- hash_pin ----

// Made with Debian's argon2 tool: printf %s 123456 | argon2 1234567890 -id -t 2 -k 19456 -p 1 -l 32 -e
constexpr std::string_view kKnownProof =
    "$argon2id$v=19$m=19456,t=2,p=1$MTIzNDU2Nzg5MA$2sOpZCLiYcN5WWl39Zq47wotc7BNuGmXNH6xnhCZ1tU";

// The salt is the host ID, not random bytes, so the viewer and the host can each derive the same
// string from ID and PIN. Equal inputs must therefore give equal output.
TEST(HashPin, DeterministicPhcStringOfFixedShape) {
  auto a = hash_pin("123456", "1234567890");
  auto b = hash_pin("123456", "1234567890");
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(*a, *b);
  // 31 characters of prefix up to the salt, 14 for the ten salt bytes, one '$' and 43 for the 32
  // hash bytes, both in unpadded base64.
  EXPECT_EQ(a->size(), 89u);
  EXPECT_THAT(*a, StartsWith("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(*a, kKnownProof);
  EXPECT_NE(*hash_pin("123457", "1234567890"), *a);
  EXPECT_NE(*hash_pin("123456", "1234567891"), *a);
}

TEST(HashPin, SaltErrors) {
  // 48 salt bytes encode to 64 base64 characters and are accepted; 49 would need 66 and are
  // refused by the salt encoding step.
  auto too_long = hash_pin("123456", std::string(49, '1'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, PinError::Kind::Hash);
  EXPECT_THAT(too_long.error().to_string(), StartsWith("Argon2 hash hatası: salt encode: "));
  EXPECT_TRUE(hash_pin("123456", std::string(48, '1')).has_value());
  // The hasher itself wants at least 8 salt bytes.
  auto too_short = hash_pin("123456", "1234567");
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error(), PinError::hash("Salt is too short"));
}

TEST(PhcBase64, RoundTripAndCanonicalDecoding) {
  for (std::string_view s : {"", "1", "12", "123", "1234567890"}) EXPECT_EQ(phc_b64_decode(phc_b64_encode(s)), s);
  EXPECT_EQ(phc_b64_encode("1234567890"), "MTIzNDU2Nzg5MA");
  // Fourteen characters carry 84 bits for 80 bits of data, so the last four must be zero. A ends
  // in zeros, B sets one of them; accepting both would give one salt two spellings.
  EXPECT_FALSE(phc_b64_decode("MTIzNDU2Nzg5MB").has_value());  // stray low bits
  EXPECT_FALSE(phc_b64_decode("MTIzN").has_value());           // impossible length
  EXPECT_FALSE(phc_b64_decode("MTIz=A").has_value());          // padding is not PHC
}

// ---- verify_pin_proof ----

// Runs Debian's argon2 tool: the proof for `pin` with salt `salt` at the given settings.
std::string argon2_tool(std::string_view pin, std::string_view salt, std::vector<std::string> opts,
                        bool raw = false) {
  // The tool takes the salt as its first argument and reads the password from standard input,
  // where a trailing newline would be hashed as well, so the PIN is passed bare.
  std::vector<std::string> argv{"argon2", std::string(salt)};
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.push_back(raw ? "-r" : "-e");
  auto r = test::run_command(argv, std::string(pin));
  // EXPECT, not ASSERT: gtest's fatal assertions return without a value and so compile only in
  // void functions.
  EXPECT_EQ(r.exit_code, 0) << "argon2 failed: " << r.out;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

struct VerifyCase {
  const char* name;
  std::string proof;
  // A bool means the proof was readable and gives the answer; a Kind means verification must fail
  // with an error instead.
  std::variant<bool, PinError::Kind> want;
  std::string error_part = {};
};

class VerifyProof : public ::testing::TestWithParam<VerifyCase> {};

constexpr std::string_view kHost = "1234567890";
// kSalt is the unpadded base64 of kHost and kHash the last field of kKnownProof, so proof with the
// full usual head rebuilds kKnownProof.
constexpr std::string_view kSalt = "MTIzNDU2Nzg5MA";
constexpr std::string_view kHash = "2sOpZCLiYcN5WWl39Zq47wotc7BNuGmXNH6xnhCZ1tU";

// head brings its own leading '$' and holds everything before the salt, so a case can change or
// drop the version and parameters while salt and hash stay right.
std::string proof(std::string_view head, std::string_view salt = kSalt, std::string_view hash = kHash) {
  return fmt::format("{}${}${}", head, salt, hash);
}

TEST_P(VerifyProof, AgainstPin123456) {
  const auto& c = GetParam();
  auto got = verify_pin_proof(host(kHost), "123456", c.proof);
  if (auto* b = std::get_if<bool>(&c.want)) {
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, *b);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().kind, std::get<PinError::Kind>(c.want));
    EXPECT_THAT(got.error().to_string(), HasSubstr(c.error_part));
  }
}

using K = PinError::Kind;
// Match, no match and error are kept apart. Another host's salt gives false even with an unknown
// algorithm, so the salt is compared before the algorithm is judged; with the right salt the same
// algorithm is an error. A missing salt or hash also counts as no match. The 43 A's decode to 32
// zero bytes, a valid length with the wrong content, whereas 86 A's are 64 bytes and break the
// length bound. m=19457 is one above the allowed 19456; m=4 is within it, so there the hasher
// itself objects.
INSTANTIATE_TEST_SUITE_P(
    Table, VerifyProof,
    ::testing::Values(
        VerifyCase{"match", std::string(kKnownProof), true},
        VerifyCase{"version_absent_means_19", proof("$argon2id$m=19456,t=2,p=1"), true},
        VerifyCase{"params_absent_mean_ours", proof("$argon2id$v=19"), true},
        VerifyCase{"other_hash", proof("$argon2id$v=19$m=19456,t=2,p=1", kSalt, std::string(43, 'A')), false},
        VerifyCase{"other_host_salt", proof("$argon2id$v=19$m=19456,t=2,p=1", "MTIzNDU2Nzg5MQ"), false},
        VerifyCase{"other_host_unknown_algorithm", proof("$argon2x$v=19$m=19456,t=2,p=1", "MTIzNDU2Nzg5MQ"), false},
        VerifyCase{"no_salt_no_hash", "$argon2id$v=19$m=19456,t=2,p=1", false},
        VerifyCase{"salt_without_hash", fmt::format("$argon2id$v=19$m=19456,t=2,p=1${}", kSalt), false},
        VerifyCase{"empty", "", K::Verify, "Argon2 verify hatası: "},
        VerifyCase{"not_phc", "123456", K::Verify, "must start with '$'"},
        VerifyCase{"empty_field", "$argon2id$$x", K::Verify},
        VerifyCase{"hash_not_base64", proof("$argon2id$v=19$m=19456,t=2,p=1", kSalt, "!!!!"), K::Verify},
        VerifyCase{"hash_too_short", proof("$argon2id$v=19$m=19456,t=2,p=1", kSalt, "AAAA"), K::Verify},
        VerifyCase{"too_many_fields", proof("$argon2id$v=19$m=19456,t=2,p=1") + "$x", K::Verify},
        VerifyCase{"huge_proof", "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(100000, 'A'), K::Verify, "too long"},
        VerifyCase{"unknown_algorithm", proof("$argon2x$v=19$m=19456,t=2,p=1"), K::Verify, "argon2x"},
        VerifyCase{"version_20", proof("$argon2id$v=20$m=19456,t=2,p=1"), K::Verify, "version 20"},
        VerifyCase{"duplicate_param", proof("$argon2id$v=19$m=19456,m=8,t=2,p=1"), K::Verify, "duplicate"},
        VerifyCase{"unknown_param", proof("$argon2id$v=19$m=19456,t=2,p=1,x=1"), K::Verify, "unknown parameter"},
        VerifyCase{"param_overflow", proof("$argon2id$v=19$m=99999999999,t=2,p=1"), K::Verify},
        // Bounds: a viewer cannot make the host spend more than a proof of ours costs.
        VerifyCase{"memory_above_bound", proof("$argon2id$v=19$m=4194304,t=2,p=1"), K::Verify, "out of bounds"},
        VerifyCase{"memory_just_above", proof("$argon2id$v=19$m=19457,t=2,p=1"), K::Verify, "out of bounds"},
        VerifyCase{"passes_above_bound", proof("$argon2id$v=19$m=19456,t=4,p=1"), K::Verify, "out of bounds"},
        VerifyCase{"passes_huge", proof("$argon2id$v=19$m=19456,t=4294967295,p=1"), K::Verify, "out of bounds"},
        VerifyCase{"lanes_above_bound", proof("$argon2id$v=19$m=19456,t=2,p=4"), K::Verify, "out of bounds"},
        VerifyCase{"hash_length_64", proof("$argon2id$v=19$m=19456,t=2,p=1", kSalt, std::string(86, 'A')), K::Verify,
                   "out of bounds"},
        // Within the bounds the hasher's own limits apply.
        VerifyCase{"memory_below_hasher_minimum", proof("$argon2id$v=19$m=4,t=2,p=1"), K::Verify,
                   "Memory cost is too small"},
        VerifyCase{"zero_passes", proof("$argon2id$v=19$m=19456,t=0,p=1"), K::Verify, "Time cost is too small"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VerifyProofWrongPin, IsNoMatchNotError) {
  EXPECT_EQ(verify_pin_proof(host(kHost), "123457", kKnownProof), false);
  EXPECT_EQ(verify_pin_proof(host(kHost), "000000", kKnownProof), false);
}

// The kept hashes change how long a check takes, never its answer: whatever was primed before
// (this PIN, another PIN, another host) and in whichever order checks come, each answer is that
// of a fresh hash.
TEST(VerifyProofKeptHash, NeverChangesAnAnswer) {
  struct Check {
    std::string_view host;
    std::string_view pin;
    std::string proof;
    bool want;
  };
  const std::string other_pin_proof = *hash_pin("654321", kHost);
  // The false rows are the ones a kept hash could get wrong: a wrong PIN, a wrong hash field, a
  // proof of the other PIN, and the right PIN on a host the proof was not salted for.
  const std::vector<Check> checks = {
      {kHost, "123456", std::string(kKnownProof), true},
      {kHost, "123457", std::string(kKnownProof), false},
      {kHost, "123456", proof("$argon2id$v=19$m=19456,t=2,p=1", kSalt, std::string(43, 'A')), false},
      {kHost, "654321", other_pin_proof, true},
      {kHost, "123456", other_pin_proof, false},
      {"1234567891", "123456", std::string(kKnownProof), false},
  };
  const std::vector<std::pair<std::string_view, std::string_view>> primes = {
      {kHost, "123456"}, {kHost, "654321"}, {"1234567891", "123456"}, {kHost, "000000"}};
  for (const auto& [prime_host, prime_pin] : primes) {
    ASSERT_TRUE(prime_pin_proof(host(prime_host), prime_pin).has_value());
    // The test clears nothing between rounds, so later primes also run on what earlier checks left
    // behind. Going through the list forwards and backwards changes which check comes before
    // which.
    for (bool reversed : {false, true}) {
      for (std::size_t k = 0; k < checks.size(); ++k) {
        const auto& c = checks[reversed ? checks.size() - 1 - k : k];
        SCOPED_TRACE(fmt::format("primed {}/{}, check {}/{} #{}", prime_host, prime_pin, c.host, c.pin, k));
        auto got = verify_pin_proof(host(c.host), c.pin, c.proof);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, c.want);
      }
    }
    // the viewer's side reads the same kept hashes
    EXPECT_EQ(*hash_pin("123456", kHost), kKnownProof);
    EXPECT_EQ(*hash_pin("654321", kHost), other_pin_proof);
  }
}

// ---- cross-check against Debian's argon2 tool ----

TEST(Argon2Tool, OurProofMatchesTheTool) {
  for (auto [pin, id] : {std::pair{"123456", "1234567890"}, {"000000", "0000000000"}, {"987650", "5550001234"}}) {
    auto ours = hash_pin(pin, id);
    ASSERT_TRUE(ours.has_value());
    // -t, -k and -p must repeat the values hash_pin writes into its proof, and -l 32 its hash
    // length, or the strings differ.
    EXPECT_EQ(argon2_tool(pin, id, {"-id", "-t", "2", "-k", "19456", "-p", "1", "-l", "32"}), *ours);
    // The raw hash the tool prints is the hash field of our proof.
    std::string raw = argon2_tool(pin, id, {"-id", "-t", "2", "-k", "19456", "-p", "1", "-l", "32"}, true);
    auto decoded = phc_b64_decode(ours->substr(ours->rfind('$') + 1));
    ASSERT_TRUE(decoded.has_value());
    std::string hex;
    for (unsigned char c : *decoded) hex += fmt::format("{:02x}", c);
    EXPECT_EQ(raw, hex);
  }
}

TEST(Argon2Tool, ToolProofsVerifyWithTheirOwnParameters) {
  struct ToolCase {
    std::vector<std::string> opts;
  };
  // All but the first differ from our settings in passes, memory, variant or version, so they
  // match only if verification hashes with the values stated in the proof. Three passes are still
  // allowed; the four used further down are not. For the tool, -v 10 means version 0x10, written
  // as v=16.
  const std::vector<std::vector<std::string>> settings = {
      {"-id", "-t", "2", "-k", "19456", "-p", "1"},
      {"-id", "-t", "3", "-k", "19456", "-p", "1"},  // other stated passes still match
      {"-id", "-t", "1", "-k", "8192", "-p", "1"},
      {"-i", "-t", "2", "-k", "19456", "-p", "1"},
      {"-d", "-t", "2", "-k", "4096", "-p", "1"},
      {"-id", "-t", "2", "-k", "19456", "-p", "1", "-v", "10"},
  };
  for (const auto& opts : settings) {
    std::string tool = argon2_tool("246810", "1112223334", opts);
    SCOPED_TRACE(tool);
    EXPECT_EQ(verify_pin_proof(host("111-222-3334"), "246810", tool), true);
    EXPECT_EQ(verify_pin_proof(host("111-222-3334"), "246811", tool), false);
    EXPECT_EQ(verify_pin_proof(host("1112223335"), "246810", tool), false);
  }
  // Beyond the bounds the tool's proof is refused before any hashing.
  std::string heavy = argon2_tool("246810", "1112223334", {"-id", "-t", "4", "-k", "19456", "-p", "1"});
  auto r = verify_pin_proof(host("1112223334"), "246810", heavy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PinError::Kind::Verify);
}

// ---- the asynchronous wrappers run on the blocking pool ----

TEST(ProofAsync, RunsOnTheBlockingPoolNotOnTheWorker) {
  namespace rt = platform::runtime;
  rt::Runtime runtime(1, 1);
  // With one worker and one pool thread, no spare thread can hide that either is held up.
  boost::asio::thread_pool pool(1);
  // Occupy the pool's only thread until the runtime's only worker has shown it is free.
  std::promise<void> worker_free;
  auto released = worker_free.get_future().share();
  boost::asio::post(pool, [released] { released.wait(); });

  // block_on holds its calling thread, so the verification is awaited on a thread of its own while
  // this one starts the second task.
  auto verified = std::async(std::launch::async, [&] {
    return rt::block_on(runtime.executor(),
                        verify_pin_proof_async(pool, host(kHost), "123456", std::string(kKnownProof)),
                        std::chrono::seconds(30));
  });
  // This task needs the single worker: it runs only if the verification does not hold it.
  auto other = rt::block_on(
      runtime.executor(),
      [](std::promise<void>& worker_free) -> rt::Task<int> {
        // Frees the pool's thread for the verification. The promise comes in as a parameter
        // because a coroutine keeps its parameters in its frame, while captures would die with the
        // temporary lambda.
        worker_free.set_value();
        co_return 7;
      }(worker_free),
      std::chrono::seconds(10));
  ASSERT_TRUE(other.has_value()) << other.error().display();
  auto result = verified.get();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Two layers: the outer result tells whether block_on got a result in time, the inner PinResult
  // carries the answer.
  EXPECT_EQ(*result, PinResult<bool>(true));

  auto hashed = rt::block_on(runtime.executor(), hash_pin_async(pool, "123456", "1234567890"));
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(*hashed, PinResult<std::string>(std::string(kKnownProof)));
  pool.join();
}

}  // namespace
}  // namespace vorlan
