// The service-control layer's contract, run against systemd (python-dbusmock's systemd on a
// private bus, with the calls the template lacks added) and against the in-process fake: the
// unit's status and configuration queries, start and stop; and that a manager which never
// answers fails a call after its bound.

#include <systemd/sd-bus.h>

#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/scm/scm.h"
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

// Adds what the systemd template lacks: LoadUnit (an unknown unit is an error, as for a unit
// whose file is missing), Reload, and the service properties of a unit.
class SystemdWorld : public World {
 public:
  SystemdWorld() : mock_("systemd", "org.freedesktop.systemd1") {
    if (!mock_.ready()) return;
    add_method("LoadUnit", "s", "o",
               "if args[0] not in self.units:\n"
               "    raise dbus.exceptions.DBusException('Unit ' + args[0] + ' not found.', "
               "name='org.freedesktop.systemd1.NoSuchUnit')\n"
               "ret = self.units[args[0]]");
    add_method("Reload", "", "", "");
    control_ = systemd_control(SystemdOptions{mock_.address(), units_.path()});
  }
  bool ready() const override { return mock_.ready(); }
  void register_service() override {
    sd_bus* bus = mock_.bus();
    ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                 "org.freedesktop.DBus.Mock", "AddMockUnit", nullptr, nullptr, "s",
                                 "VorlanHost.service"),
              0);
    const char* unit = "/org/freedesktop/systemd1/unit/VorlanHost_service";
    ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.systemd1", unit, "org.freedesktop.DBus.Mock", "AddProperty",
                                 nullptr, nullptr, "ssv", "org.freedesktop.systemd1.Service", "MainPID", "u", 0u),
              0);
    ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.systemd1", unit, "org.freedesktop.DBus.Mock", "AddProperty",
                                 nullptr, nullptr, "ssv", "org.freedesktop.systemd1.Service", "ExecStart",
                                 "a(sasbttttuii)", 1, kProgram, 1, kProgram, 0, 0ull, 0ull, 0ull, 0ull, 0u, 0, 0),
              0);
  }
  ServiceControl& control() override { return *control_; }

  sd_bus* bus() const { return mock_.bus(); }
  const fs::path& unit_dir() const { return units_.path(); }
  // The names of the manager's methods called so far.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(mock_.bus(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                           "org.freedesktop.DBus.Mock", "GetCalls", nullptr, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(tsav)") > 0) {
      while (sd_bus_message_enter_container(reply, 'r', "tsav") > 0) {
        std::uint64_t t = 0;
        const char* name = nullptr;
        sd_bus_message_read(reply, "ts", &t, &name);
        out.emplace_back(name);
        sd_bus_message_skip(reply, "av");
        sd_bus_message_exit_container(reply);
      }
    }
    sd_bus_message_unref(reply);
    return out;
  }

 private:
  void add_method(const char* name, const char* in, const char* out, const char* code) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(mock_.bus(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                               "org.freedesktop.DBus.Mock", "AddMethod", &err, nullptr, "sssss",
                               "org.freedesktop.systemd1.Manager", name, in, out, code);
    EXPECT_GE(r, 0) << (err.message ? err.message : "");
    sd_bus_error_free(&err);
  }

  test::DbusStandIn mock_;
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

// What only the systemd side does: the unit file it writes and removes, with a reload each time.
TEST(SystemdUnits, CreateDescribeAndRemove) {
  SystemdWorld w;
  ASSERT_TRUE(w.ready());
  w.register_service();  // the manager will know the unit once its file is there
  auto conn = w.control().connect(kConnect | kCreateService);
  ASSERT_TRUE(conn) << conn.error().display();
  const fs::path file = w.unit_dir() / "VorlanHost.service";
  {
    auto created = (*conn)->create_service(NewService{"VorlanHost", "Vorlan Host", kProgram});
    ASSERT_TRUE(created) << created.error().display();
    ASSERT_TRUE((*created)->set_description("Vorlan unattended host service"));
  }
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "[Unit]\nDescription=Vorlan unattended host service\n\n[Service]\nType=notify\nNotifyAccess=main\n"
            "ExecStart=\"/opt/Vorlan Remote/vorlan-service\"\n");
  EXPECT_FALSE((*conn)->create_service(NewService{"VorlanHost", "Other", "/bin/false"}));
  auto before = w.calls();
  EXPECT_EQ(std::count(before.begin(), before.end(), "Reload"), 2);

  auto svc = (*conn)->open_service("VorlanHost", kDelete);
  ASSERT_TRUE(svc);
  ASSERT_TRUE((*svc)->remove());
  EXPECT_FALSE(fs::exists(file));
  auto calls = w.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Reload"), 3);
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
  test::TempDir units;
  constexpr auto kBound = std::chrono::milliseconds(300);
  auto control = systemd_control(SystemdOptions{silent.address(), units.path(), kBound});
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
      {"create", [&] { return bool((*conn)->create_service(NewService{"VorlanHost", "Vorlan Host", kProgram})); }},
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
  test::TempDir units;
  auto control = systemd_control(SystemdOptions{silent.address(), units.path(), std::chrono::milliseconds(200)});
  auto conn = control->connect(kConnect);
  ASSERT_TRUE(conn) << conn.error().display();
  auto svc = (*conn)->open_service("VorlanHost", kQueryStatus);
  ASSERT_FALSE(svc);
  EXPECT_THAT(svc.error().display(), ::testing::StartsWith("LoadUnit: "));
  EXPECT_THAT(svc.error().display(), ::testing::HasSubstr("timed out"));
}

}  // namespace
}  // namespace vorlan::platform::scm
