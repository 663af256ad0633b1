/*
 * Answers locked() from a cached value and refreshes it once it is older than the refresh
 * interval. A refresh asks logind first and turns to the X screen saver only if logind gives no
 * answer; a logind "not locked" is final. The bus, the session path and the display are opened or
 * looked up on first need and kept for later reads. One mutex covers all of this state, so callers
 * wait while another one's read is under way.
 */
#include "platform/screenlock/screenlock.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <systemd/sd-bus.h>

#include "platform/log/log.h"

// After everything else: Xlib defines macros (None, Status, Bool) that clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace vorlan::platform::screenlock {
namespace {

constexpr log::Target kLog{"vorlan::platform::screenlock"};
constexpr const char* kLogind = "org.freedesktop.login1";

class SessionLock final : public LockState {
 public:
  explicit SessionLock(Options o) : o_(std::move(o)) {}
  // Takes no lock: calls of locked() must have ended before the object is destroyed.
  ~SessionLock() override {
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (display_) XCloseDisplay(display_);
  }

  bool locked() override {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (read_at_ && now - *read_at_ < o_.refresh) return value_;
    // Taken before the read, so the interval runs from its start. With a refresh of 250 ms and a
    // read begun at 0, a call at 200 ms gets the stored value and one at 250 ms reads again.
    read_at_ = now;
    value_ = read();
    return value_;
  }

 private:
  bool read() {
    if (auto hint = logind_hint()) return *hint;
    return screen_saver_on();
  }

  // The session's LockedHint; none when logind cannot tell.
  std::optional<bool> logind_hint() {
    if (!bus_) {
      if (sd_bus_open_system(&bus_) < 0) {
        // Left null so that the next refresh tries to connect again.
        bus_ = nullptr;
        return std::nullopt;
      }
      // Milliseconds to the microseconds sd-bus expects: 500 becomes 500000.
      sd_bus_set_method_call_timeout(bus_, static_cast<std::uint64_t>(o_.bus_timeout.count()) * 1000);
    }
    if (session_.empty()) session_ = find_session();
    if (session_.empty()) return std::nullopt;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int hint = 0;
    const int r = sd_bus_get_property_trivial(bus_, kLogind, session_.c_str(), "org.freedesktop.login1.Session",
                                              "LockedHint", &err, 'b', &hint);
    if (r < 0) {
      kLog.debug("LockedHint okunamadı", {{"session", session_}, {"error", err.message ? err.message : "unknown"}});
      sd_bus_error_free(&err);
      session_.clear();  // looked up again next time (the session may have gone)
      return std::nullopt;
    }
    return hint != 0;
  }

  // Calls a manager method that returns one object path; an empty string stands for any failure.
  // The path lies inside the reply, so it is copied before the reply is released.
  std::string session_path(const char* method, const char* types, auto... args) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string out;
    if (sd_bus_call_method(bus_, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", method, &err,
                           &reply, types, args...) >= 0) {
      const char* path = nullptr;
      if (sd_bus_message_read(reply, "o", &path) >= 0 && path) out = path;
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    return out;
  }

  std::string find_session() {
    // logind finds no session for a process started outside one, such as a service of the user's
    // manager. The environment variable may still name the session then.
    std::string path = session_path("GetSessionByPID", "u", static_cast<std::uint32_t>(::getpid()));
    if (path.empty()) {
      if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) path = session_path("GetSession", "s", id);
    }
    return path;
  }

  bool screen_saver_on() {
    if (!display_) {
      display_ = XOpenDisplay(o_.display ? o_.display->c_str() : nullptr);
      // Not remembered as a failure: the display is tried again at the next refresh. Whether it
      // has the extension is asked just once, after it opens.
      if (!display_) return false;
      int ev = 0, er = 0;
      has_saver_ = XScreenSaverQueryExtension(display_, &ev, &er);
    }
    if (!has_saver_) return false;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return false;
    bool on = false;
    if (XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info)) on = info->state == ScreenSaverOn;
    XFree(info);
    return on;
  }

  Options o_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> read_at_;
  bool value_ = false;
  sd_bus* bus_ = nullptr;
  std::string session_;
  Display* display_ = nullptr;
  bool has_saver_ = false;
};

}  // namespace

std::unique_ptr<LockState> open(Options options) { return std::make_unique<SessionLock>(std::move(options)); }

}  // namespace vorlan::platform::screenlock
