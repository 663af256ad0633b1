#pragma once
// An application handle for tests: records every emitted event and every window call.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/app_handle.h"

namespace vorlan::test {

struct EmittedEvent {
  std::string name;
  std::optional<platform::json::Json> payload;
  std::string payload_text;  // compact JSON, "null" for none
};

class RecordingAppHandle : public platform::webview::AppHandle {
 public:
  // `with_main_window`: whether get_window("main") finds a window.
  explicit RecordingAppHandle(bool with_main_window = true);

  platform::Status emit(std::string_view event, std::optional<platform::json::Json> payload) override;
  std::shared_ptr<platform::webview::Window> get_window(std::string_view label) override;

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  // Window calls in order, e.g. "main.show", "main.unminimize", "main.set_focus",
  // "main.request_user_attention(informational)".
  std::vector<std::string> window_calls() const;
  // Waits until `pred` holds for the events so far.
  bool wait_for(const std::function<bool(const std::vector<EmittedEvent>&)>& pred,
                std::chrono::milliseconds timeout) const;
  // Waits for a snapshot whose status kind is `kind`; returns that snapshot.
  std::optional<platform::json::Json> wait_for_status(std::string_view kind, std::chrono::milliseconds timeout) const;
  void clear();

  void record_window_call(std::string call);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> window_calls_;
  bool with_main_window_;
};

}  // namespace vorlan::test
