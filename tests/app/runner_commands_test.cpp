// The runner handle's commands: what each puts on the channel, what it says once the runner is
// gone, and what releasing the handle does to a running host.

#include <cstdint>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/lib.h"
#include "tests/support/host_runner_harness.h"

namespace vorlan {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using test::eventually;
using test::HostRunnerTest;

// Turns a command into its numeric value, so the tests fix the numbers and not just the names.
std::uint8_t byte_of(RunnerCommand c) { return static_cast<std::uint8_t>(c); }

// Accepting is two commands, one per input mode, so the six calls queue 0 and 1 for accept, then 2
// for reject, 3 for disconnect, 4 for regenerate and 5 for shutdown. Reordering the enumerators
// would break this test.
TEST(RunnerCommands, EachOperationQueuesItsByteInOrder) {
  auto [tx, rx] = rt::unbounded_channel<RunnerCommand>();
  rt::CancellationToken token;
  // The host context may be null here because the operations work on the channel and the token
  // alone.
  RunnerHandle h{nullptr, tx, token};

  h.accept_pending(InputMode::Host);
  h.accept_pending(InputMode::Normal);
  h.reject_pending();
  h.disconnect_active();
  h.regenerate_code();
  // The five commands so far only queue; shutdown is the one that also cancels the token.
  EXPECT_FALSE(token.is_cancelled());
  h.shutdown();
  EXPECT_TRUE(token.is_cancelled());

  std::vector<std::uint8_t> bytes;
  while (auto c = rx.try_recv()) bytes.push_back(byte_of(*c));
  EXPECT_THAT(bytes, ::testing::ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_EQ(byte_of(accept_pending_command(InputMode::Host)), 0);
  EXPECT_EQ(byte_of(accept_pending_command(InputMode::Normal)), 1);
}

// Equal commands are not merged on the channel, so the receiving side has to cope with a second
// accept.
TEST(RunnerCommands, TwoAcceptsQueueTwoCommands) {
  auto [tx, rx] = rt::unbounded_channel<RunnerCommand>();
  RunnerHandle h{nullptr, tx, rt::CancellationToken()};
  h.accept_pending(InputMode::Normal);
  h.accept_pending(InputMode::Normal);
  EXPECT_EQ(rx.size(), 2u);
}

struct ClosedCase {
  // Also compared with Shutdown in the test body to decide whether the token must be cancelled, so
  // renaming that row changes what is checked.
  const char* name;
  std::function<void(const RunnerHandle&)> op;
  // The full text of the expected record, used to look it up, so it must match the logged message
  // exactly.
  const char* warning;
};
// GoogleTest finds this by argument-dependent lookup and prints the name for a failing case;
// without it the struct would be shown as raw bytes.
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class RunnerGone : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(RunnerGone, OperationLogsItsWarningAndChangesNothing) {
  auto [tx, rx] = rt::unbounded_channel<RunnerCommand>();
  // Closing the receiving end makes the sends fail while the handle still holds a valid sender.
  rx.close();  // the runner has ended
  rt::CancellationToken token;
  RunnerHandle h{nullptr, tx, token};
  platform::log::ScopedCapture cap;

  GetParam().op(h);

  auto warnings = cap->with_message(GetParam().warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, platform::log::Level::Warn);
  EXPECT_EQ(warnings[0].field("error"), "channel closed");
  // Nothing besides the one warning may be logged.
  EXPECT_EQ(cap->records().size(), 1u);
  // Only shutdown touches the token, and it cancels it even though the send failed.
  EXPECT_EQ(token.is_cancelled(), std::string(GetParam().name) == "Shutdown");
}

// Both accept modes share a warning, since the text names the operation and not the mode. Shutdown
// has a text of its own.
INSTANTIATE_TEST_SUITE_P(
    Operations, RunnerGone,
    ::testing::Values(
        ClosedCase{"AcceptHost", [](const RunnerHandle& h) { h.accept_pending(InputMode::Host); },
                   "AcceptPending komutu runner'a iletilemedi (kapanmış olabilir)"},
        ClosedCase{"AcceptNormal", [](const RunnerHandle& h) { h.accept_pending(InputMode::Normal); },
                   "AcceptPending komutu runner'a iletilemedi (kapanmış olabilir)"},
        ClosedCase{"Reject", [](const RunnerHandle& h) { h.reject_pending(); },
                   "RejectPending komutu runner'a iletilemedi (kapanmış olabilir)"},
        ClosedCase{"Disconnect", [](const RunnerHandle& h) { h.disconnect_active(); },
                   "DisconnectActive komutu runner'a iletilemedi (kapanmış olabilir)"},
        ClosedCase{"Regenerate", [](const RunnerHandle& h) { h.regenerate_code(); },
                   "RegenerateCode komutu runner'a iletilemedi (kapanmış olabilir)"},
        ClosedCase{"Shutdown", [](const RunnerHandle& h) { h.shutdown(); },
                   "Shutdown komutu cmd_tx'e gönderilemedi (zaten kapanmış olabilir)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same against a real runner that has ended.
TEST_F(HostRunnerTest, CommandsAfterTheRunnerEndedOnlyWarn) {
  ASSERT_FALSE(start_registered().empty());
  ASSERT_TRUE(shutdown_and_wait());
  // Both counts are taken after the runner has ended, so a later difference could only come from
  // the commands below.
  const std::size_t snaps = snapshots().size();
  const std::size_t connections = server.state().clients.size();

  handle->disconnect_active();
  handle->regenerate_code();
  handle->shutdown();
  auto warnings = cap->with_message("DisconnectActive komutu runner'a iletilemedi (kapanmış olabilir)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), "channel closed");
  EXPECT_EQ(cap->count("RegenerateCode komutu runner'a iletilemedi (kapanmış olabilir)"), 1u);
  // One and not two: the shutdown that ended the runner was delivered without this warning.
  EXPECT_EQ(cap->count("Shutdown komutu cmd_tx'e gönderilemedi (zaten kapanmış olabilir)"), 1u);
  EXPECT_TRUE(handle->shutdown_token.is_cancelled());
  EXPECT_EQ(cap->count("host PIN döndürüldü"), 0u);
  EXPECT_EQ(snapshots().size(), snaps);
  EXPECT_EQ(server.state().clients.size(), connections);
}

TEST_F(HostRunnerTest, ReleasingTheHandleEndsTheRunnerAndFreesTheHost) {
  const std::string peer = start_registered();
  ASSERT_FALSE(peer.empty());
  // Held weakly so that the test does not itself keep the host context alive. This and the token
  // copy must be taken before the reset, after which the handle cannot be asked.
  std::weak_ptr<HostContext> weak = handle->host_context;
  rt::CancellationToken token = handle->shutdown_token;

  // No shutdown command is sent; destroying the handle alone has to cancel the token and close the
  // connection to the server.
  handle.reset();
  EXPECT_TRUE(wait_log("runner kapandı"));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(server.wait_for_close(peer, kWait));
  // Polled, because the context may be released slightly after the closing log record appears.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, kWait)) << "the host context outlived its runner";
  EXPECT_EQ(last_snapshot().value()["status"]["kind"], "shutting_down");
}

// Commands sent while the runner waits to reconnect are handled by the next connection.
TEST_F(HostRunnerTest, CommandsQueuedDuringABackoffWaitReachTheNextConnection) {
  const std::string first = start_registered();
  ASSERT_FALSE(first.empty());
  // Holds the waits from the first one on, so the runner cannot reconnect before both commands are
  // queued.
  backoff->hold_from(0);
  ASSERT_TRUE(server.drop(first));
  // Without this the commands could be sent before the runner has noticed the drop and entered its
  // wait.
  ASSERT_TRUE(backoff->wait_for_count(1, kWait));
  handle->regenerate_code();
  handle->disconnect_active();
  backoff->release_holds();

  ASSERT_TRUE(wait_log("host PIN döndürüldü"));
  ASSERT_TRUE(wait_log("aktif oturum kullanıcı tarafından sonlandırıldı"));
  // The disconnect gives up the second connection and registers on a third at once, without
  // another wait.
  EXPECT_TRUE(server.wait_until(
      [](const test::ServerState& st) {
        const auto* host = st.host(kHostId);
        // The clients list keeps closed connections: the dropped one, the one given up by the
        // disconnect and the current one make three. Indexes start at zero, so the host must be
        // registered on index 2.
        return st.clients.size() == 3 && host && host->index == 2;
      },
      kWait));
  // Only the dropped connection led to a wait; a second one would mean that the disconnect was
  // handled like a failure.
  EXPECT_EQ(backoff->count(), 1u);
  auto records = cap->records();
  std::vector<std::string> order;
  // Other records may lie in between, so just the two messages of interest are kept and their
  // order is compared with the order of sending.
  for (const auto& r : records) {
    if (r.message == "host PIN döndürüldü" || r.message == "aktif oturum kullanıcı tarafından sonlandırıldı")
      order.push_back(r.message);
  }
  EXPECT_THAT(order, ::testing::ElementsAre("host PIN döndürüldü", "aktif oturum kullanıcı tarafından sonlandırıldı"));
}

// Releasing the handle cancels the runner's token: a back-off wait ends at once, as it does
// for a shutdown.
TEST_F(HostRunnerTest, ReleasingTheHandleDuringABackoffWaitEndsTheRunner) {
  backoff->hold_from(0);  // the wait lasts until the runner's token ends it
  // Nothing answers at this address, so the runner goes into its back-off wait without having
  // registered.
  test::RefusingPort nobody;
  auto o = host_options();
  o.signaling_url = nobody.ws_url();
  start_host(std::move(o));
  // Makes sure that the reset below falls inside the wait and not before it.
  ASSERT_TRUE(backoff->wait_for_count(1, kWait));
  std::weak_ptr<HostContext> weak = handle->host_context;
  rt::CancellationToken token = handle->shutdown_token;

  handle.reset();
  EXPECT_TRUE(wait_log("runner kapandı", 1, 5s)) << "the runner still waits after its handle was released";
  EXPECT_TRUE(token.is_cancelled());
  // Shows that the wait was ended by the token and did not simply run out.
  EXPECT_EQ(backoff->cancelled_waits(), 1u);
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 5s)) << "the host context outlived its runner";
}

}  // namespace
}  // namespace vorlan
