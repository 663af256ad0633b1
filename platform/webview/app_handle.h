#pragma once
// The backend's view of the desktop shell: emit named events to the web views and to the
// backend's own listeners, and find a window by its label to bring it forward.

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
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status request_user_attention(AttentionKind kind) = 0;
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
