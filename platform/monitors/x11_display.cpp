/*
 * Opens Xlib connections and notes their errors in one process-wide table keyed by Display
 * pointer. Xlib's handlers are global, so they look the connection up there: a hit is recorded in
 * its Entry, a miss goes on to the handler that was set before. XConnection adds and removes the
 * Entry, and XErrorTrap clears and reads it. One mutex guards the table and the error fields, and
 * entry_of takes it too, so entry_of must not be called with that mutex held.
 */
#include "platform/monitors/x11_display.h"

#include <map>
#include <mutex>

#include <X11/Xlib.h>
#undef Status  // Xlib's macro; ours is platform::Status

namespace vorlan::platform::monitors {

namespace {

struct Entry {
  // Atomic because on_io_exit and the readers use it without the registry mutex; the other fields
  // need that mutex.
  std::atomic<bool> dead{false};
  bool has_error = false;
  int error_code = 0;
  int request_code = 0;
  int minor_code = 0;
};

struct Registry {
  std::mutex mu;
  std::map<Display*, std::shared_ptr<Entry>> entries;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previous_io = nullptr;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every connection, even at exit
  return *r;
}

std::shared_ptr<Entry> entry_of(Display* d) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.entries.find(d);
  return it == r.entries.end() ? nullptr : it->second;
}

int on_x_error(Display* d, XErrorEvent* e) {
  auto& r = registry();
  XErrorHandler previous;
  {
    std::lock_guard lk(r.mu);
    auto it = r.entries.find(d);
    if (it != r.entries.end()) {
      Entry& en = *it->second;
      // The first error after a trap was set wins; later ones change nothing.
      if (!en.has_error) {
        en.has_error = true;
        en.error_code = e->error_code;
        en.request_code = e->request_code;
        en.minor_code = e->minor_code;
      }
      return 0;
    }
    // Copied so that the mutex is free when the foreign handler runs.
    previous = r.previous;
  }
  // Connections opened elsewhere keep the handler they had.
  return previous ? previous(d, e) : 0;
}

// A lost server: Xlib calls the process-wide handler, then the connection's exit handler,
// which would end the process. Ours mark the connection dead and return.
int on_io_error(Display* d) {
  XIOErrorHandler previous;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.entries.find(d);
    if (it != r.entries.end()) {
      it->second->dead.store(true);
      return 0;
    }
    previous = r.previous_io;
  }
  return previous ? previous(d) : 0;
}

void on_io_exit(Display*, void* data) { static_cast<Entry*>(data)->dead.store(true); }

void install_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler prev = XSetErrorHandler(on_x_error);
    XIOErrorHandler prev_io = XSetIOErrorHandler(on_io_error);
    std::lock_guard lk(registry().mu);
    registry().previous = prev;
    registry().previous_io = prev_io;
  });
}

}  // namespace

Result<std::unique_ptr<XConnection>> XConnection::open(const std::string& name) {
  install_handler_once();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return fail("cannot open X display \"{}\"", name.empty() ? XDisplayName(nullptr) : name);
  auto entry = std::make_shared<Entry>();
  // Xlib gets a bare pointer, so the table's shared_ptr must keep the Entry alive until the
  // display is closed.
  XSetIOErrorExitHandler(d, on_io_exit, entry.get());
  {
    std::lock_guard lk(registry().mu);
    registry().entries[d] = entry;
  }
  std::unique_ptr<XConnection> c(new XConnection);
  c->dpy_ = d;
  c->name_ = name;
  return c;
}

XConnection::~XConnection() {
  if (!dpy_) return;
  auto entry = entry_of(dpy_);
  // The Entry is still in the table here, so an error raised while closing is recorded rather than
  // passed to the previous handler.
  XCloseDisplay(dpy_);
  std::lock_guard lk(registry().mu);
  registry().entries.erase(dpy_);
}

bool XConnection::dead() const {
  auto e = entry_of(dpy_);
  return e && e->dead.load();
}

XErrorTrap::XErrorTrap(Display* dpy) : dpy_(dpy) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // A lost connection stays lost: only has_error is reset, so failed() is true at once under a new
  // trap.
  if (auto it = r.entries.find(dpy_); it != r.entries.end()) it->second->has_error = false;
}

XErrorTrap::~XErrorTrap() = default;

bool XErrorTrap::sync_failed() {
  auto e = entry_of(dpy_);
  // XSync waits until the server has handled the requests sent so far, which brings in their
  // errors. A dead connection is not touched.
  if (e && !e->dead.load()) XSync(dpy_, False);
  return failed();
}

bool XErrorTrap::failed() const {
  auto e = entry_of(dpy_);
  if (!e) return false;
  std::lock_guard lk(registry().mu);
  return e->has_error || e->dead.load();
}

std::string XErrorTrap::message() const {
  auto e = entry_of(dpy_);
  if (!e) return "not a trapped connection";
  if (e->dead.load()) return "connection to the X server lost";
  int code, req, minor;
  {
    std::lock_guard lk(registry().mu);
    if (!e->has_error) return "no error";
    code = e->error_code;
    req = e->request_code;
    minor = e->minor_code;
  }
  char text[128] = {};
  XGetErrorText(dpy_, code, text, sizeof text);
  return fmt::format("{} (request {}.{})", text, req, minor);
}

}  // namespace vorlan::platform::monitors
