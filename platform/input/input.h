#pragma once
// Synthesized pointer and keyboard input on the local X display, and the check whether the
// screen is locked (where input from a remote viewer in restricted mode must not land).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/error.h"

namespace vorlan::platform::input {

enum class Button : std::uint8_t { Left, Middle, Right };
enum class Direction : std::uint8_t { Press, Release };
enum class Axis : std::uint8_t { Vertical, Horizontal };

// At most this many wheel notches are synthesized for one scroll call; larger counts are cut.
inline constexpr std::int32_t kMaxScrollNotches = 100;

// Virtual-key codes are 16-bit; larger codes are refused.
inline constexpr std::uint32_t kMaxVirtualKey = 0xFFFF;

// Injects input. Implementations are not thread-safe: callers serialize their calls.
class Injector {
 public:
  virtual ~Injector() = default;

  // Moves the pointer to an absolute position of the whole desktop (root window pixels).
  virtual Status move_to(std::int32_t x, std::int32_t y) = 0;
  // Presses or releases a button where the pointer is.
  virtual Status button(Button b, Direction d) = 0;
  // Scrolls by whole notches: vertical positive = down, horizontal positive = right. A count
  // beyond kMaxScrollNotches in either direction is cut to it.
  virtual Status scroll(Axis axis, std::int32_t notches) = 0;
  // Presses or releases the key of a Windows virtual-key code (the code a browser reports as a
  // key event's keyCode). Codes above kMaxVirtualKey and codes without a key here fail.
  virtual Status key(std::uint32_t virtual_key, Direction d) = 0;
  // Releases every key and button that this injector pressed and has not released yet.
  virtual Status release_all() = 0;
};

// XTest on the X display `display` (DISPLAY when none). Fails when the display cannot be
// opened or has no XTest extension.
Result<std::unique_ptr<Injector>> open_xtest(const std::optional<std::string>& display = std::nullopt);

// Whether the screen is locked (the secure desktop of other systems). A failed query counts as
// not locked.
class SecureDesktopProbe {
 public:
  virtual ~SecureDesktopProbe() = default;
  virtual bool secure_desktop_active() = 0;
};

// The probe of this desktop: the session's lock (platform/screenlock).
std::unique_ptr<SecureDesktopProbe> open_secure_desktop_probe();

// The X keysym that a Windows virtual-key code stands for, on a US layout: letters give the
// lower-case keysym (shift is a key of its own), digits and punctuation the unshifted symbol of
// their key. None for codes without an equivalent.
std::optional<std::uint32_t> keysym_for_virtual_key(std::uint32_t virtual_key);

}  // namespace vorlan::platform::input
