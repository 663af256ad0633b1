// Input injection through the XTest extension.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// Xlib defines Status as a macro; ours is a type.
#undef Status

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "platform/input/input.h"
#include "platform/log/log.h"
#include "platform/monitors/x11_display.h"

namespace vorlan::platform::input {
namespace {

inline constexpr log::Target kLog{"vorlan::platform::input"};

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
  // The connection's protocol errors (a key code the server refuses, say) are recorded by it
  // and passed over; a lost server marks it dead.
  explicit XTestInjector(std::unique_ptr<monitors::XConnection> conn) : conn_(std::move(conn)), dpy_(conn_->get()) {}
  ~XTestInjector() override {
    if (!conn_->dead()) (void)release_all();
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
    if (conn_->dead()) return fail("X display connection lost");
    return {};
  }
  Status flush() {
    XFlush(dpy_);
    return alive();
  }

  std::unique_ptr<monitors::XConnection> conn_;
  Display* dpy_;
  std::map<std::uint32_t, KeyCode> keys_;  // virtual-key code -> key code, while pressed
  std::set<unsigned> buttons_;             // buttons pressed
};

}  // namespace

Result<std::unique_ptr<Injector>> open_xtest(const std::optional<std::string>& display) {
  auto conn = monitors::XConnection::open(display.value_or(""));
  if (!conn)
    return fail("cannot open X display {}", display.value_or(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*conn)->get(), &event_base, &error_base, &major, &minor))
    return fail("X display has no XTest extension");
  return std::unique_ptr<Injector>(new XTestInjector(std::move(*conn)));
}

}  // namespace vorlan::platform::input
