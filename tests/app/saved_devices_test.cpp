/*
 * Exercises the saved device list through its public functions and checks three things against
 * each other: what comes back in memory, what stands in devices.json, and what was logged. Each
 * test gets its own fixture with a store environment and a log capture, so it starts with no
 * device file. Data goes in through upsert_device, or as raw text through write_file, and comes
 * out through load_devices. Loaded lists are cached, so a test that wants the file read again
 * after a save calls reset_store_caches first. The later tests cover files that cannot be read:
 * the list then starts empty, and the old file must survive the next save.
 */
#include "app/saved_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/protect/protect.h"
#include "tests/support/store_env.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using ::testing::StartsWith;

// A malformed id makes std::get throw std::bad_variant_access, so a typing error in a test fails
// that test instead of passing a wrong host on.
HostId host(std::string_view digits) { return std::get<HostId>(HostId::parse(digits)); }

// The returned clock gives the same instant however often it is called. system_clock counts from
// the Unix epoch, so at(1700000000) appears in the file as 1700000000.
StoreClock at(std::int64_t secs) {
  return [secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); };
}

// GoogleTest builds a new fixture for each test, so neither files nor captured records carry over
// from one test to another.
class Devices : public ::testing::Test {
 protected:
  // Declared before the capture, so the environment is set up first and taken down last.
  test::StoreEnv env;
  platform::log::ScopedCapture cap;
  fs::path file() const { return env.user_dir() / "devices.json"; }
  fs::path key() const { return env.user_dir() / "protect.key"; }
  // The entries left beside devices.json whose names say they were kept aside.
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, and the user folder does not exist until
    // something is saved.
    if (!fs::exists(env.user_dir())) return out;
    for (auto& e : fs::directory_iterator(env.user_dir()))
      if (e.path().filename().string().starts_with("devices.json.unreadable-")) out.push_back(e.path());
    return out;
  }
};

// A first run is not a problem to report, and a mere read must not leave an empty folder behind.
TEST_F(Devices, NoFileIsAnEmptyListSilentlyAndNothingIsCreated) {
  EXPECT_TRUE(load_devices().empty());
  EXPECT_TRUE(cap->records().empty());
  EXPECT_FALSE(fs::exists(env.user_dir()));
}

// Pins the format byte for byte: two-space indent, fixed key order, null for an absent value,
// escaped quotes and no newline at the end. A change here changes what users already have on disk.
TEST_F(Devices, ExactFileBytes) {
  ASSERT_TRUE(upsert_device(host("1112223334"), "Ofis", std::nullopt, TrustLevel::Host, at(1700000000)));
  ASSERT_TRUE(upsert_device(host("5556667778"), "Ev \"salon\"", std::nullopt, TrustLevel::Normal, at(1700000100)));
  // Only the first entry's lastConnectedAt changes. Its addedAt stays at 1700000000, and the
  // second entry keeps null.
  ASSERT_TRUE(touch_device(host("1112223334"), at(1700000200)));
  EXPECT_EQ(read_file(file()),
            "[\n"
            "  {\n"
            "    \"hostId\": \"1112223334\",\n"
            "    \"label\": \"Ofis\",\n"
            "    \"password\": null,\n"
            "    \"trust\": \"host\",\n"
            "    \"addedAt\": 1700000000,\n"
            "    \"lastConnectedAt\": 1700000200\n"
            "  },\n"
            "  {\n"
            "    \"hostId\": \"5556667778\",\n"
            "    \"label\": \"Ev \\\"salon\\\"\",\n"
            "    \"password\": null,\n"
            "    \"trust\": \"normal\",\n"
            "    \"addedAt\": 1700000100,\n"
            "    \"lastConnectedAt\": null\n"
            "  }\n"
            "]");
  EXPECT_EQ(test::file_mode(file()), 0600u);
  ASSERT_TRUE(forget_device(host("1112223334")));
  ASSERT_TRUE(forget_device(host("5556667778")));
  // Forgetting the last device leaves an empty array in place; the file is not removed.
  EXPECT_EQ(read_file(file()), "[]");
  EXPECT_TRUE(load_devices().empty());
}

TEST_F(Devices, PinsAreSealedOnDiskAndPlainInMemory) {
  auto d = upsert_device(host("1112223334"), "Ofis", "246810", TrustLevel::Host, at(1700000000));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->password, "246810");
  auto text = read_file(file()).value();
  // Searches the whole file, so the PIN may not turn up under another key either.
  EXPECT_EQ(text.find("246810"), std::string::npos) << text;
  auto j = platform::json::parse(text).value();
  std::string sealed = j[0]["password"].get<std::string>();
  auto blob = platform::protect::from_base64(sealed);
  ASSERT_TRUE(blob.has_value()) << "stored as Base64";
  // Opens the stored value with the key file directly, without load_devices, which ties the file's
  // content to protect.key in the same folder.
  EXPECT_EQ(platform::protect::unprotect(key(), *blob).value(), "246810");
  EXPECT_EQ(test::file_mode(key()), 0600u);

  // Without this the load could answer from memory and would not show that the sealed PIN can be
  // read back from disk.
  test::StoreEnv::reset_store_caches();
  auto loaded = load_devices();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].password, "246810");
  // The JSON made from a loaded device carries the plain PIN, unlike the file. Whoever passes this
  // text on is handling the secret itself.
  EXPECT_EQ(platform::json::dump_compact(saved_device_to_json(loaded[0])),
            "{\"hostId\":\"1112223334\",\"label\":\"Ofis\",\"password\":\"246810\",\"trust\":\"host\","
            "\"addedAt\":1700000000,\"lastConnectedAt\":null}");
}

TEST_F(Devices, APlainPinFromAnOlderFileIsTakenAndSealedAtTheNextSave) {
  // Separators are accepted on reading: "111-222-3334" becomes 1112223334 and "246 810" becomes
  // 246810. The missing lastConnectedAt counts as null.
  write_file(file(), R"([{"hostId":"111-222-3334","label":"Ofis","password":"246 810","trust":"normal","addedAt":5}])");
  auto loaded = load_devices();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].host_id.str(), "1112223334");
  EXPECT_EQ(loaded[0].password, "246810");
  EXPECT_EQ(loaded[0].last_connected_at, std::nullopt);
  // Changing only the trust still rewrites the whole list, and that is when the plain PIN gets
  // sealed and the absent lastConnectedAt is written out as null.
  ASSERT_TRUE(set_device_trust(host("1112223334"), TrustLevel::Host));
  auto text = read_file(file()).value();
  EXPECT_EQ(text.find("246"), std::string::npos);
  EXPECT_NE(text.find("\"lastConnectedAt\": null"), std::string::npos);
  test::StoreEnv::reset_store_caches();
  EXPECT_EQ(load_devices().at(0).password, "246810");
  EXPECT_EQ(load_devices().at(0).trust, TrustLevel::Host);
}

// One row of the reading table. The name becomes part of the test's name, so it must be unique and
// use only letters, digits and underscores.
struct ReadCase {
  const char* name;
  std::string content;
  std::string error = {};  // empty: reads as one device
};

class DevicesFile : public Devices, public ::testing::WithParamInterface<ReadCase> {};

// A file is taken whole and silently, or refused whole with exactly one warning; there is no
// partial list.
TEST_P(DevicesFile, ReadingRules) {
  const auto& c = GetParam();
  write_file(file(), c.content);
  auto list = load_devices();
  if (c.error.empty()) {
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(cap->records().empty());
    return;
  }
  EXPECT_TRUE(list.empty());
  auto warns = cap->with_message("devices.json parse failed, starting empty");
  ASSERT_EQ(warns.size(), 1u);
  // Compares only the start, so a row can give the telling part of a message and leave out what
  // the parser adds after it.
  EXPECT_THAT(warns[0].field("error").value(), StartsWith(c.error));
  EXPECT_EQ(warns[0].field("path"), file().string());
}

// The smallest set of members that reads as a device. It has no outer braces, so a row can append
// more members beginning with a comma.
constexpr const char* kGood = R"("hostId":"1112223334","label":"Ofis","trust":"host","addedAt":5)";
std::string one(const std::string& members) { return "[{" + members + "}]"; }

// The first four rows read as one device, the others are refused. The 300-character label passes
// because the limit of 64 applies in upsert_device, not on reading. The two password rows fail at
// different steps: "12345" is not Base64 at all, while the longer text decodes but cannot be
// unprotected. In duplicate_key the second label is an error and does not replace the first.
INSTANTIATE_TEST_SUITE_P(
    Table, DevicesFile,
    ::testing::Values(
        ReadCase{"minimal", one(kGood)},
        ReadCase{"nulls", one(std::string(kGood) + R"(,"password":null,"lastConnectedAt":null)")},
        ReadCase{"unknown_keys_ignored", one(std::string(kGood) + R"(,"color":"red","pinned":true)")},
        ReadCase{"long_label_kept_on_reading", one(R"("hostId":"1112223334","label":")" + std::string(300, 'x') +
                                                   R"(","trust":"host","addedAt":5)")},
        ReadCase{"short_host_id", one(R"("hostId":"12345","label":"x","trust":"host","addedAt":5)"),
                 "host id uzunluğu yanlış: beklenen 10 hane, 5 geldi"},
        ReadCase{"letter_in_host_id", one(R"("hostId":"12345abcde","label":"x","trust":"host","addedAt":5)"),
                 "host id'de geçersiz karakter: 'a' (sadece 0-9 izinli)"},
        ReadCase{"bad_pin", one(std::string(kGood) + R"(,"password":"12345")"), "stored PIN is not Base64"},
        ReadCase{"sealed_text_not_a_pin", one(std::string(kGood) + R"(,"password":"QUJDREVGR0g=")"),
                 "stored PIN could not be unprotected"},
        ReadCase{"unknown_trust", one(R"("hostId":"1112223334","label":"x","trust":"admin","addedAt":5)"),
                 "unknown trust level: admin"},
        ReadCase{"missing_label", one(R"("hostId":"1112223334","trust":"host","addedAt":5)"), "missing field `label`"},
        ReadCase{"missing_added_at", one(R"("hostId":"1112223334","label":"x","trust":"host")"),
                 "missing field `addedAt`"},
        ReadCase{"added_at_text", one(R"("hostId":"1112223334","label":"x","trust":"host","addedAt":"5")"),
                 "field `addedAt`"},
        ReadCase{"added_at_negative", one(R"("hostId":"1112223334","label":"x","trust":"host","addedAt":-5)"),
                 "field `addedAt`"},
        ReadCase{"host_id_number", one(R"("hostId":1112223334,"label":"x","trust":"host","addedAt":5)"),
                 "invalid type"},
        ReadCase{"duplicate_key", one(std::string(kGood) + R"(,"label":"y")"), "duplicate field `label`"},
        ReadCase{"object_not_array", "{" + std::string(kGood) + "}", "invalid type: object"},
        ReadCase{"entry_not_object", "[1]", "invalid type: integer"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading hands back what the file holds, even the same host twice. Uniqueness comes from
// upsert_device, which updates a known host instead of adding one.
TEST_F(Devices, EntriesAreNotDeduplicatedOnReading) {
  write_file(file(), "[{" + std::string(kGood) + "},{" + std::string(kGood) + "}]");
  EXPECT_EQ(load_devices().size(), 2u);
}

// Blanks are trimmed at both ends, Unicode ones included, and the rest is cut to 64 code points.
// An emoji takes four bytes in UTF-8, so 64 of them are 256 bytes and still fit. A label of blanks
// alone is stored as empty, not refused.
TEST_F(Devices, UpsertCleansTheLabel) {
  struct Case {
    std::string given, stored;
  };
  std::string emoji64, emoji65;
  for (int i = 0; i < 64; ++i) emoji64 += "\U0001F600";
  // The 65th character differs from the others, so comparing with emoji64 shows that the cut falls
  // at the end.
  emoji65 = emoji64 + "\U0001F601";
  std::vector<Case> cases = {
      {"  iki kelime  ", "iki kelime"},
      {"\u00A0\u3000Ofis\t\n", "Ofis"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {emoji64, emoji64},
      {emoji65, emoji64},
      {"   ", ""},
  };
  // Every case uses the same host, so the list never grows and entry 0 is the one just written.
  for (const auto& c : cases) {
    auto d = upsert_device(host("1112223334"), c.given, std::nullopt, TrustLevel::Normal, at(5));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->label, c.stored);
    EXPECT_EQ(load_devices().at(0).label, c.stored);
  }
}

// Upsert replaces label and trust but keeps the times: addedAt stays 100 and lastConnectedAt 150
// although the later calls run at 200 and 300. A PIN of nullopt means "leave the stored one",
// while a given PIN replaces it.
TEST_F(Devices, UpsertOfAKnownHostKeepsPinAndFirstTimes) {
  ASSERT_TRUE(upsert_device(host("1112223334"), "Ofis", "246810", TrustLevel::Normal, at(100)));
  ASSERT_TRUE(touch_device(host("1112223334"), at(150)));
  auto d = upsert_device(host("1112223334"), "Ofis 2", std::nullopt, TrustLevel::Host, at(200));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (SavedDevice{host("1112223334"), "Ofis 2", "246810", TrustLevel::Host, 100, 150}));
  d = upsert_device(host("1112223334"), "Ofis 2", "135790", TrustLevel::Host, at(300));
  EXPECT_EQ(d->password, "135790");
  EXPECT_EQ(load_devices().size(), 1u);
  test::StoreEnv::reset_store_caches();
  EXPECT_EQ(load_devices().at(0), (SavedDevice{host("1112223334"), "Ofis 2", "135790", TrustLevel::Host, 100, 150}));
}

// The two calls differ on purpose for an unknown host: setting trust is an error, while touching
// succeeds without doing anything. Neither may create the file.
TEST_F(Devices, TrustAndTouchOfAnUnknownHost) {
  auto r = set_device_trust(host("1112223334"), TrustLevel::Host);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "device not found");
  EXPECT_TRUE(touch_device(host("1112223334")).has_value());
  EXPECT_FALSE(fs::exists(file())) << "nothing written";
  EXPECT_EQ(parse_trust_level("owner").error().display(), "unknown trust level: owner");
  EXPECT_EQ(parse_trust_level("host").value(), TrustLevel::Host);
  EXPECT_EQ(parse_trust_level("normal").value(), TrustLevel::Normal);
}

// A change counts only once it is on disk. If memory were altered before the write, a failed save
// would show a state that is gone after a restart.
TEST_F(Devices, AFailedSaveKeepsTheListInMemory) {
  ASSERT_TRUE(upsert_device(host("1112223334"), "Ofis", std::nullopt, TrustLevel::Host, at(5)));
  fs::remove(file());
  fs::create_directories(file() / "x");  // the next write cannot replace a folder
  EXPECT_FALSE(upsert_device(host("5556667778"), "Ev", std::nullopt, TrustLevel::Host, at(6)).has_value());
  EXPECT_FALSE(set_device_trust(host("1112223334"), TrustLevel::Normal).has_value());
  EXPECT_FALSE(forget_device(host("1112223334")).has_value());
  // The path is now a folder, so this answer comes from memory: still one device, still with Host
  // trust, after a failed add, trust change and removal.
  auto list = load_devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].trust, TrustLevel::Host);
}

// With a file at AppData the user folder cannot be created below it. Loading gives an empty list,
// while saving must report the failure.
TEST_F(Devices, UnusableUserFolderIsASaveError) {
  write_file(env.root() / "AppData", "a file where the folder should be");
  EXPECT_TRUE(load_devices().empty());
  EXPECT_FALSE(upsert_device(host("1112223334"), "Ofis", std::nullopt, TrustLevel::Host).has_value());
}

// The unreadable file is kept aside before a save would overwrite it.
TEST_F(Devices, AnUnreadableFileIsKeptAsideBeforeTheNextSave) {
  // The first entry is valid and only the second is broken, yet nothing is salvaged, so the aside
  // copy is the sole place where the first one survives.
  std::string broken = R"([{"hostId":"1112223334","label":"Ofis","trust":"host","addedAt":5},{"hostId":"123"}])";
  write_file(file(), broken);
  EXPECT_TRUE(load_devices().empty());
  EXPECT_EQ(read_file(file()), broken) << "reading keeps the file";
  ASSERT_TRUE(upsert_device(host("5556667778"), "Ev", std::nullopt, TrustLevel::Normal, at(7)));
  auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
  // The suffix is a time stamp of eight digits, T, six digits and Z, with no colons in the file
  // name.
  EXPECT_THAT(aside[0].filename().string(),
              ::testing::MatchesRegex("devices\\.json\\.unreadable-[0-9]{8}T[0-9]{6}Z"));
  auto warns = cap->with_message("unreadable devices.json kept aside");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("to"), aside[0].string());
  // The new list holds only the added device; entries from the aside file are not merged in.
  ASSERT_EQ(load_devices().size(), 1u);
  // Only once: the next save overwrites the file it wrote itself.
  ASSERT_TRUE(upsert_device(host("5556667779"), "Ev 2", std::nullopt, TrustLevel::Normal, at(8)));
  EXPECT_EQ(kept_aside().size(), 1u);
}

// Here the JSON itself is intact, but without its key the PIN cannot be opened, and that makes the
// whole file unreadable. The sealed bytes are kept, so they can still be opened if the key comes
// back.
TEST_F(Devices, ALostProtectionKeyKeepsTheFileAside) {
  ASSERT_TRUE(upsert_device(host("1112223334"), "Ofis", "246810", TrustLevel::Host, at(5)));
  std::string sealed = read_file(file()).value();
  fs::remove(key());
  test::StoreEnv::reset_store_caches();
  EXPECT_TRUE(load_devices().empty());
  EXPECT_EQ(cap->count("devices.json parse failed, starting empty"), 1u);
  ASSERT_TRUE(upsert_device(host("5556667778"), "Ev", "135790", TrustLevel::Host, at(6)));
  auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), sealed);
}

// When the old file cannot be moved aside, the save has to fail, because going on would destroy
// the only copy.
TEST_F(Devices, AReadOnlyFolderNeverLosesTheUnreadableFile) {
  write_file(file(), "not json");
  EXPECT_TRUE(load_devices().empty());
  ::chmod(env.user_dir().c_str(), 0555);
  {
    // Root ignores the mode bits, so without dropping that privilege the read-only folder would
    // stop nothing.
    test::NoPermissionOverride as_a_user;
    EXPECT_FALSE(upsert_device(host("5556667778"), "Ev", std::nullopt, TrustLevel::Host, at(6)).has_value());
  }
  ::chmod(env.user_dir().c_str(), 0755);
  EXPECT_EQ(read_file(file()), "not json") << "never overwritten unkept";
  // The device from the failed save must not have entered the list in memory either.
  EXPECT_TRUE(load_devices().empty());
}

// ---- bad files ----

class DevicesBadFile : public Devices, public ::testing::WithParamInterface<test::BadFile> {};

// Runs once for each kind of bad file and checks two stages: loading alters nothing on disk, then
// a save moves the bad item aside and touches no other store.
TEST_P(DevicesBadFile, EmptyListThenKeptAsideAtTheNextSave) {
  using test::BadFile;
  auto kind = GetParam();
  // Fills the other stores too, so that the snapshots can show they stay as they were.
  env.fill_all_stores();
  test::make_bad_file(kind, file(), env.machine_dir() / "host.password");
  auto before = env.snapshot();
  std::vector<SavedDevice> list;
  {
    // Only the NoPermission kind needs the override dropped, and only for the read; the block ends
    // before the save and the snapshots.
    std::optional<test::NoPermissionOverride> as_a_user;
    if (kind == BadFile::NoPermission) as_a_user.emplace();
    list = load_devices();
  }
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(env.snapshot(), before) << "reading changes no file";
  // Empty and corrupt files can be read but not parsed. The other kinds already fail at reading,
  // so exactly one of the two messages is logged.
  bool parses = kind == BadFile::Empty || kind == BadFile::Corrupt;
  EXPECT_EQ(cap->count("devices.json parse failed, starting empty"), parses ? 1u : 0u);
  EXPECT_EQ(cap->count("devices.json read failed"), parses ? 0u : 1u);

  ASSERT_TRUE(upsert_device(host("5556667778"), "Ev", std::nullopt, TrustLevel::Normal, at(7)));
  auto after = env.snapshot();
  test::expect_others_unchanged(before, after, "AppData/Roaming/Vorlan/devices.json");
  auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  std::string rel = aside[0].lexically_relative(env.root()).string();
  // What stood at devices.json is now under the aside name, as it was.
  for (const auto& [path, content] : before) {
    std::string prefix = "AppData/Roaming/Vorlan/devices.json";
    // Keeps devices.json itself and anything below it, but skips neighbours whose names merely go
    // on with a dot.
    if (!path.starts_with(prefix) || path.starts_with(prefix + ".")) continue;
    // Swaps the front of the path for the aside name: "devices.json/x" is looked up as the aside
    // name followed by "/x", so a folder has to move with its content.
    std::string moved = rel + path.substr(prefix.size());
    ASSERT_TRUE(after.count(moved)) << moved;
    EXPECT_EQ(after.at(moved), content);
  }
  EXPECT_EQ(load_devices().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DevicesBadFile, ::testing::ValuesIn(test::kAllBadFiles),
                         [](const auto& info) { return test::bad_file_name(info.param); });

}  // namespace
}  // namespace vorlan
