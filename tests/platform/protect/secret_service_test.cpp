// The protection key in the Secret Service: gnome-keyring-daemon on a private session bus.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/protect/protect.h"
#include "platform/protect/secret_service.h"
#include "tests/support/paths.h"
#include "tests/support/store_env.h"
#include "tests/support/wait.h"

namespace vorlan::platform::protect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child program; `input` goes to its standard input, and with `first_line` its first line of
// standard output is read (bounded by `timeout`).
struct Child {
  pid_t pid = -1;
  std::string first_line;

  static std::optional<Child> start(const std::vector<std::string>& argv, const std::string& input, bool first_line,
                                    std::chrono::milliseconds timeout) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    Child c;
    c.pid = pid;
    if (first_line) {
      auto deadline = std::chrono::steady_clock::now() + timeout;
      char ch;
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if (read(out[0], &ch, 1) != 1 || ch == '\n') break;
        c.first_line += ch;
      }
    }
    close(out[0]);
    return c;
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }
};

// A session bus of its own and, when asked, gnome-keyring-daemon with an unlocked login
// keyring on it. The environment points at them while the object lives.
class PrivateSession {
 public:
  explicit PrivateSession(bool with_keyring) {
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    ::setenv("HOME", (tmp_.path() / "home").c_str(), 1);
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
    fs::create_directories(tmp_.path() / "home");
    auto bus = Child::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, "", true, 10s);
    if (!bus || bus->first_line.empty()) return;
    bus_ = *bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.first_line.c_str(), 1);
    if (!with_keyring) {
      ready_ = true;
      return;
    }
    auto keyring = Child::start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                "test-password", false, 0ms);
    if (!keyring) return;
    keyring_ = *keyring;
    ready_ = test::eventually([] { return secret_service_present(); }, 10s);
  }
  ~PrivateSession() {
    keyring_.stop();
    bus_.stop();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  bool ready() const { return ready_; }
  fs::path runtime_dir() const { return tmp_.path() / "run"; }

 private:
  test::TempDir tmp_;
  Child bus_, keyring_;
  bool ready_ = false;
};

// The session variables as they are now, put back when the object goes: a second session
// started inside another one hands the environment back to the first on its way out.
class SessionEnvSnapshot {
 public:
  SessionEnvSnapshot() {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~SessionEnvSnapshot() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  SessionEnvSnapshot(const SessionEnvSnapshot&) = delete;
  SessionEnvSnapshot& operator=(const SessionEnvSnapshot&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class SecretServiceKey : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  fs::path key() const { return data_.path() / "Vorlan" / "protect.key"; }
  fs::path marker() const { return data_.path() / "Vorlan" / "protect.key.in-secret-service"; }

  test::TempDir data_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SecretServiceKey, TheKeyStaysInTheServiceAndACopiedFolderDoesNotOpen) {
  std::string blob;
  {
    PrivateSession session(true);
    ASSERT_TRUE(session.ready()) << "no Secret Service on the private bus";
    auto sealed = protect(key(), "135790");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().chain();
    blob = *sealed;
    EXPECT_FALSE(fs::exists(key())) << "no key file beside the data";
    EXPECT_EQ(unprotect(key(), blob).value_or("?"), "135790");
    auto stored = secret_lookup(key());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(from_base64(**stored).value_or("").size(), 32u);
  }
  // The same folder without that user's Secret Service: the PIN does not open.
  auto elsewhere = unprotect(key(), blob);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_FALSE(fs::exists(key())) << "opening never makes up a key";
  // Nor does sealing make a key file of its own while the marker says the service holds one.
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_FALSE(protect(key(), "135790").has_value());
  EXPECT_FALSE(fs::exists(key())) << "sealing without the service makes no second key";
}

TEST_F(SecretServiceKey, AnEarlierKeyFileMovesIntoTheService) {
  auto blob = protect(key(), "246801");  // no session bus: the key file
  ASSERT_TRUE(blob.has_value()) << blob.error().chain();
  ASSERT_TRUE(fs::exists(key()));
  PrivateSession session(true);
  ASSERT_TRUE(session.ready()) << "no Secret Service on the private bus";
  platform::log::ScopedCapture cap;
  EXPECT_EQ(unprotect(key(), *blob).value_or("?"), "246801");
  EXPECT_FALSE(fs::exists(key())) << "the key file goes once the service holds the key";
  EXPECT_EQ(cap->count("protection key moved from its key file into the Secret Service"), 1u);
  EXPECT_EQ(unprotect(key(), *blob).value_or("?"), "246801");
}

TEST_F(SecretServiceKey, WithoutAServiceTheKeyFileServes) {
  PrivateSession bus_only(false);  // a session bus, but nothing owns the secrets name
  ASSERT_TRUE(bus_only.ready());
  EXPECT_FALSE(secret_service_present());
  auto blob = protect(key(), "135790");
  ASSERT_TRUE(blob.has_value()) << blob.error().chain();
  EXPECT_EQ(test::file_mode(key()), 0600u);
  EXPECT_EQ(unprotect(key(), *blob).value_or("?"), "135790");
}

// Once the key moved into the service, a session where the service does not give it never
// makes a second key: sealing and opening fail with a clear error, no key file appears, and
// with the service back the PINs sealed before (and new ones) open.
TEST_F(SecretServiceKey, AKeyInTheServiceIsNeverReplacedInASessionWithoutIt) {
  auto before = protect(key(), "246801");  // no session bus: the key file
  ASSERT_TRUE(before.has_value()) << before.error().chain();
  PrivateSession session(true);
  ASSERT_TRUE(session.ready()) << "no Secret Service on the private bus";
  ASSERT_EQ(unprotect(key(), *before).value_or("?"), "246801");  // moves the key in
  ASSERT_FALSE(fs::exists(key()));
  ASSERT_TRUE(fs::exists(marker())) << "the move is marked beside the data";

  enum class Missing { NoBus, NoServiceOnTheBus, AnotherKeyring };
  for (Missing missing : {Missing::NoBus, Missing::NoServiceOnTheBus, Missing::AnotherKeyring}) {
    SCOPED_TRACE(static_cast<int>(missing));
    SessionEnvSnapshot back_to_the_session;
    std::optional<PrivateSession> other;
    if (missing == Missing::NoBus) {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      other.emplace(missing == Missing::AnotherKeyring);
      ASSERT_TRUE(other->ready());
    }
    platform::log::ScopedCapture cap;
    auto sealed = protect(key(), "135790");
    ASSERT_FALSE(sealed.has_value()) << "sealed under a key other than the one in the service";
    EXPECT_NE(sealed.error().chain().find("kept in the Secret Service"), std::string::npos) << sealed.error().chain();
    auto opened = unprotect(key(), *before);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().chain().find("kept in the Secret Service"), std::string::npos) << opened.error().chain();
    EXPECT_FALSE(fs::exists(key())) << "no new key file";
    EXPECT_GE(cap->count("protection key is kept in the Secret Service, which does not give it in this session; "
                         "no new key is made"),
              1u);
    if (missing == Missing::AnotherKeyring) {
      auto stored = secret_lookup(key());
      ASSERT_TRUE(stored.has_value()) << stored.error().chain();
      EXPECT_FALSE(stored->has_value()) << "no new key in the other keyring either";
    }
  }

  // The service is back: the old PIN opens, and a new one seals under the same key.
  ASSERT_TRUE(secret_service_present());
  EXPECT_EQ(unprotect(key(), *before).value_or("?"), "246801");
  auto after = protect(key(), "135790");
  ASSERT_TRUE(after.has_value()) << after.error().chain();
  EXPECT_EQ(unprotect(key(), *after).value_or("?"), "135790");
  EXPECT_FALSE(fs::exists(key()));
}

// A key stored in the service before the marker existed is marked when it is next used, so a
// later session without the service does not make a second key either.
TEST_F(SecretServiceKey, AnUnmarkedKeyInTheServiceIsMarkedOnUse) {
  std::string blob;
  {
    PrivateSession session(true);
    ASSERT_TRUE(session.ready()) << "no Secret Service on the private bus";
    auto sealed = protect(key(), "135790");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().chain();
    blob = *sealed;
    fs::remove(marker());
    EXPECT_EQ(unprotect(key(), blob).value_or("?"), "135790");
    EXPECT_TRUE(fs::exists(marker()));
  }
  EXPECT_FALSE(protect(key(), "246801").has_value());
  EXPECT_FALSE(fs::exists(key()));
}

}  // namespace
}  // namespace vorlan::platform::protect
