// The secure desktop of other systems is, on Linux, the session's lock screen: while the
// session is locked, input meant for the user's desktop is held back.

#include "platform/input/input.h"
#include "platform/screenlock/screenlock.h"

namespace vorlan::platform::input {
namespace {

class SessionLockProbe final : public SecureDesktopProbe {
 public:
  bool secure_desktop_active() override { return lock_->locked(); }

 private:
  std::unique_ptr<screenlock::LockState> lock_ = screenlock::open();
};

}  // namespace

std::unique_ptr<SecureDesktopProbe> open_secure_desktop_probe() { return std::make_unique<SessionLockProbe>(); }

}  // namespace vorlan::platform::input
