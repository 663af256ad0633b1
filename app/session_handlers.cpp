// A session from the accept to its end: the accept path, the peer's handlers, the viewer's
// messages and the monitor switch.

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/ice_servers.h"
#include "app/session_internal.h"
#include "app/session_runner.h"

namespace vorlan {

namespace rt = platform::runtime;
using namespace boost::asio::experimental::awaitable_operators;
namespace json = platform::json;
using json::Json;
using platform::Status;

std::uint32_t primary_monitor_index(const std::vector<MonitorInfo>& monitors) {
  for (const auto& m : monitors)
    if (m.is_primary) return m.index;
  return 0;
}

std::string host_monitors_json(const std::vector<MonitorInfo>& monitors, std::uint32_t active_index) {
  Json j = Json::object();
  j["type"] = "monitors";
  Json list = Json::array();
  for (const auto& m : monitors) list.push_back(monitor_to_json(m));
  j["monitors"] = std::move(list);
  j["active_index"] = active_index;
  return json::dump_compact(j);
}

std::string host_active_monitor_json(std::uint32_t index) {
  Json j = Json::object();
  j["type"] = "active_monitor";
  j["index"] = index;
  return json::dump_compact(j);
}

std::string host_clipboard_update_json(const std::string& content) {
  Json j = Json::object();
  j["type"] = "clipboard_update";
  j["content"] = content;
  return json::dump_compact(j);
}

std::string host_control_denied_json() {
  Json j = Json::object();
  j["type"] = "control_denied";
  return json::dump_compact(j);
}

Task<void> tell_control_denied(std::shared_ptr<HostContext> ctx) {
  std::shared_ptr<WebRtcPeer> peer;
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    if (ctx->session_slot) peer = ctx->session_slot->peer;
  }
  if (!peer) co_return;
  if (auto st = peer->send_control(host_control_denied_json()); !st)
    kRunnerLog.warn("control_denied gönderilemedi", {{"error", st.error()}});
}

void raise_main_window(const HostContext& ctx) {
  if (!ctx.app_handle) return;
  auto window = ctx.app_handle->get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
  (void)window->request_user_attention(platform::webview::AttentionKind::Informational);
}

std::string_view fit_clipboard_update(std::string_view text, std::size_t max_message) {
  const std::size_t envelope = host_clipboard_update_json(std::string()).size();  // with the two quotes
  if (max_message < envelope) return text.substr(0, 0);
  std::size_t budget = max_message - envelope;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    const auto c = static_cast<unsigned char>(text[end]);
    const std::size_t cost = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' ? 2
                             : c < 0x20                                                                         ? 6
                                                                                                                : 1;
    if (cost > budget) break;
    budget -= cost;
  }
  if (end == text.size()) return text;
  // Back to the start of the character the cut fell into.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {

using WeakContext = std::weak_ptr<HostContext>;
using WeakPeer = std::weak_ptr<WebRtcPeer>;

const MonitorInfo* find_monitor(const HostContext& ctx, std::uint32_t index) {
  if (!ctx.monitors) return nullptr;
  for (const auto& m : *ctx.monitors)
    if (m.index == index) return &m;
  return nullptr;
}

StreamerOptions streamer_options_of(const HostContext& ctx) {
  StreamerOptions o = ctx.streamer_options;
  if (!o.blocking_pool) o.blocking_pool = ctx.blocking_pool;
  return o;
}

// ---- Streaming start -------------------------------------------------------------------------

// Ends the session in the slot when `ours` says it is still the one whose stream failed, showing
// `message` first, then idle: the way a failed streaming start ends. Nothing when the session
// has moved on meanwhile (ended, switched again, started another stream).
Task<void> end_session_after_stream_failure(std::shared_ptr<HostContext> ctx,
                                            std::function<bool(const ActiveSession&)> ours, std::string message) {
  std::optional<ActiveSession> taken;
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    if (ctx->session_slot && ours(*ctx->session_slot)) {
      taken = std::exchange(ctx->session_slot, std::nullopt);
      clear_active_monitor(*ctx);
    }
  }
  if (!taken) co_return;
  set_status(*ctx, AppStatus::signaling_error(std::move(message)));
  auto stopping = stop_session(std::move(*taken), ctx->blocking_pool, false);
  co_await std::move(stopping);
  set_status(*ctx, AppStatus::idle());
}

// Watches a streamer the session keeps: a loop that ends while nobody stopped it (the capture
// closed because its monitor or the X server went away) ends the session as a failed stream
// does, rather than leaving it "connected" with a frozen picture.
Task<void> watch_stream_end(WeakContext weak_ctx, WeakPeer weak_peer, rt::CancellationToken streamer_token,
                            rt::CancellationToken finished) {
  {
    auto ended = finished.cancelled();
    auto stopped = streamer_token.cancelled();
    co_await (std::move(ended) || std::move(stopped));
  }
  if (streamer_token.is_cancelled()) co_return;
  auto ctx = weak_ctx.lock();
  auto peer = weak_peer.lock();
  if (!ctx || !peer) co_return;
  kRunnerLog.warn("streaming kendiliğinden durdu, oturum kapatılıyor");
  auto ending = end_session_after_stream_failure(
      ctx,
      [peer, streamer_token](const ActiveSession& s) {
        return s.peer == peer && s.streamer && s.streamer->token() == streamer_token;
      },
      "stream pipeline hatası: capture kanalı kapandı");
  co_await std::move(ending);
}

void watch_streamer(const std::shared_ptr<HostContext>& ctx, const std::shared_ptr<WebRtcPeer>& peer,
                    const Streamer& streamer) {
  rt::spawn(ctx->executor, "watch_stream_end",
            watch_stream_end(ctx, peer, streamer.token(), streamer.finished()));
}

// Ends this peer's session after a failure of its streaming start, showing `message` first.
Task<void> fail_streaming(std::shared_ptr<HostContext> ctx, std::shared_ptr<WebRtcPeer> peer, std::string message) {
  set_status(*ctx, AppStatus::signaling_error(std::move(message)));
  auto cleaning = cleanup_own_session(ctx, peer, std::nullopt);
  const bool ended = co_await std::move(cleaning);
  if (ended) set_status(*ctx, AppStatus::idle());
}

// Starts the stream of the session that `peer` belongs to, on the session's monitor (the
// primary one unless the viewer switched), with a child of the session's current token.
Task<void> start_streaming_task(std::shared_ptr<HostContext> ctx, std::shared_ptr<WebRtcPeer> peer) {
  rt::CancellationToken token;
  std::uint32_t index = 0;
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    if (!ctx->session_slot || ctx->session_slot->peer != peer) co_return;
    token = ctx->session_slot->session_token;
    index = ctx->session_slot->active_monitor_index;
  }
  auto monitor = get_monitor_by_index(index);
  if (!monitor) {
    kRunnerLog.warn("get_monitor_by_index başarısız", {{"error", monitor.error()}});
    auto failing = fail_streaming(ctx, peer, fmt::format("monitör hatası: {}", monitor.error().display()));
    co_await std::move(failing);
    co_return;
  }
  auto starting = Streamer::start(emitter_of(*ctx), peer_video_sink(peer), token.child(), *monitor,
                                  streamer_options_of(*ctx));
  auto started = co_await std::move(starting);
  if (!started && token.is_cancelled()) {
    // The session ended, or a monitor switch took over its stream, while this one started.
    kRunnerLog.debug("streaming başlatılamadı, oturum bu arada değişti", {{"error", started.error()}});
    co_return;
  }
  if (!started) {
    kRunnerLog.warn("streaming başlatılamadı", {{"error", started.error()}});
    auto failing = fail_streaming(ctx, peer, fmt::format("stream pipeline hatası: {}", started.error().display()));
    co_await std::move(failing);
    co_return;
  }

  std::optional<Streamer> replaced;
  std::optional<Streamer> orphan;
  std::optional<PeerId> viewer;
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    auto& slot = ctx->session_slot;
    if (slot && slot->peer == peer && slot->session_token == token && !token.is_cancelled()) {
      watch_streamer(ctx, peer, *started);
      replaced = std::exchange(slot->streamer, std::move(*started));
      kRunnerLog.info("streaming pipeline başladı");
      // Input maps onto the monitor the viewer sees.
      if (ctx->input_executor) {
        if (const MonitorInfo* m = find_monitor(*ctx, index)) ctx->input_executor->set_active_monitor(input_monitor(*m));
      }
      viewer = slot->viewer_id;
      std::lock_guard lk(ctx->active_monitor_mu);
      ctx->active_monitor_index = index;
    } else {
      orphan = std::move(*started);
    }
  }
  if (viewer) set_status(*ctx, AppStatus::connected(*viewer));
  if (replaced) {
    auto stopping = replaced->stop();
    (void)co_await std::move(stopping);
  }
  if (orphan) {
    // The session ended (or switched monitor) while this stream was starting.
    auto stopping = orphan->stop();
    auto stopped = co_await std::move(stopping);
    if (!stopped) kRunnerLog.warn("gecikmeli streamer stop hatası", {{"error", stopped.error()}});
  }
}

Task<void> cleanup_after_peer_loss(std::shared_ptr<HostContext> ctx, std::shared_ptr<WebRtcPeer> peer) {
  auto cleaning = cleanup_own_session(ctx, peer, std::nullopt);
  const bool ended = co_await std::move(cleaning);
  if (ended) set_status(*ctx, AppStatus::idle());
}

}  // namespace

void on_peer_state(const WeakContext& weak_ctx, const WeakPeer& weak_peer, PeerConnectionState state) {
  kRunnerLog.info("[vorlan-handshake] peer connection state", {{"state", platform::webrtc::to_string(state)}});
  auto ctx = weak_ctx.lock();
  auto peer = weak_peer.lock();
  if (!ctx || !peer) return;
  switch (state) {
    case PeerConnectionState::Connected:
      rt::spawn(ctx->executor, "start_streaming_task", start_streaming_task(ctx, peer));
      break;
    case PeerConnectionState::Failed:
    case PeerConnectionState::Closed:
      kRunnerLog.warn("peer kalıcı koptu, oturum temizleniyor", {{"state", platform::webrtc::to_string(state)}});
      rt::spawn(ctx->executor, "peer_state_cleanup", cleanup_after_peer_loss(ctx, peer));
      break;
    case PeerConnectionState::Disconnected:
      kRunnerLog.debug("peer Disconnected (geçici) — recovery bekleniyor");
      break;
    default: break;
  }
}

namespace {

// ---- Candidates and the answer timeout --------------------------------------------------------

Task<void> send_ice_candidate(std::shared_ptr<SignalingClient> client, SignalingClientMessage message) {
  auto sending = send_signaling(*client, std::move(message));
  auto st = co_await std::move(sending);
  if (!st) kRunnerLog.warn("ICE candidate signaling gönderim hatası", {{"error", st.error()}});
}

Task<void> answer_timeout_task(WeakContext weak_ctx, PeerId viewer, std::chrono::milliseconds timeout) {
  co_await rt::sleep_for(timeout);
  auto ctx = weak_ctx.lock();
  if (!ctx) co_return;
  {
    std::lock_guard lk(ctx->status_mu);
    if (!(ctx->status == AppStatus::connecting(viewer))) co_return;
  }
  kRunnerLog.warn("answer timeout (30 sn) — viewer answer/ICE göndermedi");
  set_status(*ctx, AppStatus::signaling_error("viewer 30 sn içinde answer göndermedi"));
  auto cleaning = cleanup_own_session(ctx, nullptr, viewer);
  co_await std::move(cleaning);
  set_status(*ctx, AppStatus::idle());
}

// ---- Viewer messages ------------------------------------------------------------------------

// Sends a host text to the viewer, cut where the channel's message size requires; true once sent.
bool send_clipboard_update(const WeakPeer& weak_peer, const std::string& text) {
  auto peer = weak_peer.lock();
  if (!peer) return false;
  const std::string_view fits = fit_clipboard_update(text, kMaxChannelMessage);
  if (fits.size() < text.size())
    kRunnerLog.warn("clipboard metni kanal sınırına göre kısaltıldı", {{"bytes", text.size()}, {"sent_bytes", fits.size()}});
  auto st = peer->send_control(host_clipboard_update_json(std::string(fits)));
  if (!st) {
    kRunnerLog.warn("clipboard_update gönderilemedi", {{"error", st.error()}});
    return false;
  }
  return true;
}

void push_viewer_clipboard(const HostContext& ctx, const std::shared_ptr<ViewerClipboardWrites>& pushes,
                           std::string text) {
  ViewerClipboardWrites::push(pushes, *ctx.blocking_pool, std::move(text));
}

// The monitor choices of one session's viewer. Switches run one at a time; of the choices that
// arrive meanwhile only the latest is carried out, so a burst of them costs one switch, not one
// each.
struct MonitorChoices {
  std::mutex mu;
  std::optional<std::uint32_t> latest;  // waiting to be carried out
  bool switching = false;               // a task is carrying choices out
};

Task<void> switch_monitor_task(std::shared_ptr<HostContext> ctx, std::shared_ptr<WebRtcPeer> peer,
                               std::shared_ptr<MonitorChoices> choices) {
  for (;;) {
    std::uint32_t index = 0;
    {
      std::lock_guard lk(choices->mu);
      if (!choices->latest) {
        choices->switching = false;
        co_return;
      }
      index = *std::exchange(choices->latest, std::nullopt);
    }
    auto switching = switch_monitor(ctx, peer, index);
    auto st = co_await std::move(switching);
    if (!st) kRunnerLog.warn("monitor switch hatası", {{"error", st.error()}});
  }
}

void dispatch_viewer_message(const WeakContext& weak_ctx, const WeakPeer& weak_peer,
                             const std::shared_ptr<InputQueue>& input, std::atomic<bool>& input_full,
                             const std::shared_ptr<MonitorChoices>& choices,
                             const std::shared_ptr<ViewerClipboardWrites>& pushes, ClientMessage message) {
  auto ctx = weak_ctx.lock();
  if (!ctx) return;
  if (auto event = input_event(message)) {
    if (!input) return;
    submit_viewer_input(*input, input_full, std::move(*event));
    return;
  }
  if (auto* select = std::get_if<ClientMessage::SelectMonitor>(&message.value)) {
    auto peer = weak_peer.lock();
    if (!peer) return;
    bool start = false;
    {
      std::lock_guard lk(choices->mu);
      choices->latest = select->index;
      start = !std::exchange(choices->switching, true);
    }
    if (start) rt::spawn(ctx->executor, "switch_monitor", switch_monitor_task(ctx, peer, choices));
  } else if (std::holds_alternative<ClientMessage::RequestControl>(message.value)) {
    kRunnerLog.info("viewer kontrol istedi");
    if (ctx->app_handle) {
      auto st = ctx->app_handle->emit("app:control_request", std::nullopt);
      if (!st) kRunnerLog.warn("control_request event yayınlanamadı", {{"error", st.error()}});
      raise_main_window(*ctx);
    }
  } else if (auto* clip = std::get_if<ClientMessage::ClipboardUpdate>(&message.value)) {
    kRunnerLog.info("[vorlan-clipboard] viewer push received", {{"bytes", clip->content.size()}});
    if (!ctx->clipboard_sync || !ctx->blocking_pool) {
      kRunnerLog.debug("clipboard yok, viewer push görmezden gelindi");
      return;
    }
    push_viewer_clipboard(*ctx, pushes, std::move(clip->content));
  }
}

void send_monitors_on_open(const std::shared_ptr<const std::vector<MonitorInfo>>& monitors, const WeakPeer& weak_peer,
                           std::uint32_t active_index) {
  auto peer = weak_peer.lock();
  if (!peer) return;
  static const std::vector<MonitorInfo> none;
  const std::string text = host_monitors_json(monitors ? *monitors : none, active_index);
  auto st = peer->send_control(text);
  if (!st) kRunnerLog.warn("monitors mesajı gönderilemedi", {{"error", st.error()}});
}


// Starts the session's clipboard watcher. It is started when "control" opens, not at the
// accept: a host text that is on the clipboard when the viewer comes would otherwise be read at
// once, fail to go out on a channel that is not open yet, and then count as sent.
void start_clipboard_watcher(const std::shared_ptr<HostContext>& ctx, const WeakPeer& weak_peer,
                             const rt::CancellationToken& clipboard_token) {
  if (!ctx->clipboard_sync || clipboard_token.is_cancelled()) return;
  rt::spawn(ctx->executor, "watch_clipboard",
            watch_clipboard(ctx->timing.clipboard_period, clipboard_token, ctx->clipboard_sync,
                            [weak_peer](const std::string& text) { return send_clipboard_update(weak_peer, text); }));
}

// The accept path's own failure: what it built is closed and the host is idle again.
Task<Status> abandon_accept(std::shared_ptr<HostContext> ctx, std::shared_ptr<WebRtcPeer> peer,
                            std::shared_ptr<InputQueue> input, rt::CancellationToken clipboard_token,
                            platform::Error error) {
  clipboard_token.cancel();
  if (input) input->close();
  if (peer) {
    auto closing = peer->close(ctx->blocking_pool);
    (void)co_await std::move(closing);
  }
  set_status(*ctx, AppStatus::idle());
  co_return std::unexpected(std::move(error));
}

}  // namespace

// ---- Bounded hand-overs ----------------------------------------------------------------------

ViewerClipboardWrites::ViewerClipboardWrites(Write write) : write_(std::move(write)) {}

void ViewerClipboardWrites::push(const std::shared_ptr<ViewerClipboardWrites>& self, boost::asio::thread_pool& pool,
                                 std::string text) {
  bool start = false;
  bool replaced_first = false;
  {
    std::lock_guard lk(self->mu_);
    if (self->waiting_ && !self->overflowing_) self->overflowing_ = replaced_first = true;
    self->waiting_ = std::move(text);
    start = !std::exchange(self->writing_, true);
  }
  if (replaced_first) kRunnerLog.warn("clipboard yazma kuyruğu dolu, bekleyen eski metin atlandı");
  if (start) boost::asio::post(pool, [self] { self->drain(); });
}

void ViewerClipboardWrites::drain() {
  for (;;) {
    std::string text;
    {
      std::lock_guard lk(mu_);
      if (!waiting_) {
        writing_ = false;
        overflowing_ = false;
        return;
      }
      text = std::move(*waiting_);
      waiting_.reset();
    }
    write_(std::move(text));
  }
}

void forward_file_event(const rt::Sender<FileEvent>& tx, std::atomic<bool>& full, FileEvent event) {
  switch (tx.try_send(std::move(event))) {
    case rt::TrySend::Ok: full.store(false); break;
    case rt::TrySend::Full:
      if (!full.exchange(true)) kRunnerLog.warn("files kuyruğu dolu, mesajlar atılıyor", {{"capacity", kFileEventCapacity}});
      break;
    case rt::TrySend::Closed: break;
  }
}

void submit_viewer_input(InputQueue& input, std::atomic<bool>& full, InputEvent event) {
  if (full.load() && input.size() == 0) full.store(false);  // drained: a later overflow is a new one
  if (input.submit(std::move(event))) return;
  if (!full.exchange(true)) kRunnerLog.warn("input apply hatası", {{"error", "input kuyruğu dolu"}});
}

std::optional<EventEmitter> emitter_of(const HostContext& ctx) {
  if (!ctx.app_handle) return std::nullopt;
  std::shared_ptr<platform::webview::AppHandle> app = ctx.app_handle;
  return EventEmitter([app](const std::string& event, const std::optional<Json>& payload) {
    return app->emit(event, payload);
  });
}

void clear_perf_of(const HostContext& ctx) {
  if (auto app = emitter_of(ctx)) emit_perf_clear(*app);
}

// ---------------------------------------------------------------------------------------------

Task<Status> accept_pending_inner(std::shared_ptr<HostContext> ctx, std::shared_ptr<SignalingClient> client,
                                  InputMode mode) {
  std::optional<PeerId> pending;
  {
    std::lock_guard lk(ctx->pending_viewer_mu);
    pending = std::exchange(ctx->pending_viewer_id, std::nullopt);
  }
  if (!pending) {
    kRunnerLog.warn("accept_pending çağrıldı ama pending viewer yok");
    co_return Status{};
  }
  const PeerId viewer = *pending;
  kRunnerLog.info("[vorlan-handshake] accept_pending_inner: start", {{"viewer_id", viewer.to_string()}});
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    if (ctx->session_slot) {
      kRunnerLog.warn("zaten aktif oturum var, yeni viewer yoksayılıyor");
      co_return Status{};
    }
  }
  const std::uint32_t primary = ctx->monitors ? primary_monitor_index(*ctx->monitors) : 0;
  if (ctx->input_executor) {
    ctx->input_executor->set_mode(mode);
    // A new session starts on the primary monitor, whatever the previous viewer chose.
    if (const MonitorInfo* m = find_monitor(*ctx, primary)) ctx->input_executor->set_active_monitor(input_monitor(*m));
  }
  set_status(*ctx, AppStatus::connecting(viewer));

  kRunnerLog.info("[vorlan-handshake] fetching ICE servers");
  std::string url = ctx->signaling_url;
  auto fetching = fetch_ice_servers(std::move(url));
  auto ice = co_await std::move(fetching);
  kRunnerLog.info("[vorlan-handshake] ICE servers fetched", {{"ice_count", ice.size()}});
  if (ctx->runner_token.is_cancelled()) {
    auto abandoning = abandon_accept(ctx, nullptr, nullptr, {}, platform::Error("host kapanıyor, accept bırakıldı"));
    co_return co_await std::move(abandoning);
  }

  auto created = WebRtcPeer::create(ctx->executor, ice);
  if (!created) {
    auto abandoning = abandon_accept(ctx, nullptr, nullptr, {}, created.error().context("peer kurulamadı"));
    co_return co_await std::move(abandoning);
  }
  std::shared_ptr<WebRtcPeer> peer = *created;
  kRunnerLog.info("[vorlan-handshake] WebRtcPeer constructed");
  // Building the peer can take seconds on a busy machine; a host told to end meanwhile makes no offer.
  if (ctx->runner_token.is_cancelled()) {
    auto abandoning = abandon_accept(ctx, peer, nullptr, {}, platform::Error("host kapanıyor, accept bırakıldı"));
    co_return co_await std::move(abandoning);
  }

  const WeakContext weak_ctx = ctx;
  const WeakPeer weak_peer = peer;

  std::shared_ptr<InputQueue> input;
  if (ctx->input_executor && ctx->blocking_pool)
    input = InputQueue::create(ctx->input_executor, ctx->blocking_pool->get_executor());

  auto monitors = ctx->monitors;
  rt::CancellationToken clipboard_token;
  peer->on_control_open->set([monitors, weak_ctx, weak_peer, primary, clipboard_token] {
    send_monitors_on_open(monitors, weak_peer, primary);
    if (auto ctx = weak_ctx.lock()) start_clipboard_watcher(ctx, weak_peer, clipboard_token);
  });
  auto choices = std::make_shared<MonitorChoices>();
  auto pushes = std::make_shared<ViewerClipboardWrites>([sync = ctx->clipboard_sync](std::string text) {
    auto st = apply_viewer_clipboard(sync, std::move(text));
    if (!st) kRunnerLog.warn("clipboard write hatası", {{"error", st.error()}});
  });
  auto input_full = std::make_shared<std::atomic<bool>>(false);
  peer->on_control_message->set([weak_ctx, weak_peer, input, input_full, choices, pushes](ClientMessage m) {
    dispatch_viewer_message(weak_ctx, weak_peer, input, *input_full, choices, pushes, std::move(m));
  });

  // Bounded: a viewer that sends faster than the disk takes its chunks loses the transfer (the
  // next chunk's offset no longer fits and the viewer is told), not the host its memory.
  auto file_channel = rt::channel<FileEvent>(kFileEventCapacity);
  auto file_tx = std::move(file_channel.first);
  auto file_rx = std::move(file_channel.second);
  auto files_full = std::make_shared<std::atomic<bool>>(false);
  peer->on_file_control->set([file_tx, files_full](FileControlMessage m) {
    forward_file_event(file_tx, *files_full, FileEvent{FileEvent::Control{std::move(m)}});
  });
  peer->on_file_chunk->set([file_tx, files_full](SharedBytes b) {
    forward_file_event(file_tx, *files_full, FileEvent{FileEvent::Chunk{std::move(b)}});
  });
  if (ctx->file_receiver && ctx->blocking_pool) {
    rt::spawn(ctx->executor, "file_receiver",
              FileReceiver::run(ctx->file_receiver, std::move(file_rx), ctx->pending_transfers, peer,
                                *ctx->blocking_pool));
  } else {
    file_rx = {};
  }

  auto executor = ctx->executor;
  peer->on_ice_candidate([client, viewer, executor](std::optional<IceCandidateInit> c) {
    if (!c) return;
    kRunnerLog.debug("[vorlan-handshake] local ICE candidate -> viewer");
    SignalingClientMessage m = client_msg::IceCandidate{viewer, std::move(c->candidate), std::move(c->sdp_mid),
                                                        std::uint32_t{c->sdp_mline_index}};
    rt::spawn(executor, "send_ice_candidate", send_ice_candidate(client, std::move(m)));
  });

  rt::CancellationToken session_token;
  peer->on_connection_state(
      [weak_ctx, weak_peer](PeerConnectionState s) { on_peer_state(weak_ctx, weak_peer, s); });

  kRunnerLog.info("[vorlan-handshake] creating trickle offer");
  auto offering = peer->create_offer();
  auto offer = co_await std::move(offering);
  if (!offer) {
    auto abandoning =
        abandon_accept(ctx, peer, input, clipboard_token, offer.error().context("trickle offer oluşturulamadı"));
    co_return co_await std::move(abandoning);
  }
  kRunnerLog.info("[vorlan-handshake] offer SDP ready, sending via signaling", {{"sdp_bytes", offer->size()}});
  SignalingClientMessage sdp = client_msg::Sdp{viewer, std::move(*offer), SdpKind::Offer};
  auto sending = send_signaling(*client, std::move(sdp));
  auto sent = co_await std::move(sending);
  if (!sent) {
    auto abandoning =
        abandon_accept(ctx, peer, input, clipboard_token, sent.error().context("offer signaling gönderim hatası"));
    co_return co_await std::move(abandoning);
  }
  kRunnerLog.info("[vorlan-handshake] trickle offer viewer'a yollandı");

  rt::spawn(ctx->executor, "answer_timeout_task", answer_timeout_task(weak_ctx, viewer, ctx->timing.answer_timeout));

  ActiveSession session;
  session.peer = peer;
  session.session_token = session_token;
  session.clipboard_token = clipboard_token;
  session.viewer_id = viewer;
  session.active_monitor_index = primary;
  session.input_queue = input;
  std::optional<ActiveSession> displaced;
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    displaced = std::exchange(ctx->session_slot, std::move(session));
  }
  if (displaced) {
    // Accepts run one at a time, so this does not happen; should it, the older session is
    // stopped rather than left running unseen.
    auto stopping = stop_session(std::move(*displaced), ctx->blocking_pool, false);
    co_await std::move(stopping);
  }
  co_return Status{};
}

Task<Status> switch_monitor(std::shared_ptr<HostContext> ctx, std::shared_ptr<WebRtcPeer> peer, std::uint32_t index) {
  const MonitorInfo* info = find_monitor(*ctx, index);
  if (!info) {
    kRunnerLog.warn("bilinmeyen monitor index", {{"index", index}});
    co_return Status{};
  }
  // The session lock is held only to look and to swap: the old stream's stop and the new one's
  // start take seconds, and answers, candidates, commands and the clean-up must not wait for them.
  std::optional<Streamer> old;
  rt::CancellationToken token;
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    auto& slot = ctx->session_slot;
    if (!slot || slot->peer != peer || slot->active_monitor_index == index) co_return Status{};
    kRunnerLog.info("monitor switched",
                    {{"from_index", slot->active_monitor_index}, {"to_index", index}, {"name", info->name}});
    slot->session_token.cancel();
    old = std::exchange(slot->streamer, std::nullopt);
    // The new token stands for this switch from now on: a clean-up meanwhile cancels it, which
    // ends the new stream's start and tells this switch that its session is gone.
    slot->session_token = token;
  }
  if (old) {
    auto stopping = old->stop();
    auto stopped = co_await std::move(stopping);
    if (!stopped) kRunnerLog.warn("eski streamer stop hatası", {{"error", stopped.error()}});
    old.reset();
  }
  if (ctx->input_executor) ctx->input_executor->set_active_monitor(input_monitor(*info));

  Status outcome{};
  std::string shown;  // the status text when the switch fails
  std::optional<Streamer> fresh;
  auto monitor = get_monitor_by_index(index);
  if (!monitor) {
    outcome = platform::fail("get_monitor_by_index({}): {}", index, monitor.error().display());
    shown = fmt::format("monitör hatası: {}", monitor.error().display());
  } else {
    auto starting =
        Streamer::start(emitter_of(*ctx), peer_video_sink(peer), token.child(), *monitor, streamer_options_of(*ctx));
    auto started = co_await std::move(starting);
    if (!started) {
      outcome = platform::fail("yeni streamer başlatılamadı: {}", started.error().display());
      shown = fmt::format("stream pipeline hatası: {}", started.error().display());
    } else {
      fresh = std::move(*started);
    }
  }
  if (!outcome) {
    // The old stream is gone and nothing takes its place: the session ends as a failed
    // streaming start ends, unless it ended or moved on by itself meanwhile.
    auto ending = end_session_after_stream_failure(
        ctx, [peer, token](const ActiveSession& s) { return s.peer == peer && s.session_token == token; },
        std::move(shown));
    co_await std::move(ending);
    co_return outcome;
  }

  std::optional<Streamer> replaced;
  std::optional<Streamer> orphan;
  {
    auto locking = ctx->session_mu.lock();
    auto guard = co_await std::move(locking);
    auto& slot = ctx->session_slot;
    if (slot && slot->peer == peer && slot->session_token == token && !token.is_cancelled()) {
      watch_streamer(ctx, peer, *fresh);
      replaced = std::exchange(slot->streamer, std::move(*fresh));
      slot->active_monitor_index = index;
    } else {
      orphan = std::move(*fresh);
    }
  }
  if (replaced) {
    // A streaming start of a reconnect that came in during the switch.
    auto stopping = replaced->stop(/*clear_perf=*/false);
    (void)co_await std::move(stopping);
  }
  if (orphan) {
    auto stopping = orphan->stop();
    auto stopped = co_await std::move(stopping);
    if (!stopped) kRunnerLog.warn("gecikmeli streamer stop hatası", {{"error", stopped.error()}});
    co_return Status{};
  }
  {
    std::lock_guard lk(ctx->active_monitor_mu);
    ctx->active_monitor_index = index;
  }
  auto st = peer->send_control(host_active_monitor_json(index));
  if (!st) kRunnerLog.warn("ActiveMonitor ack gönderilemedi", {{"error", st.error()}});
  co_return Status{};
}

}  // namespace vorlan
