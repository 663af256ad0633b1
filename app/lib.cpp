/*
 * Builds a running host from its start options and keeps its handle in an application-wide slot. A
 * start gathers the monitors, input executor, file receiver, clipboard and PIN, moves what the
 * session needs into one HostContext, then spawns the runner loop on it. The returned handle
 * shares that context and the runner's cancellation token, and holds the sending end of its
 * command channel. start_host wraps this in a lock and a slot check, while stop_host empties the
 * slot and signals the runner. File sending borrows the peer from the context's current session.
 */
#include "app/lib.h"

#include <cstdlib>
#include <utility>

#include "app/host_identity.h"
#include "app/password_store.h"
#include "app/session_internal.h"
#include "app/session_runner.h"
#include "platform/log/log.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace rt = platform::runtime;
using platform::Result;
using platform::Status;

namespace {

inline constexpr platform::log::Target kLibLog{"vorlan_app_lib::lib"};

// The built-in signaling endpoint.
constexpr const char* kDefaultSignalingUrl = "wss://signal.vorlan.app/ws";

// The match is exact: "TRUE" or "on" leaves the switch off, as does an unset value.
bool auto_accept_switch(const std::optional<std::string>& value) {
  return value && (*value == "1" || *value == "true" || *value == "yes");
}

// A variable set to nothing gives an empty string, not nullopt, so callers can tell it from an
// unset one.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string default_signaling_url() {
  // Present with any value, the empty one included; a value that is not UTF-8 counts as absent.
  if (auto v = env_text("VORLAN_SIGNALING_URL"); v && platform::utf8::is_valid(*v)) return *v;
  return kDefaultSignalingUrl;
}

// The values are positional, so their order must follow the fields of InputMonitor; swapping two
// of the same type would still compile.
InputMonitor input_monitor(const MonitorInfo& m) {
  return InputMonitor{m.index, m.name, m.x, m.y, m.width, m.height, m.is_primary};
}

// Every error return comes before the runner is spawned, so a failed start leaves no runner
// behind. It does not look for a host already running; start_host does that.
Result<RunnerHandle> start_host_core(HostStartOptions o) {
  auto listed = o.list_monitors ? o.list_monitors() : list_monitors();
  if (!listed) return std::unexpected(listed.error().context("monitör listesi alınamadı"));
  if (listed->empty()) return platform::fail("hiç monitör yok");
  auto monitors = std::make_shared<const std::vector<MonitorInfo>>(std::move(*listed));

  // The first monitor stands in when none is flagged. With flags false, true, true the second
  // wins, because the loop stops at the first match.
  const MonitorInfo* primary = &monitors->front();
  for (const auto& m : *monitors) {
    if (m.is_primary) {
      primary = &m;
      break;
    }
  }
  kRunnerLog.info("monitör listesi hazır",
                  {{"count", monitors->size()}, {"primary_index", primary->index}, {"primary_name", primary->name}});

  Result<std::shared_ptr<InputExecutor>> input =
      o.make_input_executor
          ? o.make_input_executor(*primary)
          : InputExecutor::create(input_monitor(*primary));
  if (!input) return std::unexpected(input.error().context("InputExecutor kurulamadı"));

  auto files = o.make_file_receiver ? o.make_file_receiver() : FileReceiver::create();
  if (!files) return std::unexpected(files.error().context("FileReceiver kurulamadı"));

  auto pending = std::make_shared<PendingTransfers>();
  // Made even when the X clipboard does not open now: it keeps trying (ClipboardSync::opening).
  std::shared_ptr<ClipboardSync> clipboard = o.make_clipboard_sync ? o.make_clipboard_sync() : ClipboardSync::create();

  const bool auto_accept = auto_accept_switch(o.auto_accept_env ? o.auto_accept_env : env_text("VORLAN_AUTO_ACCEPT"));
  HostId host_id = load_or_create_host_id();
  // A PIN failure is only logged and the start goes on, without the proof being primed.
  if (auto pin = load_or_generate_pin(); !pin) {
    kRunnerLog.warn("host PIN yüklenemedi/üretilemedi — auto-accept devre dışı", {{"error", pin.error()}});
  } else {
    prime_pin_proof_later(o.blocking_pool, host_id, std::move(*pin));
  }

  auto ctx = std::make_shared<HostContext>();
  ctx->app_handle = std::move(o.app_handle);
  ctx->host_id = std::move(host_id);
  ctx->signaling_url = std::move(o.signaling_url);
  ctx->log_path = std::move(o.log_path);
  ctx->monitors = std::move(monitors);
  ctx->input_executor = std::move(*input);
  ctx->file_receiver = std::move(*files);
  ctx->pending_transfers = std::move(pending);
  ctx->clipboard_sync = std::move(clipboard);
  ctx->auto_accept = auto_accept;
  ctx->status = AppStatus::initializing();
  ctx->executor = o.executor;
  ctx->blocking_pool = o.blocking_pool;
  ctx->timing = std::move(o.timing);
  // Each function is filled in separately, so a test can replace one clock and keep the real
  // others.
  if (!ctx->timing.wall_nanos || !ctx->timing.steady_now || !ctx->timing.backoff_sleep) {
    RunnerTiming real = RunnerTiming::real();
    if (!ctx->timing.wall_nanos) ctx->timing.wall_nanos = real.wall_nanos;
    if (!ctx->timing.steady_now) ctx->timing.steady_now = real.steady_now;
    if (!ctx->timing.backoff_sleep) ctx->timing.backoff_sleep = real.backoff_sleep;
  }
  ctx->streamer_options = std::move(o.streamer_options);
  if (!ctx->streamer_options.blocking_pool) ctx->streamer_options.blocking_pool = o.blocking_pool;

  auto [cmd_tx, cmd_rx] = rt::unbounded_channel<RunnerCommand>();
  rt::CancellationToken shutdown_token;
  ctx->runner_token = shutdown_token;
  // Sent before the spawn, so the initializing state goes out ahead of anything the runner
  // reports.
  emit_snapshot(*ctx);
  rt::spawn(ctx->executor, "runner_loop", runner_loop(ctx, std::move(cmd_rx), shutdown_token));
  kLibLog.info("session runner started");
  return RunnerHandle{std::move(ctx), std::move(cmd_tx), std::move(shutdown_token)};
}

rt::Task<Status> start_host(RunnerState& state, HostStartOptions options) {
  auto locking = state.start_lock.lock();
  auto start_guard = co_await std::move(locking);
  {
    // Checked after start_lock is taken, so a call that waited behind another start finds its
    // handle and succeeds without building a second host. This mutex is not held during the build:
    // a stop_host arriving then finds the slot empty and returns false, and the start still
    // completes.
    std::lock_guard lk(state.runner_handle_mu);
    if (state.runner_handle) co_return Status{};
  }
  if (options.signaling_url.empty()) options.signaling_url = state.signaling_url;
  if (!options.log_path) options.log_path = state.log_path;
  auto started = start_host_core(std::move(options));
  if (!started) co_return platform::fail("session runner start failed: {}", started.error().display());
  std::lock_guard lk(state.runner_handle_mu);
  state.runner_handle = std::move(*started);
  co_return Status{};
}

bool stop_host(RunnerState& state) {
  std::optional<RunnerHandle> handle;
  {
    std::lock_guard lk(state.runner_handle_mu);
    // Taking the handle out under the lock means that of two concurrent stops only one gets it.
    // The shutdown then runs outside the lock and does not wait for the runner to end.
    handle = std::exchange(state.runner_handle, std::nullopt);
  }
  if (!handle) return false;
  handle->shutdown();
  return true;
}

// The context is taken by value so the coroutine keeps it alive across its suspensions.
rt::Task<Status> send_file_to_viewer(std::shared_ptr<HostContext> ctx, std::string path) {
  if (!ctx || !ctx->blocking_pool) co_return platform::fail("host çalışmıyor");
  std::shared_ptr<WebRtcPeer> peer;
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    // Only the peer pointer is copied under session_mu. The lock is released before the transfer,
    // so a long send does not block other users of the session slot, and the copy keeps the peer
    // object alive if the session ends meanwhile.
    if (ctx->session_slot) peer = ctx->session_slot->peer;
  }
  if (!peer) co_return platform::fail("aktif viewer oturumu yok");
  auto sending = send_file(peer, ctx->pending_transfers, std::filesystem::path(path), *ctx->blocking_pool);
  co_return co_await std::move(sending);
}

}  // namespace vorlan
