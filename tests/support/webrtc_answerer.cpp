/*
 * Plays the answering side of a WebRTC connection in a GStreamer pipeline and lets a test wait for
 * what happens on it. GStreamer calls the handlers on its own threads; they record candidates,
 * connection state, channels, messages and RTP packets in the shared Impl under its mutex, and
 * mostly wake its condition variable. The wait methods sleep on that variable until a recorded
 * fact holds or time runs out. A test passes the offer to answer(), exchanges candidates both
 * ways, then waits for the connection. A separate function encodes a synthetic moving picture to
 * H.264 access units.
 */
#define GST_USE_UNSTABLE_API
#include "tests/support/webrtc_answerer.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <map>

#include <wels/codec_api.h>

namespace vorlan::test {

struct TestAnswerer::Impl {
  GstElement* pipeline = nullptr;
  GstElement* webrtcbin = nullptr;
  GstPad* video_sink_pad = nullptr;  // the fakesink's pad the received video goes to

  mutable std::mutex mu;
  std::condition_variable cv;
  // The media line index and the candidate's text, kept until take_candidates() empties the list.
  std::vector<std::pair<unsigned, std::string>> candidates;
  // Each entry holds a reference of its own, released in the destructor; sends use the pointer
  // outside the lock because entries are not erased before that.
  std::map<std::string, GstWebRTCDataChannel*> channels;
  std::map<std::string, bool> open;
  // label -> whether the connection was still "connected" when the channel closed
  std::map<std::string, bool> closed;
  std::vector<Received> received;
  std::vector<std::uint32_t> timestamps;
  std::size_t packets = 0;
  // Stays true once the connection was up, even after it drops; connected_now follows the latest
  // state.
  bool connected = false;
  // the connection's state as its last notification said (not read in a channel's callback,
  // which runs under the connection's own lock)
  bool connected_now = false;
  std::string error;

  void notify() { cv.notify_all(); }
};

namespace {

using Impl = TestAnswerer::Impl;

// No wake-up here: no wait method depends on candidates, so a test polls take_candidates().
void on_candidate(GstElement*, guint mline, gchar* cand, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  std::lock_guard lk(s->mu);
  s->candidates.emplace_back(mline, cand);
}

void on_state(GstElement* wb, GParamSpec*, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  GstWebRTCPeerConnectionState st{};
  g_object_get(wb, "connection-state", &st, nullptr);
  std::lock_guard lk(s->mu);
  if (st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) s->connected = true;
  s->connected_now = st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  s->notify();
}

// Each handler gets its own heap copy with the label, so it need not ask the channel for it inside
// a callback. It is deleted when the signal's closure is released.
struct ChannelCtx {
  Impl* impl;
  std::string label;
};

void on_string(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  auto* c = static_cast<ChannelCtx*>(data);
  std::lock_guard lk(c->impl->mu);
  // A null string is recorded as an empty message.
  c->impl->received.push_back({c->label, true, str ? str : ""});
  c->impl->notify();
}

void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto* c = static_cast<ChannelCtx*>(data);
  gsize n = 0;
  const char* p = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &n)) : nullptr;
  std::lock_guard lk(c->impl->mu);
  // An empty message may come as null bytes; n is then 0 and the record is an empty string.
  c->impl->received.push_back({c->label, false, std::string(p ? p : "", n)});
  c->impl->notify();
}

void on_open(GstWebRTCDataChannel*, gpointer data) {
  auto* c = static_cast<ChannelCtx*>(data);
  std::lock_guard lk(c->impl->mu);
  c->impl->open[c->label] = true;
  c->impl->notify();
}

void on_close(GstWebRTCDataChannel*, gpointer data) {
  auto* c = static_cast<ChannelCtx*>(data);
  std::lock_guard lk(c->impl->mu);
  // Uses the state recorded by on_state; with the connection up this gives true, which tells a
  // closed channel from a lost connection.
  c->impl->closed[c->label] = c->impl->connected_now;
  c->impl->notify();
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  gchar* label = nullptr;
  GstWebRTCDataChannelState st{};
  g_object_get(ch, "label", &label, "ready-state", &st, nullptr);
  std::string l = label ? label : "";
  g_free(label);
  auto connect = [&](const char* sig, GCallback cb) {
    // The destroy callback frees the context together with the handler.
    g_signal_connect_data(ch, sig, cb, new ChannelCtx{s, l}, [](gpointer d, GClosure*) { delete static_cast<ChannelCtx*>(d); },
                          GConnectFlags(0));
  };
  connect("on-message-string", G_CALLBACK(on_string));
  connect("on-message-data", G_CALLBACK(on_data));
  connect("on-open", G_CALLBACK(on_open));
  connect("on-close", G_CALLBACK(on_close));
  std::lock_guard lk(s->mu);
  s->channels[l] = GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch));
  // The channel may already be open when it is announced, and on-open would then not fire for it.
  // One that opens between reading the state and connecting the handler is caught by the
  // ready-state check in wait_channel_open().
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) s->open[l] = true;
  s->notify();
}

GstPadProbeReturn on_rtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (buf && gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
    std::uint32_t ts = gst_rtp_buffer_get_timestamp(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard lk(s->mu);
    ++s->packets;
    // Packets of one frame share a time stamp. Stamps 1000, 1000, 4000 count three packets but
    // store 1000 and 4000. Comparison is with the last entry alone, so a stamp that returns later
    // is stored again.
    if (s->timestamps.empty() || s->timestamps.back() != ts) s->timestamps.push_back(ts);
    s->notify();
  }
  return GST_PAD_PROBE_OK;
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // No clock sync and no preroll: buffers are dropped as they arrive, and a sink added to a
  // running pipeline does not hold up its state.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(s->pipeline), sink);
  // A sink added to a playing pipeline must be brought to its state before it is linked, or it
  // would refuse the data.
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sinkpad, GST_PAD_PROBE_TYPE_BUFFER, on_rtp, s, nullptr);
  gst_pad_link(pad, sinkpad);
  std::lock_guard lk(s->mu);
  // The first pad's reference is kept for request_keyframe() and released in the destructor;
  // references to later pads are dropped at once.
  if (!s->video_sink_pad)
    s->video_sink_pad = sinkpad;
  else
    gst_object_unref(sinkpad);
}

// The description takes ownership of msg, so freeing the description frees both.
GstWebRTCSessionDescription* desc_from(GstWebRTCSDPType type, const std::string& text) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(text.c_str(), &msg);
  return gst_webrtc_session_description_new(type, msg);
}

// Blocks until the promise is answered and returns an empty string on success. A reply without an
// error field, or no reply structure at all, counts as success.
std::string promise_error(GstPromise* p) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return "promise not replied";
  const GstStructure* s = gst_promise_get_reply(p);
  if (s && gst_structure_has_field(s, "error")) {
    GError* e = nullptr;
    gst_structure_get(s, "error", G_TYPE_ERROR, &e, nullptr);
    std::string m = e ? e->message : "error";
    if (e) g_error_free(e);
    return m;
  }
  return {};
}

}  // namespace

TestAnswerer::TestAnswerer() : impl_(new Impl) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  impl_->pipeline = gst_pipeline_new(nullptr);
  impl_->webrtcbin = gst_element_factory_make("webrtcbin", nullptr);
  g_object_set(impl_->webrtcbin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(impl_->pipeline), impl_->webrtcbin);
  GstWebRTCICE* agent = nullptr;
  g_object_get(impl_->webrtcbin, "ice-agent", &agent, nullptr);
  gboolean ok = FALSE;
  // Adding an address by hand replaces the automatic search for interfaces, so candidates are
  // gathered on loopback.
  g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &ok);
  gst_object_unref(agent);
  g_signal_connect(impl_->webrtcbin, "on-ice-candidate", G_CALLBACK(on_candidate), impl_);
  g_signal_connect(impl_->webrtcbin, "notify::connection-state", G_CALLBACK(on_state), impl_);
  g_signal_connect(impl_->webrtcbin, "on-data-channel", G_CALLBACK(on_data_channel), impl_);
  g_signal_connect(impl_->webrtcbin, "pad-added", G_CALLBACK(on_pad_added), impl_);
  // Started last, when the handlers are in place, so that no early signal is missed.
  gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING);
}

TestAnswerer::~TestAnswerer() {
  // Stopping the pipeline first ends its streaming threads before the pad, the channels and the
  // Impl that the handlers use are released.
  gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
  for (auto& [l, ch] : impl_->channels) g_object_unref(ch);
  if (impl_->video_sink_pad) gst_object_unref(impl_->video_sink_pad);
  gst_object_unref(impl_->pipeline);
  delete impl_;
}

// Runs three steps, each waiting on its promise: set the offer, create the answer, set it locally.
// A failure stores the step in error, which a later success does not clear.
std::string TestAnswerer::answer(const std::string& offer_sdp) {
  GstWebRTCSessionDescription* offer = desc_from(GST_WEBRTC_SDP_TYPE_OFFER, offer_sdp);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(impl_->webrtcbin, "set-remote-description", offer, p);
  std::string err = promise_error(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(offer);
  if (!err.empty()) {
    std::lock_guard lk(impl_->mu);
    impl_->error = "set-remote-description: " + err;
    return {};
  }
  p = gst_promise_new();
  g_signal_emit_by_name(impl_->webrtcbin, "create-answer", nullptr, p);
  gst_promise_wait(p);
  const GstStructure* r = gst_promise_get_reply(p);
  GstWebRTCSessionDescription* answer = nullptr;
  // gst_structure_get hands out a copy, so answer outlives the promise and must be freed here.
  if (r) gst_structure_get(r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_promise_unref(p);
  if (!answer) {
    std::lock_guard lk(impl_->mu);
    impl_->error = "create-answer gave nothing";
    return {};
  }
  p = gst_promise_new();
  g_signal_emit_by_name(impl_->webrtcbin, "set-local-description", answer, p);
  err = promise_error(p);
  gst_promise_unref(p);
  // The text is taken and the description freed before the error check, so both outcomes release
  // it.
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(answer);
  if (!err.empty()) {
    std::lock_guard lk(impl_->mu);
    impl_->error = "set-local-description: " + err;
    return {};
  }
  return out;
}

void TestAnswerer::add_ice_candidate(unsigned mline, const std::string& candidate) {
  g_signal_emit_by_name(impl_->webrtcbin, "add-ice-candidate", mline, candidate.c_str());
}

std::vector<std::pair<unsigned, std::string>> TestAnswerer::take_candidates() {
  std::lock_guard lk(impl_->mu);
  return std::exchange(impl_->candidates, {});
}

bool TestAnswerer::wait_connected(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->connected; });
}

bool TestAnswerer::wait_channel_open(const std::string& label, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    if (impl_->open[label]) return true;
    auto it = impl_->channels.find(label);
    if (it == impl_->channels.end()) return false;
    GstWebRTCDataChannelState st{};
    g_object_get(it->second, "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  });
}

bool TestAnswerer::wait_channel_closed(const std::string& label, std::chrono::milliseconds timeout, bool* while_connected) {
  std::unique_lock lk(impl_->mu);
  const bool closed = impl_->cv.wait_for(lk, timeout, [&] { return impl_->closed.contains(label); });
  if (closed && while_connected) *while_connected = impl_->closed[label];
  return closed;
}

// match runs with mu held, so it must not call back into this object. Every wake-up scans from the
// first message, so one that arrived before the call also counts.
bool TestAnswerer::wait_message(const std::function<bool(const Received&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    for (const auto& m : impl_->received)
      if (match(m)) return true;
    return false;
  });
}

std::vector<TestAnswerer::Received> TestAnswerer::messages() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

std::vector<std::string> TestAnswerer::channel_labels() const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [l, ch] : impl_->channels) out.push_back(l);
  return out;
}

bool TestAnswerer::channel_ordered(const std::string& label) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->channels.find(label);
  if (it == impl_->channels.end()) return false;
  gboolean ordered = FALSE;
  gint max_retransmits = 0, max_lifetime = 0;
  g_object_get(it->second, "ordered", &ordered, "max-retransmits", &max_retransmits, "max-packet-lifetime",
               &max_lifetime, nullptr);
  // Reliable: no limit on retransmissions or lifetime (the stack reports -1 for none).
  return ordered && max_retransmits < 0 && max_lifetime < 0;
}

bool TestAnswerer::send_text(const std::string& label, const std::string& text) {
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->channels.find(label);
    if (it == impl_->channels.end()) return false;
    ch = it->second;
  }
  GError* err = nullptr;
  // Sent without holding mu, so handlers that need it are not blocked meanwhile.
  bool ok = gst_webrtc_data_channel_send_string_full(ch, text.c_str(), &err);
  if (err) g_error_free(err);
  return ok;
}

std::uint64_t TestAnswerer::buffered_amount(const std::string& label) const {
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->channels.find(label);
    if (it == impl_->channels.end()) return 0;
    ch = it->second;
  }
  guint64 v = 0;
  g_object_get(ch, "buffered-amount", &v, nullptr);
  return v;
}

bool TestAnswerer::send_binary(const std::string& label, const std::vector<std::uint8_t>& data) {
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->channels.find(label);
    if (it == impl_->channels.end()) return false;
    ch = it->second;
  }
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  bool ok = gst_webrtc_data_channel_send_data_full(ch, bytes, &err);
  g_bytes_unref(bytes);
  if (err) g_error_free(err);
  return ok;
}

bool TestAnswerer::request_keyframe(bool fir) {
  GstPad* pad = nullptr;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->video_sink_pad) return false;
    // A reference of its own keeps the pad alive once the lock is released.
    pad = GST_PAD(gst_object_ref(impl_->video_sink_pad));
  }
  GstStructure* s = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, fir ? TRUE : FALSE, nullptr);
  // Pushed from a sink pad, the event travels upstream to webrtcbin. gst_pad_push_event takes
  // ownership of it.
  bool ok = gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  gst_object_unref(pad);
  return ok;
}

bool TestAnswerer::wait_rtp_packets(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->packets >= count; });
}

std::vector<std::uint32_t> TestAnswerer::rtp_timestamps() const {
  std::lock_guard lk(impl_->mu);
  return impl_->timestamps;
}

std::string TestAnswerer::last_error() const {
  std::lock_guard lk(impl_->mu);
  return impl_->error;
}

std::vector<std::vector<std::uint8_t>> make_h264_access_units(int count, int width, int height) {
  std::vector<std::vector<std::uint8_t>> out;
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return out;
  SEncParamBase param{};
  param.iUsageType = SCREEN_CONTENT_REAL_TIME;
  param.fMaxFrameRate = 30;
  param.iPicWidth = width;
  param.iPicHeight = height;
  param.iTargetBitrate = width * height * 8;
  param.iRCMode = RC_BITRATE_MODE;
  if (enc->Initialize(&param) != 0) {
    WelsDestroySVCEncoder(enc);
    return out;
  }
  // I420 size: at 320x240, 76800 luma bytes plus 19200 for each chroma plane, 115200 in all. Width
  // and height should be even.
  std::vector<std::uint8_t> yuv(static_cast<std::size_t>(width * height * 3 / 2));
  for (int f = 0; f < count; ++f) {
    // A moving gradient, so that frames differ.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) yuv[static_cast<std::size_t>(y * width + x)] = static_cast<std::uint8_t>(x + y + 4 * f);
    std::fill(yuv.begin() + width * height, yuv.end(), 128);
    SSourcePicture pic{};
    pic.iPicWidth = width;
    pic.iPicHeight = height;
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = width;
    pic.iStride[1] = pic.iStride[2] = width / 2;
    pic.pData[0] = yuv.data();
    pic.pData[1] = yuv.data() + width * height;
    pic.pData[2] = pic.pData[1] + width * height / 4;
    pic.uiTimeStamp = f * 33;
    SFrameBSInfo info{};
    // A failed or skipped frame adds no entry, so the result can be shorter than count.
    if (enc->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) continue;
    std::vector<std::uint8_t> au;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      int size = 0;
      // The layer's NAL units lie back to back in pBsBuf, so the sum of their lengths is the
      // layer's size.
      for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
      au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    out.push_back(std::move(au));
  }
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  return out;
}

}  // namespace vorlan::test
