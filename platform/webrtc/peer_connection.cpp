/*
 * Drives one WebRTC connection over a GStreamer pipeline in which an app source feeds an H.264
 * payloader and the payloader feeds webrtcbin. create() builds and starts the pipeline, after
 * which encoded samples go in through write_sample() and descriptions and candidates through
 * webrtcbin's action signals, with replies awaited as promises under a timeout. Events come back
 * on the stack's threads and are posted to the connection's strand through weak references, except
 * key-frame requests, which call their handler directly. The pipeline, the handlers and the shared
 * `state` belong to Impl. Its close() runs once, disconnecting the signals before it stops the
 * pipeline, and the last release of Impl calls it too.
 */
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>

#include <dlfcn.h>
#include <gio/gio.h>
#include <sys/socket.h>

#include <variant>

#include <fmt/format.h>

#include "platform/webrtc/internal.h"

namespace vorlan::platform::webrtc {
using namespace boost::asio::experimental::awaitable_operators;

// Every connection passes through here before it touches GStreamer. The once flag also keeps the
// log function from being added a second time, which would write each record twice. A process that
// has already started GStreamer itself is left as it is, and only the log forwarding is added.
void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    forward_gst_log();
  });
}

std::string_view to_string(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "New";
    case PeerConnectionState::Connecting: return "Connecting";
    case PeerConnectionState::Connected: return "Connected";
    case PeerConnectionState::Disconnected: return "Disconnected";
    case PeerConnectionState::Failed: return "Failed";
    case PeerConnectionState::Closed: return "Closed";
  }
  return "Unspecified";
}

namespace {

// There is no default case, so a value outside the listed ones falls through the switch and
// becomes Unspecified.
PeerConnectionState map_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}

// The key-frame callback lives apart from the connection: the RTCP thread reaches it without
// holding the connection.
struct KeyframeSlot {
  // Guards `fn` and nothing else, so the RTCP thread never waits on the connection's own `mu`.
  std::mutex mu;
  std::function<void(KeyframeRequestKind)> fn;
};

// Reads a promise's reply into the request's result.
using ReplyReader = Result<std::string> (*)(const GstStructure* reply);

// Owned by the promise it is registered with: delete_promise_ctx frees it when the promise goes,
// whether or not a reply came. That keeps `tx` valid for a reply that arrives after request() has
// given up.
struct PromiseCtx {
  runtime::Sender<Result<std::string>> tx;
  ReplyReader extract;
};

// Runs when the promise leaves its pending state, on whichever thread caused that, so the wait
// below returns at once and only reads the outcome. It turns that outcome into one Result and
// hands it to the coroutine suspended in request().
void on_promise(GstPromise* p, gpointer data) {
  auto* ctx = static_cast<PromiseCtx*>(data);
  Result<std::string> r;
  GstPromiseResult res = gst_promise_wait(p);
  if (res != GST_PROMISE_RESULT_REPLIED) {
    r = fail(res == GST_PROMISE_RESULT_INTERRUPTED ? "the request was interrupted" : "the request expired");
  } else {
    const GstStructure* s = gst_promise_get_reply(p);
    // webrtcbin reports a failed operation as an ordinary reply that carries an "error" field, so
    // being replied to is not yet success. The reply may also be null, which goes on to the
    // reader; read_description() checks for it and read_nothing() ignores its argument.
    if (s && gst_structure_has_field(s, "error")) {
      GError* e = nullptr;
      // The structure hands out its own copy of the error, which take_error() frees.
      gst_structure_get(s, "error", G_TYPE_ERROR, &e, nullptr);
      r = fail(take_error(e, "unknown error"));
    } else {
      r = ctx->extract(s);
    }
  }
  auto v = std::move(r);
  ctx->tx.try_send(v);
}

void delete_promise_ctx(gpointer data) { delete static_cast<PromiseCtx*>(data); }

std::string sdp_text(const GstWebRTCSessionDescription* desc) {
  if (!desc || !desc->sdp) return {};
  gchar* t = gst_sdp_message_as_text(desc->sdp);
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

}  // namespace

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  // The strand serialises the handlers posted from the stack's threads, so the candidate, state
  // and channel handlers of one connection do not run at the same time.
  explicit Impl(Executor ex, Config cfg) : config(std::move(cfg)), strand(asio::make_strand(ex)) {}
  ~Impl();

  Status build();
  void connect_signals();
  void connect_feedback();
  void clear_handlers();
  Status close();
  std::shared_ptr<DataChannel> wrap_channel(GstWebRTCDataChannel* ch);  // takes the reference
  Task<Result<std::string>> request(const char* signal, GstWebRTCSessionDescription* desc, ReplyReader extract);

  Config config;
  Strand strand;
  GstElement* pipeline = nullptr;  // own reference
  GstElement* webrtcbin = nullptr;  // own reference
  GstElement* appsrc = nullptr;     // own reference
  // Stays null until connect_feedback() finds the session after a local description has been set.
  GObject* rtp_session = nullptr;   // own reference, once connected
  gulong feedback_id = 0;
  std::vector<gulong> signal_ids;
  gulong stream_watch_id = 0;  // on `pipeline`
  std::shared_ptr<ChannelDirectory> directory = std::make_shared<ChannelDirectory>();
  // Shared with the feedback signal's user data, so the slot outlives the connection if a callback
  // is still running while the connection goes.
  std::shared_ptr<KeyframeSlot> keyframe = std::make_shared<KeyframeSlot>();

  std::mutex mu;  // guards the handlers and `channels`
  std::function<void(std::optional<IceCandidate>)> on_ice;
  std::function<void(PeerConnectionState)> on_state;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;
  // Keeps each channel's Impl alive for as long as the connection is open, even when the
  // application has dropped its DataChannel wrapper.
  std::vector<std::shared_ptr<DataChannel::Impl>> channels;

  // Held for the whole of close(), so a second caller returns only after the first has finished
  // stopping the pipeline.
  std::mutex close_mu;
  // Set before close() sweeps the handlers under `mu`. Code that checks it while holding `mu`
  // therefore either stores something the sweep still finds, or sees true and stores nothing.
  std::atomic<bool> closed{false};
  // Held by shared pointer so that on_state_cb can update it without taking a reference to the
  // connection.
  std::shared_ptr<std::atomic<PeerConnectionState>> state =
      std::make_shared<std::atomic<PeerConnectionState>>(PeerConnectionState::New);

  std::mutex sample_mu;
  std::optional<GstClockTime> last_pts;  // the latest sample's time stamp
};

namespace {

// The user data of every webrtcbin signal. The stack's threads never take a strong reference
// to the connection (its last release would then stop the pipeline from a stack thread).
struct PcBridge {
  // Locked only inside the function that post_weak() runs on the strand; if the connection is gone
  // by then, the event is dropped.
  std::weak_ptr<PeerConnection::Impl> weak;
  Strand strand;
  std::shared_ptr<std::atomic<PeerConnectionState>> state;
  std::size_t max_message_size;
  std::shared_ptr<ChannelDirectory> directory;
};

// GLib calls this when the handler is disconnected or the emitting object is destroyed, so each
// bridge is freed with its own connection.
void delete_pc_bridge(gpointer data, GClosure*) { delete static_cast<PcBridge*>(data); }
void delete_keyframe_slot(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<KeyframeSlot>*>(data); }

void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* b = static_cast<PcBridge*>(data);
  IceCandidate c{candidate ? candidate : "", std::string(), static_cast<std::uint16_t>(mline)};
  // Brings both spellings to one form: "a=candidate:1 1 UDP ..." is passed on as "candidate:1 1
  // UDP ...". add_ice_candidate() strips the same prefix in the other direction.
  if (c.candidate.starts_with("a=")) c.candidate.erase(0, 2);
  post_weak(b->strand, b->weak, [c = std::move(c)](const std::shared_ptr<PeerConnection::Impl>& self) {
    std::function<void(std::optional<IceCandidate>)> fn;
    {
      std::lock_guard lk(self->mu);
      // The handler is copied under the lock and called outside it, so it may replace itself or
      // close the connection without deadlocking on `mu`. The other callbacks below follow the
      // same pattern.
      fn = self->on_ice;
    }
    if (fn) fn(c);
  });
}

void on_gathering_cb(GstElement* wb, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState s{};
  g_object_get(wb, "ice-gathering-state", &s, nullptr);
  // The property also changes on the way into gathering; only its completion is an event for the
  // application.
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  auto* b = static_cast<PcBridge*>(data);
  post_weak(b->strand, b->weak, [](const std::shared_ptr<PeerConnection::Impl>& self) {
    std::function<void(std::optional<IceCandidate>)> fn;
    {
      std::lock_guard lk(self->mu);
      fn = self->on_ice;
    }
    // An empty optional marks the end of the local candidates. It takes the same strand as the
    // candidates, so it runs after those that were posted before it.
    if (fn) fn(std::nullopt);
  });
}

// What the connection's UDP socket may hold received and not yet read. The kernel's default
// (about 208 KiB) overflows while a busy machine keeps the transport's reading thread waiting:
// during a large send the viewer's acknowledgements are then dropped, and the data channel's
// sender stalls on its retransmission timer. The kernel caps the request at net.core.rmem_max.
constexpr int kReceiveBuffer = 4 << 20;

// The ICE agent's selected socket, through the ICE library that the webrtc plugin has loaded
// (its function is looked up there: the program has no build dependency on it).
using SelectedSocketFn = GSocket* (*)(gpointer agent, guint stream_id, guint component_id);
SelectedSocketFn selected_socket_fn() {
  static const SelectedSocketFn fn = []() -> SelectedSocketFn {
    // RTLD_NOLOAD gives a handle only when the library is already in the process and never loads
    // it. The handle is not closed, which keeps the library mapped and the cached function pointer
    // valid. The first lookup's result is kept for the whole process, a null one included; the
    // first call comes from on_state_cb at Connected, when the ICE library is already at work.
    void* lib = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return nullptr;
    return reinterpret_cast<SelectedSocketFn>(dlsym(lib, "nice_agent_get_selected_socket"));
  }();
  return fn;
}

// Raises the receive buffer of the socket that carries the connected session (every stream of
// the agent: one with max-bundle). Best effort: without the agent or its function the kernel's
// default stays.
void enlarge_receive_buffer(GstElement* wb) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(wb, "ice-agent", &ice, nullptr);
  if (!ice) return;
  gpointer agent = nullptr;
  // The property is looked up first because asking GObject for one that does not exist logs a
  // warning. Without it `agent` stays null and the function ends at the debug message below.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  gst_object_unref(ice);
  const SelectedSocketFn selected = selected_socket_fn();
  if (!agent || !selected) {
    if (agent) g_object_unref(agent);
    kLog.debug("ICE socket not reachable, receive buffer left as is");
    return;
  }
  // Agent stream ids start at 1. The few ids after it are tried as well, and an id without a
  // selected socket is skipped. Component 1 is the one that carries RTP, and with it everything
  // multiplexed onto the same transport.
  for (guint stream = 1; stream <= 4; ++stream) {
    GSocket* socket = selected(agent, stream, 1);
    if (!socket) continue;
    const int fd = g_socket_get_fd(socket);
    // 4 << 20 is 4,194,304 bytes, or 4 MiB. A refusal is only logged, since the connection works
    // with the smaller buffer too.
    int size = kReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
      kLog.debug("receive buffer not raised", {{"errno", errno}});
    g_object_unref(socket);
  }
  g_object_unref(agent);
}

void on_state_cb(GstElement* wb, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState s{};
  g_object_get(wb, "connection-state", &s, nullptr);
  auto mapped = map_state(s);
  // Done here on the stack's thread, without waiting for the strand, so the larger buffer is in
  // place as early as possible. The selected socket is known only once the connection stands.
  if (mapped == PeerConnectionState::Connected) enlarge_receive_buffer(wb);
  auto* b = static_cast<PcBridge*>(data);
  // Stored before the handler is posted, so connection_state() may already show a state whose
  // handler has not run yet. The posted function carries its own copy of the value and reports
  // this change even if the state has moved on meanwhile.
  b->state->store(mapped);
  post_weak(b->strand, b->weak, [mapped](const std::shared_ptr<PeerConnection::Impl>& self) {
    std::function<void(PeerConnectionState)> fn;
    {
      std::lock_guard lk(self->mu);
      fn = self->on_state;
    }
    if (fn) fn(mapped);
  });
}

void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  auto* b = static_cast<PcBridge*>(data);
  // The wrapper must listen before the channel's first message: build it here, hand it over
  // on the strand.
  auto impl = std::make_shared<DataChannel::Impl>(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)), b->strand,
                                                  b->max_message_size);
  impl->connect_signals();
  b->directory->add(impl->channel, impl->inbox);
  post_weak(b->strand, b->weak, [impl](const std::shared_ptr<PeerConnection::Impl>& s) {
    std::function<void(std::shared_ptr<DataChannel>)> fn;
    {
      std::lock_guard lk(s->mu);
      // Checked under `mu`, because clear_handlers() empties `channels` under the same lock after
      // `closed` is set. A channel that arrives too late is dropped here instead of being added to
      // a list nobody will clear again.
      if (s->closed.load()) return;
      s->channels.push_back(impl);
      fn = s->on_channel;
    }
    // A channel that opens while no handler is set is still kept in `channels`, but it is not
    // offered again when a handler is set later.
    if (fn) fn(std::make_shared<DataChannel>(impl));
  });
}

// Called for all RTCP feedback of the session. Only payload-specific feedback of the kinds PLI and
// FIR asks for a new key frame; the rest, such as NACKs, is ignored here.
void on_feedback_cb(GObject*, guint type, guint fbtype, guint, guint, GstBuffer*, gpointer data) {
  if (type != GST_RTCP_TYPE_PSFB) return;
  KeyframeRequestKind kind;
  if (fbtype == GST_RTCP_PSFB_TYPE_PLI)
    kind = KeyframeRequestKind::Pli;
  else if (fbtype == GST_RTCP_PSFB_TYPE_FIR)
    kind = KeyframeRequestKind::Fir;
  else
    return;
  auto& slot = *static_cast<std::shared_ptr<KeyframeSlot>*>(data);
  std::function<void(KeyframeRequestKind)> fn;
  {
    std::lock_guard lk(slot->mu);
    fn = slot->fn;
  }
  // Runs directly on the RTCP thread, not on the strand, so the handler must be quick and must
  // cope with being called from a foreign thread. It is called outside the slot's lock and may
  // therefore set a new handler.
  if (fn) fn(kind);
}

// Remembers only the first factory that is missing, so that build() can create all its elements,
// check once and name one culprit.
GstElement* make_element(const char* factory, std::string& missing) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (!e && missing.empty()) missing = factory;
  return e;
}

}  // namespace

// close() has to come first: the pipeline must have reached the NULL state before its last
// reference goes. After an explicit close() the call does nothing, and after a build() that failed
// early the null checks skip whatever was never created.
PeerConnection::Impl::~Impl() {
  (void)close();
  for (auto& c : channels) c.reset();
  if (rtp_session) g_object_unref(rtp_session);
  if (appsrc) gst_object_unref(appsrc);
  if (webrtcbin) gst_object_unref(webrtcbin);
  if (pipeline) gst_object_unref(pipeline);
}

// Order matters here: the elements are added to the pipeline before they are linked, webrtcbin is
// configured before its sink pad is requested, and the signals are connected before the pipeline
// starts. On an error the function just returns what it has built so far, and ~Impl releases it.
Status PeerConnection::Impl::build() {
  std::string missing;
  pipeline = gst_pipeline_new(nullptr);
  GstElement* src = make_element("appsrc", missing);
  GstElement* pay = make_element("rtph264pay", missing);
  GstElement* wb = make_element("webrtcbin", missing);
  // The elements do not belong to the pipeline yet, so they are released by hand. From
  // gst_bin_add_many() on, the pipeline owns them, and `appsrc` and `webrtcbin` hold references of
  // their own.
  if (!missing.empty()) {
    for (GstElement* e : {src, pay, wb})
      if (e) gst_object_unref(e);
    return fail("GStreamer element `{}` is missing", missing);
  }
  gst_bin_add_many(GST_BIN(pipeline), src, pay, wb, nullptr);
  appsrc = GST_ELEMENT(gst_object_ref(src));
  webrtcbin = GST_ELEMENT(gst_object_ref(wb));

  GstCaps* h264 = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  // Each buffer is one whole access unit in Annex B form, stamped by write_sample() and not by the
  // source. Pushing does not block the caller; the queue limit is 32 << 20, or 33,554,432 bytes.
  // The explicit guint64 cast is needed because g_object_set() takes variable arguments and reads
  // the type the property declares.
  g_object_set(src, "caps", h264, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "block", FALSE,
               "max-bytes", static_cast<guint64>(32) << 20, nullptr);
  gst_caps_unref(h264);
  // Drop new samples rather than grow without limit when the network cannot keep up.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(src), "leaky-type")) gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "upstream");
  // An interval of -1 sends SPS and PPS with every IDR frame, so a viewer can start decoding at
  // any key frame. An MTU of 1200 leaves room for the headers added below RTP on common network
  // paths.
  g_object_set(pay, "pt", static_cast<guint>(config.video.payload_type), "config-interval", -1, "mtu", 1200u,
               nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  g_object_set(wb, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (!gst_element_link(src, pay)) return fail("cannot link the video source to the payloader");

  // ICE servers: the first STUN URL, every TURN URL.
  bool have_stun = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      // A URL that cannot be converted costs only that server, not the connection. With two STUN
      // and two TURN URLs, the first STUN URL is set, the second is skipped and both TURN URLs are
      // added, because webrtcbin has a single STUN property but takes TURN servers one by one.
      auto gst_url = to_gst_ice_url(url, server.username, server.credential);
      if (!gst_url) {
        kLog.warn("ICE server URL skipped", {{"url", url}, {"error", gst_url.error()}});
        continue;
      }
      if (gst_url->starts_with("stun://")) {
        if (have_stun) {
          kLog.debug("further STUN server skipped", {{"url", url}});
          continue;
        }
        g_object_set(wb, "stun-server", gst_url->c_str(), nullptr);
        have_stun = true;
      } else {
        gboolean ok = FALSE;
        g_signal_emit_by_name(wb, "add-turn-server", gst_url->c_str(), &ok);
        if (!ok) kLog.warn("TURN server refused by the ICE agent", {{"url", url}});
      }
    }
  }
  // Stricter than the server list above: an address the agent refuses fails the whole build, so
  // the connection does not come up with fewer local addresses than configured.
  if (!config.local_addresses.empty()) {
    GstWebRTCICE* agent = nullptr;
    g_object_get(wb, "ice-agent", &agent, nullptr);
    if (!agent) return fail("webrtcbin has no ICE agent");
    for (const auto& addr : config.local_addresses) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(agent, "add-local-ip-address", addr.c_str(), &ok);
      if (!ok) {
        gst_object_unref(agent);
        return fail("the ICE agent refused the local address `{}`", addr);
      }
    }
    gst_object_unref(agent);
  }

  // The video transceiver with the codec preferences that make up the offer's video section.
  const auto& v = config.video;
  GstCaps* prefs = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                       G_TYPE_STRING, v.encoding_name.c_str(), "payload", G_TYPE_INT, v.payload_type,
                                       "clock-rate", G_TYPE_INT, v.clock_rate, nullptr);
  // Borrowed from `prefs`, so `st` may be written to only while `prefs` is alive and not yet
  // handed to the transceiver.
  GstStructure* st = gst_caps_get_structure(prefs, 0);
  for (const auto& [k, val] : v.fmtp) {
    // The profile is left out of the preferences: the encoder's own SPS decides it, and the
    // offer text gets the configured fmtp line.
    if (k == "profile-level-id") continue;
    gst_structure_set(st, k.c_str(), G_TYPE_STRING, val.c_str(), nullptr);
  }
  for (const auto& fb : v.rtcp_feedback) {
    // webrtcbin reads feedback types from caps fields with dashes: "nack pli" becomes
    // "rtcp-fb-nack-pli", and "nack" becomes "rtcp-fb-nack".
    std::string field = "rtcp-fb-" + fb;
    std::replace(field.begin(), field.end(), ' ', '-');
    gst_structure_set(st, field.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  if (v.transport_wide_cc_extension)
    gst_structure_set(st, "extmap-1", G_TYPE_STRING,
                      "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", nullptr);
  // The sink pad brings its own transceiver (add-track semantics: send and receive); the codec
  // preferences go on that one.
  GstPad* sink = gst_element_request_pad_simple(wb, "sink_%u");
  if (!sink) {
    gst_caps_unref(prefs);
    return fail("webrtcbin gave no video sink pad");
  }
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  if (!trans) {
    gst_caps_unref(prefs);
    gst_object_unref(sink);
    return fail("the video sink pad has no transceiver");
  }
  // The property takes its own reference to the caps, so ours is released right after.
  g_object_set(trans, "codec-preferences", prefs, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
               "do-nack", v.retransmission ? TRUE : FALSE, nullptr);
  gst_object_unref(trans);
  gst_caps_unref(prefs);
  // Not every GStreamer version has this pad property, so it is set only where it exists.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
    g_object_set(sink, "msid", config.stream_id.c_str(), nullptr);
  GstPad* pay_src = gst_element_get_static_pad(pay, "src");
  GstPadLinkReturn lr = gst_pad_link(pay_src, sink);
  gst_object_unref(pay_src);
  gst_object_unref(sink);
  if (lr != GST_PAD_LINK_OK) return fail("cannot link the payloader to webrtcbin ({})", static_cast<int>(lr));

  // Nothing here syncs to the clock; a fixed latency lets the RTP session map time stamps.
  gst_pipeline_set_latency(GST_PIPELINE(pipeline), 0);
  connect_signals();
  // A live pipeline normally answers with "async" or "no preroll", so only an outright failure
  // counts as one.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("the pipeline did not start");
  return {};
}

void PeerConnection::Impl::connect_signals() {
  auto connect = [this](const char* sig, GCallback cb) {
    // Each handler gets a bridge of its own, because each connection frees its user data
    // separately. weak_from_this() works only on an object already owned by a shared_ptr, which is
    // why create() makes the Impl first and calls build() afterwards.
    auto* b = new PcBridge{weak_from_this(), strand, state, config.max_message_size, directory};
    signal_ids.push_back(g_signal_connect_data(webrtcbin, sig, cb, b, delete_pc_bridge, GConnectFlags(0)));
  };
  connect("on-ice-candidate", G_CALLBACK(on_ice_candidate_cb));
  connect("notify::ice-gathering-state", G_CALLBACK(on_gathering_cb));
  connect("notify::connection-state", G_CALLBACK(on_state_cb));
  connect("on-data-channel", G_CALLBACK(on_data_channel_cb));
  stream_watch_id = watch_sctp_streams(pipeline, directory);
}

// The viewer's PLI and FIR arrive in rtpbin's session of the bundled transport; it exists once
// a local description is set.
void PeerConnection::Impl::connect_feedback() {
  // A further local description, as in a renegotiation, finds the id set and does not connect
  // twice. When the lookups below fail the id stays 0, so the next local description tries again;
  // until then video still flows without key-frame requests.
  if (feedback_id != 0 || closed.load()) return;
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin");
  if (!rtpbin) {
    kLog.warn("rtpbin not found, key-frame requests are not seen");
    return;
  }
  GObject* session = nullptr;
  // With max-bundle all media share one transport, so session 0 is the one that sees the viewer's
  // feedback.
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (!session) {
    kLog.warn("RTP session not found, key-frame requests are not seen");
    return;
  }
  rtp_session = session;
  feedback_id = g_signal_connect_data(session, "on-feedback-rtcp", G_CALLBACK(on_feedback_cb),
                                      new std::shared_ptr<KeyframeSlot>(keyframe), delete_keyframe_slot,
                                      GConnectFlags(0));
}

// The handlers are swapped into locals and destroyed when the function returns, after both locks
// are released. Their captures may own objects whose destructors call back into the connection,
// which would deadlock if they ran under `mu`. The two locks are taken one after the other, never
// together.
void PeerConnection::Impl::clear_handlers() {
  std::function<void(std::optional<IceCandidate>)> a;
  std::function<void(PeerConnectionState)> b;
  std::function<void(std::shared_ptr<DataChannel>)> c;
  std::function<void(KeyframeRequestKind)> d;
  std::vector<std::shared_ptr<DataChannel::Impl>> chans;
  {
    std::lock_guard lk(mu);
    a.swap(on_ice);
    b.swap(on_state);
    c.swap(on_channel);
    chans.swap(channels);
  }
  {
    std::lock_guard lk(keyframe->mu);
    d.swap(keyframe->fn);
  }
  for (auto& ch : chans) ch->clear_handlers();
}

Status PeerConnection::Impl::close() {
  std::lock_guard lk(close_mu);
  // Only the first call does the work and reports how the stop went; every later one returns
  // success.
  if (closed.exchange(true)) return {};
  if (rtp_session && feedback_id) {
    g_signal_handler_disconnect(rtp_session, feedback_id);
    feedback_id = 0;
  }
  // Disconnected before the pipeline stops, so the changes that stopping causes raise no further
  // events to the application.
  for (gulong id : signal_ids)
    if (webrtcbin) g_signal_handler_disconnect(webrtcbin, id);
  signal_ids.clear();
  if (stream_watch_id && pipeline) g_signal_handler_disconnect(pipeline, stream_watch_id);
  stream_watch_id = 0;
  clear_handlers();
  // Comes after the state handler is disconnected, so a notification raised by the shutdown below
  // does not overwrite Closed.
  state->store(PeerConnectionState::Closed);
  const bool stopped = !pipeline || gst_element_set_state(pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE;
  directory->clear();
  if (!stopped) return fail("the pipeline did not stop");
  return {};
}

// Counterpart of on_data_channel_cb for channels opened on this side. The signals are connected
// before the caller gets the channel, and the inbox is entered in the directory so the receive
// probe can find it.
std::shared_ptr<DataChannel> PeerConnection::Impl::wrap_channel(GstWebRTCDataChannel* ch) {
  auto impl = std::make_shared<DataChannel::Impl>(ch, strand, config.max_message_size);
  impl->connect_signals();
  directory->add(ch, impl->inbox);
  {
    std::lock_guard lk(mu);
    if (!closed.load()) channels.push_back(impl);
  }
  return std::make_shared<DataChannel>(impl);
}

// Sends one action signal to webrtcbin and waits for its promise or the timeout, whichever comes
// first. `desc` is only lent: the caller keeps it alive until this returns and frees it then.
// `extract` runs inside on_promise, not in this coroutine.
Task<Result<std::string>> PeerConnection::Impl::request(const char* signal, GstWebRTCSessionDescription* desc,
                                                        ReplyReader extract) {
  auto channel = runtime::oneshot<Result<std::string>>();
  auto rx = std::move(channel.second);
  auto* ctx = new PromiseCtx{std::move(channel.first), extract};
  GstPromise* p = gst_promise_new_with_change_func(on_promise, ctx, delete_promise_ctx);
  if (desc)
    g_signal_emit_by_name(webrtcbin, signal, desc, p);
  else
    g_signal_emit_by_name(webrtcbin, signal, nullptr, p);
  // Drops only our reference; webrtcbin keeps its own until it has answered, and `ctx` lives as
  // long as the promise does.
  gst_promise_unref(p);
  auto replied = rx.recv();
  auto expired = runtime::sleep_for(config.operation_timeout);
  auto r = co_await (std::move(replied) || std::move(expired));
  // Index 0 is the reply and index 1 the timer. webrtcbin may still finish the operation after the
  // timeout, but its answer then reaches nobody.
  if (r.index() == 1) co_return fail("no answer from webrtcbin within {} ms", config.operation_timeout.count());
  auto& v = std::get<0>(r);
  // An empty value means the sender was destroyed without sending: the promise was released before
  // anyone answered it.
  if (!v) co_return fail("webrtcbin dropped the request");
  co_return std::move(*v);
}

// --- PeerConnection ---

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Executor ex, Config config) {
  ensure_initialized();
  auto impl = std::make_shared<Impl>(std::move(ex), std::move(config));
  // On failure `impl` goes out of scope here and its destructor takes down whatever was built.
  if (auto st = impl->build(); !st) return std::unexpected(st.error());
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

// Releases this object's share of Impl. A request still suspended holds another, so the pipeline
// is stopped only when that coroutine ends too.
PeerConnection::~PeerConnection() = default;

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label,
                                                                         const DataChannelOptions& o) {
  if (impl_->closed.load()) return fail("the connection is closed");
  GstStructure* opts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, o.ordered ? TRUE : FALSE,
                                         "protocol", G_TYPE_STRING, o.protocol.c_str(), "negotiated", G_TYPE_BOOLEAN,
                                         o.negotiated ? TRUE : FALSE, nullptr);
  // The optional limits and the id are put in only when they are set; a missing field leaves
  // webrtcbin's default in force.
  if (o.max_retransmits) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, *o.max_retransmits, nullptr);
  if (o.max_packet_lifetime)
    gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, static_cast<int>(o.max_packet_lifetime->count()),
                      nullptr);
  if (o.id) gst_structure_set(opts, "id", G_TYPE_INT, *o.id, nullptr);
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(impl_->webrtcbin, "create-data-channel", label.c_str(), opts, &ch);
  gst_structure_free(opts);
  // On success the signal returns a reference that is ours, and wrap_channel() takes it over; no
  // extra one is needed as in on_data_channel_cb.
  if (!ch) return fail("webrtcbin refused the data channel `{}`", label);
  return impl_->wrap_channel(ch);
}

namespace {

// webrtcbin's action signals, and the readers of their replies. Named here, outside the
// coroutines: a literal or a lambda built inside a co_await is a temporary GCC 12 may destroy twice.
constexpr const char* kCreateOffer = "create-offer";
constexpr const char* kCreateAnswer = "create-answer";
constexpr const char* kSetLocalDescription = "set-local-description";
constexpr const char* kSetRemoteDescription = "set-remote-description";

// The structure gives out a copy of the description, so it is freed here once its text has been
// taken. A null reply, a missing field and an empty description all end in the same error,
// `missing`.
Result<std::string> read_description(const GstStructure* s, const char* field, const char* missing) {
  GstWebRTCSessionDescription* d = nullptr;
  if (!s || !gst_structure_get(s, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr) || !d) return fail(std::string(missing));
  std::string text = sdp_text(d);
  gst_webrtc_session_description_free(d);
  return text;
}

Result<std::string> read_offer(const GstStructure* s) { return read_description(s, "offer", "webrtcbin gave no offer"); }
Result<std::string> read_answer(const GstStructure* s) { return read_description(s, "answer", "webrtcbin gave no answer"); }
// Setting a description has no result beyond success, so the empty string is only a placeholder
// and the callers check for an error alone.
Result<std::string> read_nothing(const GstStructure*) { return std::string(); }

}  // namespace

Task<Result<std::string>> PeerConnection::create_offer() {
  // A copy of the shared pointer in the coroutine frame keeps Impl alive across the suspension,
  // even if the PeerConnection is destroyed meanwhile. The other coroutines below do the same.
  auto self = impl_;
  if (self->closed.load()) co_return fail("the connection is closed");
  auto r = co_await self->request(kCreateOffer, nullptr, &read_offer);
  if (!r) co_return r;
  // This is where the configured format parameters, including the profile that build() left out of
  // the codec preferences, and the stream and track ids get into the text. An answer is returned
  // as webrtcbin wrote it.
  co_return rewrite_offer(*r, self->config.video, self->config.stream_id, self->config.track_id);
}

Task<Result<std::string>> PeerConnection::create_answer() {
  auto self = impl_;
  if (self->closed.load()) co_return fail("the connection is closed");
  co_return co_await self->request(kCreateAnswer, nullptr, &read_answer);
}

namespace {

// On success the new description owns `msg` and the caller must free the description; on a parse
// error `msg` is still ours and is freed here.
Result<GstWebRTCSessionDescription*> to_gst(const SessionDescription& d) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(d.sdp().data()), static_cast<guint>(d.sdp().size()),
                                   msg) != GST_SDP_OK) {
    gst_sdp_message_free(msg);
    return fail("the SDP text does not parse");
  }
  return gst_webrtc_session_description_new(
      d.type() == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
}

}  // namespace

Task<Status> PeerConnection::set_local_description(const SessionDescription& desc) {
  auto self = impl_;
  if (self->closed.load()) co_return fail("the connection is closed");
  auto gdesc = to_gst(desc);
  if (!gdesc) co_return std::unexpected(gdesc.error());
  auto r = co_await self->request(kSetLocalDescription, *gdesc, &read_nothing);
  // Freed before the result is looked at, so a failure or a timeout does not leak it.
  gst_webrtc_session_description_free(*gdesc);
  if (!r) co_return std::unexpected(r.error());
  // Only now, because the RTP session exists once the description has been applied.
  self->connect_feedback();
  co_return Status{};
}

Task<Status> PeerConnection::set_remote_description(const SessionDescription& desc) {
  auto self = impl_;
  if (self->closed.load()) co_return fail("the connection is closed");
  auto gdesc = to_gst(desc);
  if (!gdesc) co_return std::unexpected(gdesc.error());
  auto r = co_await self->request(kSetRemoteDescription, *gdesc, &read_nothing);
  gst_webrtc_session_description_free(*gdesc);
  if (!r) co_return std::unexpected(r.error());
  co_return Status{};
}

namespace {
std::optional<std::string> description_property(GstElement* wb, const char* name) {
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(wb, name, &d, nullptr);
  if (!d) return std::nullopt;
  std::string s = sdp_text(d);
  gst_webrtc_session_description_free(d);
  return s;
}
}  // namespace

std::optional<std::string> PeerConnection::local_description() const {
  if (impl_->closed.load()) return std::nullopt;
  return description_property(impl_->webrtcbin, "local-description");
}

std::optional<std::string> PeerConnection::remote_description() const {
  if (impl_->closed.load()) return std::nullopt;
  return description_property(impl_->webrtcbin, "remote-description");
}

Status PeerConnection::add_ice_candidate(const IceCandidate& c) {
  if (impl_->closed.load()) return fail("the connection is closed");
  std::string_view text = c.candidate;
  // The text is handed on as a C string, so an embedded NUL would silently cut it short. It is
  // refused instead.
  if (text.find('\0') != std::string_view::npos) return fail("candidate holds a NUL character");
  // Stripped before the test for emptiness, so a bare "a=" also counts as the end of the
  // candidates.
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.empty()) return {};  // the end of the remote candidates: nothing to add
  if (!text.starts_with("candidate:")) return fail("`{}` is not a candidate line", text);
  std::string line(text);
  // A candidate without a media index goes to section 0. The signal returns no verdict, so success
  // here means only that the line was handed over.
  g_signal_emit_by_name(impl_->webrtcbin, "add-ice-candidate", static_cast<guint>(c.sdp_mline_index.value_or(0)),
                        line.c_str());
  return {};
}

void PeerConnection::on_ice_candidate(std::function<void(std::optional<IceCandidate>)> fn) {
  std::lock_guard lk(impl_->mu);
  // Tested under `mu`: close() sets the flag before it sweeps the handlers under the same lock, so
  // a handler set during close() is either swept or not stored at all. The same holds for the
  // state and channel handlers below.
  if (!impl_->closed.load()) impl_->on_ice = std::move(fn);
}

void PeerConnection::on_connection_state(std::function<void(PeerConnectionState)> fn) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->closed.load()) impl_->on_state = std::move(fn);
}

void PeerConnection::on_keyframe_request(std::function<void(KeyframeRequestKind)> fn) {
  if (impl_->closed.load()) return;
  std::lock_guard lk(impl_->keyframe->mu);
  impl_->keyframe->fn = std::move(fn);
}

void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->closed.load()) impl_->on_channel = std::move(fn);
}

// Takes over the access unit and queues it on the app source without copying its bytes. `duration`
// is the gap since the previous sample, so it moves this sample's own time stamp; the first
// sample's serves only as the buffer's duration.
Status PeerConnection::write_sample(std::vector<std::uint8_t>&& access_unit, std::chrono::nanoseconds duration) {
  if (impl_->closed.load()) return fail("the connection is closed");
  if (access_unit.empty()) return fail("empty access unit");
  // Edits the bytes in place, so it has to run before they are wrapped in a read-only buffer.
  normalize_constrained_baseline_sps(access_unit);
  GstClockTime pts;
  {
    std::lock_guard lk(impl_->sample_mu);
    // A sample's time stamp moves on from its predecessor's by the gap between the two.
    // Moving it after stamping instead would give every sample its predecessor's gap: with
    // uneven gaps the receiver would see twice the jitter there is, and hold every frame
    // longer to absorb it.
    if (!impl_->last_pts) {
      // The first sample starts at the pipeline's running time, clock minus base time, or at 0
      // without a clock. If that is 2,000,000,000 ns and the next sample comes with a duration of
      // 16,666,667 ns, the next stamp is 2,016,666,667. A negative duration counts as 0 and
      // repeats the last stamp, so stamps never go backwards.
      GstClockTime now = 0;
      if (GstClock* clock = gst_element_get_clock(impl_->pipeline)) {
        GstClockTime t = gst_clock_get_time(clock);
        GstClockTime base = gst_element_get_base_time(impl_->pipeline);
        now = t > base ? t - base : 0;
        gst_object_unref(clock);
      }
      impl_->last_pts = now;
    } else {
      *impl_->last_pts += static_cast<GstClockTime>(duration.count() > 0 ? duration.count() : 0);
    }
    pts = *impl_->last_pts;
  }
  // Moved to the heap so the bytes stay put for as long as the pipeline uses them. The buffer's
  // release function deletes the vector, on whichever thread drops the last reference.
  auto* owned = new std::vector<std::uint8_t>(std::move(access_unit));
  GstBuffer* buf = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  GST_BUFFER_PTS(buf) = pts;
  // Constrained baseline video has no B-frames, so frames are decoded in the order they are shown
  // and both stamps are equal.
  GST_BUFFER_DTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count() > 0 ? duration.count() : 0);
  // Takes ownership of `buf` even when it refuses it, so there is nothing to release on the error
  // path. A source that is no longer running, as when close() gets in between, answers with
  // "flushing".
  GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(impl_->appsrc), buf);
  if (ret != GST_FLOW_OK) return fail("the video source refused the sample ({})", gst_flow_get_name(ret));
  return {};
}

Status PeerConnection::close() { return impl_->close(); }

bool PeerConnection::is_closed() const { return impl_->closed.load(); }

// Reads the shared value without a lock, so it can be called from any thread, inside a handler
// too.
PeerConnectionState PeerConnection::connection_state() const { return impl_->state->load(); }

}  // namespace vorlan::platform::webrtc
