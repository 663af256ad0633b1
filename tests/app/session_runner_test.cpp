// The session runner against the loopback signaling server: registration, reconnection with
// back-off, arriving viewers, the host user's commands and the end of the runner.

#include "app/session_runner.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/password_store.h"
#include "app/webrtc_peer.h"
#include "shared/password.h"
#include "tests/support/host_runner_harness.h"
#include "tests/support/lock_checking_app_handle.h"

namespace vorlan {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using platform::json::Json;
using test::eventually;
using test::HostRunnerTest;
using test::TestSignalingServer;
using test::TestViewer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Drives a running host from the outside and judges it by what it leaves behind: messages at the
// loopback server, status snapshots, captured log lines and the waits it asked for. The delay
// function is tested first, by a table and a sweep, without a host. Most host tests then share one
// fixture: options and the app handle are set before the host starts, a step is triggered, and a
// log line or status is awaited before plain checks follow. Back-off waits are mostly recorded
// instead of slept through, and the test advances the clock itself, so a 16 s delay is compared as
// a value. Parameterized suites run one body over refusal codes, jitter readings, connection
// lifetimes or viewer proofs.
std::vector<std::chrono::seconds> secs(std::initializer_list<int> v) {
  std::vector<std::chrono::seconds> out;
  for (int s : v) out.emplace_back(s);
  return out;
}

// Keeps the order of publication, so a test can compare a whole status history. A status without a
// kind shows up as "?" and fails the comparison instead of being skipped.
std::vector<std::string> status_kinds(const std::vector<Json>& snaps) {
  std::vector<std::string> out;
  for (const auto& s : snaps) out.push_back(s["status"].value("kind", "?"));
  return out;
}

// The order counts: tests compare this list with the recorded window calls element by element. One
// waiting viewer accounts for four entries, so two viewers make eight.
const std::vector<std::string> kBringForward = {"main.show", "main.unminimize", "main.set_focus",
                                                "main.request_user_attention(informational)"};

// ---------------------------------------------------------------------------------------------
// The back-off formula

struct DelayCase {
  // The count is passed by reference to reconnect_delay, which raises it before choosing the base:
  // 0 before the call means attempt 1 and base 2.
  std::uint32_t attempts_before;
  std::int64_t wall_nanos;
  std::uint32_t attempts_after;
  // The delay in whole seconds after the jitter has been applied, not the base of the attempt.
  int delay_secs;
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// DelayCase. Without it a failure would print the bytes of the struct.
void PrintTo(const DelayCase& c, std::ostream* os) {
  *os << "attempts " << c.attempts_before << ", wall " << c.wall_nanos << " ns";
}

// Wall-clock readings whose nanosecond part modulo 40 gives p = -20, 0 and 19.
constexpr std::int64_t kP_minus20 = 1'700'000'000'000'000'040;
// One second is a multiple of 40 ns, so the digits below it settle the remainder: 20 mod 40 is 20,
// and 20 - 20 gives p = 0.
constexpr std::int64_t kP_0 = 1'700'000'000'000'000'020;
// 999'999'999 is one less than a multiple of 40, so the remainder is 39 and p = 39 - 20 = 19, the
// largest jitter.
constexpr std::int64_t kP_19 = 1'700'000'000'999'999'999;
// The end of the counter's range. One more increment of an unsigned value would wrap to 0 and
// restart the schedule at 2 s.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// The table needs no host, so this suite builds on the plain GoogleTest base and starts no server.
class ReconnectDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(ReconnectDelay, CountsTheAttemptAndJittersTheBase) {
  const DelayCase c = GetParam();
  // A mutable copy, because the call changes its argument; the second check reads the new count
  // from here.
  std::uint32_t attempts = c.attempts_before;
  EXPECT_EQ(reconnect_delay(attempts, c.wall_nanos), std::chrono::seconds(c.delay_secs));
  EXPECT_EQ(attempts, c.attempts_after);
}

// The expected values fit base + base * p / 100 with the jitter cut towards zero: 8 * -20 / 100 is
// -1.6, cut to -1, giving 7, and 16 * 19 / 100 is 3.04, cut to 3, giving 19. Bases 2 and 4 do not
// change because their jitter stays below one second. The negative readings rule out other
// remainders: for -1'000'000'007 a plain C++ remainder of -7 would mean p = -27 and 6 s, and for
// -1 a wrapped remainder of 39 would mean 19 s.
INSTANTIATE_TEST_SUITE_P(
    Table, ReconnectDelay,
    ::testing::Values(
        // attempt 1: base 2
        DelayCase{0, kP_minus20, 1, 2}, DelayCase{0, kP_0, 1, 2}, DelayCase{0, kP_19, 1, 2},
        // attempt 2: base 4
        DelayCase{1, kP_minus20, 2, 4}, DelayCase{1, kP_0, 2, 4}, DelayCase{1, kP_19, 2, 4},
        // attempt 3: base 8
        DelayCase{2, kP_minus20, 3, 7}, DelayCase{2, kP_0, 3, 8}, DelayCase{2, kP_19, 3, 9},
        // attempts 4, 5, 6: base 16
        DelayCase{3, kP_minus20, 4, 13}, DelayCase{3, kP_0, 4, 16}, DelayCase{3, kP_19, 4, 19},
        DelayCase{4, kP_minus20, 5, 13}, DelayCase{4, kP_0, 5, 16}, DelayCase{4, kP_19, 5, 19},
        DelayCase{5, kP_minus20, 6, 13}, DelayCase{5, kP_0, 6, 16}, DelayCase{5, kP_19, 6, 19},
        // p = 9 from a realistic reading (123456789 ns past the second)
        DelayCase{3, 1'700'000'000'123'456'789, 4, 17},
        // before the epoch: p = -20
        DelayCase{3, -1, 4, 13}, DelayCase{2, -1'000'000'007, 3, 7},
        // the count saturates instead of wrapping
        DelayCase{kMax - 1, kP_0, kMax, 16}, DelayCase{kMax, kP_0, kMax, 16}, DelayCase{kMax, kP_19, kMax, 19}));

// The bounds must hold for any count and reading, since a delay of zero would turn a failing
// server into a tight reconnect loop. The upper bound is base 16 plus its largest jitter, 16 * 19
// / 100 cut to 3, so 19 s.
TEST(ReconnectDelayRange, NeverBelowOneSecondAndNeverAboveTheJitteredCap) {
  for (std::uint32_t before : {0u, 1u, 2u, 3u, 10u, kMax}) {
    // The readings from 0 to 44 cover a full cycle of 40, hence each p from -20 to 19; the
    // negative ones stand for a clock set before the epoch.
    for (std::int64_t nanos = -45; nanos < 45; ++nanos) {
      // Reset for each reading, otherwise the count would climb to the capped base within a few
      // rounds and the early attempts would go untested.
      std::uint32_t attempts = before;
      const auto d = reconnect_delay(attempts, nanos);
      EXPECT_GE(d, 1s) << before << " " << nanos;
      EXPECT_LE(d, 19s) << before << " " << nanos;
    }
  }
}

// The real clocks and wait of a host.
rt::Task<bool> real_backoff(std::chrono::seconds delay, rt::CancellationToken token) {
  // A local of the coroutine lives in its frame across the co_await, so the timing object outlasts
  // the wait it started.
  RunnerTiming timing = RunnerTiming::real();
  auto waiting = timing.backoff_sleep(delay, std::move(token));
  co_return co_await std::move(waiting);
}

// The result of the wait tells the caller whether to go on: false means the time ran out, true
// means the token ended it. Both outcomes run through one token, first left alone and then
// cancelled.
TEST(RealRunnerTiming, BackoffSleepTellsWhetherTheTokenEndedIt) {
  rt::Runtime runtime(2, 1);
  rt::CancellationToken token;
  const auto t0 = std::chrono::steady_clock::now();
  // The 10 s is the limit for the blocking call, not the wait under test. The outer result tells
  // whether the task finished in time, the inner bool what it returned.
  auto ran_out = rt::block_on(runtime.executor(), real_backoff(1s, token), 10s);
  ASSERT_TRUE(ran_out);
  EXPECT_FALSE(*ran_out) << "a wait that ran its course reported a cancellation";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);

  // The thread captures a copy of the token, so the test also relies on copies sharing one
  // cancellation state. The 50 ms pause lets the long wait begin first.
  std::thread canceller([token] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  // One hour is far beyond the 10 s limit, so a wait that ignored the token could not pass by
  // running out.
  auto cancelled = rt::block_on(runtime.executor(), real_backoff(std::chrono::seconds(3600), token), 10s);
  // Joined before the assertion, because a failing ASSERT returns from the test at once and
  // destroying a joinable std::thread terminates the process.
  canceller.join();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);

  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Both sides are nanoseconds since the epoch, and a difference of up to one second is allowed. A
  // clock with another unit or epoch would miss this by a wide margin.
  EXPECT_LE(std::abs(RunnerTiming::real().wall_nanos() - now), 1'000'000'000);
  runtime.shutdown();
}

// ---------------------------------------------------------------------------------------------
// Registration

TEST_F(HostRunnerTest, StartedHostRegistersWithItsIdsAndShowsIdle) {
  // An empty string means that the host did not register. Checking it at once keeps later steps
  // from searching for a peer that does not exist.
  const std::string peer = start_registered();
  ASSERT_FALSE(peer.empty());

  auto state = server.state();
  const auto* rec = state.client(peer);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->host_id, kHostId);
  EXPECT_EQ(rec->device_id, std::optional<std::string>(kDeviceId));
  auto registers = rec->received_of_type("register_host");
  // Exactly one message: a host that repeated its registration on the same connection would fail
  // here.
  ASSERT_EQ(registers.size(), 1u);
  auto msg = Json::parse(registers[0]);
  EXPECT_EQ(msg["host_id"], kHostId);
  EXPECT_EQ(msg["device_id"], kDeviceId);

  ASSERT_TRUE(wait_status_kind("idle"));
  auto snaps = snapshots();
  ASSERT_FALSE(snaps.empty());
  // The first snapshot has to come before the registration, and comparing the whole object also
  // rules out extra fields such as a message or a code.
  EXPECT_EQ(snaps.front()["status"], Json::parse(R"({"kind":"initializing"})"));

  // The log shows the ID only masked.
  auto announced = cap->with_message("host_id ile RegisterHost yollanacak");
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced[0].field("host_id"), fmt_masked_host_id(HostId::from_digits_unchecked(kHostId)));
  EXPECT_FALSE(cap->contains_text(kHostId));
  EXPECT_EQ(cap->count("session runner started"), 1u);
  EXPECT_TRUE(wait_log("host olarak kayıt edildi"));

  // The input executor was built for the primary monitor, which is not the first one.
  ASSERT_TRUE(executor_monitor->has_value());
  EXPECT_EQ((*executor_monitor)->index, 1u);
  EXPECT_EQ(backoff->count(), 0u);
  // The pending viewer is written by the runner, so the test reads it under the mutex that guards
  // it. The guard lasts until the end of the test, so nothing that needs this mutex may follow.
  std::lock_guard lk(ctx().pending_viewer_mu);
  EXPECT_FALSE(ctx().pending_viewer_id);
}

// WithParamInterface adds only the parameter. HostRunnerTest already brings the GoogleTest base,
// and TestWithParam would bring a second one.
class ServerGoodbye : public HostRunnerTest, public ::testing::WithParamInterface<TestSignalingServer::Goodbye> {};

TEST_P(ServerGoodbye, RestartedServerGetsANewRegistrationAfterTheFirstBackoffStep) {
  const std::string first = start_registered();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(wait_status_kind("idle"));

  ASSERT_TRUE(server.restart(GetParam()));
  // The ID of the old registration is passed in so that the wait does not count it as the new one.
  auto second = wait_new_registration({first});
  ASSERT_TRUE(second) << "the host did not register again";
  ASSERT_TRUE(wait_status_kind("idle"));
  // A first failure waits 2 s for any jitter, because 2 * p / 100 is cut to 0 over the whole range
  // of p.
  EXPECT_THAT(backoff->delays(), ElementsAreArray(secs({2})));

  // The lost connection was shown before the new registration.
  auto kinds = status_kinds(snapshots());
  // The full history shows that the loss is published once, between two idle states, and that the
  // reconnection adds no second "initializing".
  ASSERT_THAT(kinds, ElementsAre("initializing", "idle", "signaling_error", "idle"));
  auto lost = snapshots()[2]["status"];
  EXPECT_THAT(lost.value("message", ""), StartsWith("signaling bağlantısı koptu: "));
  EXPECT_EQ(cap->count("signaling disconnect"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Goodbyes, ServerGoodbye,
                         ::testing::Values(TestSignalingServer::Goodbye::Drop,
                                           TestSignalingServer::Goodbye::CloseFrame),
                         [](const auto& info) {
                           return info.param == TestSignalingServer::Goodbye::Drop ? "Drop" : "CloseFrame";
                         });

// With the real back-off wait (2 s after a first failure) the host comes back by itself.
TEST_F(HostRunnerTest, WithTheRealBackoffWaitTheHostRegistersAgain) {
  auto o = host_options();
  // Only the wait is replaced; the other timing members stay as the fixture set them. The test
  // therefore really spends the first step of 2 s.
  o.timing.backoff_sleep = RunnerTiming::real().backoff_sleep;
  const std::string first = start_registered(std::move(o));
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(server.drop(first));
  EXPECT_TRUE(wait_new_registration({first})) << "the host did not register again";
  // The registration alone would not show it, but a runner that had ended and logged its end along
  // the way would be counted here.
  EXPECT_EQ(cap->count("runner kapandı"), 0u);
}

TEST_F(HostRunnerTest, DroppedConnectionRegistersAgainAfterTwoSecondsWithoutItsPendingViewer) {
  const std::string first = start_registered();
  ASSERT_FALSE(first.empty());
  // The viewer must be waiting before the connection drops, or the cleared pending slot at the end
  // would prove nothing.
  TestViewer v = connect_viewer();
  ASSERT_TRUE(wait_status_kind("pending_viewer"));

  ASSERT_TRUE(server.drop(first));
  ASSERT_TRUE(wait_new_registration({first})) << "the host did not register again";
  EXPECT_THAT(backoff->delays(), ElementsAreArray(secs({2})));
  EXPECT_TRUE(wait_status_kind("idle"));
  // A new connection starts without the old connection's viewer.
  std::lock_guard lk(ctx().pending_viewer_mu);
  EXPECT_FALSE(ctx().pending_viewer_id);
}

// The parameter is the error code the server answers with. Both codes lead to the same
// reconnection but differ in the status the user sees, which the body splits on at its end.
class RefusedRegistration : public HostRunnerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedRegistration, DropsTheConnectionAndRegistersAgainAfterBackoff) {
  const std::string code = GetParam();
  // The last argument is the number of registrations to refuse. With 1, the second attempt goes
  // through, so a single delay of 2 s is expected.
  server.fail_register_host(code, "refused", 1);
  start_host();
  ASSERT_TRUE(server.wait_for_registration(kHostId, kWait)) << "the host did not register again";
  EXPECT_THAT(backoff->delays(), ElementsAreArray(secs({2})));

  auto errors = cap->with_message("signaling sunucusundan hata");
  // A refusal is logged twice: once as a server error with its message, and once as the decision
  // to give up the connection.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, platform::log::Level::Error);
  EXPECT_EQ(errors[0].field("code"), code);
  EXPECT_EQ(errors[0].field("message"), "refused");
  auto refused = cap->with_message("RegisterHost reddedildi, WS drop + outer-loop reconnect");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("code"), code);

  // The refused connection was given up by the host.
  auto state = server.state();
  // The connections are listed in the order they arrived, so index 0 is the refused one and a
  // second entry shows that the host opened a new one.
  ASSERT_GE(state.clients.size(), 2u);
  EXPECT_TRUE(server.wait_for_close(state.clients[0].peer_id, kWait));
  // A refused host ID is shown as that until a registration is confirmed, never as idle
  // between; an idle time-out changes no status.
  if (code == "host_id_in_use") {
    ASSERT_TRUE(wait_status_kind("idle"));
    std::vector<Json> statuses;
    for (const auto& snap : snapshots()) statuses.push_back(snap["status"]);
    // Finds the first error status. From there to the last entry but one the status must stay
    // identical, and the last entry is the idle that follows the confirmation.
    const auto refused = std::find_if(statuses.begin(), statuses.end(), [](const Json& s) { return s["kind"] == "signaling_error"; });
    ASSERT_NE(refused, statuses.end());
    EXPECT_EQ((*refused)["code"], "host_id_in_use");
    EXPECT_EQ((*refused)["message"], "register_host reddedildi: refused");
    EXPECT_EQ(statuses.back(), Json::parse(R"({"kind":"idle"})"));
    for (auto it = refused; it != statuses.end() - 1; ++it) EXPECT_EQ(*it, *refused) << "shown as reachable before confirmed";
  } else {
    // An idle time-out renews the connection without telling the user, so the history must hold no
    // error status at all.
    for (const auto& kind : status_kinds(snapshots())) EXPECT_NE(kind, "signaling_error");
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, RefusedRegistration, ::testing::Values("host_id_in_use", "idle_timeout"));

// Tells a refused registration from any other error the server reports: this code must neither
// close the connection nor use up a back-off step.
TEST_F(HostRunnerTest, OtherServerErrorsAreOnlyLogged) {
  const std::string peer = start_registered();
  ASSERT_FALSE(peer.empty());
  ASSERT_TRUE(server.send_text(peer, test::signaling_error_json("rate_limited", "slow down")));
  ASSERT_TRUE(wait_log("signaling sunucusundan hata"));
  EXPECT_EQ(cap->with_message("signaling sunucusundan hata")[0].field("code"), "rate_limited");
  // The connection stays: a viewer still reaches the same registration.
  TestViewer v = connect_viewer();
  // A viewer that gets through after the error shows that the host still reads from the
  // connection, which a connection count alone would not.
  ASSERT_TRUE(wait_status_kind("pending_viewer"));
  EXPECT_EQ(host_connections(), 1u);
  EXPECT_EQ(backoff->count(), 0u);
  EXPECT_EQ(cap->count("RegisterHost reddedildi, WS drop + outer-loop reconnect"), 0u);
}

// One clock reading gives the same p for all five waits, so a case needs a single reading and the
// delays it leads to.
struct UnreachableCase {
  std::int64_t wall_nanos;
  std::vector<int> delays;
};
void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << "wall " << c.wall_nanos << " ns"; }

class UnreachableServer : public HostRunnerTest, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(UnreachableServer, EveryFailedConnectCountsAndShowsTheError) {
  // Set before the host starts, since the first failed connect already takes its jitter from this
  // reading.
  wall_nanos->store(GetParam().wall_nanos);
  // Without the hold the loop would go on failing, and the exact counts of warnings and snapshots
  // below would depend on timing.
  backoff->hold_from(4);  // the fifth wait lasts until shutdown
  test::RefusingPort nobody;
  auto o = host_options();
  o.signaling_url = nobody.ws_url();
  start_host(std::move(o));
  ASSERT_TRUE(backoff->wait_for_count(5, kWait));

  std::vector<std::chrono::seconds> expected;
  for (int d : GetParam().delays) expected.emplace_back(d);
  EXPECT_THAT(backoff->delays(), ElementsAreArray(expected));

  auto warnings = cap->with_message("signaling connect hatası, backoff sonra retry");
  ASSERT_EQ(warnings.size(), 5u);
  auto snaps = snapshots();
  // One more than the number of failures, so warning i belongs to snapshot i + 1, and the attempt
  // in the log is counted from 1.
  ASSERT_EQ(snaps.size(), 6u);  // initializing, then one signaling_error per failure
  EXPECT_EQ(snaps[0]["status"]["kind"], "initializing");
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(warnings[i].level, platform::log::Level::Warn);
    EXPECT_EQ(warnings[i].field("attempt"), std::to_string(i + 1));
    EXPECT_EQ(warnings[i].field("delay_secs"), std::to_string(GetParam().delays[i]));
    const Json& status = snaps[i + 1]["status"];
    EXPECT_EQ(status["kind"], "signaling_error");
    const std::string message = status.value("message", "");
    const std::string prefix = "signaling bağlanamadı: ";
    ASSERT_THAT(message, StartsWith(prefix));
    // Guards the next check: an empty remainder would match the start of any logged error.
    ASSERT_GT(message.size(), prefix.size());
    // The status shows the outermost text of the error the warning logs in full.
    EXPECT_THAT(warnings[i].field("error").value_or(""), StartsWith(message.substr(prefix.size())));
  }
  // The failures really come from the unreachable address; none of the attempts went to the
  // fixture's own server.
  EXPECT_EQ(server.state().clients.size(), 0u);
}

// With p = -20 the third step is 8 - 1 = 7 and the capped ones are 16 - 3 = 13. With p = 19 they
// become 8 + 1 = 9 and 16 + 3 = 19. The first two steps stay at 2 and 4.
INSTANTIATE_TEST_SUITE_P(Jitter, UnreachableServer,
                         ::testing::Values(UnreachableCase{kP_0, {2, 4, 8, 16, 16}},
                                           UnreachableCase{kP_minus20, {2, 4, 7, 13, 13}},
                                           UnreachableCase{kP_19, {2, 4, 9, 19, 19}}));

// ---------------------------------------------------------------------------------------------
// The back-off schedule survives registrations that do not last

TEST_F(HostRunnerTest, RegistrationDroppedAtOnceDoesNotResetTheBackoff) {
  std::vector<std::string> seen;
  auto peer = std::optional<std::string>(start_registered());
  ASSERT_FALSE(peer->empty());
  for (int round = 0; round < 4; ++round) {
    // Earlier IDs stay in the list, so each round waits for a registration that none of the rounds
    // before has seen.
    seen.push_back(*peer);
    ASSERT_TRUE(server.drop(*peer));
    peer = wait_new_registration(seen);
    ASSERT_TRUE(peer) << "no registration after drop " << round + 1;
  }
  // The plain 8 and 16 hold while the fixture's clock reading gives a p between -6 and 6, where 16
  // * p / 100 is cut to 0.
  EXPECT_THAT(backoff->delays(), ElementsAreArray(secs({2, 4, 8, 16})));
}

// The fifth delay repeats 16 because the base is capped from attempt 4 on. Each refusal counts as
// a failure although the connection itself had been opened.
TEST_F(HostRunnerTest, RepeatedHostIdInUseKeepsTheBackoffGrowing) {
  server.fail_register_host("host_id_in_use", "another host is registered with this ID", 5);
  start_host();
  ASSERT_TRUE(server.wait_for_registration(kHostId, kWait)) << "the host did not register in the end";
  EXPECT_THAT(backoff->delays(), ElementsAreArray(secs({2, 4, 8, 16, 16})));
  EXPECT_EQ(cap->count("RegisterHost reddedildi, WS drop + outer-loop reconnect"), 5u);
}

// Two conditions are varied apart from each other: whether the server confirmed the registration
// and how long the connection was kept. The expected delay of 2 or 16 tells whether the count was
// reset.
struct StableCase {
  const char* name;
  bool confirmed;  // the server answered host_registered
  // The time the test clock is moved on by before the drop. The two values, 30 s and 61 s, lie on
  // either side of the limit for a lasting connection.
  std::chrono::seconds kept;
  int next_delay;
};
void PrintTo(const StableCase& c, std::ostream* os) { *os << c.name; }

// The cases share the costly part, a schedule already at 16 s, because a reset can be told from a
// mere next step only when the two delays differ.
class StableConnection : public HostRunnerTest, public ::testing::WithParamInterface<StableCase> {};

TEST_P(StableConnection, OnlyAConfirmedLongRegistrationStartsTheScheduleAgain) {
  const StableCase c = GetParam();
  // Four refused registrations take the schedule to 16 s; the fifth connection is held back
  // until the server is set up for it.
  server.fail_register_host("host_id_in_use", "taken", 4);
  // Waits are counted from 0, so this stops the fourth one, the 16 s wait. The server can then be
  // changed without racing the fifth connection.
  backoff->hold_from(3);
  start_host();
  ASSERT_TRUE(backoff->wait_for_count(4, kWait));
  EXPECT_THAT(backoff->delays(), ElementsAreArray(secs({2, 4, 8, 16})));
  if (c.confirmed) {
    server.clear_register_fault();
  } else {
    // The fifth registration gets no answer at all, neither a confirmation nor a refusal, which is
    // the state the unconfirmed case needs.
    server.ignore_register_host(1);
  }
  // Taken before the hold is released, so the wait further down sees the confirmation of the fifth
  // connection and no earlier one.
  const std::size_t confirmations = cap->count("host olarak kayıt edildi");
  backoff->release_holds();

  // The fifth connection sends its registration.
  std::string fifth;
  // Waits for the registration message and not just for the connection, since a drop before it
  // would test a different failure. The ID is copied out inside the check, while the state that
  // holds it is at hand.
  ASSERT_TRUE(server.wait_until(
      [&](const test::ServerState& s) {
        if (s.clients.size() < 5 || s.clients[4].received_of_type("register_host").empty()) return false;
        fifth = s.clients[4].peer_id;
        return true;
      },
      kWait));
  if (c.confirmed) {
    // The host must have seen the confirmation before the clock moves. Otherwise the time could be
    // advanced before the host starts measuring, and the connection would seem short.
    ASSERT_TRUE(wait_log("host olarak kayıt edildi", confirmations + 1));
  } else {
    // unconfirmed after refusals: still shown as refused
    ASSERT_TRUE(wait_log("host_id ile RegisterHost yollanacak", 5));
    EXPECT_EQ(snapshots().back()["status"]["code"], "host_id_in_use");
  }
  // The time has to pass before the drop, because the host can judge the connection's age only
  // once it is lost.
  clock->advance(c.kept);
  ASSERT_TRUE(server.drop(fifth));
  ASSERT_TRUE(backoff->wait_for_count(5, kWait));
  // Index 4 is the wait after the fifth connection. A reset makes it attempt 1 with 2 s; without
  // one it is attempt 5, still at the capped 16 s.
  EXPECT_EQ(backoff->delays()[4], std::chrono::seconds(c.next_delay));
}

// Confirmed for 61 s is the one combination that resets. Confirmed for 30 s is too short, and 61 s
// without a confirmation does not count however long it lasts.
INSTANTIATE_TEST_SUITE_P(
    Cases, StableConnection,
    ::testing::Values(StableCase{"ConfirmedAndKept61s", true, 61s, 2}, StableCase{"ConfirmedAndKept30s", true, 30s, 16},
                      StableCase{"UnconfirmedAndKept61s", false, 61s, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// A healthy connection that the host user ends (reject, disconnect) still proves the server
// healthy: the next failure starts the schedule from its first step.
TEST_F(HostRunnerTest, StableConnectionEndedByTheUserStillStartsTheScheduleAgain) {
  server.fail_register_host("host_id_in_use", "taken", 4);
  start_host();
  const auto stable = server.wait_for_registration(kHostId, kWait);
  ASSERT_TRUE(stable);
  EXPECT_THAT(backoff->delays(), ElementsAreArray(secs({2, 4, 8, 16})));
  ASSERT_TRUE(wait_log("host olarak kayıt edildi"));
  clock->advance(61s);

  handle->disconnect_active();
  auto renewed = wait_new_registration({*stable});
  ASSERT_TRUE(renewed);
  ASSERT_TRUE(server.drop(*renewed));
  ASSERT_TRUE(backoff->wait_for_count(5, kWait));
  // The renewed connection is dropped at once and cannot have reset anything, so 2 s here comes
  // from the 61 s connection before it. Without that reset the fifth wait would be 16 s.
  EXPECT_EQ(backoff->delays()[4], 2s);
}

// ---------------------------------------------------------------------------------------------
// Arriving viewers

TEST_F(HostRunnerTest, MatchingProofIsAcceptedAtOnceInHostMode) {
  const std::string host_peer = start_registered();
  ASSERT_TRUE(wait_status_kind("idle"));
  // Starting from another mode makes the switch visible; otherwise the later check for Host could
  // pass without the runner having set it.
  ctx().input_executor->set_mode(InputMode::Normal);

  TestViewer v = connect_viewer(proof_for(kPin, kHostId));
  auto connecting = wait_status_kind("connecting");
  ASSERT_TRUE(connecting);
  EXPECT_EQ((*connecting)["status"]["viewer_id"], v.peer_id);
  // This and the mode are checked without a further wait, so the test counts on the runner doing
  // both before it publishes "connecting".
  EXPECT_EQ(cap->count("PIN match — auto-accept (Host mode, kayıtlı cihaz)"), 1u);
  EXPECT_EQ(ctx().input_executor->mode(), InputMode::Host);

  // The offer reaches the viewer through the server.
  auto offer = v.ws->next_of_type("sdp", kWait);
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["kind"], "offer");
  EXPECT_EQ((*offer)["from"], host_peer);

  for (const auto& kind : status_kinds(snapshots())) EXPECT_NE(kind, "pending_viewer");
  // The window is brought forward only when the user has something to decide, so an automatic
  // accept must leave it alone.
  EXPECT_TRUE(app->window_calls().empty());
  std::lock_guard lk(ctx().pending_viewer_mu);
  EXPECT_FALSE(ctx().pending_viewer_id);
}

// Describes a viewer that must not be let in by itself: how its proof is made and which warning,
// if any, the host logs about it.
struct PendingCase {
  const char* name;
  // A function instead of a value, so a proof is made when its test runs and not while the suites
  // are being registered. The body calls it twice, so it must give the same kind of answer each
  // time.
  std::function<std::optional<std::string>()> proof;
  const char* warning;  // "" for none
};
void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

// Whatever is wrong with the proof, the outcome must be the same: the viewer waits for the user.
// Only the warning depends on the case.
class ViewerWithoutValidProof : public HostRunnerTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(ViewerWithoutValidProof, WaitsForTheHostUserAndBringsTheWindowForward) {
  ASSERT_FALSE(start_registered().empty());
  ASSERT_TRUE(wait_status_kind("idle"));

  TestViewer v = connect_viewer(GetParam().proof());
  auto pending = wait_status_kind("pending_viewer");
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["status"], Json::parse(fmt::format(R"({{"kind":"pending_viewer","viewer_id":"{}"}})", v.peer_id)));
  // The window calls can follow the status, so the test waits for four of them. The comparison
  // after it also catches a wrong order or an extra call.
  ASSERT_TRUE(eventually([&] { return app->window_calls().size() >= 4; }, kWait));
  EXPECT_EQ(app->window_calls(), kBringForward);
  {
    std::lock_guard lk(ctx().pending_viewer_mu);
    ASSERT_TRUE(ctx().pending_viewer_id);
    EXPECT_EQ(ctx().pending_viewer_id->to_string(), v.peer_id);
  }

  auto arrived = cap->with_message("viewer geldi");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].field("viewer_peer_id"), v.peer_id);
  EXPECT_EQ(arrived[0].field("auto_accept"), "false");
  EXPECT_EQ(arrived[0].field("has_proof"), GetParam().proof() ? "true" : "false");
  const std::string warning = GetParam().warning;
  // The case without a proof has nothing to warn about, and its empty text would be no useful
  // search.
  if (!warning.empty()) {
    EXPECT_EQ(cap->count(warning), 1u);
  }
  EXPECT_EQ(cap->count("PIN match — auto-accept (Host mode, kayıtlı cihaz)"), 0u);
  EXPECT_EQ(cap->count("auto-accept switch — Host mode pass-through"), 0u);
}

// The rows cover a missing proof, a proof for another host ID, one for another PIN and one whose
// cost is out of bounds. The last fails before any comparison, which is why its warning is a
// different one.
INSTANTIATE_TEST_SUITE_P(
    Proofs, ViewerWithoutValidProof,
    ::testing::Values(
        PendingCase{"NoProof", [] { return std::optional<std::string>(); }, ""},
        PendingCase{"RightPinForAnotherHost",
                    [] { return std::optional<std::string>(HostRunnerTest::proof_for("135790", "9876543210")); },
                    "viewer PIN proof geçmedi — modal flow'a düşülüyor"},
        PendingCase{"WrongPin",
                    [] { return std::optional<std::string>(HostRunnerTest::proof_for("246801", "1234567890")); },
                    "viewer PIN proof geçmedi — modal flow'a düşülüyor"},
        // A proof asking the host for far more memory than a proof of ours costs.
        PendingCase{"CostBeyondBounds",
                    [] {
                      // Starts from a proof with the right PIN, so the changed cost is the one
                      // thing that can keep it from being accepted.
                      std::string proof = HostRunnerTest::proof_for("135790", "1234567890");
                      // The seven characters of the cost field are swapped for a larger value.
                      // Were the field not found, the proof would stay as made, and the wait for a
                      // pending viewer would expose that.
                      const auto at = proof.find("m=19456");
                      if (at != std::string::npos) proof.replace(at, 7, "m=4194304");
                      return std::optional<std::string>(proof);
                    },
                    "PIN verify hatası, modal flow"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostRunnerTest, PendingViewerWithoutMainWindowIsNoError) {
  // Replaced before the start, because the host gets its app handle then. A missing window must
  // not stop the viewer from being shown as pending or make the event fail.
  app = std::make_shared<test::RecordingAppHandle>(false);
  ASSERT_FALSE(start_registered().empty());
  TestViewer v = connect_viewer();
  ASSERT_TRUE(wait_status_kind("pending_viewer"));
  EXPECT_TRUE(app->window_calls().empty());
  EXPECT_EQ(cap->count("event işleme hatası"), 0u);
}

// The parameter says whether the viewer sends a wrong proof. The switch has to accept in both
// cases.
class AutoAccept : public HostRunnerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AutoAccept, AcceptsEveryViewerInHostMode) {
  const bool wrong_proof = GetParam();
  auto o = host_options();
  // Passed as an option in place of a real environment variable, so tests in the same process do
  // not influence one another.
  o.auto_accept_env = "1";
  ASSERT_FALSE(start_registered(std::move(o)).empty());
  ASSERT_TRUE(wait_status_kind("idle"));
  ctx().input_executor->set_mode(InputMode::Normal);

  TestViewer v = connect_viewer(wrong_proof ? std::optional<std::string>(proof_for("000000", kHostId))
                                            : std::nullopt);
  auto connecting = wait_status_kind("connecting");
  ASSERT_TRUE(connecting);
  EXPECT_EQ((*connecting)["status"]["viewer_id"], v.peer_id);
  EXPECT_EQ((*connecting)["autoAccept"], true);
  EXPECT_EQ(cap->count("auto-accept switch — Host mode pass-through"), 1u);
  // The proof is checked and its failure logged even though the switch then lets the viewer in, so
  // a wrong PIN still leaves a trace.
  EXPECT_EQ(cap->count("viewer PIN proof geçmedi — modal flow'a düşülüyor"), wrong_proof ? 1u : 0u);
  EXPECT_EQ(ctx().input_executor->mode(), InputMode::Host);
  EXPECT_TRUE(app->window_calls().empty());
  auto offer = v.ws->next_of_type("sdp", kWait);
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["kind"], "offer");
}

INSTANTIATE_TEST_SUITE_P(Proofs, AutoAccept, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WrongProof" : "NoProof"; });

// There is a single place for a waiting viewer and the latest arrival takes it.
TEST_F(HostRunnerTest, SecondViewerReplacesThePendingOne) {
  ASSERT_FALSE(start_registered().empty());
  TestViewer first = connect_viewer();
  // Waits for the viewer's ID and not the kind, since the status is "pending_viewer" before and
  // after the replacement.
  ASSERT_TRUE(wait_status([&](const Json& s) { return s.value("viewer_id", "") == first.peer_id; }));
  TestViewer second = connect_viewer();
  auto pending = wait_status([&](const Json& s) { return s.value("viewer_id", "") == second.peer_id; });
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["status"]["kind"], "pending_viewer");
  {
    std::lock_guard lk(ctx().pending_viewer_mu);
    ASSERT_TRUE(ctx().pending_viewer_id);
    EXPECT_EQ(ctx().pending_viewer_id->to_string(), second.peer_id);
  }
  // Four calls for each arrival: the window comes forward again for the second viewer although the
  // first had already raised it.
  ASSERT_TRUE(eventually([&] { return app->window_calls().size() >= 8; }, kWait));

  // Accepting now takes the second viewer, in the mode the host user chose.
  handle->accept_pending(InputMode::Normal);
  auto connecting = wait_status_kind("connecting");
  ASSERT_TRUE(connecting);
  EXPECT_EQ((*connecting)["status"]["viewer_id"], second.peer_id);
  // The mode comes from the user's choice. An automatic accept would have set Host, so Normal
  // shows that the argument was used.
  EXPECT_EQ(ctx().input_executor->mode(), InputMode::Normal);
  auto offer = second.ws->next_of_type("sdp", kWait);
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["kind"], "offer");
}

// Two quick accepts, as from a double click. The first takes the waiting viewer out of its slot,
// so the second finds nothing and must leave the running session alone.
TEST_F(HostRunnerTest, SecondAcceptFindsNoPendingViewer) {
  ASSERT_FALSE(start_registered().empty());
  TestViewer v = connect_viewer();
  ASSERT_TRUE(wait_status_kind("pending_viewer"));
  handle->accept_pending(InputMode::Host);
  handle->accept_pending(InputMode::Normal);
  ASSERT_TRUE(wait_log("accept_pending çağrıldı ama pending viewer yok"));
  EXPECT_EQ(last_snapshot().value()["status"]["kind"], "connecting");
  // The second call asked for Normal, so Host here shows that the mode is not touched before a
  // pending viewer has been found.
  EXPECT_EQ(ctx().input_executor->mode(), InputMode::Host);
}

// A running session comes before the automatic accept: the second viewer is turned away although
// the switch is on.
TEST_F(HostRunnerTest, ViewerArrivingDuringASessionIsOnlyLogged) {
  auto o = host_options();
  o.auto_accept_env = "1";
  ASSERT_FALSE(start_registered(std::move(o)).empty());
  TestViewer first = connect_viewer();
  ASSERT_TRUE(wait_status_kind("connecting"));
  ASSERT_TRUE(wait_log("[vorlan-handshake] trickle offer viewer'a yollandı"));
  // Counted after the offer went out, when the first viewer's status has been published, so any
  // later snapshot would come from the second viewer.
  const std::size_t before = snapshots().size();

  TestViewer second = connect_viewer();
  ASSERT_TRUE(wait_log("aktif oturum var, yeni viewer reddediliyor"));
  auto busy = cap->with_message("aktif oturum var, yeni viewer reddediliyor");
  EXPECT_EQ(busy[0].field("viewer_peer_id"), second.peer_id);
  EXPECT_EQ(snapshots().size(), before);
  EXPECT_EQ(last_snapshot().value()["status"]["viewer_id"], first.peer_id);
  {
    std::lock_guard lk(ctx().pending_viewer_mu);
    EXPECT_FALSE(ctx().pending_viewer_id);
  }
  // Still the one accept of the first viewer; the busy check runs before the switch is consulted.
  EXPECT_EQ(cap->count("auto-accept switch — Host mode pass-through"), 1u);
  // Nothing reached the second viewer from the host.
  const auto state = server.state();
  const auto* rec = state.client(second.peer_id);
  ASSERT_NE(rec, nullptr);
  // The only message type allowed here is the one the server sends to a viewer by itself. An offer
  // or any other message would mean that the host had answered.
  for (const auto& text : rec->sent) EXPECT_EQ(Json::parse(text)["type"], "host_ready") << text;
}

TEST_F(HostRunnerTest, PendingViewerLeavingReturnsToIdle) {
  ASSERT_FALSE(start_registered().empty());
  TestViewer v = connect_viewer();
  ASSERT_TRUE(wait_status_kind("pending_viewer"));
  ASSERT_TRUE(v.ws->close());
  ASSERT_TRUE(wait_status_kind("idle"));
  auto left = cap->with_message("viewer ayrıldı");
  // Exactly one departure is logged, and its peer ID ties it to the viewer that was waiting.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].field("peer_id"), v.peer_id);
  std::lock_guard lk(ctx().pending_viewer_mu);
  EXPECT_FALSE(ctx().pending_viewer_id);
}

TEST_F(HostRunnerTest, SessionViewerLeavingEndsTheSessionOnTheSameConnection) {
  auto o = host_options();
  o.auto_accept_env = "1";
  const std::string host_peer = start_registered(std::move(o));
  TestViewer v = connect_viewer();
  ASSERT_TRUE(wait_log("[vorlan-handshake] trickle offer viewer'a yollandı"));
  std::shared_ptr<WebRtcPeer> peer;
  ASSERT_TRUE(eventually(
      [&] {
        // The test does not block on the session lock: a failed try gives an empty guard, and
        // eventually() repeats the attempt.
        auto guard = ctx().session_mu.try_lock();
        // Keeps a share of the peer beyond the session, so its state can still be read after the
        // runner has emptied the slot.
        if (guard && ctx().session_slot) peer = ctx().session_slot->peer;
        return peer != nullptr;
      },
      kWait));

  ASSERT_TRUE(v.ws->close());
  ASSERT_TRUE(wait_log("oturum temizlendi"));
  ASSERT_TRUE(wait_status_kind("idle"));
  EXPECT_TRUE(eventually(
      [&] {
        auto guard = ctx().session_mu.try_lock();
        return guard && !ctx().session_slot;
      },
      kWait));
  // Emptying the slot would not be enough: the peer connection has to be closed as well, and the
  // share held by the test would otherwise hide that it is still open.
  EXPECT_EQ(peer->connection_state(), PeerConnectionState::Closed);
  {
    std::lock_guard lk(ctx().active_monitor_mu);
    // The monitor choice belongs to the session, so it has to be cleared with it and not carried
    // over to the next viewer.
    EXPECT_FALSE(ctx().active_monitor_index);
  }
  // The signaling connection stays.
  EXPECT_EQ(host_connections(), 1u);
  EXPECT_TRUE(server.state().client(host_peer)->open());
  // The end of a session is not a connection failure and must not use up a back-off step.
  EXPECT_EQ(backoff->count(), 0u);
}

// What a viewer or the server sends outside the expected handshake is logged and dropped; the
// connection and the session go on.
TEST_F(HostRunnerTest, SignalingOutsideTheHandshakeIsIgnored) {
  const std::string host_peer = start_registered();
  ASSERT_FALSE(host_peer.empty());
  // A failing ASSERT inside a lambda leaves only the lambda. The test goes on and then fails at
  // the wait for the matching log line.
  auto send_sdp = [&](TestViewer& from, const std::string& kind, const std::string& sdp) {
    Json m = Json::object();
    m["type"] = "sdp";
    m["target"] = host_peer;
    m["sdp"] = sdp;
    m["kind"] = kind;
    ASSERT_TRUE(from.ws->send_json(m));
  };

  ASSERT_TRUE(server.send_text(host_peer, R"({"type":"host_ready","host_peer_id":"6f1c1a8e-3c1b-4b5e-9a3e-2b7d9c0e1f00"})"));
  ASSERT_TRUE(wait_log("host rolündeyken HostReady geldi — ignore"));

  // Before any session: a candidate vanishes without a trace, an answer is refused.
  TestViewer first = connect_viewer();
  ASSERT_TRUE(wait_status_kind("pending_viewer"));
  Json candidate = Json::object();
  candidate["type"] = "ice_candidate";
  candidate["target"] = host_peer;
  candidate["candidate"] = "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host";
  candidate["sdp_mid"] = "0";
  candidate["sdp_m_line_index"] = 0;
  ASSERT_TRUE(first.ws->send_json(candidate));
  send_sdp(first, "answer", "v=0\r\n");
  // The answer was sent after the candidate on the same connection, so once it is logged the
  // candidate has been handled too. That makes the two zero counts below meaningful.
  ASSERT_TRUE(wait_log("aktif oturum yok, SDP ignore"));
  EXPECT_EQ(cap->with_message("aktif oturum yok, SDP ignore")[0].field("from"), first.peer_id);
  EXPECT_EQ(cap->count("[vorlan-handshake] remote ICE candidate added"), 0u);
  EXPECT_EQ(cap->count("event işleme hatası"), 0u);

  // The departure of a peer nobody knows changes nothing.
  const std::size_t before = snapshots().size();
  ASSERT_TRUE(server.send_text(host_peer, R"({"type":"peer_disconnected","peer_id":"6f1c1a8e-3c1b-4b5e-9a3e-2b7d9c0e1f01"})"));
  ASSERT_TRUE(wait_log("viewer ayrıldı"));
  // The departure is logged for any peer, but the status and the pending slot change only when the
  // ID belongs to the viewer concerned, so the first one is still waiting.
  EXPECT_EQ(snapshots().size(), before);
  {
    std::lock_guard lk(ctx().pending_viewer_mu);
    ASSERT_TRUE(ctx().pending_viewer_id);
    EXPECT_EQ(ctx().pending_viewer_id->to_string(), first.peer_id);
  }

  // With a session: an offer from its viewer, an answer from another viewer and an answer
  // that is no SDP.
  handle->accept_pending(InputMode::Host);
  ASSERT_TRUE(wait_log("[vorlan-handshake] trickle offer viewer'a yollandı"));
  send_sdp(first, "offer", "v=0\r\n");
  // The host makes the offers itself, so an offer from the viewer is dropped by its kind before
  // its content matters.
  ASSERT_TRUE(wait_log("SDP offer geldi ama host offerer — ignore"));
  EXPECT_EQ(cap->with_message("SDP offer geldi ama host offerer — ignore")[0].field("kind"), "offer");

  TestViewer second = connect_viewer();
  ASSERT_TRUE(wait_log("aktif oturum var, yeni viewer reddediliyor"));
  send_sdp(second, "answer", "v=0\r\n");
  ASSERT_TRUE(wait_log("beklenmeyen peer'dan SDP"));
  auto unexpected = cap->with_message("beklenmeyen peer'dan SDP")[0];
  EXPECT_EQ(unexpected.field("from"), second.peer_id);
  // The sender is compared with the session's viewer before its SDP is used, so another viewer
  // cannot answer in its place. The log names both IDs.
  EXPECT_EQ(unexpected.field("expected"), first.peer_id);

  send_sdp(first, "answer", "this is not SDP");
  // Here sender and kind are right and the content is not. The failed event is logged, and the
  // loop goes on to the next one.
  ASSERT_TRUE(wait_log("event işleme hatası"));
  EXPECT_THAT(cap->with_message("event işleme hatası")[0].field("error").value_or(""),
              ::testing::HasSubstr("answer SDP parse hatası: "));

  // Through all of it: one connection, the session of the first viewer.
  EXPECT_EQ(last_snapshot().value()["status"]["kind"], "connecting");
  EXPECT_EQ(last_snapshot().value()["status"]["viewer_id"], first.peer_id);
  EXPECT_EQ(host_connections(), 1u);
  EXPECT_EQ(backoff->count(), 0u);
  // The guard has to live until the last check, since the slot may be read only while the session
  // lock is held.
  auto guard = ctx().session_mu.try_lock();
  ASSERT_TRUE(guard);
  ASSERT_TRUE(ctx().session_slot);
  EXPECT_EQ(ctx().session_slot->viewer_id.to_string(), first.peer_id);
}

TEST_F(HostRunnerTest, UnusablePinStoreStillStartsAndLeavesTheViewerToTheUser) {
  // host.password cannot be read, and no new PIN can be written in its place.
  std::filesystem::remove(store.machine_dir() / "host.password");
  // A folder under the file's name blocks both ways out: it cannot be read as a PIN, and a new PIN
  // file cannot take its place.
  std::filesystem::create_directories(store.machine_dir() / "host.password");
  ASSERT_FALSE(start_registered().empty());
  EXPECT_EQ(cap->count("host PIN yüklenemedi/üretilemedi — auto-accept devre dışı"), 1u);
  auto snaps = snapshots();
  ASSERT_FALSE(snaps.empty());
  EXPECT_TRUE(snaps[0]["password"].is_null());

  // The proof would match the usual PIN, but the host has nothing to check it against. It then
  // leaves the decision to the user instead of accepting or failing.
  TestViewer v = connect_viewer(proof_for(kPin, kHostId));
  ASSERT_TRUE(wait_status_kind("pending_viewer"));
  EXPECT_EQ(cap->count("host PIN okunamadı, modal flow"), 1u);
  EXPECT_EQ(cap->count("PIN match — auto-accept (Host mode, kayıtlı cihaz)"), 0u);
}

// ---------------------------------------------------------------------------------------------
// The host user's commands

TEST_F(HostRunnerTest, RejectKeepsThePinAndRegistersAgainAtOnce) {
  const std::string first = start_registered();
  ASSERT_FALSE(first.empty());
  TestViewer v = connect_viewer();
  ASSERT_TRUE(wait_status_kind("pending_viewer"));
  // Marks where the history stands before the command, so the loop below looks only at what the
  // rejection published.
  const std::size_t before = snapshots().size();

  handle->reject_pending();
  auto second = wait_new_registration({first});
  ASSERT_TRUE(second) << "the host did not register again";
  ASSERT_TRUE(wait_status_kind("idle"));
  EXPECT_EQ(cap->count("pending viewer reddedildi, yeni code üretiliyor"), 1u);
  // A rejection renews the connection on purpose, so it skips the back-off wait that a lost
  // connection would need.
  EXPECT_EQ(backoff->count(), 0u);
  // the old connection said goodbye, so the server had let its registration go
  EXPECT_EQ(server.wait_for_close(first, kWait), test::CloseKind::ClientCloseFrame);

  // The status stayed pending until the new registration; the PIN did not change.
  auto snaps = snapshots();
  // Each snapshot from the command onwards has to be idle already, so no error or intermediate
  // status may appear during the renewal.
  for (std::size_t i = before; i < snaps.size(); ++i) {
    EXPECT_EQ(snaps[i]["status"]["kind"], "idle");
    EXPECT_EQ(snaps[i]["password"], "135-790");
  }
  // Checked in two places, since the PIN the process uses and the one in the file could differ
  // after a partial change.
  EXPECT_EQ(load_or_generate_pin().value_or(""), kPin);
  EXPECT_EQ(test::read_file(store.machine_dir() / "host.password"), std::optional<std::string>(kPin));
  std::lock_guard lk(ctx().pending_viewer_mu);
  EXPECT_FALSE(ctx().pending_viewer_id);
}

// Without a session the command still ends the connection and registers anew, with no back-off
// wait in between.
TEST_F(HostRunnerTest, DisconnectWithoutSessionRenewsTheConnectionAtOnce) {
  const std::string first = start_registered();
  ASSERT_FALSE(first.empty());
  handle->disconnect_active();
  ASSERT_TRUE(wait_new_registration({first})) << "the host did not register again";
  EXPECT_EQ(cap->count("aktif oturum kullanıcı tarafından sonlandırıldı"), 1u);
  EXPECT_EQ(backoff->count(), 0u);
  EXPECT_EQ(server.wait_for_close(first, kWait), test::CloseKind::ClientCloseFrame);
}

TEST_F(HostRunnerTest, DisconnectEndsTheSessionAndRegistersAgain) {
  auto o = host_options();
  o.auto_accept_env = "1";
  const std::string first = start_registered(std::move(o));
  TestViewer v = connect_viewer();
  // Waits for the offer, so the command meets a session that has been set up and not one still
  // being prepared.
  ASSERT_TRUE(wait_log("[vorlan-handshake] trickle offer viewer'a yollandı"));
  handle->disconnect_active();
  ASSERT_TRUE(wait_new_registration({first})) << "the host did not register again";
  ASSERT_TRUE(wait_status_kind("idle"));
  EXPECT_EQ(backoff->count(), 0u);
  EXPECT_EQ(server.wait_for_close(first, kWait), test::CloseKind::ClientCloseFrame);
  // The new registration does not by itself show that the old session was removed, so the slot is
  // checked on its own, again without blocking on its lock.
  ASSERT_TRUE(eventually(
      [&] {
        auto guard = ctx().session_mu.try_lock();
        return guard && !ctx().session_slot.has_value();
      },
      kWait));
}

TEST_F(HostRunnerTest, RegenerateRotatesThePinAndPublishesIt) {
  ASSERT_FALSE(start_registered().empty());
  TestViewer v = connect_viewer();
  ASSERT_TRUE(wait_status_kind("pending_viewer"));
  const std::size_t before = snapshots().size();

  handle->regenerate_code();
  ASSERT_TRUE(wait_log("host PIN döndürüldü"));
  ASSERT_TRUE(eventually([&] { return snapshots().size() > before; }, kWait));
  // The entry at the old length is the first one published after the command. Taking the last one
  // instead could pick up some later status.
  auto snap = snapshots()[before];
  auto pin = load_or_generate_pin();
  ASSERT_TRUE(pin);
  EXPECT_NE(*pin, kPin);
  EXPECT_EQ(snap["password"], format_pin(*pin));
  // Snapshot, memory and file must agree on the new PIN. Otherwise the user would read out a PIN
  // that stops working after a restart.
  EXPECT_EQ(test::read_file(store.machine_dir() / "host.password"), std::optional<std::string>(*pin));
  // The waiting viewer still waits.
  EXPECT_EQ(snap["status"]["kind"], "pending_viewer");
  EXPECT_EQ(snap["status"]["viewer_id"], v.peer_id);
  std::lock_guard lk(ctx().pending_viewer_mu);
  ASSERT_TRUE(ctx().pending_viewer_id);
  EXPECT_EQ(ctx().pending_viewer_id->to_string(), v.peer_id);
}

TEST_F(HostRunnerTest, FailedRotationKeepsThePinAndPublishesNothing) {
  ASSERT_FALSE(start_registered().empty());
  ASSERT_TRUE(wait_status_kind("idle"));
  // The host's folder turns into a file: no new PIN can be written.
  std::filesystem::remove_all(store.machine_dir());
  test::write_file(store.machine_dir(), "not a folder");
  const std::size_t before = snapshots().size();

  handle->regenerate_code();
  ASSERT_TRUE(wait_log("PIN rotate hatası"));
  EXPECT_EQ(cap->count("host PIN döndürüldü"), 0u);
  // The PIN file went away with its folder, so the old PIN cannot have been read back from it. The
  // failed rotation must leave the one in use as it was.
  EXPECT_EQ(load_or_generate_pin().value_or(""), kPin);
  // The loop goes on: a viewer still reaches the host user.
  TestViewer v = connect_viewer();
  auto pending = wait_status_kind("pending_viewer");
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["password"], "135-790");
  // The single new snapshot is the one for the viewer; the failed rotation added none.
  EXPECT_EQ(snapshots().size(), before + 1);
}

TEST_F(HostRunnerTest, ShutdownEndsTheRunner) {
  const std::string peer = start_registered();
  ASSERT_FALSE(peer.empty());
  ASSERT_TRUE(wait_status_kind("idle"));
  // The snapshot and the log are read after the runner has ended, so nothing can be published
  // behind them.
  ASSERT_TRUE(shutdown_and_wait());
  EXPECT_EQ(last_snapshot().value()["status"], Json::parse(R"({"kind":"shutting_down"})"));
  EXPECT_EQ(cap->count("runner kapandı"), 1u);
  EXPECT_TRUE(handle->shutdown_token.is_cancelled());
  EXPECT_TRUE(server.wait_for_close(peer, kWait));
  EXPECT_EQ(backoff->count(), 0u);
  // A closed connection normally leads to a new one. After a shutdown the count has to stay at
  // one, with no back-off wait either.
  EXPECT_EQ(host_connections(), 1u);
}

TEST_F(HostRunnerTest, ShutdownDuringABackoffWaitEndsItAtOnce) {
  backoff->hold_from(0);  // the wait lasts until the token ends it
  test::RefusingPort nobody;
  auto o = host_options();
  o.signaling_url = nobody.ws_url();
  start_host(std::move(o));
  ASSERT_TRUE(backoff->wait_for_count(1, kWait));
  handle->shutdown();
  // The held wait never runs out by itself, so the runner can end within these 5 s only if the
  // shutdown reaches the wait through its token.
  ASSERT_TRUE(wait_runner_ended(5s));
  EXPECT_EQ(backoff->cancelled_waits(), 1u);
  EXPECT_EQ(backoff->count(), 1u);
  EXPECT_EQ(last_snapshot().value()["status"]["kind"], "shutting_down");
  EXPECT_EQ(cap->count("runner kapandı"), 1u);
}

// A host told to end while it prepares a viewer's session stops there: it builds no peer and
// makes no offer, and its runner ends without waiting for them.
TEST_F(HostRunnerTest, ShutdownDuringAnAcceptMakesNoOffer) {
  server.set_ice_servers_delay(3s);  // the accept waits here while the host is told to end
  auto o = host_options();
  o.auto_accept_env = "1";
  ASSERT_FALSE(start_registered(std::move(o)).empty());
  TestViewer v = connect_viewer();
  // The shutdown must fall inside the delay of 3 s. This line is logged when the request begins,
  // so waiting for it puts the next call in that window.
  ASSERT_TRUE(wait_log("[vorlan-handshake] fetching ICE servers"));
  handle->shutdown();
  ASSERT_TRUE(wait_runner_ended());
  EXPECT_EQ(cap->count("[vorlan-handshake] WebRtcPeer constructed"), 0u);
  EXPECT_EQ(cap->count("[vorlan-handshake] creating trickle offer"), 0u);
  // The absence of an offer can only be watched for a while. The runner has already ended by now,
  // so a short wait is enough to catch one already on its way.
  EXPECT_FALSE(v.ws->next_of_type("sdp", 500ms));
  EXPECT_EQ(last_snapshot().value()["status"]["kind"], "shutting_down");
}

// ---------------------------------------------------------------------------------------------
// No event leaves while a lock of the context is held

TEST_F(HostRunnerTest, NoEventIsEmittedWhileAContextLockIsHeld) {
  // The same object is kept under its own type, because the checks need watch(), checked() and
  // violations(), while the fixture uses it as an ordinary app handle.
  auto checking = std::make_shared<test::LockCheckingAppHandle>();
  app = checking;
  const std::string first = start_registered();
  ASSERT_FALSE(first.empty());
  // Possible only after the start, since the context comes with the running host. Events sent
  // before this line are not compared with its locks.
  checking->watch(handle->host_context);

  // Pending, regenerate, a replacing viewer that leaves, another one, reject and a new
  // registration.
  TestViewer a = connect_viewer();
  ASSERT_TRUE(wait_status_kind("pending_viewer"));
  handle->regenerate_code();
  ASSERT_TRUE(wait_log("host PIN döndürüldü"));
  TestViewer b = connect_viewer();
  ASSERT_TRUE(wait_status([&](const Json& s) { return s.value("viewer_id", "") == b.peer_id; }));
  ASSERT_TRUE(b.ws->close());
  // The first viewer was replaced and does not move back into the slot when the second one leaves,
  // so the status goes to idle.
  ASSERT_TRUE(wait_status_kind("idle"));
  TestViewer d = connect_viewer();
  ASSERT_TRUE(wait_status([&](const Json& s) { return s.value("viewer_id", "") == d.peer_id; }));
  handle->reject_pending();
  auto second = wait_new_registration({first});
  ASSERT_TRUE(second);
  // A lost connection.
  ASSERT_TRUE(server.drop(*second));
  auto third = wait_new_registration({first, *second});
  ASSERT_TRUE(third);
  // An accepted viewer, then its departure.
  TestViewer c = connect_viewer();
  ASSERT_TRUE(wait_status_kind("pending_viewer"));
  handle->accept_pending(InputMode::Host);
  ASSERT_TRUE(wait_log("[vorlan-handshake] trickle offer viewer'a yollandı"));
  ASSERT_TRUE(c.ws->close());
  // The second departure in the log: the replacing viewer left earlier. Waiting for one line would
  // be satisfied by that old entry.
  ASSERT_TRUE(wait_log("viewer ayrıldı", 2));
  ASSERT_TRUE(wait_status_kind("idle"));
  ASSERT_TRUE(shutdown_and_wait());

  // Without a minimum of checked events an empty list of violations could simply mean that the
  // handle had checked nothing.
  EXPECT_GE(checking->checked(), 8u);
  EXPECT_THAT(checking->violations(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vorlan
