/*
 * Checks the supervisor's decisions without real processes or waiting. A fake spawner hands out
 * children or refusals, a fake clock moves only when a test moves it, and a recording log keeps
 * the lines. Session events enter through handle(), while child exits and due re-spawns are acted
 * on only in on_timeout(), so a test first sets the clock and the child's exit and then runs a
 * pass. The checks then compare the log text, the crash count, the due time and the number of
 * spawn calls.
 */
#include "service/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/service/service_fakes.h"

namespace vorlan::service {
namespace {

using namespace std::chrono_literals;
using test::FakeSpawner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The reason is plain text that the supervisor matches and also prints. The id shows up in the log
// line, but no outcome tested here depends on it.
ServiceEvent session(std::string reason, std::uint32_t id) {
  return ServiceEvent{ServiceEvent::Kind::SessionChange, std::move(reason), id};
}

// Members are built in the order declared, so sup must stay last: it is constructed from the
// spawner, the log and the clock, and is also destroyed before them.
class SupervisorTest : public ::testing::Test {
 protected:
  test::FakeClock clock;
  FakeSpawner spawner;
  test::RecordingLog log;
  Supervisor sup{spawner, log, clock.clock()};

  // A failed ASSERT here leaves only this helper, not the test that called it. The final take()
  // empties the log so that a test compares only the lines its own steps cause.
  void started_with_child() {
    ASSERT_TRUE(sup.start());
    ASSERT_TRUE(sup.has_child());
    log.take();
  }
  // The held child ends with `code` after running `ran`, and the loop's next pass sees it.
  void child_ends(std::chrono::milliseconds ran, std::uint32_t code) {
    // The clock moves before the pass, because the supervisor works out the run time when it
    // notices the exit. The run time equals `ran` only if the clock has not moved since the child
    // was spawned.
    clock.advance(ran);
    spawner.last().exit = ChildExit{true, code};
    ASSERT_TRUE(sup.on_timeout());
  }
  // Moves the clock to the due re-spawn and runs the pass that makes it.
  void respawn_due() {
    // Guards the dereference below: with nothing scheduled, respawn_at() is empty.
    ASSERT_TRUE(sup.respawn_at());
    clock.now = *sup.respawn_at();
    ASSERT_TRUE(sup.on_timeout());
  }
};

// A start that finds no session or fails to spawn still returns success; the outcome is only
// logged. Each case gets its own spawner, log and supervisor, so call counts and lines do not mix.
TEST_F(SupervisorTest, StartOutcomesAreLoggedAndScheduleNothing) {
  struct Case {
    FakeSpawner::Next next;
    const char* line;
  };
  for (const Case& c : {Case{FakeSpawner::Next::Child, "spawned user-session host at service start"},
                        Case{FakeSpawner::Next::NoSession, "no active user session at start — waiting for logon"},
                        Case{FakeSpawner::Next::Error,
                             "initial spawn failed: execve: Permission denied (os error 13)"}}) {
    FakeSpawner sp;
    sp.script = {c.next};
    test::RecordingLog lg;
    Supervisor s(sp, lg, clock.clock());
    ASSERT_TRUE(s.start());
    EXPECT_THAT(lg.lines, ElementsAre(c.line));
    EXPECT_FALSE(s.respawn_at());
    // Nothing is retried on its own.
    clock.advance(120s);
    ASSERT_TRUE(s.on_timeout());
    EXPECT_EQ(sp.calls, 1);
  }
}

TEST_F(SupervisorTest, SixFastCrashesBackOffThenExhaustTheBudget) {
  started_with_child();
  // Indexed by crash count minus one. The wait doubles up to the fourth crash and then jumps to 30
  // s for the fifth; a sixth crash gets no wait, as the budget is five.
  const char* delays[] = {"1000", "2000", "4000", "8000", "30000"};
  for (int n = 1; n <= 5; ++n) {
    const std::uint32_t pid = spawner.last().pid;
    // Three seconds with a non-zero code is neither a clean exit nor a run long enough to restart
    // the count, so the crashes add up.
    child_ends(3s, 1);
    EXPECT_THAT(log.take(),
                ElementsAre(fmt::format("user-session host pid={} exited (code=0x00000001 (1), consecutive_crashes={})",
                                        pid, n),
                            fmt::format("scheduled re-spawn in {} ms", delays[n - 1])));
    // Not before its time.
    clock.advance(std::chrono::milliseconds(std::stoi(delays[n - 1])) - 1ms);
    ASSERT_TRUE(sup.on_timeout());
    EXPECT_FALSE(sup.has_child());
    // The last millisecond brings the clock exactly to the due time, which is already enough for
    // the re-spawn.
    clock.advance(1ms);
    ASSERT_TRUE(sup.on_timeout());
    ASSERT_TRUE(sup.has_child());
    EXPECT_THAT(log.take(), ElementsAre(fmt::format("re-spawned user-session host (attempt {}/5)", n)));
  }
  const std::uint32_t pid = spawner.last().pid;
  // The code is printed in hex and as a signed 32-bit number: 0xC0000005 is 3221225477, and less
  // 2^32 that gives -1073741819.
  child_ends(3s, 0xC0000005);
  EXPECT_THAT(log.take(),
              ElementsAre(fmt::format("user-session host pid={} exited (code=0xC0000005 (-1073741819), "
                                      "consecutive_crashes=6)",
                                      pid),
                          "crash budget exceeded (5); pausing re-spawn until next SessionLogon"));
  EXPECT_FALSE(sup.respawn_at());
  clock.advance(10min);
  ASSERT_TRUE(sup.on_timeout());
  // One start plus five re-spawns; ten more minutes add none.
  EXPECT_EQ(spawner.calls, 6);
  EXPECT_THAT(log.take(), IsEmpty());

  // Only a logon brings it back, with the count cleared.
  ASSERT_TRUE(sup.handle(session("SessionLogon", 3)));
  EXPECT_THAT(log.take(), ElementsAre("SessionChange: reason=SessionLogon session_id=3",
                                      "spawned user-session host after SessionLogon"));
  EXPECT_EQ(sup.consecutive_crashes(), 0u);
}

TEST_F(SupervisorTest, ExitCodeZeroIsCleanOnlyWithinFiveSeconds) {
  started_with_child();
  std::uint32_t pid = spawner.last().pid;
  // One millisecond under the limit: with code 0 this counts as clean, so no crash is counted and
  // nothing is scheduled.
  child_ends(4999ms, 0);
  EXPECT_THAT(log.take(), ElementsAre(fmt::format(
                              "user-session host pid={} exited cleanly in 4999 ms — assuming another vorlan.exe is "
                              "already running in this session; pausing re-spawn until next SessionLogon",
                              pid)));
  EXPECT_FALSE(sup.respawn_at());
  EXPECT_EQ(sup.consecutive_crashes(), 0u);
  clock.advance(10min);
  ASSERT_TRUE(sup.on_timeout());
  EXPECT_EQ(spawner.calls, 1);

  // A user who quits after 5 s or more gets the program back after 1 s.
  ASSERT_TRUE(sup.handle(session("ConsoleConnect", 1)));
  log.take();
  pid = spawner.last().pid;
  child_ends(5s, 0);
  EXPECT_THAT(log.take(),
              ElementsAre(fmt::format("user-session host pid={} exited (code=0x00000000 (0), consecutive_crashes=1)", pid),
                          "scheduled re-spawn in 1000 ms"));
}

TEST_F(SupervisorTest, ACrashAfterSixtySecondsCountsAsTheFirstAgain) {
  started_with_child();
  for (int i = 0; i < 3; ++i) {
    child_ends(2s, 1);
    respawn_due();
  }
  ASSERT_EQ(sup.consecutive_crashes(), 3u);
  log.take();
  // One millisecond short of 60 s the earlier three crashes still count, so this is the fourth and
  // waits 8000 ms. At 60 s exactly, further down, the count starts over at 1 and the wait is back
  // to 1000 ms.
  child_ends(59999ms, 1);
  EXPECT_EQ(sup.consecutive_crashes(), 4u);
  EXPECT_EQ(log.take().back(), "scheduled re-spawn in 8000 ms");
  respawn_due();
  child_ends(60s, 1);
  EXPECT_EQ(sup.consecutive_crashes(), 1u);
  EXPECT_EQ(log.take().back(), "scheduled re-spawn in 1000 ms");
  // A successful re-spawn leaves the count alone.
  respawn_due();
  EXPECT_EQ(sup.consecutive_crashes(), 1u);
}

TEST_F(SupervisorTest, LogoffOfAnySessionTerminatesTheChild) {
  for (const char* reason : {"SessionLogoff", "ConsoleDisconnect"}) {
    FakeSpawner sp;
    test::RecordingLog lg;
    Supervisor s(sp, lg, clock.clock());
    ASSERT_TRUE(s.start());
    // The child runs in the console session; the logoff is of session 7, someone else's.
    ASSERT_TRUE(s.handle(session(reason, 7)));
    EXPECT_TRUE(sp.last().released);
    EXPECT_FALSE(sp.last().ended_before_release);
    EXPECT_FALSE(s.has_child());
    EXPECT_THAT(lg.lines, ElementsAre("spawned user-session host at service start",
                                      fmt::format("SessionChange: reason={} session_id=7", reason),
                                      fmt::format("{}: cleared child handle (process exits with session)", reason)));
  }
}

// With no child held, the logoff prints only the event line, without the "cleared child handle"
// line.
TEST_F(SupervisorTest, LogoffClearsAPendingRespawnAndTheCount) {
  started_with_child();
  child_ends(1s, 1);
  respawn_due();
  child_ends(1s, 1);
  ASSERT_TRUE(sup.respawn_at());
  log.take();
  ASSERT_TRUE(sup.handle(session("SessionLogoff", 2)));
  EXPECT_THAT(log.take(), ElementsAre("SessionChange: reason=SessionLogoff session_id=2"));
  EXPECT_FALSE(sup.respawn_at());
  EXPECT_EQ(sup.consecutive_crashes(), 0u);
  clock.advance(1h);
  ASSERT_TRUE(sup.on_timeout());
  // The start and the one re-spawn; the second, still pending at the logoff, is not made even an
  // hour later.
  EXPECT_EQ(spawner.calls, 2);
}

TEST_F(SupervisorTest, LogonWhileTheChildRunsIsANoOpThatClearsTheCount) {
  started_with_child();
  child_ends(1s, 1);
  respawn_due();
  log.take();
  ASSERT_EQ(sup.consecutive_crashes(), 1u);
  ASSERT_TRUE(sup.handle(session("SessionLogon", 4)));
  EXPECT_THAT(log.take(), ElementsAre("SessionChange: reason=SessionLogon session_id=4",
                                      "SessionLogon: child already running, no-op"));
  EXPECT_EQ(sup.consecutive_crashes(), 0u);
  EXPECT_EQ(spawner.calls, 2);
  EXPECT_FALSE(spawner.last().released);
}

TEST_F(SupervisorTest, LogonOutcomesWithoutAChild) {
  ASSERT_TRUE(sup.start());  // scripted below: the default start is a child; make it end cleanly
  // The clock has not moved since the start, so this is a clean exit after 0 ms and leaves no
  // re-spawn pending.
  spawner.last().exit = ChildExit{true, 0};
  ASSERT_TRUE(sup.on_timeout());
  log.take();
  // Used up in order: the first logon finds no session, the second fails to spawn. Neither
  // schedules a retry.
  spawner.script = {FakeSpawner::Next::NoSession, FakeSpawner::Next::Error};
  ASSERT_TRUE(sup.handle(session("ConsoleConnect", 1)));
  ASSERT_TRUE(sup.handle(session("SessionLogon", 2)));
  EXPECT_THAT(log.take(), ElementsAre("SessionChange: reason=ConsoleConnect session_id=1",
                                      "ConsoleConnect but no active console session resolved",
                                      "SessionChange: reason=SessionLogon session_id=2",
                                      "spawn after SessionLogon failed: execve: Permission denied (os error 13)"));
  EXPECT_FALSE(sup.respawn_at());
  // Other reasons are only printed.
  ASSERT_TRUE(sup.handle(session("SessionLock", 2)));
  EXPECT_THAT(log.take(), ElementsAre("SessionChange: reason=SessionLock session_id=2"));
  EXPECT_EQ(spawner.calls, 3);
}

TEST_F(SupervisorTest, RespawnWithNoSessionIsDeferredUntilLogon) {
  started_with_child();
  child_ends(1s, 2);
  log.take();
  spawner.script = {FakeSpawner::Next::NoSession};
  respawn_due();
  EXPECT_THAT(log.take(), ElementsAre("re-spawn deferred: no active user session"));
  EXPECT_FALSE(sup.respawn_at());
  // Deferring drops the schedule but keeps the count; it is neither cleared nor raised.
  EXPECT_EQ(sup.consecutive_crashes(), 1u);
  clock.advance(1h);
  ASSERT_TRUE(sup.on_timeout());
  EXPECT_EQ(spawner.calls, 2);
}

// A failed re-spawn counts like a crash. The child's crash makes the count 1, four failures raise
// it to 5 with growing waits, and the fifth failure makes it 6 and ends the retries. Unlike after
// a child's exit, neither the new wait nor the spent budget is logged.
TEST_F(SupervisorTest, FailedRespawnsBackOffSilentlyAndStopSilentlyPastTheBudget) {
  started_with_child();
  child_ends(1s, 1);
  log.take();
  spawner.otherwise = FakeSpawner::Next::Error;
  const std::chrono::milliseconds next_delays[] = {2000ms, 4000ms, 8000ms, 30000ms};
  for (auto delay : next_delays) {
    // Copied before the pass, which replaces the due time; the next wait is measured from this
    // one.
    const MonoTime due = *sup.respawn_at();
    clock.now = due;
    ASSERT_TRUE(sup.on_timeout());
    EXPECT_THAT(log.take(), ElementsAre("re-spawn failed: execve: Permission denied (os error 13)"));
    ASSERT_TRUE(sup.respawn_at());
    EXPECT_EQ(*sup.respawn_at() - due, delay);
  }
  ASSERT_EQ(sup.consecutive_crashes(), 5u);
  respawn_due();
  EXPECT_THAT(log.take(), ElementsAre("re-spawn failed: execve: Permission denied (os error 13)"));
  EXPECT_FALSE(sup.respawn_at());
  EXPECT_EQ(sup.consecutive_crashes(), 6u);
  clock.advance(1h);
  ASSERT_TRUE(sup.on_timeout());
  EXPECT_THAT(log.take(), ElementsAre());
  EXPECT_EQ(spawner.calls, 6);
}

TEST_F(SupervisorTest, UnreadableExitCodeIsACrash) {
  started_with_child();
  clock.advance(1s);
  // Code 0 after 1 s would pass as a clean exit if it were readable. Marked unavailable, the
  // number is ignored and the exit counts as a crash.
  spawner.last().exit = ChildExit{false, 0};
  ASSERT_TRUE(sup.on_timeout());
  EXPECT_THAT(log.take(),
              ElementsAre(fmt::format("user-session host pid={} exited (code=<unavailable>, consecutive_crashes=1)",
                                      spawner.last().pid),
                          "scheduled re-spawn in 1000 ms"));
}

TEST_F(SupervisorTest, ARunningChildIsLeftAlone) {
  started_with_child();
  for (int i = 0; i < 10; ++i) {
    clock.advance(200ms);
    ASSERT_TRUE(sup.on_timeout());
  }
  EXPECT_THAT(log.take(), IsEmpty());
  EXPECT_FALSE(spawner.last().released);
  EXPECT_EQ(spawner.calls, 1);
}

TEST_F(SupervisorTest, AFailedLogWriteIsReturned) {
  started_with_child();
  // Aims the failure at the next write, so the start's own line is unaffected and the error arises
  // in the pass below.
  log.fail_at = log.attempts;
  clock.advance(1s);
  spawner.last().exit = ChildExit{true, 1};
  auto s = sup.on_timeout();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace vorlan::service
