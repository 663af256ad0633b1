#pragma once
// The session runner: keeps the host registered with the signaling server, admits viewers,
// drives each session from the offer to its clean-up, and publishes the host's state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib.h"

namespace vorlan {

// ---------------------------------------------------------------------------------------------
// Snapshot

// The host state the interface shows; a value with its own copies.
struct AppSnapshot {
  std::string host_id;                  // display form ddd-ddd-dddd
  std::optional<std::string> password;  // display form ddd-ddd; none when unreadable
  AppStatus status;
  std::string signaling_url;
  std::optional<std::string> log_path;
  std::vector<MonitorInfo> monitors;
  std::optional<std::uint32_t> active_monitor_index;
  bool auto_accept = false;
  bool clipboard_active = false;

  // hostId, password, status, signalingUrl, logPath, monitors, activeMonitorIndex, autoAccept,
  // clipboardActive, in this order.
  platform::json::Json to_json() const;
};

platform::json::Json monitor_to_json(const MonitorInfo& m);

AppSnapshot build_snapshot(const HostContext& ctx);
// Emits "app:snapshot" with the current snapshot. Never called with a lock of the context held.
void emit_snapshot(const HostContext& ctx);
// Stores the status, then emits a snapshot (after releasing the lock).
void set_status(HostContext& ctx, AppStatus status);
void set_pending_viewer(HostContext& ctx, std::optional<PeerId> viewer);

// ---------------------------------------------------------------------------------------------
// Runner

// The back-off wait after `attempts` failed rounds: counts the attempt (saturating) and returns
// 2, 4, 8, 16, 16, ... seconds with a jitter of -20 %..+19 % taken from the wall clock's
// nanoseconds; never below one second.
std::chrono::seconds reconnect_delay(std::uint32_t& attempts, std::int64_t wall_nanos);

// The life of a running host: connect, register, run the event loop, clean up, reconnect.
// Ends once `shutdown_token` is cancelled or every command sender is gone.
platform::runtime::Task<void> runner_loop(std::shared_ptr<HostContext> ctx,
                                          platform::runtime::Receiver<RunnerCommand> cmd_rx,
                                          platform::runtime::CancellationToken shutdown_token);

// What one event loop learnt about its connection.
struct ConnectionFacts {
  bool registration_confirmed = false;  // the server answered host_registered
};

// Dispatches one connection's commands and events. 1: give the connection up and register
// again at once; 0: the connection ended or must end, reconnect after the back-off.
platform::runtime::Task<std::uint8_t> runner_event_loop(std::shared_ptr<HostContext> ctx,
                                                        std::shared_ptr<SignalingClient> client,
                                                        platform::runtime::Receiver<SignalingEvent>& events,
                                                        platform::runtime::Receiver<RunnerCommand>& commands,
                                                        platform::runtime::CancellationToken shutdown_token,
                                                        ConnectionFacts& facts);

// Ends whatever session the host has and clears the pending viewer and the active monitor.
// Safe without a session and when called twice; a session is stopped once.
platform::runtime::Task<void> cleanup_session(std::shared_ptr<HostContext> ctx);

// ---------------------------------------------------------------------------------------------
// Sessions

// The first monitor flagged primary, else 0.
std::uint32_t primary_monitor_index(const std::vector<MonitorInfo>& monitors);

// Turns the pending viewer into a session: peer, handlers, trickle offer, answer timeout,
// clipboard watcher. A failure closes what it built and returns the host to idle.
platform::runtime::Task<platform::Status> accept_pending_inner(std::shared_ptr<HostContext> ctx,
                                                               std::shared_ptr<SignalingClient> client,
                                                               InputMode mode);

// Host-to-viewer messages on "control".
std::string host_monitors_json(const std::vector<MonitorInfo>& monitors, std::uint32_t active_index);
std::string host_active_monitor_json(std::uint32_t index);
std::string host_clipboard_update_json(const std::string& content);
// Tells the viewer that the host's user refused its request for control.
std::string host_control_denied_json();

// Sends control_denied to the session's viewer, if a session runs; a failure is logged.
platform::runtime::Task<void> tell_control_denied(std::shared_ptr<HostContext> ctx);

// Brings the main window forward for a question to the host's user: shown, un-minimised,
// focused, with the user's attention requested. A missing window or a failed step is no error.
void raise_main_window(const HostContext& ctx);
// The longest start of `text`, cut on a character boundary, whose clipboard_update message
// (with its JSON escapes) is at most `max_message` bytes: what a channel of that message size
// can carry whole.
std::string_view fit_clipboard_update(std::string_view text, std::size_t max_message);

// Moves the session's stream and input to the monitor `index`.
platform::runtime::Task<platform::Status> switch_monitor(std::shared_ptr<HostContext> ctx,
                                                         std::shared_ptr<WebRtcPeer> peer, std::uint32_t index);

}  // namespace vorlan
