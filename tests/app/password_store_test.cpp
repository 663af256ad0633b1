/*
 * Checks the store of the six-digit host PIN: loading it from host.password, making a new one when
 * the file is absent or malformed, and rotating it. The first successful load puts the PIN into an
 * in-memory slot that answers later loads, so a test prepares its files first and clears the
 * caches to act out a restart. A rotation writes the file, then updates the slot, and finally
 * stamps the separate metadata record. The tests look at the returned PIN, the bytes on disk and
 * the log.
 */
#include "app/password_store.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/password_meta.h"
#include "platform/log/log.h"
#include "shared/password.h"
#include "tests/support/store_env.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using ::testing::MatchesRegex;

class PinStore : public ::testing::Test {
 protected:
  test::StoreEnv env;
  platform::log::ScopedCapture cap;
  fs::path pin_file() const { return env.machine_dir() / "host.password"; }
  // Makes a clock that stands still at the given second, for stamps that can be compared exactly.
  static auto at(std::int64_t secs) {
    return [secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); };
  }
};

struct FileCase {
  const char* name;
  std::string content;
  std::string want_pin;  // empty: a new PIN replaces the content
  // The error text expected in the warning; left empty in rows whose PIN is accepted.
  std::string warn_error = {};
};

class PinFile : public PinStore, public ::testing::WithParamInterface<FileCase> {};

// An accepted file is left byte for byte as it was, even when it holds spaces or a line end that
// the returned PIN lacks. A refused one is overwritten and leaves one warning with the reason,
// followed by the record of the write.
TEST_P(PinFile, LoadsOrReplaces) {
  const auto& c = GetParam();
  write_file(pin_file(), c.content);
  auto pin = load_or_generate_pin();
  ASSERT_TRUE(pin.has_value()) << pin.error().chain();
  if (!c.want_pin.empty()) {
    EXPECT_EQ(*pin, c.want_pin);
    EXPECT_EQ(read_file(pin_file()), c.content) << "a readable file is not rewritten";
    EXPECT_TRUE(cap->records().empty());
    return;
  }
  // The new PIN is not known beforehand, so its form is checked here and its value against the
  // file.
  EXPECT_THAT(*pin, MatchesRegex("[0-9]{6}"));
  EXPECT_EQ(read_file(pin_file()), *pin);
  auto warns = cap->with_message("host.password içeriği bozuk, yeni PIN üretilecek");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("error"), c.warn_error);
  EXPECT_EQ(warns[0].field("path"), pin_file().string());
  EXPECT_EQ(cap->count("yeni host.password yazıldı"), 1u);
}

// Spaces, hyphens and line ends are dropped before the digits are counted, so the display form
// gives 135790. The PIN is text and not a number, which keeps the zero in 012345. Six letters have
// the right length, so it is the character check that refuses them, naming the first one.
INSTANTIATE_TEST_SUITE_P(
    Table, PinFile,
    ::testing::Values(FileCase{"six_digits", "135790", "135790"},
                      FileCase{"leading_zero", "012345", "012345"},
                      FileCase{"groups_and_line_end", "135 790\n", "135790"},
                      FileCase{"hand_edited_display_form", "  135-790\r\n", "135790"},
                      FileCase{"five_digits", "13579", "", "PIN uzunluğu yanlış: beklenen 6 hane, 5 geldi"},
                      FileCase{"six_letters", "abcdef", "", "PIN'de geçersiz karakter: 'a' (sadece 0-9 izinli)"},
                      FileCase{"empty", "", "", "PIN uzunluğu yanlış: beklenen 6 hane, 0 geldi"}),
    [](const auto& info) { return std::string(info.param.name); });

// Silent means without a warning: a first start is no fault, and the write is the one thing
// logged.
TEST_F(PinStore, MissingFileGetsANewOwnerOnlyPinSilently) {
  auto pin = load_or_generate_pin();
  ASSERT_TRUE(pin.has_value());
  EXPECT_THAT(*pin, MatchesRegex("[0-9]{6}"));
  EXPECT_EQ(read_file(pin_file()), *pin) << "six digits, no line end";
  EXPECT_EQ(test::file_mode(pin_file()), 0600u);
  ASSERT_EQ(cap->records().size(), 1u);
  EXPECT_EQ(cap->records()[0].message, "yeni host.password yazıldı");
  EXPECT_EQ(cap->records()[0].field("path"), pin_file().string());
  EXPECT_EQ(cap->records()[0].target, "vorlan_app_lib::password_store");
}

TEST_F(PinStore, AWiderFileIsReadAndNarrowedAtTheNextWrite) {
  write_file(pin_file(), "135790");
  ::chmod(pin_file().c_str(), 0644);
  EXPECT_EQ(load_or_generate_pin().value(), "135790");
  // Writing into an existing file would normally leave its 0644 mode as it is, so the write has to
  // see to the owner-only mode itself.
  ASSERT_TRUE(write_pin("246802"));
  EXPECT_EQ(test::file_mode(pin_file()), 0600u);
}

TEST_F(PinStore, TheSlotHoldsThePinForTheRun) {
  write_file(pin_file(), "135790");
  EXPECT_EQ(load_or_generate_pin().value(), "135790");
  write_file(pin_file(), "246802");
  EXPECT_EQ(load_or_generate_pin().value(), "135790") << "hand edits are not seen while running";
  test::StoreEnv::reset_store_caches();  // a restart
  EXPECT_EQ(load_or_generate_pin().value(), "246802");
}

// With no PIN in the machine folder, the one in the per-user folder is taken over and written
// there, so the PIN a host already had stays valid.
TEST_F(PinStore, OldPerUserPinIsMigratedAndKept) {
  write_file(env.user_dir() / "host.password", "135790");
  EXPECT_EQ(load_or_generate_pin().value(), "135790");
  EXPECT_EQ(read_file(pin_file()), "135790");
  EXPECT_EQ(cap->count("migrated host file from %APPDATA% to %ProgramData%"), 1u);
}

TEST_F(PinStore, UnwritableFolderFailsEveryCall) {
  // A plain file where the folder belongs makes creating the parent folder fail, before any PIN is
  // written.
  write_file(env.root() / "ProgramData", "a file where the folder should be");
  // Two rounds show that a failure is not remembered: the second call tries again and logs its own
  // warning, and no unsaved PIN is handed out from the slot.
  for (int i = 0; i < 2; ++i) {
    auto pin = load_or_generate_pin();
    ASSERT_FALSE(pin.has_value());
  }
  auto warns = cap->with_message("host.password parent dir oluşturulamadı");
  EXPECT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[0].field("error").has_value());
}

TEST_F(PinStore, ReadOnlyFolderFailsTheWriteEveryCall) {
  // The folder exists this time, so the failure comes from writing the file and carries a
  // different message than a missing parent.
  fs::create_directories(env.machine_dir());
  ::chmod(env.machine_dir().c_str(), 0555);
  // Mode bits do not hold back a process with root's rights, so the override is needed for 0555 to
  // count.
  test::NoPermissionOverride as_a_user;
  EXPECT_FALSE(load_or_generate_pin().has_value());
  EXPECT_FALSE(load_or_generate_pin().has_value());
  auto warns = cap->with_message("host.password yazılamadı");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].field("path"), pin_file().string());
}

TEST_F(PinStore, RotateWritesInstallsAndStamps) {
  write_file(pin_file(), "135790");
  ASSERT_EQ(load_or_generate_pin().value(), "135790");
  auto fresh = rotate_pin(at(1700000000));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_THAT(*fresh, MatchesRegex("[0-9]{6}"));
  EXPECT_EQ(read_file(pin_file()), *fresh);
  // A different PIN on disk makes it visible which source the next load uses.
  write_file(pin_file(), "000000");
  EXPECT_EQ(load_or_generate_pin().value(), *fresh) << "read from the slot, not the file";
  EXPECT_EQ(load_password_meta().last_rotated_at, 1700000000u);
  // With the caches cleared, the stamp can only come from the file.
  test::StoreEnv::reset_store_caches();
  EXPECT_EQ(load_password_meta().last_rotated_at, 1700000000u) << "the stamp was saved";
  ASSERT_EQ(cap->count("host.password döndürüldü"), 1u);
  EXPECT_EQ(cap->with_message("host.password döndürüldü")[0].field("path"), pin_file().string());
}

TEST_F(PinStore, RotateWhoseMetadataSaveFailsStillCounts) {
  write_file(pin_file(), "135790");
  ASSERT_EQ(load_or_generate_pin().value(), "135790");
  // A folder at the metadata path makes saving the stamp fail while the PIN file can still be
  // written.
  fs::create_directories(env.machine_dir() / "host.password.meta");
  auto fresh = rotate_pin(at(1700000000));
  // The PIN is already on disk and in the slot when the stamp fails, so reporting an error would
  // hide a PIN that is in force. The failure is only logged.
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(load_or_generate_pin().value(), *fresh);
  EXPECT_EQ(cap->count("host.password.meta mark_rotated başarısız (PIN yine de güncellendi)"), 1u);
  EXPECT_EQ(cap->count("host.password döndürüldü"), 1u);
}

// The file is written before slot and stamp are touched. When that write fails, the old PIN must
// stay in force and the stamp must stay at 5, or the record would claim a rotation that did not
// happen.
TEST_F(PinStore, RotateThatCannotWriteChangesNothing) {
  write_file(pin_file(), "135790");
  write_file(env.machine_dir() / "host.password.meta", "{\n  \"lastRotatedAt\": 5,\n  \"autoRotateDays\": null\n}");
  // This load and the next fill the memory before the path is blocked; the final checks read those
  // values.
  ASSERT_EQ(load_or_generate_pin().value(), "135790");
  ASSERT_EQ(load_password_meta().last_rotated_at, 5u);
  fs::remove(pin_file());
  fs::create_directories(pin_file() / "x");  // the write cannot replace a folder
  EXPECT_FALSE(rotate_pin(at(1700000000)).has_value());
  EXPECT_EQ(load_or_generate_pin().value(), "135790");
  EXPECT_EQ(load_password_meta().last_rotated_at, 5u);
  EXPECT_EQ(cap->count("host.password döndürüldü"), 0u);
}

// ---- bad files ----

class PinBadFile : public PinStore, public ::testing::WithParamInterface<test::BadFile> {};

TEST_P(PinBadFile, FallsBackToANewPinAndKeepsOtherStores) {
  using test::BadFile;
  auto kind = GetParam();
  env.fill_all_stores();
  test::make_bad_file(kind, pin_file(), env.user_dir() / "devices.json");
  auto before = env.snapshot();
  // Declared outside the block so that the result outlives the permission override.
  platform::Result<std::string> pin;
  {
    std::optional<test::NoPermissionOverride> as_a_user;
    if (kind == BadFile::NoPermission) as_a_user.emplace();
    pin = load_or_generate_pin();
  }
  test::expect_others_unchanged(before, env.snapshot(), "ProgramData/Vorlan/host.password");
  // Replacing an unreadable PIN during a load is not a rotation, so the metadata keeps its text
  // and its stamp.
  EXPECT_EQ(read_file(env.machine_dir() / "host.password.meta"), before["ProgramData/Vorlan/host.password.meta"]);
  if (kind == BadFile::Folder) {
    // Nothing can be written where a folder stands: the caller hears of it.
    EXPECT_FALSE(pin.has_value());
    EXPECT_EQ(cap->count("host.password yazılamadı"), 1u);
    EXPECT_TRUE(fs::is_directory(pin_file() / "inside"));
    return;
  }
  ASSERT_TRUE(pin.has_value()) << pin.error().chain();
  EXPECT_THAT(*pin, MatchesRegex("[0-9]{6}"));
  EXPECT_EQ(read_file(pin_file()), *pin);
  // A link at this path must be replaced and not written through, or the PIN would land in the
  // file it points to.
  EXPECT_FALSE(fs::is_symlink(pin_file()));
  bool parses = kind == BadFile::Empty || kind == BadFile::Corrupt;
  EXPECT_EQ(cap->count("host.password içeriği bozuk, yeni PIN üretilecek"), parses ? 1u : 0u)
      << "an unreadable PIN file is passed over silently";
  EXPECT_EQ(cap->count("yeni host.password yazıldı"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PinBadFile, ::testing::ValuesIn(test::kAllBadFiles),
                         [](const auto& info) { return test::bad_file_name(info.param); });

}  // namespace
}  // namespace vorlan
