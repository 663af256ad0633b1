#pragma once
// Whether the desktop session this program runs in is locked (the secure desktop of other
// systems).
// - On a logind system: the session's LockedHint, read over the system bus. The session is the
//   one logind assigns this process to, else the one XDG_SESSION_ID names.
// - Where logind knows no session for the program (or there is no system bus): the X screen
//   saver's state on the display, "on" counting as locked.
// - When neither can be read: not locked.
// Thread-safe. locked() may block for the bus timeout at most, and asks the bus at most once per
// `refresh`; in between it answers with the last state read.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vorlan::platform::screenlock {

struct Options {
  std::optional<std::string> display;  // X display of the screen-saver fall-back; none: DISPLAY
  std::chrono::milliseconds refresh{250};
  std::chrono::milliseconds bus_timeout{500};
};

class LockState {
 public:
  virtual ~LockState() = default;
  virtual bool locked() = 0;
};

std::unique_ptr<LockState> open(Options options = {});

}  // namespace vorlan::platform::screenlock
