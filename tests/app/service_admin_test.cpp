/*
 * Checks installing, starting, stopping, querying and removing the VorlanHost service against a
 * fake service manager, so no real service is touched. Each call takes the fake, and the tests
 * compare both the returned state and what the fake recorded: its services, calls and connection
 * count. Failures are arranged by naming operations in its refuse list or by changing its other
 * switches before the call. Installing also inspects real files in a program folder owned by root,
 * so the suite is skipped for other users. Waiting during removal runs on a clock that the fixture
 * moves by hand.
 */
#include "app/service_admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "tests/support/paths.h"
#include "tests/support/program_folder.h"

namespace vorlan {
namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using test::ProgramFolder;

// The answer for a service that is not installed, and also what a successful removal returns.
constexpr const char* kMissingJson = R"({"state":"missing","binPath":null,"processId":null})";

// Turns success and failure into one string, so a single comparison checks the outcome together
// with its content, and a mismatch prints the real error.
std::string json_of(const platform::Result<ServiceState>& r) {
  return r ? platform::json::dump_compact(r->to_json()) : "error: " + r.error().display();
}

// The wait functions below refer to this object's clock and counter, so they must not be used
// after the test ends.
class ServiceAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installing demands files that only root can change, which an ordinary user cannot set up.
    // Skipping in SetUp keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "the program folder must be root's";
    ASSERT_TRUE(folder.ok()) << "no folder only root can change was found";
  }
  platform::Result<ServiceState> install() { return install_vorlan_service(fake, folder.own_program()); }
  // Uninstall's wait on a fake clock: each sleep moves it on.
  StopWait fake_wait() {
    // Time passes only when the code sleeps. A wait of several seconds therefore ends at once, and
    // a loop that never slept would never reach its limit.
    return StopWait{[this] { return now; },
                    [this](std::chrono::milliseconds d) {
                      ++sleeps;
                      now += d;
                    }};
  }

  ProgramFolder folder;
  scm::FakeScm fake;
  platform::log::ScopedCapture logs;
  // Starts at the clock's zero point, since only differences between readings matter.
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
};

// Querying and removing an absent service are normal answers, whereas starting or stopping it is
// an error. None of the four logs anything.
TEST_F(ServiceAdminTest, NotInstalled) {
  EXPECT_EQ(json_of(get_service_state(fake)), kMissingJson);
  EXPECT_EQ(json_of(uninstall_vorlan_service(fake, fake_wait())), kMissingJson);
  EXPECT_EQ(json_of(start_vorlan_service(fake)), "error: open VorlanHost service: system call failed");
  EXPECT_EQ(json_of(stop_vorlan_service(fake)), "error: open VorlanHost service: system call failed");
  EXPECT_EQ(logs->records().size(), 0u);
}

TEST_F(ServiceAdminTest, InstallRegistersAStoppedManualServiceWithItsDescription) {
  // Doubled braces are fmt's way of writing literal ones; only the single pair takes the path.
  const std::string expected = fmt::format(R"({{"state":"stopped","binPath":"{}","processId":null}})",
                                           folder.service().string());
  EXPECT_EQ(json_of(install()), expected);
  const auto& e = fake.services.at("VorlanHost");
  EXPECT_EQ(e.display_name, "Vorlan Host");
  EXPECT_EQ(e.description,
            "Vorlan unattended host service \xE2\x80\x94 accepts incoming connections while the user is logged out.");
  // Counts bytes, not characters: the dash takes three bytes in UTF-8, so 91 characters give 93.
  EXPECT_EQ(e.description.size(), 93u);
  EXPECT_EQ(e.start_type, scm::StartType::Manual);
  EXPECT_EQ(logs->count("VorlanHost service installed"), 1u);
  EXPECT_EQ(json_of(get_service_state(fake)), expected);
}

// Quotes keep a path with a blank in one piece when it is read as a command line. Without a blank
// the path is stored bare, as the install test above expects.
TEST_F(ServiceAdminTest, AFolderWithABlankGivesAQuotedPath) {
  ProgramFolder blank(true);
  ASSERT_TRUE(blank.ok());
  auto r = install_vorlan_service(fake, blank.own_program());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->bin_path, "\"" + blank.service().string() + "\"");
}

TEST_F(ServiceAdminTest, InstallWithoutTheServiceProgramOrItsUnitFileNeverContactsTheManager) {
  // The unit file goes first and is not put back, so both are missing on the second pass. The
  // error then names the service binary, which shows that it is checked first.
  for (const fs::path& gone : {folder.unit_file(), folder.service()}) {
    const std::string what = gone == folder.service() ? "service binary" : "service unit file";
    fs::remove(gone);
    EXPECT_EQ(json_of(install()),
              "error: " + what + " missing at " + gone.string() + " \xE2\x80\x94 installer may be incomplete");
  }
  // The files are checked before the manager is contacted, so an incomplete folder cannot leave a
  // half-registered service.
  EXPECT_EQ(fake.connects, 0);
}

// The service runs as root, so whoever can alter its program or unit file could run code as root.
// Mode 0757 lets others write and 0775 the group. A writable folder counts against the program as
// well, because a file in it can be replaced without being writable itself.
TEST_F(ServiceAdminTest, InstallRefusesAProgramOrUnitFileAUserCouldChange) {
  struct Case {
    std::function<void()> apply;
    const char* what;
    fs::path file;
    const char* why;
  };
  const Case cases[] = {
      {[&] { ::chmod(folder.service().c_str(), 0757); }, "service binary", folder.service(), "writable by group or others"},
      {[&] { ::chmod(folder.dir().c_str(), 0775); }, "service binary", folder.service(), "writable by group or others"},
      {[&] { ::chown(folder.service().c_str(), 65534, 0); }, "service binary", folder.service(), "not to root"},
      {[&] { ::chmod(folder.unit_file().c_str(), 0664); }, "service unit file", folder.unit_file(),
       "writable by group or others"},
      {[&] { ::chown(folder.unit_file().c_str(), 65534, 0); }, "service unit file", folder.unit_file(), "not to root"},
  };
  // Owners and modes are put back before every case, so each refusal has a single cause.
  for (const Case& c : cases) {
    ::chmod(folder.service().c_str(), 0755);
    ::chown(folder.service().c_str(), 0, 0);
    ::chmod(folder.unit_file().c_str(), 0644);
    ::chown(folder.unit_file().c_str(), 0, 0);
    ::chmod(folder.dir().c_str(), 0755);
    c.apply();
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(),
                ::testing::StartsWith(std::string(c.what) + " at " + c.file.string() + " is not safe to run as root: "));
    EXPECT_THAT(r.error().display(), ::testing::HasSubstr(c.why));
  }
  EXPECT_EQ(fake.connects, 0);
  EXPECT_TRUE(fake.services.empty());
}

TEST_F(ServiceAdminTest, InstallTwiceFailsAtCreationAndKeepsTheFirst) {
  ASSERT_TRUE(install());
  // A copy, not a reference, so the checks below compare with the values from before the second
  // attempt.
  auto first = fake.services.at("VorlanHost");
  EXPECT_EQ(json_of(install()), "error: create service: system call failed");
  EXPECT_EQ(fake.services.at("VorlanHost").binary_path, first.binary_path);
  EXPECT_EQ(fake.services.at("VorlanHost").description, first.description);
}

// The description is only decoration: the service already exists when setting it fails, so the
// installation still counts as done.
TEST_F(ServiceAdminTest, AFailedDescriptionLeavesTheServiceInstalled) {
  fake.refuse = {"set_description"};
  EXPECT_EQ(install()->state, "stopped");
  EXPECT_EQ(fake.services.at("VorlanHost").description, "");
}

TEST_F(ServiceAdminTest, OwnPathFailures) {
  EXPECT_EQ(json_of(install_vorlan_service(fake, fs::path("vorlan"))), "error: running program path has no parent folder");
  // For "/" std::filesystem gives "/" itself as the parent, not an empty path, so an emptiness
  // check alone would not catch this case.
  EXPECT_EQ(json_of(install_vorlan_service(fake, fs::path("/"))), "error: running program path has no parent folder");
  // An error from looking up the program's own path is handed back word for word, before any
  // connection is made.
  EXPECT_EQ(json_of(install_vorlan_service(fake, platform::fail("find running program path: No such file or "
                                                                "directory (os error 2)"))),
            "error: find running program path: No such file or directory (os error 2)");
  EXPECT_EQ(fake.connects, 0);
}

// Start and stop report the pending state and do not wait for the end, so a caller has to query
// again to see the result.
TEST_F(ServiceAdminTest, StartAnswersAtOnceThenRuns) {
  ASSERT_TRUE(install());
  auto started = start_vorlan_service(fake);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->state, "start_pending");
  EXPECT_EQ(started->process_id, std::nullopt);
  EXPECT_EQ(logs->count("VorlanHost service start requested"), 1u);
  // The fake moves a pending state on when it is queried, hence "running" here. The process id
  // shows up only now, as it is left out while the start is pending.
  auto later = get_service_state(fake);
  EXPECT_EQ(later->state, "running");
  EXPECT_EQ(later->process_id, 4242u);
  // A second start is refused by the manager and passed on as an error, not taken as success
  // because the service already runs.
  EXPECT_EQ(json_of(start_vorlan_service(fake)), "error: start: system call failed");

  auto stopping = stop_vorlan_service(fake);
  EXPECT_EQ(stopping->state, "stop_pending");
  EXPECT_EQ(stopping->process_id, std::nullopt);
  EXPECT_EQ(logs->count("VorlanHost service stop requested"), 1u);
  EXPECT_EQ(get_service_state(fake)->state, "stopped");
  EXPECT_EQ(json_of(stop_vorlan_service(fake)), "error: stop: system call failed");
}

TEST_F(ServiceAdminTest, ARunningServiceWithoutAProcessIdShowsNone) {
  ASSERT_TRUE(install());
  fake.services.at("VorlanHost").state = 4;
  // Zero stands for "no process id" and must not reach the caller as a number, even in the running
  // state (4).
  fake.services.at("VorlanHost").pid = 0;
  EXPECT_EQ(get_service_state(fake)->process_id, std::nullopt);
}

TEST_F(ServiceAdminTest, UninstallOfARunningServiceStopsWaitsAndDeletes) {
  ASSERT_TRUE(install());
  ASSERT_TRUE(start_vorlan_service(fake));
  // Three queries after the stop request still see the service stopping. Each query follows one
  // sleep, so the fourth sleep is the one that finds it stopped.
  fake.stop_queries = 3;
  EXPECT_EQ(json_of(uninstall_vorlan_service(fake, fake_wait())), kMissingJson);
  EXPECT_EQ(sleeps, 4);  // stopped on the 4th query after the stop request
  EXPECT_FALSE(fake.services.contains("VorlanHost"));
  EXPECT_EQ(logs->count("VorlanHost service uninstalled"), 1u);
  EXPECT_EQ(logs->count("stop before delete failed (continuing)"), 0u);
}

// A service that never stops must not hold up removal forever. The limit of about five seconds is
// spread over 25 sleeps, roughly 200 ms apiece, and then the deletion goes ahead.
TEST_F(ServiceAdminTest, UninstallWaitsAtMostAboutFiveSeconds) {
  ASSERT_TRUE(install());
  ASSERT_TRUE(start_vorlan_service(fake));
  ASSERT_EQ(get_service_state(fake)->state, "running");
  fake.stop_never = true;
  EXPECT_EQ(json_of(uninstall_vorlan_service(fake, fake_wait())), kMissingJson);
  EXPECT_EQ(sleeps, 25);
  // Still running, marked for deletion: gone once it stops.
  EXPECT_TRUE(fake.services.at("VorlanHost").deleted);
  // A service marked for deletion already reads as missing, although the fake still lists it.
  EXPECT_EQ(json_of(get_service_state(fake)), kMissingJson);
}

TEST_F(ServiceAdminTest, ARefusedStopBeforeDeleteIsAWarning) {
  ASSERT_TRUE(install());
  ASSERT_TRUE(start_vorlan_service(fake));
  fake.refuse = {"stop"};
  EXPECT_EQ(json_of(uninstall_vorlan_service(fake, fake_wait())), kMissingJson);
  auto warned = logs->with_message("stop before delete failed (continuing)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, platform::log::Level::Warn);
  EXPECT_EQ(warned[0].field("error"), scm::FakeScm::kRefused);
  // After a refused stop there is nothing to wait for, so the deletion follows without a single
  // sleep.
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(fake.services.at("VorlanHost").deleted);
}

TEST_F(ServiceAdminTest, UninstallOfAStoppedServiceSendsNoStop) {
  ASSERT_TRUE(install());
  // Drops the calls made by the installation, because the list below must match exactly and in
  // order.
  fake.calls.clear();
  EXPECT_EQ(json_of(uninstall_vorlan_service(fake, fake_wait())), kMissingJson);
  // The status is asked first, and a stopped service goes straight to removal over the same
  // connection.
  EXPECT_THAT(fake.calls, ElementsAre("connect", "open VorlanHost", "query_status VorlanHost", "remove VorlanHost"));
}

// Removal is a best effort up to the last step. A failing status query is passed over, but a
// refused deletion is an error because the service would remain.
TEST_F(ServiceAdminTest, UninstallFailsOnlyAtTheDeletion) {
  ASSERT_TRUE(install());
  fake.refuse = {"remove"};
  EXPECT_EQ(json_of(uninstall_vorlan_service(fake, fake_wait())), "error: delete service: system call failed");
  fake.refuse = {"query_status"};
  EXPECT_EQ(json_of(uninstall_vorlan_service(fake, fake_wait())), kMissingJson);
}

TEST_F(ServiceAdminTest, WithoutAdministratorRights) {
  ASSERT_TRUE(install());
  ASSERT_TRUE(start_vorlan_service(fake));
  // Rights are taken away only after the service is installed and started, so the refusals below
  // concern an existing, running service.
  fake.admin = false;
  EXPECT_EQ(json_of(install()), "error: open service control manager for service creation: system call failed");
  EXPECT_EQ(json_of(start_vorlan_service(fake)), "error: open VorlanHost service: system call failed");
  EXPECT_EQ(json_of(stop_vorlan_service(fake)), "error: open VorlanHost service: system call failed");
  // Opening with delete rights is refused, which reads as "missing" though it stays installed.
  EXPECT_EQ(json_of(uninstall_vorlan_service(fake, fake_wait())), kMissingJson);
  EXPECT_TRUE(fake.services.contains("VorlanHost"));
  // Reading the state needs no administrator rights, so this query still shows the truth after the
  // "missing" answer above.
  EXPECT_EQ(get_service_state(fake)->state, "running");
}

// Valid states run from 1 to 7, so 0 and 8 are reported as failed queries and not turned into some
// text.
TEST_F(ServiceAdminTest, QueryFailures) {
  ASSERT_TRUE(install());
  struct Case {
    std::function<void()> apply;
    const char* answer;
  };
  const Case cases[] = {
      {[&] { fake.refuse = {"connect"}; }, "error: connect to service control manager: system call failed"},
      {[&] { fake.refuse = {"query_status"}; }, "error: query service status: system call failed"},
      {[&] { fake.services.at("VorlanHost").state = 8; }, "error: query service status: system call failed"},
      {[&] { fake.services.at("VorlanHost").state = 0; }, "error: query service status: system call failed"},
      {[&] { fake.refuse = {"query_config"}; }, "error: query service configuration: system call failed"},
      // Whatever stops the opening, the answer is "missing".
      {[&] { fake.refuse = {"open"}; }, kMissingJson},
  };
  for (const Case& c : cases) {
    // Clears the refusals and sets the state to stopped, so that no case inherits the trouble of
    // the one before.
    fake.refuse.clear();
    fake.services.at("VorlanHost").state = 1;
    c.apply();
    EXPECT_EQ(json_of(get_service_state(fake)), c.answer);
  }
}

TEST_F(ServiceAdminTest, StateTextsAndBinPathConversion) {
  ASSERT_TRUE(install());
  // The position is the state number less one: state 5 takes texts[4], "continue_pending".
  const char* texts[] = {"stopped", "start_pending", "stop_pending", "running", "continue_pending", "pause_pending", "paused"};
  // The pending states come from real starts and stops (the fake moves them on when queried).
  for (std::uint32_t s : {1u, 4u, 5u, 6u, 7u}) {
    fake.services.at("VorlanHost").state = s;
    fake.services.at("VorlanHost").pid = 77;
    auto r = get_service_state(fake);
    EXPECT_EQ(r->state, texts[s - 1]);
    // The process id 77 is set in every round but may appear only for state 4, running.
    EXPECT_EQ(r->process_id, s == 4 ? std::optional<std::uint32_t>(77) : std::nullopt);
  }
  // The byte FF is never valid in UTF-8 and would spoil the JSON text, so it comes back as U+FFFD,
  // the bytes EF BF BD. The valid two-byte character further on stays unchanged.
  fake.services.at("VorlanHost").binary_path = "/opt/v\xFForlan/\xC3\xA9-service";
  EXPECT_EQ(get_service_state(fake)->bin_path, "/opt/v\xEF\xBF\xBDorlan/\xC3\xA9-service");
}

}  // namespace
}  // namespace vorlan
