/*
 * Reads the session active on seat0 from logind and watches for changes. The source queries on
 * demand: the active id, then its object path, then the properties. The watcher subscribes to
 * signals in start(), which must succeed before it is used. After that the caller polls its
 * descriptor and calls process(), which runs the signal handlers; they add to a list that
 * process() returns. Source and watcher each have a bus connection of their own.
 */
#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/sessions/bus.h"
#include "platform/sessions/sessions.h"

namespace vorlan::platform::sessions {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSeatIface = "org.freedesktop.login1.Seat";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";

// The errors that mean "there is no seat0", as on a machine without a local console. They count as
// "no active session"; other errors are passed on as failures.
bool no_such_object(const sd_bus_error& e) {
  return sd_bus_error_has_name(&e, "org.freedesktop.login1.NoSuchSeat") ||
         sd_bus_error_has_name(&e, "org.freedesktop.DBus.Error.UnknownObject") ||
         sd_bus_error_has_name(&e, "org.freedesktop.DBus.Error.UnknownMethod");
}

// seat0's active session id; "" when there is none.
Result<std::string> active_session_id(sd_bus* bus) {
  bus::ErrorGuard err;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus, kService, kSeatPath, kSeatIface, "ActiveSession", &err.e, &reply, "(so)");
  bus::MessageGuard hold(reply);
  if (r < 0) {
    if (no_such_object(err.e)) return std::string();
    return fail(bus::error_text("logind seat0 ActiveSession", err.e, r));
  }
  const char* id = nullptr;
  const char* path = nullptr;
  r = sd_bus_message_read(reply, "(so)", &id, &path);
  if (r < 0) return fail(bus::errno_text("logind seat0 ActiveSession", r));
  // With nobody active on the seat logind sends an empty id, so this case and a missing seat look
  // the same to callers. The copy is needed because `id` points into the reply.
  return std::string(id ? id : "");
}

Result<std::string> session_string(sd_bus* bus, const std::string& path, const char* name) {
  bus::ErrorGuard err;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, kService, path.c_str(), kSessionIface, name, &err.e, &value);
  if (r < 0) return fail(bus::error_text(std::string("logind session ") + name, err.e, r));
  std::string out(value ? value : "");
  std::free(value);
  return out;
}

class LogindSource : public SessionSource {
 public:
  explicit LogindSource(bus::Bus b) : bus_(std::move(b)) {}

  // Made of several bus calls, not one snapshot: if the session ends between them, a later call
  // fails and the whole query returns that error. No active session is a success with an empty
  // optional.
  Result<std::optional<ConsoleSession>> active_console_session() override {
    auto id = active_session_id(bus_.get());
    if (!id) return std::unexpected(id.error());
    if (id->empty()) return std::optional<ConsoleSession>();

    bus::ErrorGuard err;
    sd_bus_message* reply = nullptr;
    std::string path;
    {
      int r = sd_bus_call_method(bus_.get(), kService, kManagerPath, kManagerIface, "GetSession", &err.e, &reply, "s",
                                 id->c_str());
      bus::MessageGuard hold(reply);
      if (r < 0) return fail(bus::error_text("logind GetSession", err.e, r));
      const char* p = nullptr;
      if ((r = sd_bus_message_read(reply, "o", &p)) < 0) return fail(bus::errno_text("logind GetSession", r));
      // Copied out of the reply, which the guard frees at the end of this block, while the path is
      // needed for the property reads below.
      path = p;
    }
    ConsoleSession s;
    s.id = *id;
    {
      bus::ErrorGuard uerr;
      sd_bus_message* ureply = nullptr;
      // User is a pair of uid and user object path; only the uid is kept.
      int r = sd_bus_get_property(bus_.get(), kService, path.c_str(), kSessionIface, "User", &uerr.e, &ureply, "(uo)");
      bus::MessageGuard hold(ureply);
      if (r < 0) return fail(bus::error_text("logind session User", uerr.e, r));
      std::uint32_t uid = 0;
      const char* upath = nullptr;
      if ((r = sd_bus_message_read(ureply, "(uo)", &uid, &upath)) < 0) return fail(bus::errno_text("logind session User", r));
      s.uid = uid;
    }
    struct Field {
      const char* name;
      std::string* into;
    };
    // Each entry pairs a property name with the member of `s` that receives it, so another string
    // property needs only another entry. `s` must not be moved before the loop is done, because
    // the entries point into it.
    for (Field f : {Field{"Name", &s.user_name}, Field{"Display", &s.display}, Field{"Type", &s.type},
                    Field{"Class", &s.session_class}}) {
      auto v = session_string(bus_.get(), path, f.name);
      if (!v) return std::unexpected(v.error());
      *f.into = std::move(*v);
    }
    return std::optional<ConsoleSession>(std::move(s));
  }

 private:
  bus::Bus bus_;
};

class LogindWatcher : public SessionWatcher {
 public:
  explicit LogindWatcher(bus::Bus b) : bus_(std::move(b)) {}
  ~LogindWatcher() override {
    // Runs before the members are destroyed, so the matches are dropped while the bus still exists
    // and no handler can be called with a dead `this`.
    for (sd_bus_slot* s : slots_) sd_bus_slot_unref(s);
  }

  // Subscribes first and reads the active id second. In the other order, a switch between the two
  // steps would go unnoticed. A switch that is both signalled and already in the id read here does
  // no harm: on_seat drops a change to the id it already holds.
  Status start() {
    struct Match {
      const char* path;
      const char* iface;
      const char* member;
      sd_bus_message_handler_t fn;
    };
    const Match matches[] = {
        {kManagerPath, kManagerIface, "SessionNew", &LogindWatcher::on_session_new},
        {kManagerPath, kManagerIface, "SessionRemoved", &LogindWatcher::on_session_removed},
        {kSeatPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", &LogindWatcher::on_seat_changed},
    };
    for (const Match& m : matches) {
      sd_bus_slot* slot = nullptr;
      // The handler gets `this` as its user data, so the watcher must stay at its address from
      // here on. The slot returned keeps the match alive until it is released.
      int r = sd_bus_match_signal(bus_.get(), &slot, kService, m.path, m.iface, m.member, m.fn, this);
      if (r < 0) return fail(bus::errno_text(std::string("logind match ") + m.member, r));
      slots_.push_back(slot);
    }
    auto id = active_session_id(bus_.get());
    if (!id) return std::unexpected(id.error());
    active_ = std::move(*id);
    return {};
  }

  int fd() const override { return sd_bus_get_fd(bus_.get()); }
  short events() const override {
    int e = sd_bus_get_events(bus_.get());
    // If sd-bus cannot say what it waits for, ask for input, so that the caller wakes and
    // process() can report the broken connection.
    return static_cast<short>(e < 0 ? POLLIN : e);
  }

  Result<std::vector<SessionChange>> process() override {
    for (;;) {
      // One call handles at most one message, and several may have been read from the socket
      // together. So it repeats until 0: messages already buffered would not make the descriptor
      // readable again.
      int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return fail(bus::errno_text("logind connection", r));
      // Handlers cannot return a Result, so on_seat leaves its failure here. It is cleared when
      // reported; changes gathered before it stay in the list for the next call.
      if (!error_.empty()) return fail(std::exchange(error_, {}));
      if (r == 0) break;
    }
    return std::exchange(changes_, {});
  }

 private:
  // sd-bus takes plain C callbacks; these static functions only turn the user data back into the
  // object.
  static int on_session_new(sd_bus_message* m, void* self, sd_bus_error*) {
    return static_cast<LogindWatcher*>(self)->on_session(m, ChangeKind::Logon);
  }
  static int on_session_removed(sd_bus_message* m, void* self, sd_bus_error*) {
    return static_cast<LogindWatcher*>(self)->on_session(m, ChangeKind::Logoff);
  }
  static int on_seat_changed(sd_bus_message* m, void* self, sd_bus_error*) {
    return static_cast<LogindWatcher*>(self)->on_seat(m);
  }

  int on_session(sd_bus_message* m, ChangeKind kind) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) >= 0 && id) changes_.push_back({kind, id});
    // 0 lets sd-bus go on to other handlers. A signal that cannot be read is skipped rather than
    // failing the watcher.
    return 0;
  }

  // Parses PropertiesChanged, whose body is an interface name, a dictionary of changed properties
  // with values, and a list of names that changed without a value. The three must be read in this
  // order. A malformed message is dropped without touching active_.
  int on_seat(sd_bus_message* m) {
    const char* iface = nullptr;
    // The signal is shared by all interfaces of the seat object, so those for other interfaces are
    // passed over.
    if (sd_bus_message_read(m, "s", &iface) < 0 || std::strcmp(iface, kSeatIface) != 0) return 0;
    std::optional<std::string> next;
    bool touched = false;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0) return 0;
      if (std::strcmp(name, "ActiveSession") == 0) {
        const char* id = nullptr;
        const char* path = nullptr;
        // The value is a variant holding the same id and path pair that active_session_id reads.
        // An empty id sets `next` to "", which differs from leaving it unset: the seat now has no
        // active session.
        if (sd_bus_message_read(m, "v", "(so)", &id, &path) < 0) return 0;
        next = id ? id : "";
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      // Each entry must be left before the next can be entered; for that its value has to be
      // consumed, which is why unwanted ones are skipped explicitly.
      if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    if (sd_bus_message_exit_container(m) < 0) return 0;
    // A change announced without its value: ask for it.
    char** invalidated = nullptr;
    // sd-bus allocates the array and each string in it, and the caller frees both. An empty list
    // may come back as null.
    if (sd_bus_message_read_strv(m, &invalidated) >= 0 && invalidated) {
      for (char** s = invalidated; *s; ++s) touched = touched || std::strcmp(*s, "ActiveSession") == 0;
      for (char** s = invalidated; *s; ++s) std::free(*s);
      std::free(invalidated);
    }
    // A value sent with the signal wins; the extra round trip is made only if the name alone was
    // announced.
    if (!next && touched) {
      auto id = active_session_id(bus_.get());
      if (!id) {
        error_ = id.error().display();
        return 0;
      }
      next = std::move(*id);
    }
    // From "2" to "5" this queues a disconnect of 2, then a connect of 5; from "2" to "" only the
    // disconnect. An announcement of the id already held queues nothing, so reports do not repeat.
    if (!next || *next == active_) return 0;
    if (!active_.empty()) changes_.push_back({ChangeKind::ConsoleDisconnect, active_});
    active_ = std::move(*next);
    if (!active_.empty()) changes_.push_back({ChangeKind::ConsoleConnect, active_});
    return 0;
  }

  bus::Bus bus_;
  std::vector<sd_bus_slot*> slots_;
  std::string active_;
  std::vector<SessionChange> changes_;
  std::string error_;
};

}  // namespace

Result<std::unique_ptr<SessionSource>> connect_logind(const std::optional<std::string>& bus_address) {
  auto b = bus::open_system(bus_address);
  if (!b) return std::unexpected(b.error());
  return std::unique_ptr<SessionSource>(std::make_unique<LogindSource>(std::move(*b)));
}

Result<std::unique_ptr<SessionWatcher>> watch_logind(const std::optional<std::string>& bus_address) {
  auto b = bus::open_system(bus_address);
  if (!b) return std::unexpected(b.error());
  // Created on the heap before start(), because start() registers the object's address with
  // sd-bus. If start() fails, the destructor releases the matches made so far.
  auto w = std::make_unique<LogindWatcher>(std::move(*b));
  if (auto s = w->start(); !s) return std::unexpected(s.error());
  return std::unique_ptr<SessionWatcher>(std::move(w));
}

}  // namespace vorlan::platform::sessions
