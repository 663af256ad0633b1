/*
 * Checks how a bandwidth profile is read from JSON, written back and kept in a per-machine file
 * with a cache in memory. The table tests feed text straight to the parser. The ProfileStore tests
 * go through load and set on a test store environment, where resetting the store caches stands for
 * a new run of the program: only after it does a load look at the file again. Captured log records
 * show whether a load was silent, failed to read or failed to parse.
 */
#include "app/bandwidth_profile.h"

#include <gtest/gtest.h>

#include <variant>

#include "platform/log/log.h"
#include "tests/support/store_env.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using P = BandwidthProfile::Preset;

struct JsonCase {
  const char* name;
  std::string text;
  std::optional<BandwidthProfile> want;  // none: a reading error
};

class ProfileJson : public ::testing::TestWithParam<JsonCase> {};

// The debug text is compared as well as the value, so both the equality and the printed form must
// tell apart the preset and the two manual numbers.
TEST_P(ProfileJson, Reads) {
  const auto& c = GetParam();
  auto got = bandwidth_profile_from_text(c.text);
  if (c.want) {
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_EQ(*got, *c.want);
    EXPECT_EQ(debug_string(*got), debug_string(*c.want));
  } else {
    EXPECT_FALSE(got.has_value()) << debug_string(*got);
  }
}

// The reader is strict about what it uses and lenient about the rest. Numbers must be whole and
// fit 32 unsigned bits: 4294967295 passes, 4294967296, -1 and even 30.0 fail. They are not
// clamped, so 0 fps is kept. Unknown keys are skipped whatever their type, but a repeated key is
// an error even when it is an unknown one.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileJson,
    ::testing::Values(
        JsonCase{"auto", R"({"preset":"auto"})", BandwidthProfile{P::Auto}},
        JsonCase{"low", R"({"preset":"low"})", BandwidthProfile{P::Low}},
        JsonCase{"medium", R"({"preset":"medium"})", BandwidthProfile{P::Medium}},
        JsonCase{"high", R"({"preset":"high"})", BandwidthProfile{P::High}},
        JsonCase{"manual", R"({"preset":"manual","fps":30,"bitrateKbps":2500})", BandwidthProfile::manual(30, 2500)},
        JsonCase{"manual_tag_last", R"({"fps":10,"bitrateKbps":500,"preset":"manual"})",
                 BandwidthProfile::manual(10, 500)},
        JsonCase{"manual_unclamped", R"({"preset":"manual","fps":0,"bitrateKbps":999999})",
                 BandwidthProfile::manual(0, 999999)},
        JsonCase{"manual_largest", R"({"preset":"manual","fps":4294967295,"bitrateKbps":4294967295})",
                 BandwidthProfile::manual(UINT32_MAX, UINT32_MAX)},
        JsonCase{"extra_key_ignored", R"({"preset":"low","fps":5})", BandwidthProfile{P::Low}},
        JsonCase{"extra_key_of_any_kind", R"({"preset":"high","fps":"x","note":[1,{}]})", BandwidthProfile{P::High}},
        JsonCase{"preset_upper_case", R"({"preset":"HIGH"})", std::nullopt},
        JsonCase{"preset_missing", R"({"fps":30})", std::nullopt},
        JsonCase{"preset_not_text", R"({"preset":1})", std::nullopt},
        JsonCase{"manual_without_bitrate", R"({"preset":"manual","fps":30})", std::nullopt},
        JsonCase{"manual_fps_negative", R"({"preset":"manual","fps":-1,"bitrateKbps":500})", std::nullopt},
        JsonCase{"manual_fps_too_big", R"({"preset":"manual","fps":4294967296,"bitrateKbps":500})", std::nullopt},
        JsonCase{"manual_fps_fraction", R"({"preset":"manual","fps":30.0,"bitrateKbps":500})", std::nullopt},
        JsonCase{"manual_fps_null", R"({"preset":"manual","fps":null,"bitrateKbps":500})", std::nullopt},
        JsonCase{"manual_fps_text", R"({"preset":"manual","fps":"30","bitrateKbps":500})", std::nullopt},
        JsonCase{"duplicate_preset", R"({"preset":"low","preset":"high"})", std::nullopt},
        JsonCase{"duplicate_extra_key", R"({"preset":"low","x":1,"x":2})", std::nullopt},
        JsonCase{"not_an_object", R"(["high"])", std::nullopt},
        JsonCase{"text_after", R"({"preset":"low"} x)", std::nullopt},
        JsonCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileJsonWrite, FileAndCompactForms) {
  using platform::json::dump_compact;
  using platform::json::dump_pretty;
  // The file form has a two-space indent and no newline at the end. A fixed preset writes its tag
  // alone; only manual adds the numbers, in this order.
  EXPECT_EQ(dump_pretty(bandwidth_profile_to_json({P::High})), "{\n  \"preset\": \"high\"\n}");
  EXPECT_EQ(dump_pretty(bandwidth_profile_to_json(BandwidthProfile::manual(10, 500))),
            "{\n  \"preset\": \"manual\",\n  \"fps\": 10,\n  \"bitrateKbps\": 500\n}");
  EXPECT_EQ(dump_compact(bandwidth_profile_to_json(BandwidthProfile::manual(10, 500))),
            "{\"preset\":\"manual\",\"fps\":10,\"bitrateKbps\":500}");
  EXPECT_EQ(dump_compact(bandwidth_profile_to_json({P::Auto})), "{\"preset\":\"auto\"}");
  // The debug form has its own spelling, bitrate_kbps, while the JSON key is bitrateKbps.
  EXPECT_EQ(debug_string(BandwidthProfile::manual(10, 500)), "Manual { fps: 10, bitrate_kbps: 500 }");
  EXPECT_EQ(debug_string({P::Medium}), "Medium");
}

class ProfileStore : public ::testing::Test {
 protected:
  test::StoreEnv env;
  platform::log::ScopedCapture cap;
  fs::path file() const { return env.machine_dir() / "bandwidth_profile.json"; }
};

TEST_F(ProfileStore, NoFileIsAutoSilentlyAndCreatesNothing) {
  EXPECT_EQ(load_bandwidth_profile(), BandwidthProfile{P::Auto});
  EXPECT_TRUE(cap->records().empty());
  EXPECT_FALSE(fs::exists(file()));
}

// Three loads, but a single warning: the first reads a good file, the second is answered from the
// cache although the file is bad by then, and only the third, after the reset, parses the bad
// text. "HIGH" fails because preset names are case-sensitive.
TEST_F(ProfileStore, ReadsTheFileOnceAndParseFailureFallsBackWithoutRewriting) {
  write_file(file(), "{\n  \"preset\": \"manual\",\n  \"fps\": 10,\n  \"bitrateKbps\": 500\n}");
  EXPECT_EQ(load_bandwidth_profile(), BandwidthProfile::manual(10, 500));
  write_file(file(), R"({"preset":"HIGH"})");
  EXPECT_EQ(load_bandwidth_profile(), BandwidthProfile::manual(10, 500)) << "cached for the run";
  test::StoreEnv::reset_store_caches();
  EXPECT_EQ(load_bandwidth_profile(), BandwidthProfile{P::Auto});
  auto warns = cap->with_message("bandwidth_profile.json parse failed, defaulting to Auto");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("path"), file().string());
  EXPECT_TRUE(warns[0].field("error").has_value());
  EXPECT_EQ(read_file(file()), R"({"preset":"HIGH"})") << "reading never rewrites";
}

TEST_F(ProfileStore, SetWritesTheFileAndTheCache) {
  ASSERT_TRUE(set_bandwidth_profile(BandwidthProfile::manual(24, 1500)));
  EXPECT_EQ(read_file(file()), "{\n  \"preset\": \"manual\",\n  \"fps\": 24,\n  \"bitrateKbps\": 1500\n}");
  // With the file gone, only the cache can still supply 24 and 1500.
  fs::remove(file());
  EXPECT_EQ(load_bandwidth_profile(), BandwidthProfile::manual(24, 1500)) << "without reading the file";
  ASSERT_TRUE(set_bandwidth_profile({P::Low}));
  EXPECT_EQ(read_file(file()), "{\n  \"preset\": \"low\"\n}");
  // Drops the cached value, so the last load proves that the written text reads back as the same
  // profile.
  test::StoreEnv::reset_store_caches();
  EXPECT_EQ(load_bandwidth_profile(), BandwidthProfile{P::Low});
}

TEST_F(ProfileStore, FailedSetLeavesFileAndCache) {
  write_file(file(), R"({"preset":"high"})");
  // This load puts High in the cache first; without it the check after the failed set would not
  // show that the cache was left alone.
  ASSERT_EQ(load_bandwidth_profile(), BandwidthProfile{P::High});
  ::setenv("ProgramData", (env.root() / "ProgramData" / "Vorlan" / "bandwidth_profile.json").c_str(), 1);
  // ProgramData now ends in the name of the profile file, so the folder to write into would have
  // to lie below a regular file, which cannot be created.
  EXPECT_FALSE(set_bandwidth_profile({P::Low}));
  EXPECT_EQ(load_bandwidth_profile(), BandwidthProfile{P::High});
  EXPECT_EQ(read_file(file()), R"({"preset":"high"})");
}

// The text is carried over as it was: the compact form stays compact instead of being written
// again in the indented form that a set produces.
TEST_F(ProfileStore, OldPerUserProfileIsMigrated) {
  write_file(env.user_dir() / "bandwidth_profile.json", R"({"preset":"medium"})");
  EXPECT_EQ(load_bandwidth_profile(), BandwidthProfile{P::Medium});
  EXPECT_EQ(read_file(file()), R"({"preset":"medium"})");
}

class ProfileBadFile : public ProfileStore, public ::testing::WithParamInterface<test::BadFile> {};

TEST_P(ProfileBadFile, AutoWithAWarningAndNothingWritten) {
  using test::BadFile;
  auto kind = GetParam();
  env.fill_all_stores();
  // The damage is done before the snapshot, so the comparison below covers only what the load
  // itself changes.
  test::make_bad_file(kind, file(), env.user_dir() / "devices.json");
  auto before = env.snapshot();
  // Starts as High so that the Auto expected below must come from the load and not from a default.
  BandwidthProfile got{P::High};
  {
    // Applied for the permission case only, and ended with this block so that the later snapshot
    // does not run under it.
    std::optional<test::NoPermissionOverride> as_a_user;
    if (kind == BadFile::NoPermission) as_a_user.emplace();
    got = load_bandwidth_profile();
  }
  EXPECT_EQ(got, BandwidthProfile{P::Auto});
  EXPECT_EQ(env.snapshot(), before) << "a reader changes no file";
  // An empty or corrupt file can be read and fails in the parser; the other kinds fail earlier,
  // while reading. Exactly one of the two warnings is expected for each kind.
  bool parses = kind == BadFile::Empty || kind == BadFile::Corrupt;
  EXPECT_EQ(cap->count("bandwidth_profile.json parse failed, defaulting to Auto"), parses ? 1u : 0u);
  EXPECT_EQ(cap->count("bandwidth_profile.json read failed"), parses ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProfileBadFile, ::testing::ValuesIn(test::kAllBadFiles),
                         [](const auto& info) { return test::bad_file_name(info.param); });

}  // namespace
}  // namespace vorlan
