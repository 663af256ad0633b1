#pragma once
// The shell's two handlers of window matters: what a request to close a window means, and the
// backend's own listener of "app:snapshot", which shows the overlay exactly while a viewer is
// connected and keeps the tray's Disconnect session in step with the host status.
//
// Contract
// - `on_window_event` runs on the main thread for each close request the user makes. It takes
//   `RunnerState::runner_handle_mu` only to read the host's status (the status lock inside it)
//   and calls nothing else under it.
// - `on_snapshot_event` may run on any thread, one call at a time, in emission order (the shell
//   delivers events that way). The overlay is shown or hidden without waiting; the tray's item
//   change waits for the main thread with the tray layer's bound.

#include <functional>
#include <memory>
#include <string_view>

#include "app/session_runner.h"
#include "app/tray.h"
#include "platform/json/json.h"
#include "platform/runtime/error.h"
#include "platform/webview/app_handle.h"

namespace vorlan {

struct WindowEventEnv {
  RunnerState* state = nullptr;  // none: the program has no managed state
  std::shared_ptr<platform::webview::AppHandle> app;
  std::function<void(int code)> request_exit;
};

// A close request for the window `label`. True: let the close go on (the program ends with 0,
// which has been requested); false: the close is cancelled (the window was hidden).
bool on_window_event(const WindowEventEnv& env, std::string_view label);

// Reads an "app:snapshot" payload: `status`, `signalingUrl`, `monitors`, `autoAccept` and
// `clipboardActive` are required; `hostId`, `password`, `logPath` and `activeMonitorIndex` may
// be null or absent; other members are ignored.
platform::Result<AppSnapshot> parse_app_snapshot(const platform::json::Json& payload);

// The listener of "app:snapshot". A payload that does not read is logged once ("snapshot parse
// error") and changes nothing.
void on_snapshot_event(const Tray& tray, platform::webview::AppHandle& app, const platform::json::Json& payload);

}  // namespace vorlan
