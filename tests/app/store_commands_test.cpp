// The store commands through the real dispatcher with raw argument texts, on private store
// folders: the answer or the exact failure text of each call, what a failure leaves on disk, and
// the normalisation and duplicate rules of the saved devices.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/commands.h"
#include "app/lib.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"
#include "shared/password.h"
#include "tests/support/command_caller.h"
#include "tests/support/store_env.h"

namespace vorlan {
namespace {

namespace json = platform::json;
namespace rt = platform::runtime;
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Drives the store commands by name with raw JSON arguments and compares the answer text, then the
// files or a later reading. Each test owns a StoreEnv, a small runtime and a CommandCaller built
// on the real command table. Table cases cover single calls on filled stores, while the separate
// tests cover sequences: settings that follow one another, repeated saves, and readings after the
// store caches are reset. Such a reset is what tells a value on disk from one that is merely
// cached.
class StoreCommands : public ::testing::Test {
 protected:
  // The environment takes pointers to the state and the blocking pool, so it is filled in the
  // constructor body, when all members exist. That is also why caller is an optional: it can only
  // be built at this point.
  StoreCommands() {
    CommandEnv env;
    env.state = &state;
    env.runtime = runtime.executor();
    env.blocking_pool = &runtime.blocking_pool();
    caller.emplace(command_table(), env);
  }
  // Checking in the destructor covers each test, also one that an ASSERT ended early. The body
  // runs before the members are destroyed, so caller is still alive.
  ~StoreCommands() override { EXPECT_TRUE(caller->each_answered_once()); }

  std::pair<bool, std::string> call(std::string name, std::string args = "{}") {
    return caller->call(std::move(name), std::move(args));
  }
  // The name is copied into the call, not moved, because the failure message still needs it. Text
  // that does not parse records a failure and yields a null JSON value, so the parse result is not
  // dereferenced when empty.
  json::Json ok_json(std::string name, std::string args = "{}") {
    auto [ok, text] = call(name, std::move(args));
    EXPECT_TRUE(ok) << name << ": " << text;
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : json::Json();
  }
  fs::path devices_file() const { return store.user_dir() / "devices.json"; }

  // Declaration order matters: members are destroyed in reverse, so caller goes first, before the
  // state and the runtime its environment points to, and the store folders go last.
  test::StoreEnv store;
  rt::Runtime runtime{1, 1};
  RunnerState state;
  std::optional<test::CommandCaller> caller;
};

// The fields are plain pointers to string literals, which live as long as the program, so copying
// a case into the parameter table is harmless.
struct Case {
  const char* what;
  const char* command;
  const char* args;
  bool ok;
  const char* answer;  // ok: the result's JSON text; else the failure text
};
// GoogleTest finds this overload through the type's namespace and prints the case name; without it
// a failure would show the struct as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// Joining the fixture with the parameter interface gives each table row its own stores, runtime
// and caller, so rows cannot affect one another.
class StoreCommandCases : public StoreCommands, public ::testing::WithParamInterface<Case> {};

// Every case runs on filled stores; a failure must leave every file as it was.
TEST_P(StoreCommandCases, AnswerAndFiles) {
  const Case& c = GetParam();
  store.fill_all_stores();
  // Taken after the fill and before the call, so that any difference comes from the command alone.
  const auto before = store.snapshot();
  auto [ok, text] = call(c.command, c.args);
  EXPECT_EQ(ok, c.ok) << text;
  // The comparison is on exact text, so key order and spacing count too. A failure arrives as a
  // JSON string, hence the quoting: device not found is expected with double quotes around it.
  EXPECT_EQ(text, c.ok ? std::string(c.answer) : json::quote(c.answer));
  // Successful rows are left out, since some of them, such as the manual profiles, may rewrite a
  // file.
  if (!c.ok) {
    EXPECT_EQ(store.snapshot(), before);
  }
}

// The rows also pin down limits. Manual profiles are clamped, not refused: fps 0 becomes 1 and 240
// becomes 120, while bitrate 99999 becomes 50000 and 50 becomes 100. Separators do not count
// towards a host id's length, so 111-222-333 is reported as 9 digits. A row with several bad
// values expects the error of the first check only. The lambda at the end turns the case name into
// the test name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreCommandCases,
    ::testing::Values(
        // Host IDs, PINs and trust levels are checked before any store, in that order.
        Case{"ProofHostIdShort", "compute_password_proof", R"({"hostId":"123456789","password":"135790"})", false,
             "host id uzunluğu yanlış: beklenen 10 hane, 9 geldi"},
        Case{"ProofHostIdLetter", "compute_password_proof", R"({"hostId":"12345678a0","password":"135790"})", false,
             "host id'de geçersiz karakter: 'a' (sadece 0-9 izinli)"},
        Case{"ProofPinShort", "compute_password_proof", R"({"hostId":"1234567890","password":"13579"})", false,
             "PIN uzunluğu yanlış: beklenen 6 hane, 5 geldi"},
        Case{"ProofPasswordMissing", "compute_password_proof", R"({"hostId":"1234567890"})", false,
             "invalid args `password` for command `compute_password_proof`: command compute_password_proof missing "
             "required key password"},
        Case{"SaveWithoutTrust", "save_device", R"({"hostId":"1234567890","label":"Ofis","password":null})", false,
             "invalid args `trust` for command `save_device`: command save_device missing required key trust"},
        Case{"SaveTrustCapital", "save_device", R"({"hostId":"1234567890","label":"Ofis","trust":"Host"})", false,
             "unknown trust level: Host"},
        Case{"SaveHostIdBeforePinAndTrust", "save_device",
             R"({"hostId":"12","label":"Ofis","password":"x","trust":"Host"})", false,
             "host id uzunluğu yanlış: beklenen 10 hane, 2 geldi"},
        Case{"SavePinBeforeTrust", "save_device",
             R"({"hostId":"1234567890","label":"Ofis","password":"12a456","trust":"Host"})", false,
             "PIN'de geçersiz karakter: 'a' (sadece 0-9 izinli)"},
        Case{"TrustOfUnsavedHost", "update_saved_device_trust", R"({"hostId":"9998887776","trust":"host"})", false,
             "device not found"},
        Case{"TrustUnknown", "update_saved_device_trust", R"({"hostId":"1112223334","trust":"full"})", false,
             "unknown trust level: full"},
        Case{"TouchBadHostId", "touch_saved_device", R"({"hostId":"111-222-333"})", false,
             "host id uzunluğu yanlış: beklenen 10 hane, 9 geldi"},
        Case{"ForgetHostIdMissing", "forget_device", R"({})", false,
             "invalid args `hostId` for command `forget_device`: command forget_device missing required key hostId"},
        Case{"DaysFraction", "set_password_auto_rotate", R"({"days":7.5})", false,
             "invalid args `days` for command `set_password_auto_rotate`: invalid type: floating point `7.5`, "
             "expected u32"},
        Case{"DaysNegative", "set_password_auto_rotate", R"({"days":-1})", false,
             "invalid args `days` for command `set_password_auto_rotate`: invalid value: integer `-1`, expected u32"},
        Case{"ProfileUnknownPreset", "set_bandwidth_profile", R"({"profile":{"preset":"ultra"}})", false,
             "invalid args `profile` for command `set_bandwidth_profile`: unknown variant `ultra`, expected one of "
             "`auto`, `low`, `medium`, `high`, `manual`"},
        Case{"ProfileManualWithoutFps", "set_bandwidth_profile", R"({"profile":{"preset":"manual","bitrateKbps":500}})",
             false, "invalid args `profile` for command `set_bandwidth_profile`: missing field `fps`"},
        Case{"ProfileFpsBeyondU32", "set_bandwidth_profile",
             R"({"profile":{"preset":"manual","fps":4294967296,"bitrateKbps":500}})", false,
             "invalid args `profile` for command `set_bandwidth_profile`: field `fps`: integer 4294967296 out of "
             "range (0 to 4294967295)"},
        // Answers on the filled stores.
        Case{"ProfileLowIgnoresExtras", "set_bandwidth_profile", R"({"profile":{"fps":5,"preset":"low"}})", true,
             R"({"preset":"low"})"},
        Case{"ProfileManualRaised", "set_bandwidth_profile",
             R"({"profile":{"preset":"manual","fps":0,"bitrateKbps":99999}})", true,
             R"({"preset":"manual","fps":1,"bitrateKbps":50000})"},
        Case{"ProfileManualLowered", "set_bandwidth_profile",
             R"({"profile":{"preset":"manual","fps":240,"bitrateKbps":50}})", true,
             R"({"preset":"manual","fps":120,"bitrateKbps":100})"},
        Case{"ProfileStored", "get_bandwidth_profile", "{}", true, R"({"preset":"high"})"},
        Case{"DeviceId", "get_device_id", "{}", true, R"("0f8fad5b-d9cb-469f-a165-70867728950e")"},
        Case{"PasswordInfo", "get_password_info", "{}", true,
             R"({"pin":"135-790","lastRotatedAt":1700000000,"autoRotateDays":7})"},
        Case{"TouchUnsaved", "touch_saved_device", R"({"hostId":"9998887776"})", true, "null"},
        Case{"ForgetUnsaved", "forget_device", R"({"hostId":"999 888 7776"})", true, "null"},
        Case{"ListSaved", "list_saved_devices", "{}", true,
             R"([{"hostId":"1112223334","label":"Ofis","password":"246810","trust":"host","addedAt":1700000000,)"
             R"("lastConnectedAt":null}])"}),
    [](const auto& info) { return std::string(info.param.what); });

// The filled store holds just the device 1112223334, so touching or forgetting 9998887776 finds no
// entry. Both calls must still succeed, and must not rewrite the list.
TEST_F(StoreCommands, CallsThatChangeNothingWriteNothing) {
  store.fill_all_stores();
  const auto before = store.snapshot();
  for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{
           {"touch_saved_device", R"({"hostId":"9998887776"})"},
           {"forget_device", R"({"hostId":"9998887776"})"},
           {"get_password_info", "{}"},
           {"get_bandwidth_profile", "{}"},
           {"list_saved_devices", "{}"},
           {"get_device_id", "{}"},
           {"compute_password_proof", R"({"hostId":"1234567890","password":"135790"})"}}) {
    EXPECT_TRUE(call(name, args).first) << name;
  }
  // One comparison after the loop covers all seven calls; a mismatch therefore does not tell which
  // of them wrote.
  EXPECT_EQ(store.snapshot(), before);
}

TEST_F(StoreCommands, RotationSettingKeepsTheRotationTime) {
  store.fill_all_stores();
  // Values above 365 are cut to 365, and 0, null and a missing key all switch rotation off. The
  // cases run in turn on the same store, so 30 and 5 also show that rotation can be switched on
  // again after null.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"days":1})", "1"}, {R"({"days":1000})", "365"}, {R"({"days":0})", "null"},
      {R"({"days":30})", "30"}, {R"({"days":null})", "null"}, {R"({"days":5})", "5"}, {"{}", "null"}};
  for (auto [args, days] : cases) {
    // Only autoRotateDays may vary: for 1000 the answer ends in 365 with the same PIN and the same
    // lastRotatedAt as before.
    EXPECT_EQ(call("set_password_auto_rotate", args),
              std::make_pair(true, std::string(R"({"pin":"135-790","lastRotatedAt":1700000000,"autoRotateDays":)") +
                                       days + "}"))
        << args;
    // The setting is what the file and the next reading hold.
    EXPECT_EQ(ok_json("get_password_info")["autoRotateDays"].dump(), days) << args;
  }
  // The file holds the PIN without the dash, and it is still the original after all seven changes,
  // so changing the interval does not rotate it.
  EXPECT_EQ(read_file(store.machine_dir() / "host.password"), "135790");
}

// The stores are not filled here, so asking for the password information has to make the PIN
// itself and save it.
TEST_F(StoreCommands, PasswordInfoCreatesAMissingPin) {
  auto info = ok_json("get_password_info");
  const std::string pin = info["pin"].get<std::string>();
  // An ASSERT, because the index and the substr calls below rely on seven characters.
  ASSERT_EQ(pin.size(), 7u);
  EXPECT_EQ(pin[3], '-');
  // Cutting out position 3 gives the stored form: 135-790 becomes 135 plus 790, that is 135790.
  EXPECT_EQ(read_file(store.machine_dir() / "host.password"), pin.substr(0, 3) + pin.substr(4));
  EXPECT_TRUE(info["autoRotateDays"].is_null());
  EXPECT_GT(info["lastRotatedAt"].get<std::uint64_t>(), 0u);
}

// Equal answers for the bare and the punctuated arguments show that both are normalised before the
// proof is computed, and that the same input gives the same proof.
TEST_F(StoreCommands, ProofNormalisesItsArgumentsAndProvesThePin) {
  auto bare = call("compute_password_proof", R"({"hostId":"1234567890","password":"135790"})");
  auto written = call("compute_password_proof", R"({"hostId":" 123-456-7890 ","password":"135 790"})");
  // Must stop here on failure, since the text is parsed and read as a proof string below.
  ASSERT_TRUE(bare.first) << bare.second;
  EXPECT_EQ(written, bare);
  const std::string proof = json::parse(bare.second)->get<std::string>();
  const HostId host = std::get<HostId>(HostId::parse("1234567890"));
  EXPECT_EQ(verify_pin_proof(host, "135790", proof), PinResult<bool>(true));
  // One digit off, 135791 for 135790, is an ordinary result of false and not a PIN error.
  EXPECT_EQ(verify_pin_proof(host, "135791", proof), PinResult<bool>(false));
}

TEST_F(StoreCommands, SetBandwidthProfileWritesTheFileAndTheCache) {
  // With no profile file yet the answer is the auto preset.
  EXPECT_EQ(ok_json("get_bandwidth_profile"), json::parse(R"({"preset":"auto"})").value());
  EXPECT_EQ(call("set_bandwidth_profile", R"({"profile":{"bitrateKbps":99999,"fps":0,"preset":"manual"}})").second,
            R"({"preset":"manual","fps":1,"bitrateKbps":50000})");
  // The file has the clamped values, in a fixed key order whatever the order of the arguments,
  // indented by two spaces and without a final newline.
  EXPECT_EQ(read_file(store.machine_dir() / "bandwidth_profile.json"),
            "{\n  \"preset\": \"manual\",\n  \"fps\": 1,\n  \"bitrateKbps\": 50000\n}");
  EXPECT_EQ(call("get_bandwidth_profile").second, R"({"preset":"manual","fps":1,"bitrateKbps":50000})");

  // A refused profile leaves both the file and the cached profile.
  EXPECT_FALSE(call("set_bandwidth_profile", R"({"profile":{"preset":"ultra"}})").first);
  EXPECT_EQ(call("get_bandwidth_profile").second, R"({"preset":"manual","fps":1,"bitrateKbps":50000})");
  // Dropping the caches makes the last reading come from disk; otherwise it could just repeat the
  // cached profile.
  test::StoreEnv::reset_store_caches();
  EXPECT_EQ(call("get_bandwidth_profile").second, R"({"preset":"manual","fps":1,"bitrateKbps":50000})");
}

TEST_F(StoreCommands, SavedDeviceDuplicateRules) {
  // Saving a host again updates its one entry: the new label and trust, the first addedAt.
  auto first = ok_json("save_device", R"({"hostId":"123-456-7890","label":"Office","password":"135 790","trust":"host"})");
  // Dashes in the id and the space in the PIN are gone from the returned entry, which lets the
  // second save match it by the bare id.
  EXPECT_EQ(first["hostId"], "1234567890");
  EXPECT_EQ(first["password"], "135790");
  auto second = ok_json("save_device", R"({"hostId":"1234567890","label":"  Lab  ","password":"   ","trust":"normal"})");
  // The label loses its outer spaces before it is stored.
  EXPECT_EQ(second["label"], "Lab");
  EXPECT_EQ(second["trust"], "normal");
  EXPECT_EQ(second["password"], "135790") << "a blank password keeps the stored PIN";
  EXPECT_EQ(second["addedAt"], first["addedAt"]);
  auto list = ok_json("list_saved_devices");
  // Guards the index below, and shows that the second save added no entry.
  ASSERT_EQ(list.size(), 1u);
  // The listed entry equals the one that save_device returned, field by field.
  EXPECT_EQ(list[0], second);

  // A new host saved with a blank password has none.
  auto other = ok_json("save_device", R"({"hostId":"5556667778","label":"Ev","password":"   ","trust":"normal"})");
  EXPECT_TRUE(other["password"].is_null());

  // Trust and touch find the host by its normalised ID.
  EXPECT_EQ(call("update_saved_device_trust", R"({"hostId":"123 456 7890","trust":"host"})").second, "null");
  EXPECT_EQ(call("touch_saved_device", R"({"hostId":"123-456-7890"})").second, "null");
  list = ok_json("list_saved_devices");
  // Entries keep the order in which the hosts were first saved, so index 0 is 1234567890 and index
  // 1 is 5556667778.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["trust"], "host");
  EXPECT_TRUE(list[0]["lastConnectedAt"].is_number());
  // The untouched host still has no connection time, so the touch reached one entry only.
  EXPECT_TRUE(list[1]["lastConnectedAt"].is_null());
}

// The file is written before the first command of the test, so the first listing reads it and not
// an earlier cached list.
TEST_F(StoreCommands, ForgetRemovesEveryEntryOfTheHost) {
  // A file that holds one host twice (written by hand or by an older program).
  write_file(devices_file(),
             R"([{"hostId":"1112223334","label":"A","password":null,"trust":"host","addedAt":1,"lastConnectedAt":null},)"
             R"({"hostId":"5556667778","label":"B","password":null,"trust":"normal","addedAt":2,"lastConnectedAt":null},)"
             R"({"hostId":"1112223334","label":"C","password":null,"trust":"normal","addedAt":3,"lastConnectedAt":null}])");
  // Loading keeps both entries of 1112223334; without this check the removal below could pass on a
  // list already merged.
  ASSERT_EQ(ok_json("list_saved_devices").size(), 3u);
  EXPECT_EQ(call("forget_device", R"({"hostId":"111-222-3334"})").second, "null");
  auto list = ok_json("list_saved_devices");
  ASSERT_EQ(list.size(), 1u);
  // Labels A and C belonged to the forgotten host, first and last in the file, so B between them
  // is what remains.
  EXPECT_EQ(list[0]["label"], "B");
  // The file says the same after the cache is gone.
  test::StoreEnv::reset_store_caches();
  list = ok_json("list_saved_devices");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["hostId"], "5556667778");
}

}  // namespace
}  // namespace vorlan
