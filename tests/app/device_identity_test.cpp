/*
 * Checks how a device ID is settled: a usable device.id is returned as stored, an unusable or
 * absent one is replaced by a fresh version 4 UUID, and if nothing can be written an ID is held in
 * memory for the run. The fixture pairs a store environment with a log capture, so tests can
 * compare the returned ID, the file and the log records. Within a run the ID stays the same;
 * reset_store_caches stands for a restart and makes the next call start from the disk again.
 */
#include "app/device_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/log/log.h"
#include "tests/support/store_env.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using ::testing::MatchesRegex;

// The fixed 4 is the UUID version, and [89ab] is the variant digit, whose top two bits must be 10
// (8 is 1000, b is 1011). Only lower case matches, which is narrower than what is accepted from a
// file.
constexpr const char* kFreshForm = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// gtest builds a new fixture for each test, so the log counts concern that test alone.
class DeviceId : public ::testing::Test {
 protected:
  test::StoreEnv env;
  platform::log::ScopedCapture cap;
  fs::path id_file() const { return env.user_dir() / "device.id"; }
};

struct FileCase {
  const char* name;
  std::string content;
  std::string want;  // empty: replaced by a fresh ID with a warning
};

class DeviceIdFile : public DeviceId, public ::testing::WithParamInterface<FileCase> {};

TEST_P(DeviceIdFile, AcceptedAsStoredOrReplaced) {
  const auto& c = GetParam();
  write_file(id_file(), c.content);
  auto id = load_or_create_device_id();
  ASSERT_TRUE(id.has_value());
  // An accepted ID is trimmed only in the returned value. The file keeps its spaces or line end,
  // so loading must not rewrite it.
  if (!c.want.empty()) {
    EXPECT_EQ(*id, c.want);
    EXPECT_EQ(read_file(id_file()), c.content);
    ASSERT_EQ(cap->count("device.id diskten yüklendi"), 1u);
    EXPECT_EQ(cap->with_message("device.id diskten yüklendi")[0].field("trimmed"), c.want);
    EXPECT_EQ(cap->with_message("device.id diskten yüklendi")[0].level, platform::log::Level::Debug);
    return;
  }
  // A refused file is overwritten with exactly the returned ID, so the next start finds a usable
  // one.
  EXPECT_THAT(*id, MatchesRegex(kFreshForm));
  EXPECT_EQ(read_file(id_file()), *id);
  ASSERT_EQ(cap->count("device.id içeriği bozuk, yeni ID üretilecek"), 1u);
  EXPECT_EQ(cap->with_message("device.id içeriği bozuk, yeni ID üretilecek")[0].field("path"), id_file().string());
  EXPECT_EQ(cap->count("yeni device.id yazıldı"), 1u);
}

// The "kept" rows show that accepted spellings are not normalised: upper case, braces, the urn
// prefix and missing hyphens all survive. In hyphen_misplaced the length and digits are right and
// only the first hyphen sits one place late.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceIdFile,
    ::testing::Values(
        FileCase{"as_written", "0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
        FileCase{"line_end", "0f8fad5b-d9cb-469f-a165-70867728950e\n", "0f8fad5b-d9cb-469f-a165-70867728950e"},
        FileCase{"spaces_around", "  0f8fad5b-d9cb-469f-a165-70867728950e \t", "0f8fad5b-d9cb-469f-a165-70867728950e"},
        FileCase{"upper_case_kept", "0F8FAD5B-D9CB-469F-A165-70867728950E", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
        FileCase{"braces_kept", "{0f8fad5b-d9cb-469f-a165-70867728950e}", "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
        FileCase{"urn_kept", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                 "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"},
        FileCase{"no_hyphens_kept", "0f8fad5bd9cb469fa16570867728950e", "0f8fad5bd9cb469fa16570867728950e"},
        FileCase{"hello", "hello", ""},
        FileCase{"empty", "", ""},
        FileCase{"hyphen_misplaced", "0f8fad5bd-9cb-469f-a165-70867728950e", ""},
        FileCase{"not_hex", "0f8fad5b-d9cb-469f-a165-70867728950g", ""},
        FileCase{"two_ids", "0f8fad5b-d9cb-469f-a165-70867728950e 0f8fad5b-d9cb-469f-a165-70867728950e", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceId, FreshIdIsAVersion4UuidWrittenWithoutLineEnd) {
  auto id = load_or_create_device_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_THAT(*id, MatchesRegex(kFreshForm));
  // Groups of 8 and 4 digits with their hyphens put the version digit at index 14; four digits and
  // a hyphen later, the variant digit is at 19.
  EXPECT_EQ((*id)[14], '4');
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  EXPECT_EQ(read_file(id_file()), *id);
  ASSERT_EQ(cap->count("yeni device.id yazıldı"), 1u);
  auto r = cap->with_message("yeni device.id yazıldı")[0];
  EXPECT_EQ(r.field("fresh"), *id);
  EXPECT_EQ(r.field("path"), id_file().string());
  EXPECT_EQ(r.target, "vorlan_app_lib::device_identity");
  // A single record means that a missing file is a normal first run and logs no warning about bad
  // content.
  EXPECT_EQ(cap->records().size(), 1u);
  EXPECT_EQ(load_or_create_device_id().value(), *id);
  test::StoreEnv::reset_store_caches();  // a restart reads the file
  EXPECT_EQ(load_or_create_device_id().value(), *id);
  // A variant digit left to chance would be right one time in four, so 200 draws would expose it.
  for (int i = 0; i < 200; ++i) EXPECT_THAT(new_uuid_v4(), MatchesRegex(kFreshForm));
}

TEST_F(DeviceId, UncreatableFolderGivesAnInMemoryIdPerRun) {
  // A plain file in the place of a parent folder makes creating the folders below it fail.
  write_file(env.root() / "AppData", "a file where the folder should be");
  auto first = load_or_create_device_id();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(load_or_create_device_id().value(), *first) << "one ID within a run";
  // Two calls but one record: the second call reuses the remembered ID instead of trying the
  // folder again.
  EXPECT_EQ(cap->count("device.id parent dir oluşturulamadı, in-memory ID kullanılacak"), 1u);
  test::StoreEnv::reset_store_caches();
  auto second = load_or_create_device_id();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first) << "each start makes another";
}

TEST_F(DeviceId, FirstCallsAtOnceAgreeOnOneId) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the vector needs no lock.
  for (std::size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&, i] { ids[i] = load_or_create_device_id().value_or(""); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  // Eight failed calls would also agree on one value, so the form is checked as well.
  EXPECT_THAT(ids[0], MatchesRegex(kFreshForm));
}

// Braces are accepted only as a pair and only around the hyphenated form. The last two refusals
// are one digit short (31) and one character too long (37).
TEST(UuidText, Forms) {
  EXPECT_TRUE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(is_uuid_text("0F8FAD5B-d9cb-469f-A165-70867728950e"));
  EXPECT_TRUE(is_uuid_text("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
  EXPECT_TRUE(is_uuid_text("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(is_uuid_text("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_FALSE(is_uuid_text(""));
  EXPECT_FALSE(is_uuid_text("{0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(is_uuid_text("{0f8fad5bd9cb469fa16570867728950e}"));
  EXPECT_FALSE(is_uuid_text("0f8fad5bd9cb469fa16570867728950"));
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e0"));
}

// ---- bad files ----

class DeviceIdBadFile : public DeviceId, public ::testing::WithParamInterface<test::BadFile> {};

TEST_P(DeviceIdBadFile, FreshIdAndOtherStoresKept) {
  using test::BadFile;
  auto kind = GetParam();
  env.fill_all_stores();
  test::make_bad_file(kind, id_file(), env.machine_dir() / "host.password");
  // Taken after the damage is done, so that only changes made by the load count as differences.
  auto before = env.snapshot();
  platform::Result<std::string> id;
  {
    // The override lives only for the load; the closing brace ends it before the snapshot and the
    // file are read.
    std::optional<test::NoPermissionOverride> as_a_user;
    if (kind == BadFile::NoPermission) as_a_user.emplace();
    id = load_or_create_device_id();
  }
  ASSERT_TRUE(id.has_value());
  EXPECT_THAT(*id, MatchesRegex(kFreshForm));
  test::expect_others_unchanged(before, env.snapshot(), "AppData/Roaming/Vorlan/device.id");
  // True for the kinds whose content can be read but holds no ID. Only these log the bad-content
  // warning.
  bool parses = kind == BadFile::Empty || kind == BadFile::Corrupt;
  EXPECT_EQ(cap->count("device.id içeriği bozuk, yeni ID üretilecek"), parses ? 1u : 0u);
  // A folder in the file's place cannot be overwritten, so its contents stay and the ID lives in
  // memory. For the other kinds the file ends up holding the fresh ID.
  if (kind == BadFile::Folder) {
    EXPECT_EQ(cap->count("device.id yazılamadı, in-memory ID kullanılacak (restart'ta yeniden üretilir)"), 1u);
    EXPECT_TRUE(fs::is_directory(id_file() / "inside"));
  } else {
    EXPECT_EQ(read_file(id_file()), *id);
    EXPECT_EQ(cap->count("yeni device.id yazıldı"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeviceIdBadFile, ::testing::ValuesIn(test::kAllBadFiles),
                         [](const auto& info) { return test::bad_file_name(info.param); });

}  // namespace
}  // namespace vorlan
