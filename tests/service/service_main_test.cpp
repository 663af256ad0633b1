#include "service/service_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/service/service_fakes.h"

namespace vorlan::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Plays a script of waits; a timeout moves the fake clock by the wait's length. When the script
// runs out the source closes.
class ScriptedEvents : public EventSource {
 public:
  struct Step {
    WaitResult result;
    std::function<void()> before;  // runs when this wait starts (for example: end the child)
  };
  ScriptedEvents(test::FakeClock& clock, std::deque<Step> steps, std::vector<std::chrono::milliseconds>& waits)
      : waits(waits), clock_(clock), steps_(std::move(steps)) {}
  WaitResult wait(std::chrono::milliseconds timeout) override {
    waits.push_back(timeout);
    if (steps_.empty()) return WaitResult{WaitResult::Kind::Closed, {}};
    Step s = std::move(steps_.front());
    steps_.pop_front();
    if (s.before) s.before();
    if (s.result.kind == WaitResult::Kind::Timeout) clock_.advance(timeout);
    return s.result;
  }
  std::vector<std::chrono::milliseconds>& waits;

 private:
  test::FakeClock& clock_;
  std::deque<Step> steps_;
};

class RecordingStatus : public StatusReporter {
 public:
  explicit RecordingStatus(std::vector<std::string>& journal) : journal_(journal) {}
  platform::Status report_running() override { return record("status: running"); }
  platform::Status report_stop_pending() override { return record("status: stop pending"); }
  platform::Status report_stopped() override { return record("status: stopped"); }
  bool fail_running = false;

 private:
  platform::Status record(const char* what) {
    journal_.push_back(what);
    if (fail_running && std::string_view(what) == "status: running") return platform::fail("sd_notify failed");
    return {};
  }
  std::vector<std::string>& journal_;
};

ScriptedEvents::Step timeout(std::function<void()> before = {}) {
  return {WaitResult{WaitResult::Kind::Timeout, {}}, std::move(before)};
}
ScriptedEvents::Step stop() { return {WaitResult{WaitResult::Kind::Event, ServiceEvent{}}, {}}; }

// Hands the fixture's spawner to the service, which owns (and drops) only this forwarder.
struct Forwarding : Spawner {
  explicit Forwarding(Spawner& s) : target(s) {}
  SpawnOutcome spawn_in_user_session() override { return target.spawn_in_user_session(); }
  Spawner& target;
};

class ServiceMainTest : public ::testing::Test {
 protected:
  test::FakeClock clock;
  std::vector<std::string> journal;
  test::RecordingLog log;
  RecordingStatus status{journal};
  std::unique_ptr<test::FakeSpawner> owned;
  test::FakeSpawner* spawner = nullptr;
  bool spawner_made = false;
  std::vector<std::chrono::milliseconds> waits;
  bool registered = false;

  void run(std::deque<ScriptedEvents::Step> steps, bool registration_fails = false) {
    log.journal = &journal;
    owned = std::make_unique<test::FakeSpawner>();
    spawner = owned.get();
    spawner_made = false;
    ServiceParts parts{
        log, status,
        [&, steps = std::move(steps), registration_fails]() mutable -> platform::Result<std::unique_ptr<EventSource>> {
          registered = true;
          if (registration_fails) return platform::fail("sd_bus_add_match failed");
          return std::make_unique<ScriptedEvents>(clock, std::move(steps), waits);
        },
        [this]() -> std::unique_ptr<Spawner> {
          spawner_made = true;
          return std::make_unique<Forwarding>(*spawner);
        },
        clock.clock()};
    service_main(parts);
  }
};

TEST_F(ServiceMainTest, StopWithAChildTerminatesItBeforeTheStopReports) {
  run({timeout(), stop()});
  ASSERT_EQ(spawner->children.size(), 1u);
  EXPECT_TRUE(spawner->last().released);
  EXPECT_FALSE(spawner->last().ended_before_release);
  EXPECT_THAT(journal, ElementsAre("log: service starting", "status: running",
                                   "log: service running, awaiting SCM events",
                                   "log: spawned user-session host at service start",
                                   "log: Stop control received, shutting down",
                                   fmt::format("log: terminated user-session host pid={}", spawner->last().pid),
                                   "status: stop pending", "log: service stopped", "status: stopped"));
  ASSERT_EQ(waits.size(), 2u);
  for (auto w : waits) EXPECT_EQ(w, 200ms);
}

TEST_F(ServiceMainTest, StopDuringBackOffHasNothingToTerminate) {
  run({timeout([&] { spawner->last().exit = ChildExit{true, 3}; }), stop()});
  EXPECT_THAT(log.lines, ElementsAre("service starting", "service running, awaiting SCM events",
                                     "spawned user-session host at service start",
                                     fmt::format("user-session host pid={} exited (code=0x00000003 (3), "
                                                 "consecutive_crashes=1)",
                                                 spawner->last().pid),
                                     "scheduled re-spawn in 1000 ms", "Stop control received, shutting down",
                                     "service stopped"));
}

TEST_F(ServiceMainTest, ClosedEventsRunTheStopSequence) {
  run({});
  EXPECT_EQ(log.lines[3], "control channel disconnected, exiting");
  EXPECT_TRUE(spawner->last().released);
  EXPECT_EQ(journal.back(), "status: stopped");
}

TEST_F(ServiceMainTest, SessionEventsReachTheSupervisorInOrder) {
  ServiceEvent off{ServiceEvent::Kind::SessionChange, "SessionLogoff", 5};
  ServiceEvent on{ServiceEvent::Kind::SessionChange, "SessionLogon", 6};
  run({{WaitResult{WaitResult::Kind::Event, off}, {}}, {WaitResult{WaitResult::Kind::Event, on}, {}}, stop()});
  EXPECT_THAT(std::vector<std::string>(log.lines.begin() + 3, log.lines.end()),
              ElementsAre("SessionChange: reason=SessionLogoff session_id=5",
                          "SessionLogoff: cleared child handle (process exits with session)",
                          "SessionChange: reason=SessionLogon session_id=6",
                          "spawned user-session host after SessionLogon", "Stop control received, shutting down",
                          fmt::format("terminated user-session host pid={}", spawner->last().pid), "service stopped"));
}

TEST_F(ServiceMainTest, AFailedLogLineEndsTheServiceAndTerminatesTheChild) {
  log.fail_at = 3;  // the 4th line: the child's exit
  run({timeout([&] { spawner->last().exit = ChildExit{true, 1}; }), timeout(), stop()});
  EXPECT_TRUE(spawner->children.front()->released);
  EXPECT_EQ(spawner->children.size(), 1u);
  // The last-gasp line was tried (and failed too), and the stopped report follows.
  EXPECT_EQ(log.attempts, 5);
  EXPECT_EQ(journal.back(), "status: stopped");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "status: stop pending"), 0);
}

TEST_F(ServiceMainTest, FatalErrorLineCarriesTheCause) {
  status.fail_running = true;
  run({stop()});
  EXPECT_THAT(log.lines, ElementsAre("service starting", "service main exited with error: sd_notify failed"));
  EXPECT_EQ(journal.back(), "status: stopped");
  EXPECT_FALSE(spawner_made);  // the program path was never settled
}

TEST_F(ServiceMainTest, FailuresBeforeRegistrationReportNothing) {
  log.fail_at = 0;
  run({stop()});
  EXPECT_FALSE(registered);
  EXPECT_EQ(log.attempts, 2);
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](auto& l) { return l.starts_with("status:"); }), 0);

  journal.clear();
  log = test::RecordingLog{};
  log.journal = &journal;
  run({stop()}, /*registration_fails=*/true);
  EXPECT_THAT(log.lines, ElementsAre("service starting", "service main exited with error: sd_bus_add_match failed"));
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](auto& l) { return l.starts_with("status:"); }), 0);
}

}  // namespace
}  // namespace vorlan::service
