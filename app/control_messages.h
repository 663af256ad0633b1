#pragma once
// The viewer's messages on the "control" data channel: one JSON object per text message,
// tagged by "type".

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/runtime/error.h"

namespace vorlan {

using platform::Result;

enum class MouseButton { Left, Middle, Right };

struct ClientMessage {
  // Pointer position as fractions of the active monitor (0 = left/top, 1 = right/bottom).
  struct MouseMove {
    float x = 0;
    float y = 0;
    bool operator==(const MouseMove&) const = default;
  };
  struct MouseButton {
    vorlan::MouseButton button = vorlan::MouseButton::Left;
    bool pressed = false;
    bool operator==(const MouseButton&) const = default;
  };
  // Wheel deltas as the viewer's wheel event reports them (positive = right / down).
  struct MouseScroll {
    float dx = 0;
    float dy = 0;
    bool operator==(const MouseScroll&) const = default;
  };
  struct Key {
    std::uint32_t code = 0;
    bool pressed = false;
    bool operator==(const Key&) const = default;
  };
  struct SelectMonitor {
    std::uint32_t index = 0;
    bool operator==(const SelectMonitor&) const = default;
  };
  struct RequestControl {
    bool operator==(const RequestControl&) const = default;
  };
  struct ClipboardUpdate {
    std::string content;
    bool operator==(const ClipboardUpdate&) const = default;
  };

  using Variant = std::variant<MouseMove, MouseButton, MouseScroll, Key, SelectMonitor, RequestControl, ClipboardUpdate>;
  Variant value;

  bool operator==(const ClientMessage&) const = default;
};

// Reads one text message. The whole text must be one JSON object with only white space
// around it; the error describes the first problem.
Result<ClientMessage> parse_client_message(std::string_view text);

// The form used in logs, for example `MouseMove { x: 0.5, y: 0.25 }` or `RequestControl`.
std::string debug_string(const ClientMessage& m);
// The form every log line uses: `debug_string`, except that clipboard text shows only its size.
std::string log_string(const ClientMessage& m);
std::string_view debug_name(MouseButton b);  // "Left", "Middle", "Right"

// Shared by the message modules: the debug text of a float (shortest form, ".0" for whole
// numbers) and of a string (quoted, escaped).
std::string debug_float(double v, bool single_precision);
std::string debug_quoted(std::string_view s);

}  // namespace vorlan
