/*
 * Stores emitted events and window calls in two lists under one mutex, and wakes waiting tests
 * after each addition. Windows keep no record of their own: they pass each call back to the handle
 * that made them, so the calls of all windows end up in one ordered list. wait_for() examines the
 * stored events, including those from before the call, and wait_for_status() is built on top of
 * it.
 */
#include "tests/support/recording_app_handle.h"

namespace vorlan::test {

namespace {

class RecordingWindow : public platform::webview::Window {
 public:
  RecordingWindow(RecordingAppHandle* owner, std::string label) : owner_(owner), label_(std::move(label)) {}
  platform::Status show() override { return call("show"); }
  platform::Status hide() override { return call("hide"); }
  platform::Status set_click_through() override { return call("set_click_through"); }
  platform::Status unminimize() override { return call("unminimize"); }
  platform::Status set_focus() override { return call("set_focus"); }
  platform::Status request_user_attention(platform::webview::AttentionKind kind) override {
    return call(kind == platform::webview::AttentionKind::Informational ? "request_user_attention(informational)"
                                                                        : "request_user_attention(critical)");
  }

 private:
  platform::Status call(const std::string& what) {
    // A call to show() on the window "main" is stored as "main.show". owner_ is a plain pointer,
    // so the handle must outlive its windows.
    owner_->record_window_call(label_ + "." + what);
    return {};
  }
  RecordingAppHandle* owner_;
  std::string label_;
};

}  // namespace

RecordingAppHandle::RecordingAppHandle(bool with_main_window) : with_main_window_(with_main_window) {}

platform::Status RecordingAppHandle::emit(std::string_view event, std::optional<platform::json::Json> payload) {
  // The JSON text is made before the lock is taken, which keeps the locked part down to one push.
  EmittedEvent e{std::string(event), payload, payload ? platform::json::dump_compact(*payload) : "null"};
  {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
  return {};
}

std::shared_ptr<platform::webview::Window> RecordingAppHandle::get_window(std::string_view label) {
  // Only "main" can be missing; any other label gets a window. Each call makes a new object, so
  // windows should be compared by their recorded calls, not by pointer.
  if (label == "main" && !with_main_window_) return nullptr;
  return std::make_shared<RecordingWindow>(this, std::string(label));
}

void RecordingAppHandle::record_window_call(std::string call) {
  {
    std::lock_guard lk(mu_);
    window_calls_.push_back(std::move(call));
  }
  cv_.notify_all();
}

std::vector<EmittedEvent> RecordingAppHandle::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<EmittedEvent> RecordingAppHandle::events_named(std::string_view name) const {
  std::vector<EmittedEvent> out;
  std::lock_guard lk(mu_);
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> RecordingAppHandle::window_calls() const {
  std::lock_guard lk(mu_);
  return window_calls_;
}

bool RecordingAppHandle::wait_for(const std::function<bool(const std::vector<EmittedEvent>&)>& pred,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // pred runs with mu_ held, so it must not call events() or other locking methods of this handle,
  // which would deadlock. It is tried once before any waiting and a last time at the timeout.
  return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
}

std::optional<platform::json::Json> RecordingAppHandle::wait_for_status(std::string_view kind,
                                                                        std::chrono::milliseconds timeout) const {
  std::optional<platform::json::Json> found;
  wait_for(
      [&](const std::vector<EmittedEvent>& evs) {
        // Searches backwards for the newest snapshot with a payload. If "connecting" was followed
        // by "ready", waiting for "connecting" goes on until a newer snapshot says so again.
        for (auto it = evs.rbegin(); it != evs.rend(); ++it) {
          if (it->name != "app:snapshot" || !it->payload) continue;
          const auto& p = *it->payload;
          if (p.contains("status") && p["status"].value("kind", "") == kind) {
            // Copied while the lock is held; found stays empty on a timeout, which is why the
            // result of wait_for() is not needed.
            found = p;
            return true;
          }
          return false;  // only the latest snapshot counts
        }
        return false;
      },
      timeout);
  return found;
}

// Lets a test start a new phase in which older events can no longer satisfy a wait.
void RecordingAppHandle::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
  window_calls_.clear();
}

}  // namespace vorlan::test
