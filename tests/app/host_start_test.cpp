// Starting and stopping the host: what a failed start leaves behind, and the application-wide
// slot that allows one running host at a time.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/lib.h"
#include "tests/support/host_runner_harness.h"
#include "tests/support/store_env.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using test::HostRunnerTest;

// One way to break a start. break_it swaps one callback in otherwise working options, outermost is
// the message the caller sees, and cause is the error wrapped one level below it.
struct StartFailure {
  const char* name;
  std::function<void(HostStartOptions&)> break_it;
  const char* outermost;
  const char* cause;  // "" when the failure has no cause of its own
};
// GoogleTest finds this overload by argument-dependent lookup, so a failing case prints its name
// instead of the raw bytes of the struct.
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class FailedStart : public HostRunnerTest, public ::testing::WithParamInterface<StartFailure> {};

// Each case makes two attempts with the same broken options, first through start_host_core and
// then through start_host with a RunnerState. The checks for events, logs and connections come
// last, so they cover both attempts.
TEST_P(FailedStart, ReportsTheStepAndStartsNothing) {
  auto o = host_options();
  GetParam().break_it(o);
  auto h = start_host_core(o);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), GetParam().outermost);
  // The first character of "" is the terminator, so the NoMonitor case skips the cause check
  // instead of dereferencing a cause it does not promise.
  if (*GetParam().cause) {
    ASSERT_NE(h.error().cause(), nullptr);
    EXPECT_EQ(h.error().cause()->display(), GetParam().cause);
  }

  // Through the application-wide slot the same failure reads as a failed runner start.
  RunnerState state;
  // There are two layers of result here: started tells whether the call completed under block_on,
  // and *started holds what start_host returned. The outer one must be checked before the inner
  // one is read.
  auto started = rt::block_on(rt.executor(), vorlan::start_host(state, o), kWait);
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  // The slot adds one prefix, so NoMonitor reads "session runner start failed: hiç monitör yok".
  EXPECT_EQ(started->error().display(), std::string("session runner start failed: ") + GetParam().outermost);
  {
    // The braces release the mutex before stop_host is handed the same state.
    std::lock_guard lk(state.runner_handle_mu);
    EXPECT_FALSE(state.runner_handle);
  }
  // With an empty slot stop_host returns false, which confirms from the outside that the failed
  // start left no handle to stop.
  EXPECT_FALSE(stop_host(state));

  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(cap->count("session runner started"), 0u);
  EXPECT_EQ(server.state().tcp_connections, 0u);
}

// The lambda at the end turns the name field into the test's suffix, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStart,
    ::testing::Values(
        StartFailure{"MonitorListFails",
                     [](HostStartOptions& o) {
                       // The list call itself fails here, so its text becomes the cause and the
                       // start's own message goes around it.
                       o.list_monitors = [] {
                         return platform::Result<std::vector<MonitorInfo>>(platform::fail("RandR yok"));
                       };
                     },
                     "monitör listesi alınamadı", "RandR yok"},
        StartFailure{"NoMonitor",
                     [](HostStartOptions& o) {
                       // A default-made Result is a success holding an empty vector. The start has
                       // to refuse the empty list by itself, which is why this case expects no
                       // cause.
                       o.list_monitors = [] { return platform::Result<std::vector<MonitorInfo>>(); };
                     },
                     "hiç monitör yok", ""},
        StartFailure{"InputExecutorFails",
                     [](HostStartOptions& o) {
                       o.make_input_executor = [](const MonitorInfo&) {
                         return platform::Result<std::shared_ptr<InputExecutor>>(platform::fail("XTest yok"));
                       };
                     },
                     "InputExecutor kurulamadı", "XTest yok"},
        StartFailure{"FileReceiverFails",
                     [](HostStartOptions& o) {
                       o.make_file_receiver = [] {
                         return platform::Result<std::shared_ptr<FileReceiver>>(
                             platform::fail("Downloads klasörü bulunamadı"));
                       };
                     },
                     "FileReceiver kurulamadı", "Downloads klasörü bulunamadı"}),
    [](const auto& info) { return std::string(info.param.name); });

// The host.id file as the start finds it, and the ID the host keeps from its first start to the
// next one in the same run.
struct HostIdCase {
  const char* name;
  std::function<void(const test::StoreEnv&)> prepare;
  bool as_a_user;  // the test runs without root's way past file modes
  // When this is empty the test asks for ten digits that differ from kHostId, the ID the harness's
  // host otherwise registers with.
  std::optional<std::string> id;  // the ID the start must take; none: a fresh one
  const char* warning;  // "" when the start warns of nothing
  const char* error;    // the warning's error field, when it names one of ours
  // HoldsTheId means the file equals the ID in use, Unchanged means it still equals what prepare
  // left, and Absent means no file was made.
  enum { HoldsTheId, Unchanged, Absent } file_after;  // host.id after both starts
};
void PrintTo(const HostIdCase& c, std::ostream* os) { *os << c.name; }

class HostIdFile : public HostRunnerTest, public ::testing::WithParamInterface<HostIdCase> {};

// The order matters: prepare sets up the file, its content is remembered, privileges are dropped
// if the case asks, and then the host starts, stops and starts again. File and warnings are judged
// after the second start, so a repeated warning or a late rewrite would show.
TEST_P(HostIdFile, StartTakesOrMakesTheIdAndKeepsItAcrossStopAndStart) {
  const auto& c = GetParam();
  const auto file = store.machine_dir() / "host.id";
  // Locals are destroyed in reverse order, so as_user ends before this destructor restores the
  // modes. The error_code overloads keep it from throwing when a folder is gone, as after
  // FolderCannotBeMade.
  struct Modes {  // gives the folders their modes back, so the test's own folder can go
    const test::StoreEnv& s;
    ~Modes() {
      std::error_code ec;
      fs::permissions(s.root() / "ProgramData", fs::perms::owner_all, ec);
      fs::permissions(s.machine_dir(), fs::perms::owner_all, ec);
    }
  } modes{store};
  c.prepare(store);
  const std::optional<std::string> before = test::read_file(file);
  std::optional<test::NoPermissionOverride> as_user;
  // This comes after prepare, which still needs its full rights, and stays in force through both
  // starts.
  if (c.as_a_user) as_user.emplace();

  start_host();
  const std::string id = ctx().host_id.str();
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  if (c.id) {
    EXPECT_EQ(id, *c.id);
  } else {
    EXPECT_NE(id, kHostId);
  }

  ASSERT_TRUE(shutdown_and_wait());
  start_host();
  // This must hold even where no file could be written, so in the Absent cases the ID has to come
  // from memory.
  EXPECT_EQ(ctx().host_id.str(), id);

  switch (c.file_after) {
    case HostIdCase::HoldsTheId: EXPECT_EQ(test::read_file(file), id); break;
    case HostIdCase::Unchanged: EXPECT_EQ(test::read_file(file), before); break;
    case HostIdCase::Absent: EXPECT_FALSE(fs::exists(file)); break;
  }
  std::size_t warnings = 0;
  // Counting by target and level catches an unexpected second warning from the identity code,
  // whatever its text.
  for (const auto& r : cap->records())
    if (r.target == "vorlan_app_lib::host_identity" && r.level == platform::log::Level::Warn) ++warnings;
  if (!*c.warning) {
    EXPECT_EQ(warnings, 0u);
  } else {
    EXPECT_EQ(warnings, 1u);  // the second start reads nothing
    auto warned = cap->with_message(c.warning);
    ASSERT_EQ(warned.size(), 1u);
    if (*c.error) {
      EXPECT_EQ(warned[0].field("error"), c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostIdFile,
    ::testing::Values(
        HostIdCase{"SpacesAndDashesAround", [](const test::StoreEnv& s) {
                     // Spaces, the dash and the newline are dropped, leaving the ten digits
                     // 1234567890. The file is not rewritten in that clean form.
                     test::write_file(s.machine_dir() / "host.id", " 123-456 7890\n");
                   },
                   false, "1234567890", "", "", HostIdCase::Unchanged},
        HostIdCase{"LetterInside", [](const test::StoreEnv& s) {
                     // Ten characters long, so the length is right and the error names the first
                     // bad character, 'a'.
                     test::write_file(s.machine_dir() / "host.id", "12345abcde");
                   },
                   false, std::nullopt, "host.id içeriği bozuk, yeni ID üretilecek",
                   "host id'de geçersiz karakter: 'a' (sadece 0-9 izinli)", HostIdCase::HoldsTheId},
        HostIdCase{"TooShort", [](const test::StoreEnv& s) {
                     test::write_file(s.machine_dir() / "host.id", "123456789");
                   },
                   false, std::nullopt, "host.id içeriği bozuk, yeni ID üretilecek",
                   "host id uzunluğu yanlış: beklenen 10 hane, 9 geldi", HostIdCase::HoldsTheId},
        HostIdCase{"FolderNotWritable", [](const test::StoreEnv& s) {
                     // The file must go first, or its ID could still be read. The folder then
                     // loses its write bit but can still be listed and entered.
                     fs::remove(s.machine_dir() / "host.id");
                     fs::permissions(s.machine_dir(), fs::perms::owner_read | fs::perms::owner_exec);
                   },
                   true, std::nullopt, "host.id yazılamadı, in-memory ID kullanılacak (restart'ta yeniden üretilir)",
                   "", HostIdCase::Absent},
        HostIdCase{"FolderCannotBeMade", [](const test::StoreEnv& s) {
                     // With the folder removed and its parent not writable, the failure comes one
                     // step earlier, at making the folder.
                     fs::remove_all(s.machine_dir());
                     fs::permissions(s.root() / "ProgramData", fs::perms::owner_read | fs::perms::owner_exec);
                   },
                   true, std::nullopt, "host.id parent dir oluşturulamadı, in-memory ID kullanılacak", "", HostIdCase::Absent}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostRunnerTest, OneHostRunsAtATime) {
  RunnerState state;
  auto first = rt::block_on(rt.executor(), vorlan::start_host(state, host_options()), kWait);
  ASSERT_TRUE(first && *first);
  // Waiting for the registration makes sure the first host is connected before the second start,
  // so the client count below is settled.
  const auto peer = server.wait_for_registration(kHostId, kWait);
  ASSERT_TRUE(peer);

  // A second start while the host runs does nothing.
  auto second = rt::block_on(rt.executor(), vorlan::start_host(state, host_options()), kWait);
  // The repeated start reports success, not an error. The log count and the client count show that
  // it added no second runner.
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(cap->count("session runner started"), 1u);
  EXPECT_EQ(server.state().clients.size(), 1u);

  EXPECT_TRUE(stop_host(state));
  // The log line and the closed connection are waited for, not checked at once, because they may
  // come after stop_host returns.
  EXPECT_TRUE(wait_log("runner kapandı"));
  EXPECT_TRUE(server.wait_for_close(*peer, kWait));
  EXPECT_FALSE(stop_host(state));
}

}  // namespace
}  // namespace vorlan
