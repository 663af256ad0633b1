// Input injection through the XTest extension.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// Xlib defines Status as a macro; ours is a type.
#undef Status

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "platform/input/input.h"
#include "platform/log/log.h"

namespace vorlan::platform::input {
namespace {

inline constexpr log::Target kLog{"vorlan::platform::input"};

// Xlib's default error handler ends the process. Errors on our own connections (a key code
// the server refuses, say) are logged instead; those of other connections go to whatever
// handler was there before.
std::mutex g_displays_mu;
std::unordered_set<Display*> g_displays;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* dpy, XErrorEvent* ev) {
  {
    std::lock_guard lk(g_displays_mu);
    if (!g_displays.contains(dpy)) return g_previous_handler ? g_previous_handler(dpy, ev) : 0;
  }
  kLog.debug("X error on the input connection",
             {{"code", static_cast<int>(ev->error_code)}, {"request", static_cast<int>(ev->request_code)}});
  return 0;
}

// Xlib's default handler for a lost connection ends the process too. For our connections it
// only returns; the per-connection exit handler below then marks the connection dead.
XIOErrorHandler g_previous_io_handler = nullptr;

int on_x_io_error(Display* dpy) {
  {
    std::lock_guard lk(g_displays_mu);
    if (!g_displays.contains(dpy)) return g_previous_io_handler ? g_previous_io_handler(dpy) : 0;
  }
  return 0;
}

void on_io_error_exit(Display*, void* user) {
  // The server went away. Returning keeps the process alive; the connection is marked dead.
  static_cast<std::atomic<bool>*>(user)->store(true);
}

Display* open_display(const std::optional<std::string>& name) {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_handler = XSetErrorHandler(on_x_error);
    g_previous_io_handler = XSetIOErrorHandler(on_x_io_error);
  });
  Display* dpy = XOpenDisplay(name ? name->c_str() : nullptr);
  if (!dpy) return nullptr;
  std::lock_guard lk(g_displays_mu);
  g_displays.insert(dpy);
  return dpy;
}

void close_display(Display* dpy) {
  // Errors still queued for this connection come out while it closes: keep handling them.
  XCloseDisplay(dpy);
  std::lock_guard lk(g_displays_mu);
  g_displays.erase(dpy);
}

unsigned x_button(Button b) {
  switch (b) {
    case Button::Left: return 1;
    case Button::Middle: return 2;
    case Button::Right: return 3;
  }
  return 1;
}

class XTestInjector final : public Injector {
 public:
  explicit XTestInjector(Display* dpy) : dpy_(dpy) { XSetIOErrorExitHandler(dpy_, on_io_error_exit, &dead_); }
  ~XTestInjector() override {
    if (!dead_) (void)release_all();
    close_display(dpy_);
  }

  Status move_to(std::int32_t x, std::int32_t y) override {
    if (auto s = alive(); !s) return s;
    // Root coordinates travel as 16-bit numbers; the server keeps the pointer on the screen.
    int cx = std::clamp<std::int32_t>(x, -32768, 32767);
    int cy = std::clamp<std::int32_t>(y, -32768, 32767);
    if (!XTestFakeMotionEvent(dpy_, -1, cx, cy, CurrentTime)) return fail("XTest motion request failed");
    return flush();
  }

  Status button(Button b, Direction d) override {
    if (auto s = alive(); !s) return s;
    unsigned n = x_button(b);
    bool press = d == Direction::Press;
    if (!XTestFakeButtonEvent(dpy_, n, press ? True : False, CurrentTime)) return fail("XTest button request failed");
    if (press)
      buttons_.insert(n);
    else
      buttons_.erase(n);
    return flush();
  }

  Status scroll(Axis axis, std::int32_t notches) override {
    if (notches == 0) return {};
    if (auto s = alive(); !s) return s;
    // Wheel notches are clicks of buttons 4 (up), 5 (down), 6 (left) and 7 (right).
    unsigned n = axis == Axis::Vertical ? (notches > 0 ? 5u : 4u) : (notches > 0 ? 7u : 6u);
    std::int64_t count = std::min<std::int64_t>(std::abs(static_cast<std::int64_t>(notches)), kMaxScrollNotches);
    for (std::int64_t i = 0; i < count; ++i) {
      if (!XTestFakeButtonEvent(dpy_, n, True, CurrentTime) || !XTestFakeButtonEvent(dpy_, n, False, CurrentTime))
        return fail("XTest wheel request failed");
    }
    return flush();
  }

  Status key(std::uint32_t vk, Direction d) override {
    if (vk > kMaxVirtualKey) return fail("virtual-key code out of range");
    if (auto s = alive(); !s) return s;
    bool press = d == Direction::Press;
    KeyCode code = 0;
    if (!press) {
      // Release the key that was pressed for this code, even if the keymap changed since.
      if (auto it = keys_.find(vk); it != keys_.end()) code = it->second;
    }
    if (code == 0) {
      auto sym = keysym_for_virtual_key(vk);
      if (!sym) return fail("no X key for this virtual-key code");
      code = XKeysymToKeycode(dpy_, *sym);
      if (code == 0) return fail("the X keymap has no key for this virtual-key code");
    }
    if (!XTestFakeKeyEvent(dpy_, code, press ? True : False, CurrentTime)) return fail("XTest key request failed");
    if (press)
      keys_[vk] = code;
    else
      keys_.erase(vk);
    return flush();
  }

  Status release_all() override {
    if (keys_.empty() && buttons_.empty()) return {};
    if (auto s = alive(); !s) {
      keys_.clear();
      buttons_.clear();
      return s;
    }
    std::size_t released = keys_.size() + buttons_.size();
    bool ok = true;
    for (auto& [vk, code] : keys_) ok = XTestFakeKeyEvent(dpy_, code, False, CurrentTime) && ok;
    for (unsigned n : buttons_) ok = XTestFakeButtonEvent(dpy_, n, False, CurrentTime) && ok;
    keys_.clear();
    buttons_.clear();
    kLog.debug("released held input", {{"count", released}});
    if (!ok) return fail("XTest release request failed");
    return flush();
  }

 private:
  Status alive() const {
    if (dead_) return fail("X display connection lost");
    return {};
  }
  Status flush() {
    XFlush(dpy_);
    return alive();
  }

  Display* dpy_;
  std::atomic<bool> dead_{false};
  std::map<std::uint32_t, KeyCode> keys_;  // virtual-key code -> key code, while pressed
  std::set<unsigned> buttons_;             // buttons pressed
};

}  // namespace

Result<std::unique_ptr<Injector>> open_xtest(const std::optional<std::string>& display) {
  Display* dpy = open_display(display);
  if (!dpy) return fail("cannot open X display {}", display.value_or(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    close_display(dpy);
    return fail("X display has no XTest extension");
  }
  return std::unique_ptr<Injector>(new XTestInjector(dpy));
}

}  // namespace vorlan::platform::input
