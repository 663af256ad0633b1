#pragma once
// The running host as the rest of the program sees it: the shared state of one host
// (`HostContext`), the handle through which the shell steers it (`RunnerHandle`), the
// application-wide slot that holds that handle (`RunnerState`) and the start of a host.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "app/clipboard.h"
#include "app/files.h"
#include "app/files_send.h"
#include "app/input.h"
#include "app/monitor.h"
#include "app/signaling_client.h"
#include "app/streaming.h"
#include "app/webrtc_peer.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/app_handle.h"
#include "shared/host_id.h"

namespace vorlan {

// ---------------------------------------------------------------------------------------------
// Host status

// What the interface shows of the host. Serialised as {"kind": ..., then "viewer_id" for the
// three viewer states or "message" for signaling_error}.
struct AppStatus {
  enum class Kind { Initializing, Idle, PendingViewer, Connecting, Connected, SignalingError, ShuttingDown };
  Kind kind = Kind::Initializing;
  std::string viewer_id;  // PendingViewer, Connecting, Connected: 36-character lower-case UUID
  std::string message;    // SignalingError
  // SignalingError: the server's refusal code ("host_id_in_use", ...) when the server refused
  // the registration; empty when the connection itself failed.
  std::string code;

  static AppStatus initializing() { return {Kind::Initializing, {}, {}, {}}; }
  static AppStatus idle() { return {Kind::Idle, {}, {}, {}}; }
  static AppStatus pending_viewer(const PeerId& v) { return {Kind::PendingViewer, v.to_string(), {}, {}}; }
  static AppStatus connecting(const PeerId& v) { return {Kind::Connecting, v.to_string(), {}, {}}; }
  static AppStatus connected(const PeerId& v) { return {Kind::Connected, v.to_string(), {}, {}}; }
  static AppStatus signaling_error(std::string m, std::string code = {}) {
    return {Kind::SignalingError, {}, std::move(m), std::move(code)};
  }
  static AppStatus shutting_down() { return {Kind::ShuttingDown, {}, {}, {}}; }

  bool operator==(const AppStatus&) const = default;
  platform::json::Json to_json() const;
};

// "initializing", "idle", "pending_viewer", "connecting", "connected", "signaling_error",
// "shutting_down".
std::string_view to_string(AppStatus::Kind kind);

// ---------------------------------------------------------------------------------------------
// Sessions and the host's shared state

// The one viewer session a host runs, held in `HostContext::session_slot`.
struct ActiveSession {
  std::optional<Streamer> streamer;
  std::shared_ptr<WebRtcPeer> peer;
  // Given to the streaming start and its streamer; replaced by a monitor switch.
  platform::runtime::CancellationToken session_token;
  // Ends the session's clipboard watcher.
  platform::runtime::CancellationToken clipboard_token;
  PeerId viewer_id;
  std::uint32_t active_monitor_index = 0;
  // Viewer input in arrival order, applied on the blocking pool; closed with the session.
  std::shared_ptr<InputQueue> input_queue;
};

// Delays and clocks of the runner, replaceable in tests.
struct RunnerTiming {
  // Nanoseconds since the Unix epoch (negative before it): the back-off's jitter source.
  std::function<std::int64_t()> wall_nanos;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // The back-off wait: sleeps `delay` unless `token` is cancelled first; true when cancelled.
  std::function<platform::runtime::Task<bool>(std::chrono::seconds delay, platform::runtime::CancellationToken token)>
      backoff_sleep;
  // How long an accepted viewer has to reach "connected" after the offer.
  std::chrono::milliseconds answer_timeout{30'000};
  // A registration the server confirmed and kept at least this long counts as a healthy
  // connection: only then does the back-off start again from its first step.
  std::chrono::milliseconds stable_connection{60'000};
  // How long the runner waits for a released connection's tasks (and its socket) to end before
  // it opens the next one.
  std::chrono::milliseconds release_wait{2'000};
  // How often the clipboard watcher looks at the host clipboard.
  std::chrono::milliseconds clipboard_period{1000};

  // The real clocks and sleeps.
  static RunnerTiming real();
};

// The shared state of one running host. Created by `start_host`; shared by the handle, the
// runner and every session task, and freed with its last holder. The members without a lock
// are fixed for the run.
struct HostContext {
  std::shared_ptr<platform::webview::AppHandle> app_handle;
  HostId host_id = HostId::from_digits_unchecked("0000000000");
  std::string signaling_url;
  std::optional<std::string> log_path;
  std::shared_ptr<const std::vector<MonitorInfo>> monitors;
  // Built for the primary monitor; none when the host takes no input (viewer input is dropped).
  std::shared_ptr<InputExecutor> input_executor;
  // None when the host receives no files ("files" traffic is dropped).
  std::shared_ptr<FileReceiver> file_receiver;
  std::shared_ptr<PendingTransfers> pending_transfers;
  std::shared_ptr<ClipboardSync> clipboard_sync;  // none: no clipboard sync
  bool auto_accept = false;

  // Written only through set_status.
  mutable std::mutex status_mu;
  AppStatus status;

  mutable std::mutex pending_viewer_mu;
  std::optional<PeerId> pending_viewer_id;

  mutable std::mutex active_monitor_mu;
  std::optional<std::uint32_t> active_monitor_index;

  // The one session; `session_slot` is only touched while `session_mu` is held.
  platform::runtime::AsyncMutex session_mu;
  std::optional<ActiveSession> session_slot;

  // The signaling connection in use, set by the runner after each connect.
  platform::runtime::AsyncMutex signaling_link_mu;
  std::shared_ptr<SignalingClient> signaling_link;

  // The runner's own token, cancelled once the host is told to end: work under way for a viewer
  // (an accept building its peer) looks at it before it goes on.
  platform::runtime::CancellationToken runner_token;

  // Where the host's tasks run.
  platform::runtime::Executor executor;
  boost::asio::thread_pool* blocking_pool = nullptr;
  RunnerTiming timing;
  StreamerOptions streamer_options;
};

// ---------------------------------------------------------------------------------------------
// Steering a running host

// A command of the shell to the runner; one byte, the input mode folded into AcceptPending.
enum class RunnerCommand : std::uint8_t {
  AcceptPendingHost = 0,
  AcceptPendingNormal = 1,
  RejectPending = 2,
  DisconnectActive = 3,
  RegenerateCode = 4,
  Shutdown = 5,
};
RunnerCommand accept_pending_command(InputMode mode);

// The handle of a running host. Its operations never wait and never fail towards the caller:
// a command the runner can no longer take is dropped with a warning.
struct RunnerHandle {
  std::shared_ptr<HostContext> host_context;
  platform::runtime::Sender<RunnerCommand> cmd_tx;
  platform::runtime::CancellationToken shutdown_token;

  void accept_pending(InputMode mode) const;
  void reject_pending() const;
  void disconnect_active() const;
  void regenerate_code() const;
  // Sends Shutdown, then cancels the runner's token in every case.
  void shutdown() const;
};

// A host monitor as the input executor maps pointer positions onto it.
InputMonitor input_monitor(const MonitorInfo& m);

// What a host start needs from the program, with the services as replaceable seams.
struct HostStartOptions {
  std::shared_ptr<platform::webview::AppHandle> app_handle;
  std::string signaling_url;
  std::optional<std::string> log_path;
  platform::runtime::Executor executor;
  boost::asio::thread_pool* blocking_pool = nullptr;
  RunnerTiming timing = RunnerTiming::real();
  StreamerOptions streamer_options;  // its blocking pool defaults to `blocking_pool`

  // The host's monitors (default: list_monitors).
  std::function<platform::Result<std::vector<MonitorInfo>>()> list_monitors;
  // The input executor for the primary monitor (default: InputExecutor::create with the
  // environment's dry-run switch).
  std::function<platform::Result<std::shared_ptr<InputExecutor>>(const MonitorInfo&)> make_input_executor;
  // The file receiver (default: FileReceiver::create from the environment).
  std::function<platform::Result<std::shared_ptr<FileReceiver>>()> make_file_receiver;
  // The clipboard sync (default: ClipboardSync::create, made even while the clipboard cannot be
  // opened; tests may give none).
  std::function<std::shared_ptr<ClipboardSync>()> make_clipboard_sync;
  // The automatic-acceptance switch's text (default: VORLAN_AUTO_ACCEPT).
  std::optional<std::string> auto_accept_env;
};

// The built-in signaling endpoint, or VORLAN_SIGNALING_URL when set (taken unchanged).
std::string default_signaling_url();

// Builds a host and spawns its runner. Errors (outermost text): "monitör listesi alınamadı",
// "hiç monitör yok", "InputExecutor kurulamadı", "FileReceiver kurulamadı".
platform::Result<RunnerHandle> start_host_core(HostStartOptions options);

// The application-wide slot of the running host.
struct RunnerState {
  std::string signaling_url;
  std::optional<std::string> log_path;

  std::mutex runner_handle_mu;
  std::optional<RunnerHandle> runner_handle;
  // Held for the whole of a start, so starts run one after the other.
  platform::runtime::AsyncMutex start_lock;
};

// Starts the host when none runs (a call while one runs does nothing). The error text is
// "session runner start failed: {}" with the failure's outermost text.
platform::runtime::Task<platform::Status> start_host(RunnerState& state, HostStartOptions options);

// Takes the running host's handle out of the state and shuts it down; false when none ran.
bool stop_host(RunnerState& state);

// Sends the file at `path` to the viewer of the running session. Errors: "host çalışmıyor"
// (no host), "aktif viewer oturumu yok" (no session), else the transfer's own.
platform::runtime::Task<platform::Status> send_file_to_viewer(std::shared_ptr<HostContext> ctx, std::string path);

// The desktop program: start-up, then the window event loop until the process ends, which it
// does inside this call (app/run.cpp). `argv` goes to the window system only.
[[noreturn]] void run(int argc, char** argv);

}  // namespace vorlan
