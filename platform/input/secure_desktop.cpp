// A plain X11 session has no separate secure desktop: logon and lock screens are ordinary
// clients, so input is never held back for them.

#include "platform/input/input.h"

namespace vorlan::platform::input {
namespace {

class X11SecureDesktopProbe final : public SecureDesktopProbe {
 public:
  bool secure_desktop_active() override { return false; }
};

}  // namespace

std::unique_ptr<SecureDesktopProbe> open_secure_desktop_probe() { return std::make_unique<X11SecureDesktopProbe>(); }

}  // namespace vorlan::platform::input
