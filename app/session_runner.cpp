// The runner: registration, reconnection, the event loop of one signaling connection, the
// clean-up of a session, and the host's snapshot.

#include "app/session_runner.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/device_identity.h"
#include "app/password_store.h"
#include "app/session_internal.h"
#include "platform/log/log.h"
#include "shared/password.h"

namespace vorlan {

namespace rt = platform::runtime;
using namespace boost::asio::experimental::awaitable_operators;
namespace json = platform::json;
using json::Json;
using platform::Status;

// ---------------------------------------------------------------------------------------------
// Snapshot

std::string_view to_string(AppStatus::Kind kind) {
  switch (kind) {
    case AppStatus::Kind::Initializing: return "initializing";
    case AppStatus::Kind::Idle: return "idle";
    case AppStatus::Kind::PendingViewer: return "pending_viewer";
    case AppStatus::Kind::Connecting: return "connecting";
    case AppStatus::Kind::Connected: return "connected";
    case AppStatus::Kind::SignalingError: return "signaling_error";
    case AppStatus::Kind::ShuttingDown: return "shutting_down";
  }
  return "initializing";
}

Json AppStatus::to_json() const {
  Json j = Json::object();
  j["kind"] = std::string(to_string(kind));
  switch (kind) {
    case Kind::PendingViewer:
    case Kind::Connecting:
    case Kind::Connected: j["viewer_id"] = viewer_id; break;
    case Kind::SignalingError:
      j["message"] = message;
      if (!code.empty()) j["code"] = code;
      break;
    default: break;
  }
  return j;
}

Json monitor_to_json(const MonitorInfo& m) {
  Json j = Json::object();
  j["index"] = m.index;
  j["name"] = m.name;
  j["width"] = m.width;
  j["height"] = m.height;
  j["x"] = m.x;
  j["y"] = m.y;
  j["isPrimary"] = m.is_primary;
  return j;
}

Json AppSnapshot::to_json() const {
  Json j = Json::object();
  j["hostId"] = host_id;
  j["password"] = password ? Json(*password) : Json(nullptr);
  j["status"] = status.to_json();
  j["signalingUrl"] = signaling_url;
  j["logPath"] = log_path ? Json(*log_path) : Json(nullptr);
  Json list = Json::array();
  for (const auto& m : monitors) list.push_back(monitor_to_json(m));
  j["monitors"] = std::move(list);
  j["activeMonitorIndex"] = active_monitor_index ? Json(*active_monitor_index) : Json(nullptr);
  j["autoAccept"] = auto_accept;
  j["clipboardActive"] = clipboard_active;
  return j;
}

AppSnapshot build_snapshot(const HostContext& ctx) {
  AppSnapshot s;
  {
    std::lock_guard lk(ctx.status_mu);
    s.status = ctx.status;
  }
  {
    std::lock_guard lk(ctx.active_monitor_mu);
    s.active_monitor_index = ctx.active_monitor_index;
  }
  if (auto pin = load_or_generate_pin()) s.password = format_pin(*pin);
  s.host_id = format_host_id(ctx.host_id);
  s.signaling_url = ctx.signaling_url;
  s.log_path = ctx.log_path;
  if (ctx.monitors) s.monitors = *ctx.monitors;
  s.auto_accept = ctx.auto_accept;
  s.clipboard_active = ctx.clipboard_sync != nullptr;
  return s;
}

void emit_snapshot(const HostContext& ctx) {
  if (!ctx.app_handle) return;
  Json payload = build_snapshot(ctx).to_json();
  Status st = [&]() -> Status {
    try {
      return ctx.app_handle->emit("app:snapshot", std::move(payload));
    } catch (const std::exception& e) {
      return platform::fail("{}", e.what());
    }
  }();
  if (!st) kRunnerLog.warn("snapshot emit hatası", {{"error", st.error()}});
}

void set_status(HostContext& ctx, AppStatus status) {
  {
    std::lock_guard lk(ctx.status_mu);
    std::swap(ctx.status, status);
  }
  emit_snapshot(ctx);
}

bool set_status_if(HostContext& ctx, const std::function<bool(const AppStatus&)>& still, AppStatus status) {
  {
    std::lock_guard lk(ctx.status_mu);
    if (!still(ctx.status)) return false;
    std::swap(ctx.status, status);
  }
  emit_snapshot(ctx);
  return true;
}

void set_pending_viewer(HostContext& ctx, std::optional<PeerId> viewer) {
  std::lock_guard lk(ctx.pending_viewer_mu);
  ctx.pending_viewer_id = std::move(viewer);
}

// ---------------------------------------------------------------------------------------------
// Commands

RunnerCommand accept_pending_command(InputMode mode) {
  return mode == InputMode::Normal ? RunnerCommand::AcceptPendingNormal : RunnerCommand::AcceptPendingHost;
}

namespace {

void send_command(const RunnerHandle& h, RunnerCommand cmd, std::string_view warning) {
  if (h.cmd_tx.try_send(cmd) != rt::TrySend::Ok) kRunnerLog.warn(warning, {{"error", "channel closed"}});
}

}  // namespace

void RunnerHandle::accept_pending(InputMode mode) const {
  send_command(*this, accept_pending_command(mode), "AcceptPending komutu runner'a iletilemedi (kapanmış olabilir)");
}
void RunnerHandle::reject_pending() const {
  send_command(*this, RunnerCommand::RejectPending, "RejectPending komutu runner'a iletilemedi (kapanmış olabilir)");
}
void RunnerHandle::disconnect_active() const {
  send_command(*this, RunnerCommand::DisconnectActive,
               "DisconnectActive komutu runner'a iletilemedi (kapanmış olabilir)");
}
void RunnerHandle::regenerate_code() const {
  send_command(*this, RunnerCommand::RegenerateCode, "RegenerateCode komutu runner'a iletilemedi (kapanmış olabilir)");
}
void RunnerHandle::shutdown() const {
  send_command(*this, RunnerCommand::Shutdown, "Shutdown komutu cmd_tx'e gönderilemedi (zaten kapanmış olabilir)");
  shutdown_token.cancel();
}

// ---------------------------------------------------------------------------------------------
// Clean-up

Task<void> stop_session(ActiveSession session, boost::asio::thread_pool* blocking_pool, bool log_stats,
                        bool clear_perf) {
  session.session_token.cancel();
  session.clipboard_token.cancel();
  if (session.input_queue) session.input_queue->close();
  if (session.streamer) {
    auto stopping = session.streamer->stop(clear_perf);
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
      kRunnerLog.warn("streamer stop hatası", {{"error", stopped.error()}});
    } else if (log_stats) {
      kRunnerLog.info("streamer durdu", {{"stats", stopped->debug()}});
    }
    session.streamer.reset();
  }
  if (session.peer) {
    auto peer = session.peer;
    auto closing = peer->close(blocking_pool);
    (void)co_await std::move(closing);
  }
}

namespace {

void clear_pending_and_monitor(HostContext& ctx) {
  set_pending_viewer(ctx, std::nullopt);
  clear_active_monitor(ctx);
}

}  // namespace

void clear_active_monitor(HostContext& ctx) {
  std::lock_guard lk(ctx.active_monitor_mu);
  ctx.active_monitor_index.reset();
}

Task<void> cleanup_session(std::shared_ptr<HostContext> ctx) {
  std::optional<ActiveSession> taken;
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    taken = std::exchange(ctx->session_slot, std::nullopt);
  }
  if (taken) {
    auto stopping = stop_session(std::move(*taken), ctx->blocking_pool, false);
    co_await std::move(stopping);
  }
  clear_pending_and_monitor(*ctx);
}

Task<bool> cleanup_own_session(std::shared_ptr<HostContext> ctx, std::shared_ptr<WebRtcPeer> peer,
                               std::optional<PeerId> viewer) {
  std::optional<ActiveSession> taken;
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    auto& slot = ctx->session_slot;
    const bool ours = slot && ((peer && slot->peer == peer) || (viewer && slot->viewer_id == *viewer));
    if (ours) taken = std::exchange(slot, std::nullopt);
  }
  if (!taken) co_return false;
  auto stopping = stop_session(std::move(*taken), ctx->blocking_pool, false);
  co_await std::move(stopping);
  clear_active_monitor(*ctx);
  co_return true;
}

// A session the host ends on purpose (its user's disconnect, the program's end) closes the
// viewer's channels before the peer connection goes: the viewer sees "control" close while its
// connection still stands, and takes that as the host's end rather than a loss to reconnect
// after. The wait for the viewer's side of the close is bounded; a viewer that does not answer
// learns of the end from the signaling server as before.
Task<void> close_viewer_channels(std::shared_ptr<HostContext> ctx) {
  std::shared_ptr<WebRtcPeer> peer;
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    if (ctx->session_slot) peer = ctx->session_slot->peer;
  }
  if (!peer) co_return;
  using State = platform::webrtc::DataChannelState;
  const auto open = [](const platform::webrtc::DataChannel& ch) { return ch.state() == State::Open; };
  if (!open(*peer->control_channel)) co_return;
  if (open(*peer->files_channel)) peer->files_channel->close();
  peer->control_channel->close();
  const auto deadline = std::chrono::steady_clock::now() + kChannelCloseWait;
  while (peer->control_channel->state() != State::Closed && std::chrono::steady_clock::now() < deadline) {
    auto sleeping = rt::sleep_for(std::chrono::milliseconds(10));
    co_await std::move(sleeping);
  }
  kRunnerLog.info("viewer kanalları kapatıldı", {{"closed", peer->control_channel->state() == State::Closed}});
}

// ---------------------------------------------------------------------------------------------
// Back-off

std::chrono::seconds reconnect_delay(std::uint32_t& attempts, std::int64_t wall_nanos) {
  if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
  const std::int64_t base = std::int64_t{1} << std::min<std::uint32_t>(attempts, 4);
  const std::int64_t p = wall_nanos < 0 ? -20 : (wall_nanos % 1'000'000'000) % 40 - 20;
  const std::int64_t jitter = base * p / 100;
  return std::chrono::seconds(std::max<std::int64_t>(1, base + jitter));
}

namespace {

Task<bool> default_backoff_sleep(std::chrono::seconds delay, rt::CancellationToken token) {
  auto sleeping = rt::sleep_unless_cancelled(delay, token);
  const bool ran_out = co_await std::move(sleeping);
  co_return !ran_out;
}

std::int64_t default_wall_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RunnerTiming RunnerTiming::real() {
  RunnerTiming t;
  t.wall_nanos = default_wall_nanos;
  t.steady_now = [] { return std::chrono::steady_clock::now(); };
  t.backoff_sleep = [](std::chrono::seconds delay, rt::CancellationToken token) {
    return default_backoff_sleep(delay, std::move(token));
  };
  return t;
}

void prime_pin_proof_later(boost::asio::thread_pool* pool, HostId host_id, std::string pin) {
  if (!pool) return;
  boost::asio::post(*pool, [id = std::move(host_id), p = std::move(pin)] {
    if (auto primed = prime_pin_proof(id, p); !primed)
      kRunnerLog.warn("PIN proof hazırlanamadı", {{"error", primed.error().to_string()}});
  });
}

// ---------------------------------------------------------------------------------------------
// Event loop

namespace {

// The arrival of a viewer.
Task<Status> on_viewer_connected(std::shared_ptr<HostContext> ctx, std::shared_ptr<SignalingClient> client,
                                 server_msg::ViewerConnected v) {
  const std::string viewer_text = v.viewer_peer_id.to_string();
  kRunnerLog.info("viewer geldi", {{"viewer_peer_id", viewer_text},
                                   {"auto_accept", ctx->auto_accept},
                                   {"has_proof", v.password_proof.has_value()}});
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    if (ctx->session_slot) {
      kRunnerLog.warn("aktif oturum var, yeni viewer reddediliyor", {{"viewer_peer_id", viewer_text}});
      co_return Status{};
    }
  }
  set_pending_viewer(*ctx, v.viewer_peer_id);

  bool accept = false;
  if (v.password_proof) {
    auto pin = load_or_generate_pin();
    if (!pin) {
      kRunnerLog.warn("host PIN okunamadı, modal flow", {{"error", pin.error()}});
    } else if (ctx->blocking_pool) {
      HostId id = ctx->host_id;
      std::string p = *pin;
      std::string proof = *v.password_proof;
      auto verifying = verify_pin_proof_async(*ctx->blocking_pool, std::move(id), std::move(p), std::move(proof));
      auto verified = co_await std::move(verifying);
      if (!verified) {
        kRunnerLog.warn("PIN verify hatası, modal flow", {{"error", verified.error().to_string()}});
      } else if (*verified) {
        kRunnerLog.info("PIN match — auto-accept (Host mode, kayıtlı cihaz)", {{"viewer_peer_id", viewer_text}});
        accept = true;
      } else {
        kRunnerLog.warn("viewer PIN proof geçmedi — modal flow'a düşülüyor", {{"viewer_peer_id", viewer_text}});
      }
    }
  }
  if (!accept && ctx->auto_accept) {
    kRunnerLog.info("auto-accept switch — Host mode pass-through", {{"viewer_peer_id", viewer_text}});
    accept = true;
  }
  if (accept) {
    auto accepting = accept_pending_inner(ctx, client, InputMode::Host);
    co_return co_await std::move(accepting);
  }

  // Ask the host user.
  set_status(*ctx, AppStatus::pending_viewer(v.viewer_peer_id));
  raise_main_window(*ctx);
  co_return Status{};
}

Task<Status> on_answer(std::shared_ptr<HostContext> ctx, server_msg::Sdp s) {
  auto locking = ctx->session_mu.lock();
  auto guard = co_await std::move(locking);
  auto& slot = ctx->session_slot;
  if (!slot) {
    kRunnerLog.warn("aktif oturum yok, SDP ignore", {{"from", s.from.to_string()}});
    co_return Status{};
  }
  if (!(s.from == slot->viewer_id)) {
    kRunnerLog.warn("beklenmeyen peer'dan SDP",
                    {{"from", s.from.to_string()}, {"expected", slot->viewer_id.to_string()}});
    co_return Status{};
  }
  if (s.kind == SdpKind::Offer) {
    kRunnerLog.warn("SDP offer geldi ama host offerer — ignore", {{"kind", std::string(sdp_kind_text(s.kind))}});
    co_return Status{};
  }
  auto desc = WebRtcPeer::parse_answer(std::move(s.sdp));
  if (!desc) co_return platform::fail("answer SDP parse hatası: {}", desc.error().display());
  auto peer = slot->peer;
  auto setting = peer->set_remote_answer(std::move(*desc));
  auto st = co_await std::move(setting);
  if (!st) co_return std::unexpected(st.error());
  kRunnerLog.info("[vorlan-handshake] viewer answer kabul edildi");
  co_return Status{};
}

Task<Status> on_remote_candidate(std::shared_ptr<HostContext> ctx, server_msg::IceCandidate c) {
  auto locking = ctx->session_mu.lock();
  auto guard = co_await std::move(locking);
  auto& slot = ctx->session_slot;
  if (!slot || !(c.from == slot->viewer_id)) co_return Status{};
  std::optional<std::uint16_t> index;
  if (c.sdp_m_line_index) index = static_cast<std::uint16_t>(*c.sdp_m_line_index & 0xffffu);
  auto peer = slot->peer;
  auto adding = peer->add_ice_candidate(std::move(c.candidate), std::move(c.sdp_mid), index);
  auto st = co_await std::move(adding);
  if (!st) co_return std::unexpected(st.error());
  kRunnerLog.debug("[vorlan-handshake] remote ICE candidate added");
  co_return Status{};
}

// The rest of a departure, off the event loop: stops what the session ran, then reports idle
// unless the status has moved on to another viewer (or to the shut-down) meanwhile.
Task<void> finish_departure(std::shared_ptr<HostContext> ctx, ActiveSession session) {
  const std::string viewer = session.viewer_id.to_string();
  auto stopping = stop_session(std::move(session), ctx->blocking_pool, true);
  co_await std::move(stopping);
  using Kind = AppStatus::Kind;
  (void)set_status_if(
      *ctx,
      [&](const AppStatus& now) {
        return (now.kind == Kind::Connecting || now.kind == Kind::Connected) && now.viewer_id == viewer;
      },
      AppStatus::idle());
  kRunnerLog.info("oturum temizlendi");
}

Task<void> on_peer_disconnected(std::shared_ptr<HostContext> ctx, PeerId peer_id) {
  kRunnerLog.info("viewer ayrıldı", {{"peer_id", peer_id.to_string()}});
  bool was_pending = false;
  {
    std::lock_guard lk(ctx->pending_viewer_mu);
    if (ctx->pending_viewer_id && *ctx->pending_viewer_id == peer_id) {
      ctx->pending_viewer_id.reset();
      was_pending = true;
    }
  }
  if (was_pending) {
    set_status(*ctx, AppStatus::idle());
    co_return;
  }
  std::optional<ActiveSession> session;
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    if (!ctx->session_slot || !(ctx->session_slot->viewer_id == peer_id)) co_return;
    session = std::exchange(ctx->session_slot, std::nullopt);
    // Taken out under the lock, so no later session's monitor is forgotten.
    clear_active_monitor(*ctx);
  }
  // The stop can take seconds (a streamer ends within its bound, a pipeline winds down): the
  // slot is free at once and the event loop goes on with answers, candidates and commands.
  session->session_token.cancel();
  session->clipboard_token.cancel();
  rt::spawn(ctx->executor, "finish_departure", finish_departure(ctx, std::move(*session)));
}

// Handles one command; a value ends the event loop with it.
Task<std::optional<std::uint8_t>> on_command(std::shared_ptr<HostContext> ctx, std::shared_ptr<SignalingClient> client,
                                             RunnerCommand cmd) {
  switch (cmd) {
    case RunnerCommand::AcceptPendingHost:
    case RunnerCommand::AcceptPendingNormal: {
      const InputMode mode = cmd == RunnerCommand::AcceptPendingNormal ? InputMode::Normal : InputMode::Host;
      auto accepting = accept_pending_inner(ctx, client, mode);
      auto st = co_await std::move(accepting);
      if (!st) kRunnerLog.warn("accept_pending hatası", {{"error", st.error()}});
      co_return std::nullopt;
    }
    case RunnerCommand::RejectPending:
      kRunnerLog.info("pending viewer reddedildi, yeni code üretiliyor");
      set_pending_viewer(*ctx, std::nullopt);
      co_return 1;
    case RunnerCommand::DisconnectActive:
      kRunnerLog.info("aktif oturum kullanıcı tarafından sonlandırıldı");
      co_return 1;
    case RunnerCommand::RegenerateCode: {
      auto rotated = rotate_pin();
      if (rotated) {
        kRunnerLog.info("host PIN döndürüldü");
        prime_pin_proof_later(ctx->blocking_pool, ctx->host_id, *rotated);
        emit_snapshot(*ctx);
      } else {
        kRunnerLog.warn("PIN rotate hatası", {{"error", rotated.error()}});
      }
      co_return std::nullopt;
    }
    case RunnerCommand::Shutdown: co_return 0;
  }
  co_return std::nullopt;
}

// Handles one signaling event; a value ends the event loop with it.
Task<std::optional<std::uint8_t>> on_event(std::shared_ptr<HostContext> ctx, std::shared_ptr<SignalingClient> client,
                                           SignalingEvent event, ConnectionFacts& facts) {
  if (auto* d = std::get_if<signaling_event::Disconnected>(&event)) {
    kRunnerLog.warn("signaling disconnect", {{"reason", d->reason}});
    set_status(*ctx, AppStatus::signaling_error(fmt::format("signaling bağlantısı koptu: {}", d->reason)));
    co_return 0;
  }
  auto& msg = std::get<signaling_event::Message>(event).message;
  Status failed;
  if (auto* r = std::get_if<server_msg::HostRegistered>(&msg)) {
    kRunnerLog.info("host olarak kayıt edildi", {{"peer_id", r->peer_id.to_string()}});
    facts.registration_confirmed = true;
    // a refusal shown since the last registration is over now
    set_status_if(*ctx, [](const AppStatus& s) { return s.kind == AppStatus::Kind::SignalingError; }, AppStatus::idle());
  } else if (auto* v = std::get_if<server_msg::ViewerConnected>(&msg)) {
    auto handling = on_viewer_connected(ctx, client, std::move(*v));
    failed = co_await std::move(handling);
  } else if (std::holds_alternative<server_msg::HostReady>(msg)) {
    kRunnerLog.warn("host rolündeyken HostReady geldi — ignore");
  } else if (auto* s = std::get_if<server_msg::Sdp>(&msg)) {
    auto handling = on_answer(ctx, std::move(*s));
    failed = co_await std::move(handling);
  } else if (auto* c = std::get_if<server_msg::IceCandidate>(&msg)) {
    auto handling = on_remote_candidate(ctx, std::move(*c));
    failed = co_await std::move(handling);
  } else if (auto* p = std::get_if<server_msg::PeerDisconnected>(&msg)) {
    auto handling = on_peer_disconnected(ctx, p->peer_id);
    co_await std::move(handling);
  } else if (auto* e = std::get_if<server_msg::Error>(&msg)) {
    const std::string code(signaling_error_code_text(e->code));
    kRunnerLog.error("signaling sunucusundan hata", {{"code", code}, {"message", e->message}});
    if (e->code == SignalingErrorCode::HostIdInUse || e->code == SignalingErrorCode::IdleTimeout) {
      kRunnerLog.warn("RegisterHost reddedildi, WS drop + outer-loop reconnect", {{"code", code}});
      // The interface says why this host is not reachable while it waits to register again.
      if (e->code == SignalingErrorCode::HostIdInUse)
        set_status(*ctx, AppStatus::signaling_error(fmt::format("register_host reddedildi: {}", e->message), code));
      co_return 0;
    }
  }
  if (!failed) kRunnerLog.error("event işleme hatası", {{"error", failed.error()}});
  co_return std::nullopt;
}

}  // namespace

Task<std::uint8_t> runner_event_loop(std::shared_ptr<HostContext> ctx, std::shared_ptr<SignalingClient> client,
                                     rt::Receiver<SignalingEvent>& events, rt::Receiver<RunnerCommand>& commands,
                                     rt::CancellationToken shutdown_token, ConnectionFacts& facts) {
  for (;;) {
    // Sources in a fixed order: the token, then the commands, then the signaling events.
    if (shutdown_token.is_cancelled()) co_return 0;
    std::optional<RunnerCommand> cmd = commands.try_recv();
    if (!cmd && commands.senders_gone()) {
      cmd = commands.try_recv();
      if (!cmd) co_return 0;
    }
    if (cmd) {
      // Shutdown ends the runner, not only this connection, even before the handle's own
      // cancel of the token arrives.
      if (*cmd == RunnerCommand::Shutdown) shutdown_token.cancel();
      auto handling = on_command(ctx, client, *cmd);
      auto ended = co_await std::move(handling);
      if (ended) co_return *ended;
      continue;
    }
    std::optional<SignalingEvent> event = events.try_recv();
    if (!event && events.senders_gone()) {
      event = events.try_recv();
      if (!event) {
        kRunnerLog.warn("signaling event kanalı kapandı");
        co_return 0;
      }
    }
    if (event) {
      auto handling = on_event(ctx, client, std::move(*event), facts);
      auto ended = co_await std::move(handling);
      if (ended) co_return *ended;
      continue;
    }
    // Nothing ready: wait for any source, then look again in order. The waits take nothing.
    auto cancelled = shutdown_token.cancelled();
    auto command_ready = commands.wait_ready();
    auto event_ready = events.wait_ready();
    co_await (std::move(cancelled) || std::move(command_ready) || std::move(event_ready));
  }
}

// ---------------------------------------------------------------------------------------------
// Runner loop

namespace {

// Ends a connection the runner gives up: its tasks are stopped now, whoever else still holds
// the handle, and the next connection opens only once the old socket is gone (bounded).
//
// A connection the host leaves to register again at once (a refused viewer, a session the user
// ended) first says goodbye: its queue closes, so the writing task sends a close frame and
// waits for the server's, and the reading task ends with it (both within one bound). The server has then
// let go of the old registration; without that, the new one could reach it first and be
// refused as "host_id_in_use", which costs a back-off wait.
Task<void> release_connection(std::shared_ptr<HostContext> ctx, std::shared_ptr<SignalingClient> client,
                              bool say_goodbye = false) {
  {
    auto locking = ctx->signaling_link_mu.lock();
    auto guard = co_await std::move(locking);
    if (ctx->signaling_link == client) ctx->signaling_link.reset();
  }
  rt::TaskHandle sink = client->sink_task;
  rt::TaskHandle stream = client->stream_task;
  if (say_goodbye) {
    client->signaling_outbound_tx.reset();
    auto sink_closed = sink.wait_for(ctx->timing.release_wait);
    auto stream_closed = stream.wait_for(ctx->timing.release_wait);
    (void)co_await (std::move(sink_closed) && std::move(stream_closed));
  }
  sink.abort();
  stream.abort();
  client.reset();
  auto sink_ended = sink.wait_for(ctx->timing.release_wait);
  auto stream_ended = stream.wait_for(ctx->timing.release_wait);
  (void)co_await (std::move(sink_ended) && std::move(stream_ended));
}

bool handle_gone(const rt::Receiver<RunnerCommand>& cmd_rx) { return cmd_rx.senders_gone() && cmd_rx.size() == 0; }

// Ends once every handle of the host is gone.
Task<void> handle_released(const rt::Receiver<RunnerCommand>& cmd_rx) {
  auto gone = cmd_rx.wait_senders_gone();
  co_await std::move(gone);
}

// The back-off wait. True when the runner must end: its token was cancelled, or the last handle
// was released meanwhile (nobody could stop it later).
Task<bool> backoff_wait(const std::shared_ptr<HostContext>& ctx, std::chrono::seconds delay,
                        const rt::CancellationToken& token, const rt::Receiver<RunnerCommand>& cmd_rx) {
  auto sleeping = ctx->timing.backoff_sleep(delay, token);
  auto released = handle_released(cmd_rx);
  auto first = co_await (std::move(sleeping) || std::move(released));
  if (first.index() == 1) co_return true;
  co_return std::get<0>(first) || token.is_cancelled();
}

}  // namespace

Task<void> runner_loop(std::shared_ptr<HostContext> ctx, rt::Receiver<RunnerCommand> cmd_rx,
                       rt::CancellationToken shutdown_token) {
  std::uint32_t reconnect_attempts = 0;
  // A handle whose every sender is gone can never steer or stop the runner again: end with it.
  while (!shutdown_token.is_cancelled() && !handle_gone(cmd_rx)) {
    const std::string host_id_text = ctx->host_id.str();
    kRunnerLog.info("host_id ile RegisterHost yollanacak", {{"host_id", ctx->host_id}});

    std::string url = ctx->signaling_url;
    auto connecting = connect_signaling(std::move(url));
    auto conn = co_await std::move(connecting);
    if (!conn) {
      const auto delay = reconnect_delay(reconnect_attempts, ctx->timing.wall_nanos());
      kRunnerLog.warn("signaling connect hatası, backoff sonra retry",
                      {{"error", conn.error()}, {"attempt", reconnect_attempts}, {"delay_secs", delay.count()}});
      set_status(*ctx, AppStatus::signaling_error(fmt::format("signaling bağlanamadı: {}", conn.error().display())));
      auto waiting = backoff_wait(ctx, delay, shutdown_token, cmd_rx);
      if (co_await std::move(waiting)) break;
      continue;
    }
    std::shared_ptr<SignalingClient> client = conn->client;
    rt::Receiver<SignalingEvent> events = std::move(conn->signaling_event_rx);
    conn->client.reset();
    {
      auto locking = ctx->signaling_link_mu.lock();
      auto guard = co_await std::move(locking);
      ctx->signaling_link = client;
    }

    std::optional<std::string> device_id;
    if (auto id = load_or_create_device_id()) {
      device_id = *id;
    } else {
      kRunnerLog.warn("device_id yüklenemedi, register'a eklenmeden geçilecek", {{"error", id.error()}});
    }
    SignalingClientMessage reg = client_msg::RegisterHost{host_id_text, device_id};
    auto registering = send_signaling(*client, std::move(reg));
    auto registered = co_await std::move(registering);
    if (!registered) {
      const auto delay = reconnect_delay(reconnect_attempts, ctx->timing.wall_nanos());
      kRunnerLog.warn("RegisterHost gönderilemedi, bağlantı düşürülüyor + backoff",
                      {{"error", registered.error()}, {"attempt", reconnect_attempts}, {"delay_secs", delay.count()}});
      set_status(*ctx,
                 AppStatus::signaling_error(fmt::format("register_host gönderilemedi: {}", registered.error().display())));
      auto waiting = backoff_wait(ctx, delay, shutdown_token, cmd_rx);
      const bool stop = co_await std::move(waiting);
      events = {};
      auto releasing = release_connection(ctx, std::move(client));
      co_await std::move(releasing);
      if (stop) break;
      continue;
    }

    // Registered as far as this host can tell. The back-off schedule starts over only once the
    // server has confirmed the registration and kept the connection for a while (below): a
    // server that takes the registration and drops or refuses it at once must not make the
    // host reconnect every two seconds.
    const auto registered_at = ctx->timing.steady_now();
    clear_pending_and_monitor(*ctx);
    // A host the server refused stays shown as refused until a registration is confirmed, so
    // the interface does not claim it reachable between two refusals.
    set_status_if(
        *ctx, [](const AppStatus& s) { return !(s.kind == AppStatus::Kind::SignalingError && !s.code.empty()); },
        AppStatus::idle());

    ConnectionFacts facts;
    auto running = runner_event_loop(ctx, client, events, cmd_rx, shutdown_token, facts);
    const std::uint8_t result = co_await std::move(running);
    const bool register_again = result == 1;  // a refused viewer or a session the user ended
    if (register_again || shutdown_token.is_cancelled()) {
      auto closing = close_viewer_channels(ctx);
      co_await std::move(closing);
    }

    auto cleaning = cleanup_session(ctx);
    co_await std::move(cleaning);
    events = {};
    auto releasing = release_connection(ctx, std::move(client), register_again);
    co_await std::move(releasing);

    if (shutdown_token.is_cancelled() || handle_gone(cmd_rx)) break;
    if (facts.registration_confirmed && ctx->timing.steady_now() - registered_at >= ctx->timing.stable_connection)
      reconnect_attempts = 0;
    if (register_again) continue;

    const auto delay = reconnect_delay(reconnect_attempts, ctx->timing.wall_nanos());
    kRunnerLog.debug("yeniden bağlanmadan önce bekleniyor", {{"attempt", reconnect_attempts}, {"delay_secs", delay.count()}});
    auto waiting = backoff_wait(ctx, delay, shutdown_token, cmd_rx);
    if (co_await std::move(waiting)) break;
  }

  set_status(*ctx, AppStatus::shutting_down());
  // The token first: whoever reads the line finds the runner's end already visible.
  shutdown_token.cancel();
  kRunnerLog.info("runner kapandı");
}

}  // namespace vorlan
