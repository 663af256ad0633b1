// The session layer's contract, run against logind (python-dbusmock's logind on a private bus) and
// against the in-process fake: the console session look-up and the change signals; and that a
// logind which never answers fails the service's questions after the call bound.

#include <poll.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sessions/sessions.h"
#include "tests/platform/sessions/dbus_stand_in.h"

namespace vorlan::platform::sessions {
namespace {

using ::testing::ElementsAre;

// Runs one set of session tests against two backends behind a common interface: one drives the
// in-process fake, the other scripts a mocked logind over a private bus and reads it back through
// `connect_logind` and `watch_logind`. A test changes the world by adding, activating or removing
// sessions, then asks for the active session or drains a watcher through `collect`. The watcher
// has to be opened before the changes it is expected to report. A separate test puts a mute peer
// in logind's place and checks that the look-up and the watch both give up in time.
class World {
 public:
  virtual ~World() = default;
  virtual bool ready() const = 0;
  // A new session of `user` that becomes seat0's active session.
  virtual void add_session(const std::string& id, uid_t uid, const std::string& user) = 0;
  virtual void remove_session(const std::string& id) = 0;
  virtual void activate(const std::string& id) = 0;  // "": nobody at the console
  virtual Result<std::optional<ConsoleSession>> active() = 0;
  virtual Result<std::unique_ptr<SessionWatcher>> watch() = 0;
};

class FakeWorld : public World {
 public:
  bool ready() const override { return true; }
  void add_session(const std::string& id, uid_t uid, const std::string& user) override {
    // Display and class are fixed here because the contract asserts ":42" and "user" for both
    // backends.
    fake_.add_session(ConsoleSession{id, uid, user, ":42", "test", "user"}, true);
  }
  void remove_session(const std::string& id) override { fake_.remove_session(id); }
  void activate(const std::string& id) override { fake_.activate(id); }
  Result<std::optional<ConsoleSession>> active() override { return fake_.active_console_session(); }
  Result<std::unique_ptr<SessionWatcher>> watch() override { return fake_.watch(); }

 private:
  FakeSessions fake_;
};

class LogindWorld : public World {
 public:
  // DISPLAY=:42 goes into the mock's environment, and the contract expects ":42" as the session's
  // display, so this value, the fake's and the assertion change together.
  LogindWorld() : mock_("logind", "org.freedesktop.login1", {"DISPLAY=:42"}) {}
  bool ready() const override { return mock_.ready(); }

  void add_session(const std::string& id, uid_t uid, const std::string& user) override {
    // The signal goes out before the session takes the seat, since the contract expects Logon
    // ahead of the console switch.
    emit("SessionNew", id);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // The variadic arguments must match "ssusb" in type and width: hence the cast for "u", while
    // the final 1 is the int that "b" takes.
    int r = sd_bus_call_method(mock_.bus(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.DBus.Mock", "AddSession", &err, nullptr, "ssusb", id.c_str(), "seat0",
                               static_cast<std::uint32_t>(uid), user.c_str(), 1);
    EXPECT_GE(r, 0) << (err.message ? err.message : "");
    sd_bus_error_free(&err);
  }
  void remove_session(const std::string& id) override {
    emit("SessionRemoved", id);
    int r = sd_bus_call_method(mock_.bus(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.DBus.Mock", "RemoveObject", nullptr, nullptr, "o", path(id).c_str());
    EXPECT_GE(r, 0);
    // The seat is a separate object, so it is cleared by hand, and last: Logoff must come before
    // ConsoleDisconnect. With another session or nobody on the seat the ids differ and only the
    // Logoff follows.
    if (active_id() == id) activate("");
  }
  void activate(const std::string& id) override {
    // An object path may not be empty, so "nobody" is written as an empty id paired with the root
    // path "/".
    std::string p = id.empty() ? "/" : path(id);
    int r = sd_bus_set_property(mock_.bus(), "org.freedesktop.login1", "/org/freedesktop/login1/seat/seat0",
                                "org.freedesktop.login1.Seat", "ActiveSession", nullptr, "(so)", id.c_str(), p.c_str());
    EXPECT_GE(r, 0);
  }
  Result<std::optional<ConsoleSession>> active() override {
    // Each look-up opens its own connection, so the answer cannot come from state kept by an
    // earlier one.
    auto src = connect_logind(mock_.address());
    if (!src) return std::unexpected(src.error());
    return (*src)->active_console_session();
  }
  Result<std::unique_ptr<SessionWatcher>> watch() override { return watch_logind(mock_.address()); }

 private:
  // The id is appended unescaped, "5" giving .../session/5, so test ids may hold only letters,
  // digits and underscores.
  static std::string path(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }
  // Returns an empty string both when nobody is active and when the property cannot be read.
  std::string active_id() {
    sd_bus_message* reply = nullptr;
    std::string out;
    if (sd_bus_get_property(mock_.bus(), "org.freedesktop.login1", "/org/freedesktop/login1/seat/seat0",
                            "org.freedesktop.login1.Seat", "ActiveSession", nullptr, &reply, "(so)") >= 0) {
      const char* id = nullptr;
      const char* p = nullptr;
      // `id` points into the reply, so it is copied out before the message is released.
      if (sd_bus_message_read(reply, "(so)", &id, &p) >= 0 && id) out = id;
    }
    sd_bus_message_unref(reply);
    return out;
  }
  void emit(const char* signal, const std::string& id) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // "av" takes the element count first, then each variant as its own signature and value: 2, "s"
    // with the id, "o" with the path. SessionNew and SessionRemoved both go out with this "so"
    // body.
    int r = sd_bus_call_method(mock_.bus(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.DBus.Mock", "EmitSignal", &err, nullptr, "sssav",
                               "org.freedesktop.login1.Manager", signal, "so", 2, "s", id.c_str(), "o", path(id).c_str());
    EXPECT_GE(r, 0) << (err.message ? err.message : "");
    sd_bus_error_free(&err);
  }

  test::DbusStandIn mock_;
};

// Collects changes until `n` have come (or 15 s pass).
std::vector<SessionChange> collect(SessionWatcher& w, std::size_t n) {
  // Batches are appended whole, so the result can exceed `n`, and surplus changes then fail the
  // caller's exact match. On an error or at the deadline it returns what has come so far.
  std::vector<SessionChange> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    // Processing comes before polling because messages already read into the connection's queue
    // would not make the descriptor readable again.
    auto more = w.process();
    if (!more) break;
    got.insert(got.end(), more->begin(), more->end());
    if (got.size() >= n) break;
    // Descriptor and events are asked for anew each round, and the 100 ms cap lets the loop
    // recheck its deadline.
    struct pollfd p {w.fd(), w.events(), 0};
    ::poll(&p, 1, 100);
  }
  return got;
}

class SessionsContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "fake")
      world = std::make_unique<FakeWorld>();
    else
      world = std::make_unique<LogindWorld>();
    ASSERT_TRUE(world->ready()) << "the logind stand-in did not come up";
  }
  std::unique_ptr<World> world;
};

TEST_P(SessionsContract, TheConsoleSessionAndItsUser) {
  // Two layers: the Result says whether the question was answered, the optional inside it whether
  // anyone is at the console.
  auto none = world->active();
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);

  world->add_session("5", 1234, "alice");
  auto s = world->active();
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->id, "5");
  EXPECT_EQ((*s)->uid, 1234u);
  EXPECT_EQ((*s)->user_name, "alice");
  EXPECT_EQ((*s)->display, ":42");
  EXPECT_EQ((*s)->session_class, "user");

  world->activate("");
  s = world->active();
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
}

TEST_P(SessionsContract, ChangesArriveAsLogonLogoffAndConsoleSwitches) {
  auto w = world->watch();
  ASSERT_TRUE(w) << w.error().display();
  using K = ChangeKind;

  // Nobody held the console when the watcher opened, so this first switch has a connect but no
  // disconnect.
  world->add_session("5", 1234, "alice");
  EXPECT_THAT(collect(**w, 2), ElementsAre(SessionChange{K::Logon, "5"}, SessionChange{K::ConsoleConnect, "5"}));

  world->add_session("6", 1235, "bob");
  EXPECT_THAT(collect(**w, 3), ElementsAre(SessionChange{K::Logon, "6"}, SessionChange{K::ConsoleDisconnect, "5"},
                                           SessionChange{K::ConsoleConnect, "6"}));

  world->activate("5");
  EXPECT_THAT(collect(**w, 2),
              ElementsAre(SessionChange{K::ConsoleDisconnect, "6"}, SessionChange{K::ConsoleConnect, "5"}));

  world->remove_session("5");
  EXPECT_THAT(collect(**w, 2), ElementsAre(SessionChange{K::Logoff, "5"}, SessionChange{K::ConsoleDisconnect, "5"}));

  // A logoff away from the console changes nothing there.
  world->remove_session("6");
  EXPECT_THAT(collect(**w, 1), ElementsAre(SessionChange{K::Logoff, "6"}));
  auto s = world->active();
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionsContract, ::testing::Values("fake", "logind"),
                         [](const auto& info) { return info.param; });

TEST(LogindBounds, ALogindThatNeverAnswersFailsAfterTheBound) {
  test::DbusStandIn bus;
  // The name has an owner, so calls are delivered and left waiting; without one the bus would
  // refuse them at once and no bound would be tested.
  ASSERT_TRUE(bus.ready() && bus.own_silently("org.freedesktop.login1")) << "no private bus";
  // The console look-up the service makes before every start, and the watcher's first look.
  struct Step {
    const char* name;
    std::function<bool()> call;  // true: the step succeeded
  };
  const std::vector<Step> steps = {
      {"active session",
       [&] {
         auto src = connect_logind(bus.address());
         return src && (*src)->active_console_session().has_value();
       }},
      {"watch", [&] { return watch_logind(bus.address()).has_value(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(step.call());
    // sd-bus's own default would be 25 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  }
}

}  // namespace
}  // namespace vorlan::platform::sessions
