/*
 * Links GStreamer's WebRTC data channels to handlers run on a strand, and bounds how much received
 * data can pile up. An incoming message first meets a probe on sctpdec's source pad, which applies
 * the receive budget and counts the message as inside the stack. The channel's signal then takes
 * it off that count, checks its size, charges it to the inbox and posts it to the strand, where
 * the charge is returned and the handler called. Probe, signals and posted tasks share one Inbox,
 * which ChannelDirectory finds by stream id. The pipeline must be watched before its sctpdec is
 * added.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <gst/sctp/sctpreceivemeta.h>

#include "platform/webrtc/internal.h"

namespace vorlan::platform::webrtc {

namespace {

// The user data of every channel signal: a weak reference and the strand to post to.
struct ChannelBridge {
  // A strong reference would keep the Impl alive through its own signal connections, so the
  // destructor that disconnects them would never run.
  std::weak_ptr<DataChannel::Impl> weak;
  Strand strand;
  std::size_t max_message_size;
  std::string label;
  std::shared_ptr<Inbox> inbox;
};

// GLib calls this when a handler is disconnected or the channel is finalized, so each connection
// needs a bridge of its own.
void delete_bridge(gpointer data, GClosure*) { delete static_cast<ChannelBridge*>(data); }

template <class Member>
void dispatch_simple(ChannelBridge* b, Member member) {
  post_weak(b->strand, b->weak, [member](const std::shared_ptr<DataChannel::Impl>& self) {
    std::function<void(DataChannel&)> fn;
    {
      std::lock_guard lk(self->mu);
      // Copied under the lock but called after it is released, so a handler may itself set or
      // clear handlers.
      fn = (*self).*member;
    }
    if (!fn) return;
    DataChannel ch(self);
    fn(ch);
  });
}

// What a waiting message costs besides its bytes (the message, its task on the strand).
constexpr std::size_t kMessageOverhead = 256;

// What a received message of `len` bytes counts against the inbox's bound.
std::size_t inbox_cost(std::size_t len) { return len + kMessageOverhead; }

// Whether a received message of `len` bytes may wait for dispatch; counts it in when so. Past
// the bound large messages go; small ones go too once four times the bound waits, so a flood
// of small messages is bounded as well.
bool admit(ChannelBridge* b, std::size_t len) {
  // With a limit of 10000 and 9900 held, a message of 100 bytes costs 356 and would make 10256. It
  // is dropped if it counts as large, but passes if it counts as small, whose bound is 40000.
  Inbox& in = *b->inbox;
  const std::size_t limit = in.limit.load();
  const std::size_t held = in.bytes.load();
  const std::size_t cost = inbox_cost(len);
  // A limit of 0 means no bound. The bytes are still counted below, so a limit set later starts
  // from the true amount.
  if (limit != 0) {
    const bool small = len <= DataChannel::kSmallMessage;
    if (held + cost > (small ? 4 * limit : limit)) {
      if (!in.overflowing.exchange(true))
        kLog.warn(small ? "data channel inbox full, messages dropped" : "data channel inbox full, large messages dropped",
                  {{"label", b->label}, {"bytes", held}, {"limit", limit}});
      return false;
    }
    // The warning is armed again only at half the limit or less, so an inbox hovering around its
    // bound does not log each drop.
    if (held + cost <= limit / 2) in.overflowing.store(false);
  }
  in.bytes.fetch_add(cost);
  return true;
}

void dispatch_message(ChannelBridge* b, Message m) {
  if (!admit(b, m.size())) return;
  auto inbox = b->inbox;
  asio::post(b->strand, [weak = b->weak, inbox = std::move(inbox), m = std::move(m)]() mutable {
    // Comes before the early returns: a message charged by admit() gives back the same cost even
    // if the channel or its handler is gone. The size must also be read before m is moved.
    inbox->bytes.fetch_sub(inbox_cost(m.size()));
    auto self = weak.lock();
    if (!self) return;
    std::function<void(DataChannel&, Message)> fn;
    {
      std::lock_guard lk(self->mu);
      fn = self->on_message;
    }
    if (!fn) return;
    DataChannel ch(self);
    fn(ch, std::move(m));
  });
}

void on_open_cb(GstWebRTCDataChannel*, gpointer data) {
  dispatch_simple(static_cast<ChannelBridge*>(data), &DataChannel::Impl::on_open);
}

void on_close_cb(GstWebRTCDataChannel*, gpointer data) {
  dispatch_simple(static_cast<ChannelBridge*>(data), &DataChannel::Impl::on_close);
}

void on_error_cb(GstWebRTCDataChannel*, GError* err, gpointer data) {
  auto* b = static_cast<ChannelBridge*>(data);
  kLog.warn("data channel error", {{"label", b->label}, {"error", err && err->message ? err->message : "unknown"}});
}

void on_string_cb(GstWebRTCDataChannel*, const gchar* str, gpointer data) {
  auto* b = static_cast<ChannelBridge*>(data);
  // Comes before the size check because an oversized message has left the stack too. Left counted,
  // such messages would fill max_in_stack and block the channel.
  b->inbox->stack_delivered();
  std::size_t len = str ? std::strlen(str) : 0;
  if (len > b->max_message_size) {
    kLog.warn("data channel message over the size limit dropped",
              {{"label", b->label}, {"bytes", len}, {"limit", b->max_message_size}});
    return;
  }
  // Copied because the string belongs to the signal's emitter, while the task runs later. A null
  // string becomes an empty text message.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(reinterpret_cast<const std::uint8_t*>(str),
                                                           reinterpret_cast<const std::uint8_t*>(str) + len);
  dispatch_message(b, Message{true, std::move(bytes)});
}

void on_data_cb(GstWebRTCDataChannel*, GBytes* gbytes, gpointer data) {
  auto* b = static_cast<ChannelBridge*>(data);
  b->inbox->stack_delivered();
  gsize len = 0;
  const auto* p = gbytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(gbytes, &len)) : nullptr;
  if (len > b->max_message_size) {
    kLog.warn("data channel message over the size limit dropped",
              {{"label", b->label}, {"bytes", len}, {"limit", b->max_message_size}});
    return;
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  // GLib gives a null pointer for empty data; the message is still dispatched, with no bytes.
  if (p && len) bytes->assign(p, p + len);
  dispatch_message(b, Message{false, std::move(bytes)});
}

}  // namespace

// Takes over the caller's reference to `ch`: none is added here, yet the destructor drops one.
DataChannel::Impl::Impl(GstWebRTCDataChannel* ch, Strand s, std::size_t max_size)
    : channel(ch), strand(std::move(s)), max_message_size(max_size) {
  gchar* l = nullptr;
  g_object_get(channel, "label", &l, nullptr);
  label = l ? l : "";
  g_free(l);
  inbox = std::make_shared<Inbox>(label);
}

DataChannel::Impl::~Impl() {
  // Others, such as a ChannelDirectory, may keep the channel alive after this object, so its
  // handlers are removed explicitly, which also frees their bridges.
  for (gulong id : signal_ids) g_signal_handler_disconnect(channel, id);
  g_object_unref(channel);
}

// Separate from the constructor because weak_from_this() is empty until a shared_ptr owns the
// object.
void DataChannel::Impl::connect_signals() {
  auto connect = [this](const char* sig, GCallback cb) {
    auto* b = new ChannelBridge{weak_from_this(), strand, max_message_size, label, inbox};
    signal_ids.push_back(g_signal_connect_data(channel, sig, cb, b, delete_bridge, GConnectFlags(0)));
  };
  connect("on-open", G_CALLBACK(on_open_cb));
  connect("on-close", G_CALLBACK(on_close_cb));
  connect("on-error", G_CALLBACK(on_error_cb));
  connect("on-message-string", G_CALLBACK(on_string_cb));
  connect("on-message-data", G_CALLBACK(on_data_cb));
}

void DataChannel::Impl::clear_handlers() {
  // Destroying a handler destroys what it captured, which may call back into this channel and need
  // `mu`.
  std::function<void(DataChannel&)> a, b;
  std::function<void(DataChannel&, Message)> c;
  {
    std::lock_guard lk(mu);
    a.swap(on_open);
    b.swap(on_close);
    c.swap(on_message);
  }
  // The handlers are destroyed here, outside the lock.
}

DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const { return impl_->label; }

DataChannelState DataChannel::state() const {
  GstWebRTCDataChannelState s{};
  g_object_get(impl_->channel, "ready-state", &s, nullptr);
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::Closed;
    default: return DataChannelState::Connecting;
  }
}

Status DataChannel::send_text(std::string_view text) {
  // The text is sent as a C string, which would end silently at the first NUL.
  if (text.find('\0') != std::string_view::npos) return fail("text message holds a NUL character");
  if (text.size() > impl_->max_message_size)
    return fail("message of {} bytes is over the limit of {} bytes", text.size(), impl_->max_message_size);
  std::string copy(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &err))
    return fail(take_error(err, "send failed"));
  return {};
}

Status DataChannel::send_binary(std::span<const std::uint8_t> data) {
  if (data.size() > impl_->max_message_size)
    return fail("message of {} bytes is over the limit of {} bytes", data.size(), impl_->max_message_size);
  // g_bytes_new copies the data, so the caller's span need not outlive the call.
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(impl_->channel, bytes, &err);
  g_bytes_unref(bytes);
  if (!ok) return fail(take_error(err, "send failed"));
  return {};
}

std::uint64_t DataChannel::buffered_amount() const {
  guint64 v = 0;
  g_object_get(impl_->channel, "buffered-amount", &v, nullptr);
  return v;
}

void DataChannel::close() { gst_webrtc_data_channel_close(impl_->channel); }

void DataChannel::on_open(std::function<void(DataChannel&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->on_open = std::move(fn);
}

void DataChannel::on_close(std::function<void(DataChannel&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->on_close = std::move(fn);
}

// A message whose task runs while no handler is set is discarded, not kept for a later one.
void DataChannel::on_message(std::function<void(DataChannel&, Message)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->on_message = std::move(fn);
}

void DataChannel::clear_handlers() { impl_->clear_handlers(); }

void DataChannel::set_inbox_limit(std::size_t bytes) { impl_->inbox->limit.store(bytes); }

std::size_t DataChannel::inbox_bytes() const { return impl_->inbox->bytes.load(); }

void DataChannel::set_receive_budget(ReceiveBudget budget) { impl_->inbox->set_budget(std::move(budget)); }

std::uint64_t DataChannel::shed_messages() const { return impl_->inbox->shed.load(); }

// ---- The receive side inside the stack ----------------------------------------------------------

void Inbox::set_budget(ReceiveBudget b) {
  std::lock_guard lk(budget_mu_);
  budget_ = std::move(b);
  // Starts with one second's worth of tokens, so a first burst of up to `per_second` messages
  // passes.
  tokens_ = static_cast<double>(budget_.per_second);
  refilled_ = std::chrono::steady_clock::now();
}

bool Inbox::stack_admit(GstBuffer* buffer) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  bool log_flood = false;
  std::size_t per_second = 0, max_in_stack = 0;
  std::uint64_t shed_so_far = 0;
  {
    std::lock_guard lk(budget_mu_);
    const ReceiveBudget& budget = budget_;
    per_second = budget.per_second;
    max_in_stack = budget.max_in_stack;
    // This bound holds for messages that `droppable` would spare as well. Tokens are neither
    // refilled nor spent here; the elapsed time is credited at the next refill.
    bool over = budget.max_in_stack != 0 && in_stack.load() >= budget.max_in_stack;
    if (!over && budget.per_second != 0) {
      const double rate = static_cast<double>(budget.per_second);
      // At 100 per second, 50 ms add 5 tokens; after 3 idle seconds the count stops at 100, not
      // 300.
      tokens_ = std::min(rate, tokens_ + duration<double>(now - refilled_).count() * rate);
      refilled_ = now;
      if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
      } else if (budget.droppable) {
        // Out of tokens, the content decides: a message that `droppable` spares passes without
        // spending a token, and so does a buffer that cannot be mapped.
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
          over = budget.droppable(std::span<const std::uint8_t>(map.data, map.size));
          gst_buffer_unmap(buffer, &map);
        }
      } else {
        over = true;
      }
    }
    if (!over) {
      in_stack.fetch_add(1);
      return true;
    }
    // Each drop moves last_shed_, so a steady flood logs once at its start, and again only after
    // more than a second without drops.
    log_flood = !last_shed_ || now - *last_shed_ > seconds(1);
    last_shed_ = now;
    shed_so_far = shed.fetch_add(1) + 1;
  }
  if (log_flood)
    kLog.warn("data channel over its receive budget, messages dropped",
              {{"label", label}, {"per_second", per_second}, {"in_stack", in_stack.load()},
               {"max_in_stack", max_in_stack}, {"dropped_before", shed_so_far - 1}});
  return false;
}

void Inbox::stack_delivered() {
  // Stops at zero because messages the probe let through uncounted are delivered too. A plain
  // subtraction would wrap to a huge count, and max_in_stack would then refuse everything.
  std::size_t n = in_stack.load();
  while (n != 0 && !in_stack.compare_exchange_weak(n, n - 1)) {
  }
}

ChannelDirectory::~ChannelDirectory() { clear(); }

void ChannelDirectory::clear() {
  decltype(entries_) gone;
  {
    std::lock_guard lk(mu_);
    gone.swap(entries_);
  }
  // Released outside the lock, since dropping the last reference finalizes the channel and runs
  // its closures' cleanup.
  for (auto& e : gone) g_object_unref(e.first);
}

void ChannelDirectory::add(GstWebRTCDataChannel* channel, std::shared_ptr<Inbox> inbox) {
  std::lock_guard lk(mu_);
  entries_.emplace_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)), std::move(inbox));
}

std::shared_ptr<Inbox> ChannelDirectory::find(int stream_id) {
  std::lock_guard lk(mu_);
  for (auto& [channel, inbox] : entries_) {
    gint id = -1;
    // Asked afresh on each search because a channel may be added before it has its stream id.
    g_object_get(channel, "id", &id, nullptr);
    if (id == stream_id) return inbox;
  }
  return nullptr;
}

namespace {

// The payload protocol of the channel establishment messages: never dropped.
constexpr guint32 kDcepPpid = 50;

struct StreamProbe {
  std::shared_ptr<ChannelDirectory> directory;
  int stream_id;
  std::shared_ptr<Inbox> inbox;  // found on the first message after the channel has its id
};

GstPadProbeReturn on_stream_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* p = static_cast<StreamProbe*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
  if (!meta || meta->ppid == kDcepPpid) return GST_PAD_PROBE_OK;
  // A failed search is not remembered, so the next message tries again; until then messages pass
  // uncounted.
  if (!p->inbox) p->inbox = p->directory->find(p->stream_id);
  if (!p->inbox) return GST_PAD_PROBE_OK;
  // A dropped buffer never reaches the channel's signal, which is why stack_admit() counts only
  // what it lets through.
  return p->inbox->stack_admit(buffer) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

void on_sctp_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  gchar* name = gst_pad_get_name(pad);
  unsigned id = 0;
  // The pad's name carries the stream id: "src_7" is stream 7. Other source pads get no probe.
  const bool stream = name && std::sscanf(name, "src_%u", &id) == 1;
  g_free(name);
  if (!stream) return;
  auto& directory = *static_cast<std::shared_ptr<ChannelDirectory>*>(data);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_stream_buffer,
                    new StreamProbe{directory, static_cast<int>(id), nullptr},
                    [](gpointer d) { delete static_cast<StreamProbe*>(d); });
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  // Compares the factory's name, since an element's own name can differ from one instance to the
  // next.
  if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "sctpdec") != 0) return;
  auto& directory = *static_cast<std::shared_ptr<ChannelDirectory>*>(data);
  g_signal_connect_data(element, "pad-added", G_CALLBACK(on_sctp_pad_added),
                        new std::shared_ptr<ChannelDirectory>(directory),
                        [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<ChannelDirectory>*>(d); },
                        GConnectFlags(0));
}

}  // namespace

// Sees elements added at any depth, but only from this call on. The returned id disconnects this
// watch; decoders already found keep their own handler and directory reference.
gulong watch_sctp_streams(GstElement* pipeline, std::shared_ptr<ChannelDirectory> directory) {
  return g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(on_element_added),
                               new std::shared_ptr<ChannelDirectory>(std::move(directory)),
                               [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<ChannelDirectory>*>(d); },
                               GConnectFlags(0));
}

}  // namespace vorlan::platform::webrtc
