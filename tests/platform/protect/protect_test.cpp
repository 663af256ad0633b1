/*
 * Seals short texts with protect and opens them with unprotect, using key files in a temporary
 * folder. The first seal creates the key file, and later calls on the same path must reuse it. The
 * failure tests damage the blob or the key and check that opening fails and that no key is made or
 * overwritten. Base64 is tested on its own at the end.
 */
#include "platform/protect/protect.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/store_env.h"

namespace vorlan::platform::protect {
namespace {

namespace fs = std::filesystem;

class Protect : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Nothing in the fixture creates the Vorlan folder, so the first protect call has to.
  fs::path key() const { return tmp.path() / "Vorlan" / "protect.key"; }
};

TEST_F(Protect, RoundTripWithAKeyMadeOnceOwnerOnly) {
  auto a = protect(key(), "135790");
  ASSERT_TRUE(a.has_value()) << a.error().chain();
  EXPECT_EQ(test::file_mode(key()), 0600u);
  auto key_bytes = test::read_file(key());
  ASSERT_TRUE(key_bytes);
  EXPECT_EQ(key_bytes->size(), 32u);

  auto b = protect(key(), "135790");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(test::read_file(key()), key_bytes) << "the key is made once";
  EXPECT_NE(*a, *b) << "each seal has its own nonce";
  EXPECT_EQ(a->find("135790"), std::string::npos);
  EXPECT_EQ(unprotect(key(), *a).value(), "135790");
  EXPECT_EQ(unprotect(key(), *b).value(), "135790");
  EXPECT_EQ(unprotect(key(), protect(key(), "").value()).value(), "");
}

TEST_F(Protect, AnyChangeOrAnotherKeyFailsToOpen) {
  auto blob = protect(key(), "135790").value();
  // Flipping the lowest bit of one byte at a time covers the whole blob, so no part of it may go
  // unchecked.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(unprotect(key(), bad).has_value()) << "byte " << i;
  }
  EXPECT_FALSE(unprotect(key(), blob.substr(0, blob.size() - 1)).has_value());
  EXPECT_FALSE(unprotect(key(), "").has_value());

  fs::path other = tmp.path() / "other.key";
  // This creates a valid second key, so the failure below comes from the wrong key and not from a
  // missing one.
  ASSERT_TRUE(protect(other, "x").has_value());
  EXPECT_FALSE(unprotect(other, blob).has_value());
}

TEST_F(Protect, AMissingOrDamagedKeyIsAnErrorNeverReplaced) {
  auto blob = protect(key(), "135790").value();
  fs::path lost = tmp.path() / "lost.key";
  EXPECT_FALSE(unprotect(lost, blob).has_value());
  EXPECT_FALSE(fs::exists(lost)) << "opening never makes up a key";

  test::write_file(tmp.path() / "short.key", "0123456789");
  EXPECT_FALSE(protect(tmp.path() / "short.key", "x").has_value());
  EXPECT_EQ(test::read_file(tmp.path() / "short.key"), "0123456789");

  // The link leads to the right key, so only the refusal to follow it can make this fail.
  fs::create_symlink(key(), tmp.path() / "link.key");
  EXPECT_FALSE(unprotect(tmp.path() / "link.key", blob).has_value()) << "a linked key is not followed";
}

TEST_F(Protect, FirstUseFromManyThreadsAgreesOnOneKey) {
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  // The vector already has its 8 elements, so each thread writes its own without a lock. i is
  // captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < blobs.size(); ++i)
    threads.emplace_back([&, i] { blobs[i] = protect(key(), std::to_string(i)).value_or(""); });
  for (auto& t : threads) t.join();
  // Had two threads kept different keys, some blobs would not open with the one on disk and would
  // give "?".
  for (std::size_t i = 0; i < blobs.size(); ++i) EXPECT_EQ(unprotect(key(), blobs[i]).value_or("?"), std::to_string(i));
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(key().parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "no staged key file is left behind";
}

TEST(Base64, RoundTripAndRejects) {
  EXPECT_EQ(to_base64(""), "");
  EXPECT_EQ(to_base64("f"), "Zg==");
  EXPECT_EQ(to_base64("foobar"), "Zm9vYmFy");
  std::string bytes = {'\0', '\xff', '\x10', 'a'};
  EXPECT_EQ(from_base64(to_base64(bytes)).value(), bytes);
  // Three characters are not a full group of four, "!" is outside the alphabet, and a trailing
  // space is not skipped.
  EXPECT_FALSE(from_base64("Zg=").has_value());
  EXPECT_FALSE(from_base64("Z!==").has_value());
  EXPECT_FALSE(from_base64("Zm9vYmFy ").has_value());
}

}  // namespace
}  // namespace vorlan::platform::protect
