#pragma once
// The backend's view of the desktop shell: emit named events to the web views and to the
// backend's own listeners, and find a window by its label to bring it forward or hide it.
//
// A window's operations may be called from any thread. Called on the main thread they apply at
// once; from any other thread they are handed to the main thread and not waited for (the result
// then only says whether the window still existed).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/runtime/error.h"

namespace vorlan::platform::webview {

enum class AttentionKind { Informational, Critical };

class Window {
 public:
  virtual ~Window() = default;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status request_user_attention(AttentionKind kind) = 0;
  // Makes the window click-through for good: it takes no mouse or keyboard input, every click
  // reaches the window beneath, and no window manager frames, moves or focuses it.
  virtual Status set_click_through() = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits `event` with `payload` (none = JSON null) to every window and to the backend's own
  // listeners of that event. May be called from any thread; never blocks on the interface.
  virtual Status emit(std::string_view event, std::optional<json::Json> payload) = 0;
  // The window with this label, if the program has one.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
};

}  // namespace vorlan::platform::webview
