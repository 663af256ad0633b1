// The service-control layer's contract, run against systemd (python-dbusmock's systemd and polkitd
// on a private bus, with the calls the systemd template lacks added) and against the in-process
// fake: the unit's status and configuration queries, start and stop; systemd's own creation and
// removal of a unit; and that a manager which never answers fails a call after its bound.

#include <systemd/sd-bus.h>

#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/scm/scm.h"
#include "tests/platform/scm/systemd_stand_in.h"
#include "tests/platform/sessions/dbus_stand_in.h"
#include "tests/support/paths.h"

namespace vorlan::platform::scm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "/opt/Vorlan Remote/vorlan-service";

class World {
 public:
  virtual ~World() = default;
  virtual bool ready() const = 0;
  // A registered, stopped service "VorlanHost" that runs kProgram.
  virtual void register_service() = 0;
  virtual ServiceControl& control() = 0;
};

class FakeWorld : public World {
 public:
  FakeWorld() {
    fake_.start_queries = 0;
    fake_.stop_queries = 0;
  }
  bool ready() const override { return true; }
  void register_service() override {
    fake_.services["VorlanHost"].binary_path = command_line_text(kProgram);
  }
  ServiceControl& control() override { return fake_; }

 private:
  FakeScm fake_;
};

// systemd and polkit stand-ins on a private bus (tests/platform/scm/systemd_stand_in.h); polkit
// allows every action.
class SystemdWorld : public World {
 public:
  SystemdWorld() {
    if (mock_.ready()) control_ = systemd_control(SystemdOptions{mock_.address()});
  }
  bool ready() const override { return mock_.ready(); }
  void register_service() override {
    std::ofstream(unit_file()) << "[Unit]\nDescription=Vorlan Host\n\n[Service]\nExecStart=\"" << kProgram << "\"\n";
    mock_.link(unit_file().string());
  }
  ServiceControl& control() override { return *control_; }

  test::SystemdStandIn& mock() { return mock_; }
  fs::path unit_file() const { return units_.path() / "VorlanHost.service"; }

 private:
  test::SystemdStandIn mock_;
  test::TempDir units_;
  std::unique_ptr<ServiceControl> control_;
};

class ScmContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "fake")
      world = std::make_unique<FakeWorld>();
    else
      world = std::make_unique<SystemdWorld>();
    ASSERT_TRUE(world->ready()) << "the systemd stand-in did not come up";
  }
  Result<std::unique_ptr<Service>> open(std::uint32_t access) {
    auto conn = world->control().connect(kConnect);
    if (!conn) return std::unexpected(conn.error());
    conn_ = std::move(*conn);
    return conn_->open_service("VorlanHost", access);
  }
  std::uint32_t state(Service& s) {
    auto st = s.query_status();
    EXPECT_TRUE(st) << st.error().display();
    return st ? st->current_state : 0;
  }

  std::unique_ptr<World> world;
  std::unique_ptr<Connection> conn_;
};

TEST_P(ScmContract, AMissingServiceCannotBeOpened) {
  EXPECT_FALSE(open(kQueryStatus | kQueryConfig));
}

TEST_P(ScmContract, QueryStartAndStop) {
  world->register_service();
  auto svc = open(kQueryStatus | kQueryConfig | kStart | kStop);
  ASSERT_TRUE(svc) << svc.error().display();
  auto& s = **svc;
  EXPECT_EQ(state(s), 1u);
  EXPECT_EQ(s.query_status()->process_id, 0u);
  auto config = s.query_config();
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->binary_path, "\"/opt/Vorlan Remote/vorlan-service\"");

  EXPECT_FALSE(s.stop());  // not running
  ASSERT_TRUE(s.start());
  EXPECT_EQ(state(s), 4u);
  EXPECT_FALSE(s.start());  // already running
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(state(s), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ScmContract, ::testing::Values("fake", "systemd"),
                         [](const auto& info) { return info.param; });

// What only the systemd side does: creating links the given unit file and reloads, removing
// unlinks it and reloads; every change allows interactive authorisation, reading never needs it.
TEST(SystemdUnits, CreateLinksTheShippedFileAndRemoveUnlinksIt) {
  SystemdWorld w;
  ASSERT_TRUE(w.ready());
  test::BusMonitor monitor(w.mock().address());
  ASSERT_TRUE(monitor.ready());
  const std::string empty = w.mock().snapshot();
  std::ofstream(w.unit_file()) << "[Unit]\nDescription=Vorlan unattended host service\n\n[Service]\nExecStart=\""
                               << kProgram << "\"\n";
  auto conn = w.control().connect(kConnect | kCreateService);
  ASSERT_TRUE(conn) << conn.error().display();
  {
    auto created = (*conn)->create_service(NewService{"VorlanHost", "Vorlan Host", kProgram, w.unit_file()});
    ASSERT_TRUE(created) << created.error().display();
    // The description is the file's own: the same text is no change, another one is refused.
    EXPECT_TRUE((*created)->set_description("Vorlan unattended host service"));
    EXPECT_FALSE((*created)->set_description("Something else"));
    auto config = (*created)->query_config();
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(config->binary_path, "\"/opt/Vorlan Remote/vorlan-service\"");
  }
  const std::string installed = w.mock().snapshot();
  EXPECT_NE(installed, empty);
  // A second creation: the unit is there, nothing is asked and nothing changes.
  EXPECT_FALSE((*conn)->create_service(NewService{"VorlanHost", "Other", "/bin/false", w.unit_file()}));
  // Only a file named after the unit, by its absolute path.
  EXPECT_FALSE((*conn)->create_service(NewService{"Other", "Other", kProgram, w.unit_file()}));
  EXPECT_FALSE((*conn)->create_service(NewService{"VorlanHost", "Other", kProgram, "VorlanHost.service"}));
  EXPECT_EQ(w.mock().snapshot(), installed);

  auto svc = (*conn)->open_service("VorlanHost", kDelete);
  ASSERT_TRUE(svc);
  auto removed = (*svc)->remove();
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(w.mock().snapshot(), empty);

  // Every change allowed the manager to ask the user; reading asked for nothing.
  EXPECT_EQ(monitor.changes_asking_the_user(),
            (std::vector<std::string>{"LinkUnitFiles", "Reload", "DisableUnitFiles", "Reload"}));
}

// A private bus on which the manager's name belongs to a peer that never answers.
class SilentManager {
 public:
  SilentManager() { owned_ = bus_.ready() && bus_.own_silently("org.freedesktop.systemd1"); }
  bool ready() const { return owned_; }
  const std::string& address() const { return bus_.address(); }

 private:
  test::DbusStandIn bus_;
  bool owned_ = false;
};

TEST(SystemdBounds, AManagerThatNeverAnswersFailsTheCallAfterTheBound) {
  SilentManager silent;
  ASSERT_TRUE(silent.ready()) << "no private bus";
  constexpr auto kBound = std::chrono::milliseconds(300);
  auto control = systemd_control(SystemdOptions{silent.address(), kBound, kBound});
  auto conn = control->connect(kConnect);
  ASSERT_TRUE(conn) << conn.error().display();
  // Each step that asks the manager: the first call it makes fails with a timeout; without a
  // bound of its own sd-bus would wait 25 s.
  struct Step {
    const char* name;
    std::function<bool()> call;  // true: the step succeeded
  };
  const std::vector<Step> steps = {
      {"open", [&] { return bool((*conn)->open_service("VorlanHost", kQueryStatus)); }},
      {"create",
       [&] {
         return bool((*conn)->create_service(
             NewService{"VorlanHost", "Vorlan Host", kProgram, "/opt/Vorlan Remote/VorlanHost.service"}));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(step.call());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, kBound);
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

TEST(SystemdBounds, TheTimeoutIsTheStepsError) {
  SilentManager silent;
  ASSERT_TRUE(silent.ready()) << "no private bus";
  auto control = systemd_control(SystemdOptions{silent.address(), std::chrono::milliseconds(200)});
  auto conn = control->connect(kConnect);
  ASSERT_TRUE(conn) << conn.error().display();
  auto svc = (*conn)->open_service("VorlanHost", kQueryStatus);
  ASSERT_FALSE(svc);
  EXPECT_THAT(svc.error().display(), ::testing::StartsWith("LoadUnit: "));
  EXPECT_THAT(svc.error().display(), ::testing::HasSubstr("timed out"));
}

}  // namespace
}  // namespace vorlan::platform::scm
