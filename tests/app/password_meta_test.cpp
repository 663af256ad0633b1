/*
 * Checks the record that keeps the time of the last PIN rotation and an optional rotation period
 * in days, using real files in the folders of a StoreEnv. The record is read from
 * host.password.meta once and then answered from memory, so a test writes its files before the
 * first load. Time comes from a clock that reads a shared counter, which lets a test move the date
 * between calls. The rotation check compares that clock with the stamp, replaces the PIN when the
 * period has passed and then stamps the record anew.
 */
#include "app/password_meta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "app/password_store.h"
#include "platform/log/log.h"
#include "tests/support/store_env.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The present for these tests, in seconds since 1970. Files mostly carry a stamp of 5 instead, so
// finding kNow in a loaded record shows that it was stamped afresh.
constexpr std::uint64_t kNow = 1700000000;

// Gives the exact text the store writes, so files can be compared byte for byte: two-space indent,
// null for no period, no line end. The doubled braces are fmt's way of writing a literal brace.
std::string meta_text(std::uint64_t last, std::optional<std::uint32_t> days) {
  return fmt::format("{{\n  \"lastRotatedAt\": {},\n  \"autoRotateDays\": {}\n}}", last,
                     days ? std::to_string(*days) : "null");
}

class Meta : public ::testing::Test {
 protected:
  test::StoreEnv env;
  platform::log::ScopedCapture cap;
  // Shared with the clock closure, so a value stored here is seen by copies of the clock as well.
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(kNow);
  // Its initializer reads now_, so it must stay declared after that member.
  StoreClock clock = [now = now_] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); };

  fs::path meta_file() const { return env.machine_dir() / "host.password.meta"; }
  fs::path pin_file() const { return env.machine_dir() / "host.password"; }
};

// A missing file is a normal first start: the record is stamped with the present and saved without
// a log record. With no period set, the rotation check that follows does nothing.
TEST_F(Meta, NoFileIsStampedWithNowAndWritten) {
  auto m = load_password_meta(clock);
  EXPECT_EQ(m, (PasswordMeta{kNow, std::nullopt}));
  EXPECT_EQ(read_file(meta_file()), meta_text(kNow, std::nullopt));
  EXPECT_EQ(test::file_mode(meta_file()), 0600u);
  EXPECT_TRUE(cap->records().empty());
  EXPECT_EQ(auto_rotate_if_due(clock).value(), false);
}

struct FileCase {
  const char* name;
  std::string content;
  PasswordMeta want;
  bool parse_warn;
  // True where loading had to put in a stamp. The file must then hold the text of the wanted
  // record; otherwise it must keep its content unchanged, spacing included.
  bool rewritten;
};

class MetaFile : public Meta, public ::testing::WithParamInterface<FileCase> {};

// A refused file must leave one warning that names the path and the parse error; an accepted one
// leaves none, even if it had to be stamped.
TEST_P(MetaFile, Reads) {
  const auto& c = GetParam();
  write_file(meta_file(), c.content);
  EXPECT_EQ(load_password_meta(clock), c.want);
  EXPECT_EQ(cap->count("host.password.meta parse failed, starting fresh"), c.parse_warn ? 1u : 0u);
  if (c.parse_warn) {
    auto w = cap->with_message("host.password.meta parse failed, starting fresh")[0];
    EXPECT_EQ(w.field("path"), meta_file().string());
    EXPECT_TRUE(w.field("error").has_value());
  }
  EXPECT_EQ(read_file(meta_file()), c.rewritten ? meta_text(c.want.last_rotated_at, c.want.auto_rotate_days) : c.content);
}

// One bad value discards the whole record: string_days has a valid time of 5 but ends with kNow
// and no period. A time that is zero or absent only means not yet stamped, so it is filled in
// without a warning and a period of 3 survives. Loading accepts 1000 days as it stands; 4294967296
// is refused because it is one more than 32 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, MetaFile,
    ::testing::Values(
        FileCase{"as_written", meta_text(5, 30), {5, 30}, false, false},
        FileCase{"days_missing", "{\"lastRotatedAt\": 5}", {5, std::nullopt}, false, false},
        FileCase{"unknown_keys_ignored", "{\"lastRotatedAt\": 5, \"x\": [1], \"autoRotateDays\": 7}", {5, 7}, false, false},
        FileCase{"largest_values", "{\"lastRotatedAt\": 18446744073709551615, \"autoRotateDays\": 4294967295}",
                 {UINT64_MAX, UINT32_MAX}, false, false},
        FileCase{"hand_edited_days_above_365", meta_text(5, 1000), {5, 1000}, false, false},
        FileCase{"empty_object_is_stamped", "{}", {kNow, std::nullopt}, false, true},
        FileCase{"zero_is_stamped_days_kept", meta_text(0, 3), {kNow, 3}, false, true},
        FileCase{"negative_days", "{\"lastRotatedAt\": 5, \"autoRotateDays\": -1}", {kNow, std::nullopt}, true, true},
        FileCase{"string_days", "{\"lastRotatedAt\": 5, \"autoRotateDays\": \"abc\"}", {kNow, std::nullopt}, true, true},
        FileCase{"days_above_u32", "{\"autoRotateDays\": 4294967296}", {kNow, std::nullopt}, true, true},
        FileCase{"fractional_time", "{\"lastRotatedAt\": 5.5}", {kNow, std::nullopt}, true, true},
        FileCase{"null_time", "{\"lastRotatedAt\": null}", {kNow, std::nullopt}, true, true},
        FileCase{"duplicate_key", "{\"lastRotatedAt\": 5, \"lastRotatedAt\": 6}", {kNow, std::nullopt}, true, true},
        FileCase{"array", "[]", {kNow, std::nullopt}, true, true},
        FileCase{"two_objects", "{} {}", {kNow, std::nullopt}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct AutoRotateCase {
  const char* name;
  // Seconds from the stamp to the check, added to kNow; a negative value puts the stamp in the
  // future.
  std::int64_t elapsed;
  std::optional<std::uint32_t> days;
  bool rotates;
};

class AutoRotate : public Meta, public ::testing::WithParamInterface<AutoRotateCase> {};

// The file is stamped with kNow, then the clock is moved before anything is loaded. A rotation
// must change PIN, stamp and log together, and a check that is not due must leave the three as
// they were.
TEST_P(AutoRotate, DueRules) {
  const auto& c = GetParam();
  write_file(pin_file(), "135790");
  write_file(meta_file(), meta_text(kNow, c.days));
  *now_ = static_cast<std::int64_t>(kNow) + c.elapsed;
  auto r = auto_rotate_if_due(clock);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(*r, c.rotates);
  auto pin = load_or_generate_pin().value();
  if (c.rotates) {
    EXPECT_EQ(load_password_meta(clock).last_rotated_at, static_cast<std::uint64_t>(*now_));
    // The new PIN cannot be known beforehand, so it is compared with the file.
    EXPECT_EQ(read_file(pin_file()), pin);
    ASSERT_EQ(cap->count("auto-rotated host PIN"), 1u);
    EXPECT_EQ(cap->with_message("auto-rotated host PIN")[0].field("days"), std::to_string(*c.days));
  } else {
    EXPECT_EQ(pin, "135790");
    EXPECT_EQ(load_password_meta(clock).last_rotated_at, kNow);
    EXPECT_EQ(cap->count("auto-rotated host PIN"), 0u);
  }
}

// A period of 1 day is 86400 seconds and is due at exactly that age, not at 86399. With the stamp
// five days ahead, an unsigned difference would wrap to a huge age and rotate. The largest period
// needs 64-bit arithmetic: 4294967295 times 86400 wraps in 32 bits to 4294880896 seconds, about
// 136 years, and the 200 years elapsed here would then count as due.
INSTANTIATE_TEST_SUITE_P(Table, AutoRotate,
                         ::testing::Values(AutoRotateCase{"one_day_exactly", 86400, 1, true},
                                           AutoRotateCase{"one_second_short", 86399, 1, false},
                                           AutoRotateCase{"long_past", 86400 * 100, 7, true},
                                           AutoRotateCase{"off", 86400 * 100, std::nullopt, false},
                                           AutoRotateCase{"zero_days_is_off", 86400 * 100, 0, false},
                                           AutoRotateCase{"stamp_in_the_future", -86400 * 5, 1, false},
                                           AutoRotateCase{"hand_edited_1000_days_not_yet", 86400 * 999, 1000, false},
                                           AutoRotateCase{"hand_edited_1000_days_due", 86400 * 1000, 1000, true},
                                           AutoRotateCase{"largest_period_no_overflow", 86400LL * 365 * 200,
                                                          UINT32_MAX, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Read as unsigned, -5 would be a time far beyond the stamp and the PIN would be rotated. Counted
// as zero it lies before the stamp, so nothing is due.
TEST_F(Meta, AClockBefore1970CountsAsZero) {
  write_file(pin_file(), "135790");
  write_file(meta_file(), meta_text(kNow, 1));
  *now_ = -5;
  EXPECT_EQ(auto_rotate_if_due(clock).value(), false);
}

struct ClampCase {
  std::optional<std::uint32_t> given;
  std::optional<std::uint32_t> stored;
};

class SetAutoRotate : public Meta, public ::testing::WithParamInterface<ClampCase> {};

// The clock stands at kNow while the stamp in the file is 5, so a changed stamp would show.
// Setting a period must not restart it.
TEST_P(SetAutoRotate, ClampsSavesAndKeepsTheStamp) {
  write_file(meta_file(), meta_text(5, 30));
  auto m = set_auto_rotate(GetParam().given, clock);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (PasswordMeta{5, GetParam().stored}));
  EXPECT_EQ(read_file(meta_file()), meta_text(5, GetParam().stored));
  EXPECT_EQ(load_password_meta(clock), *m);
}

// Zero is raised to 1 and does not switch rotation off; only an absent value does that. The upper
// bound is 365, so 366 is the first value cut down.
INSTANTIATE_TEST_SUITE_P(Table, SetAutoRotate,
                         ::testing::Values(ClampCase{0, 1}, ClampCase{1, 1}, ClampCase{90, 90}, ClampCase{365, 365},
                                           ClampCase{366, 365}, ClampCase{1000, 365}, ClampCase{UINT32_MAX, 365},
                                           ClampCase{std::nullopt, std::nullopt}));

// After two days a period of 30 is not due. Changing it to 1 leaves the stamp alone, so the two
// days already passed count against the new period at once.
TEST_F(Meta, AShorterPeriodMakesThePinDueAtTheNextCheck) {
  write_file(pin_file(), "135790");
  write_file(meta_file(), meta_text(kNow, 30));
  *now_ = kNow + 86400 * 2;
  EXPECT_EQ(auto_rotate_if_due(clock).value(), false);
  ASSERT_TRUE(set_auto_rotate(1, clock));
  EXPECT_EQ(auto_rotate_if_due(clock).value(), true);
}

TEST_F(Meta, FailedSaveChangesNothingInMemory) {
  write_file(meta_file(), meta_text(5, 30));
  // This load brings the record into memory, which is what the last line must still find.
  ASSERT_EQ(load_password_meta(clock), (PasswordMeta{5, 30}));
  fs::remove(meta_file());
  // A folder with something in it cannot be replaced by a file, so saves to this path fail from
  // here on.
  fs::create_directories(meta_file() / "x");
  EXPECT_FALSE(set_auto_rotate(1, clock).has_value());
  EXPECT_FALSE(mark_rotated(clock).has_value());
  // The path is now a folder, so the answer comes from memory. New values may be taken over only
  // once their save has succeeded.
  EXPECT_EQ(load_password_meta(clock), (PasswordMeta{5, 30}));
}

// The PIN is replaced before the stamp is saved, so a failed stamp does not undo the rotation and
// the check still reports true. The price is that the old time stays and the next check rotates
// again.
TEST_F(Meta, RotationWhoseStampFailsIsDueAgainAtTheNextCheck) {
  write_file(pin_file(), "135790");
  write_file(meta_file(), meta_text(kNow, 1));
  ASSERT_EQ(load_password_meta(clock).last_rotated_at, kNow);
  fs::remove(meta_file());
  fs::create_directories(meta_file() / "x");
  *now_ = kNow + 86400;
  EXPECT_EQ(auto_rotate_if_due(clock).value(), true);
  EXPECT_EQ(load_password_meta(clock).last_rotated_at, kNow) << "the failed stamp left the old time";
  *now_ += 3600;  // the next hourly check
  EXPECT_EQ(auto_rotate_if_due(clock).value(), true);
  EXPECT_EQ(cap->count("host.password.meta mark_rotated başarısız (PIN yine de güncellendi)"), 2u);
}

// Here the PIN itself cannot be written. The check returns an error and the stamp must not move,
// so that the rotation stays due.
TEST_F(Meta, RotationThatCannotWriteThePinIsTheCheckError) {
  write_file(meta_file(), meta_text(kNow, 1));
  fs::create_directories(pin_file() / "x");
  *now_ = kNow + 86400;
  EXPECT_FALSE(auto_rotate_if_due(clock).has_value());
  EXPECT_EQ(load_password_meta(clock).last_rotated_at, kNow);
}

// An absent period is sent as an explicit null, so the key is present in both forms.
TEST_F(Meta, InterfaceJson) {
  EXPECT_EQ(platform::json::dump_compact(password_meta_to_json({5, std::nullopt})),
            "{\"lastRotatedAt\":5,\"autoRotateDays\":null}");
  EXPECT_EQ(platform::json::dump_compact(password_meta_to_json({5, 7})), "{\"lastRotatedAt\":5,\"autoRotateDays\":7}");
}

// ---- bad files ----

class MetaBadFile : public Meta, public ::testing::WithParamInterface<test::BadFile> {};

TEST_P(MetaBadFile, FreshStampedRecordAndOtherStoresKept) {
  using test::BadFile;
  auto kind = GetParam();
  env.fill_all_stores();
  test::make_bad_file(kind, meta_file(), env.user_dir() / "devices.json");
  // Taken after the bad file is in place, so the comparison shows only what the load changed.
  auto before = env.snapshot();
  PasswordMeta m;
  {
    // Limited to the inner block, so the snapshot and file reads below run without the override.
    std::optional<test::NoPermissionOverride> as_a_user;
    if (kind == BadFile::NoPermission) as_a_user.emplace();
    m = load_password_meta(clock);
  }
  EXPECT_EQ(m, (PasswordMeta{kNow, std::nullopt}));
  test::expect_others_unchanged(before, env.snapshot(), "ProgramData/Vorlan/host.password.meta");
  // Empty and corrupt files can be read and fail in the parser; the other kinds fail at the read,
  // which has its own message.
  bool parses = kind == BadFile::Empty || kind == BadFile::Corrupt;
  EXPECT_EQ(cap->count("host.password.meta parse failed, starting fresh"), parses ? 1u : 0u);
  EXPECT_EQ(cap->count("host.password.meta read failed"), parses ? 0u : 1u);
  if (kind == BadFile::Folder) {
    // The stamped record is still returned to the caller although it could not be saved, and the
    // folder keeps its content.
    EXPECT_EQ(cap->count("host.password.meta initial stamp failed"), 1u);
    EXPECT_TRUE(fs::is_directory(meta_file() / "inside"));
  } else {
    EXPECT_EQ(read_file(meta_file()), meta_text(kNow, std::nullopt)) << "the broken file is overwritten";
    EXPECT_EQ(test::file_mode(meta_file()), 0600u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MetaBadFile, ::testing::ValuesIn(test::kAllBadFiles),
                         [](const auto& info) { return test::bad_file_name(info.param); });

}  // namespace
}  // namespace vorlan
