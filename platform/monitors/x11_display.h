#pragma once
// Xlib connections that survive their server: a protocol error on a connection opened here is
// recorded for the code that trapped it instead of ending the process, and a lost server marks
// the connection dead (every later request fails at once) instead of exiting.

#include <atomic>
#include <memory>
#include <string>

#include "platform/runtime/error.h"

typedef struct _XDisplay Display;

namespace vorlan::platform::monitors {

class XConnection {
 public:
  // Opens `name` ("" = $DISPLAY).
  static Result<std::unique_ptr<XConnection>> open(const std::string& name);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* get() const { return dpy_; }
  const std::string& name() const { return name_; }
  // True once the connection to the server was lost.
  bool dead() const;

 private:
  XConnection() = default;
  Display* dpy_ = nullptr;
  std::string name_;
};

// Records the protocol errors of one connection while it lives (nested traps are not
// supported). Requests that fail under a trap return their failure value; call sync() to
// collect the errors of requests without a reply.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* dpy);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // XSync, then whether an error arrived since the trap was set.
  bool sync_failed();
  bool failed() const;
  // The text of the first error ("BadMatch (request 140.7)").
  std::string message() const;

 private:
  Display* dpy_;
};

}  // namespace vorlan::platform::monitors
