#pragma once
// The console's user session and its changes, as logind knows them.
//
// The console session is the active session of seat0: the one whose user sits at the machine's
// screen and keyboard. A SessionSource answers which it is; a SessionWatcher turns logind's
// signals into changes: a new session is a logon, a removed one a logoff, and a change of seat0's
// active session a console disconnect of the old one followed by a console connect of the new.
//
// Threads: a source or watcher belongs to the thread that made it; nothing here starts a thread
// or calls back. The watcher is driven by its owner's poll loop: poll fd() for `events()`, then
// call process(), which never blocks.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/error.h"

namespace vorlan::platform::sessions {

struct ConsoleSession {
  std::string id;             // logind's session id ("2", "c1")
  uid_t uid = 0;
  std::string user_name;
  std::string display;        // the X display of a graphical session (":0"), empty otherwise
  std::string type;           // "x11", "wayland", "tty", ...
  std::string session_class;  // "user", "greeter", ...
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // seat0's active session; none when nobody is at the console.
  virtual Result<std::optional<ConsoleSession>> active_console_session() = 0;
};

enum class ChangeKind : std::uint8_t { ConsoleConnect, ConsoleDisconnect, Logon, Logoff };

struct SessionChange {
  ChangeKind kind = ChangeKind::Logon;
  std::string session_id;
  bool operator==(const SessionChange&) const = default;
};

class SessionWatcher {
 public:
  virtual ~SessionWatcher() = default;
  virtual int fd() const = 0;
  virtual short events() const = 0;
  // The changes that arrived since the last call, in order. An error means the connection is
  // gone and no change will come any more.
  virtual Result<std::vector<SessionChange>> process() = 0;
};

// logind over the system bus. `bus_address` (a D-Bus address) replaces the system bus, for tests
// against a stand-in bus.
Result<std::unique_ptr<SessionSource>> connect_logind(const std::optional<std::string>& bus_address = std::nullopt);
// The watcher reads seat0's active session once when it starts, to know what a change replaces.
Result<std::unique_ptr<SessionWatcher>> watch_logind(const std::optional<std::string>& bus_address = std::nullopt);

// An in-process stand-in with the same behaviour, for tests. The fd is an eventfd that is readable
// while changes are queued.
class FakeSessions : public SessionSource {
 public:
  FakeSessions();
  ~FakeSessions() override;

  Result<std::optional<ConsoleSession>> active_console_session() override;

  // The world the fake shows.
  void add_session(ConsoleSession s, bool activate);
  void remove_session(const std::string& id);
  void activate(const std::string& id);  // "" leaves seat0 without an active session
  void fail_queries(bool fail) { fail_ = fail; }

  // A watcher of this fake's changes (one at a time).
  std::unique_ptr<SessionWatcher> watch();

 private:
  class Watcher;
  void push(SessionChange c);
  std::vector<ConsoleSession> sessions_;
  std::string active_;
  bool fail_ = false;
  Watcher* watcher_ = nullptr;
};

}  // namespace vorlan::platform::sessions
