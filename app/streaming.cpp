/*
 * Captures a monitor, encodes its frames and writes the samples to a video sink, with telemetry
 * along the way. Streamer::start brings up the capture, waits for a first frame to learn the size,
 * builds an encoder for it and spawns the loop task. From then on the loop alone uses the frame
 * receiver, the encoder and the counters, and hands heavy work to the blocking pool one job at a
 * time. A shared cancellation token ends it; its final stats travel through a one-shot channel to
 * Streamer::stop, which must run before destruction if those stats are wanted.
 */
#include "app/streaming.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <variant>

#include <boost/asio/steady_timer.hpp>

#include "app/mf_encoder/encoder.h"
#include "app/webrtc_peer.h"
#include "platform/log/log.h"
#include "platform/runtime/utf8.h"

namespace vorlan {

namespace {
inline constexpr platform::log::Target kLog{"vorlan_app_lib::streaming"};
inline constexpr platform::log::Target kPerfLog{"vorlan-perf"};
namespace rt = platform::runtime;
namespace asio = boost::asio;
using platform::fail;
using platform::Result;
using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

// A sample's duration is the time since the one before it; the first has none, so it gets about
// one frame at 30 fps.
constexpr auto kFirstSampleDuration = std::chrono::milliseconds(33);

// Runs `fn` on the blocking pool and resumes the caller with its result, through a one-slot
// channel. (The kit's spawn_blocking keeps a lambda that owns an executor inside its co_await
// expression, which GCC 12 destroys twice; this path keeps every owning object out of it.)
template <class R>
rt::Task<std::optional<R>> offload(asio::thread_pool& pool, std::function<R()> fn) {
  auto channel = rt::oneshot<R>();
  rt::Sender<R> tx = std::move(channel.first);
  rt::Receiver<R> rx = std::move(channel.second);
  // The job owns the sender. If `fn` throws, nothing is sent, the sender goes away with the job
  // and the waiting side gets an empty optional, which the callers turn into an error.
  asio::post(pool, [tx = std::move(tx), fn = std::move(fn)]() mutable {
    try {
      tx.try_send(fn());
    } catch (const std::exception& e) {
      kLog.error("blocking job failed", {{"panic", e.what()}});
    }
  });
  auto receiving = rx.recv();
  co_return co_await std::move(receiving);
}

// Decimal digits with one optional leading "+", as an unsigned 32-bit number.
std::optional<std::uint32_t> parse_u32(const char* v) {
  // Null, empty, a lone "+", a sign or space elsewhere and values above 4294967295 all give no
  // number. "+30" gives 30, while "++30" fails on the second sign. The digit check comes before
  // from_chars because that call would stop quietly at the first bad character.
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

// JSON has no NaN or infinity, so these become null. A plain widening of 0.1f would print as
// 0.10000000149011612; going through the shortest text gives 0.1. That text is far shorter than
// the buffer, which leaves room for the terminator that strtod needs.
platform::json::Json float_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  // The shortest text that reads back as this 32-bit value, widened without new digits.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

// The back ends: tier and how to build one at a given size.
using BuildBackend = Result<std::unique_ptr<VideoEncoder>> (*)(std::uint32_t w, std::uint32_t h, const EncoderSettings& s);
// One row per back end, so that an encoder can be built again later from the back end's identity
// alone. The builders capture nothing, which lets them convert to plain function pointers and the
// table be constexpr.
struct BackendRow {
  EncoderBackend backend;
  const char* tier;
  BuildBackend build;
};
// Turns the result of a concrete encoder type into one of the base type, so every builder has the
// signature that BuildBackend asks for. An error passes through unchanged.
template <class Made>
Result<std::unique_ptr<VideoEncoder>> as_encoder(Made made) {
  if (!made) return fail(std::move(made.error()));
  return std::unique_ptr<VideoEncoder>(std::move(*made));
}
constexpr BackendRow kBackends[] = {
    {EncoderBackend::MfAsyncHw, "hw",
     [](std::uint32_t w, std::uint32_t h, const EncoderSettings& s) {
       return as_encoder(MfEncoder::create_hw(w, h, s.bitrate_bps, s.fps));
     }},
    {EncoderBackend::MfSync, "sw",
     [](std::uint32_t w, std::uint32_t h, const EncoderSettings& s) {
       return as_encoder(MfEncoder::create(w, h, s.bitrate_bps, s.fps));
     }},
    {EncoderBackend::OpenH264, "sw",
     [](std::uint32_t w, std::uint32_t h, const EncoderSettings& s) { return build_openh264_encoder(w, h, s); }},
};
const BackendRow& backend_row(EncoderBackend b) {
  for (const auto& row : kBackends)
    if (row.backend == b) return row;
  // A value with no row of its own falls back to the last one, OpenH264, so the order of the table
  // matters here.
  return kBackends[std::size(kBackends) - 1];
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {
// Lets the loop write to a WebRTC peer through the VideoSink interface. It shares ownership of the
// peer, so the peer lives at least as long as the sink.
class PeerVideoSink final : public VideoSink {
 public:
  explicit PeerVideoSink(std::shared_ptr<WebRtcPeer> peer) : peer_(std::move(peer)) {}
  platform::Status write_sample(std::vector<std::uint8_t> data, std::chrono::nanoseconds duration) override {
    return peer_->write_sample(std::move(data), duration);
  }
  // Hands out the peer's own flag, not a copy of its value: the loop clears the same atomic that
  // the peer side sets.
  std::shared_ptr<std::atomic<bool>> keyframe_requested() override { return peer_->keyframe_requested; }

 private:
  std::shared_ptr<WebRtcPeer> peer_;
};
}  // namespace

// No peer gives no sink, not a sink around null. The loop tests for a missing sink and reports
// each write to it as failed.
std::shared_ptr<VideoSink> peer_video_sink(std::shared_ptr<WebRtcPeer> peer) {
  if (!peer) return nullptr;
  return std::make_shared<PeerVideoSink>(std::move(peer));
}

EncoderSettings resolve_encoder_settings(bool hw_tier) {
  return resolve_encoder_settings(load_bandwidth_profile(), hw_tier, [](const char* n) { return std::getenv(n); });
}

// The preset gives the base values and the environment may then replace either one, even for a
// manual profile. `hw_tier` changes the numbers of the Auto preset only. The lookup is a parameter
// so that a caller can supply its own variables or, with an empty function, none.
EncoderSettings resolve_encoder_settings(const BandwidthProfile& p, bool hw_tier, const EnvLookup& env) {
  using P = BandwidthProfile::Preset;
  std::uint32_t fps = 20, kbps = 2000;
  switch (p.preset) {
    case P::Auto:
      fps = hw_tier ? 30 : 20;
      kbps = hw_tier ? 4000 : 2000;
      break;
    case P::Low:
      fps = 15;
      kbps = 800;
      break;
    case P::Medium:
      fps = 20;
      kbps = 2000;
      break;
    case P::High:
      fps = 30;
      kbps = 4000;
      break;
    case P::Manual:
      // Manual values are limited here as well as in the command that stores them, because a
      // loaded profile need not have come through that command.
      fps = p.fps == 0 ? 1 : std::min<std::uint32_t>(p.fps, 120);
      kbps = std::min<std::uint32_t>(std::max<std::uint32_t>(p.bitrate_kbps, 100), 50000);
      break;
  }
  if (env) {
    // A value outside the range is ignored, not clamped: 200 fps leaves the preset's rate in
    // place, whereas a manual profile with 200 would be held to 120.
    if (auto v = parse_u32(env("VORLAN_ENCODER_FPS")); v && *v >= 1 && *v <= 120) fps = *v;
    if (auto v = parse_u32(env("VORLAN_ENCODER_BITRATE_KBPS")); v && *v >= 100 && *v <= 50000) kbps = *v;
  }
  if (p.preset != P::Auto)
    kLog.info("bandwidth profile applied",
              {{"preset", debug_string(p)}, {"fps", fps}, {"bitrate_kbps", kbps}, {"hw_tier", hw_tier}});
  // The GOP is two seconds of frames with a floor of 10: 30 fps gives 60, 15 fps gives 30, and 3
  // fps gives 10 instead of 6. The bitrate changes from kbps to bits per second; the 50000 limit
  // keeps that product well within 32 bits.
  return EncoderSettings{fps, kbps * 1000, std::max<std::uint32_t>(2 * fps, 10)};
}

// Null, empty, invalid UTF-8 and "mf" all give the default choice without a remark. Other
// unrecognised text gives the same default but sets `unknown`, so that the caller can log a
// warning. Matching is exact, case included.
EncoderChoice parse_encoder_request(const char* value) {
  EncoderChoice c;
  if (!value) return c;
  const std::string_view v(value);
  if (!platform::utf8::is_valid(v) || v.empty() || v == "mf") return c;
  if (v == "mf-hw") return EncoderChoice{EncoderRequest::MfHw, "mf-hw", false};
  if (v == "mf-sync") return EncoderChoice{EncoderRequest::MfSync, "mf-sync", false};
  if (v == "openh264") return EncoderChoice{EncoderRequest::OpenH264, "openh264", false};
  c.unknown = true;
  return c;
}

namespace {

// Takes the tier from the back end table, so the label and the settings are the only parts each
// caller must keep in step with the encoder it built.
BuiltEncoder built(std::unique_ptr<VideoEncoder> e, EncoderBackend backend, std::string label,
                   const EncoderSettings& s) {
  BuiltEncoder b;
  b.encoder = std::move(e);
  b.backend = backend;
  b.tier = backend_row(backend).tier;
  b.label = std::move(label);
  b.settings = s;
  return b;
}

void log_mf_ready(bool hw, const std::string& backend, const MfEncoder& e, const EncoderSettings& s) {
  kLog.info(hw ? "Media Foundation HW encoder hazır" : "Media Foundation sync encoder hazır",
            {{"backend", backend}, {"encoder", e.name()}, {"fps", s.fps}, {"bitrate_bps", s.bitrate_bps}});
}

}  // namespace

// The default request tries hardware, then the synchronous Media Foundation encoder, then
// OpenH264, and fails only when the last one does. A request for a named back end has no fallback:
// its failure is the answer. The label records which path was taken.
Result<BuiltEncoder> build_encoder(const EncoderChoice& choice, std::uint32_t width, std::uint32_t height) {
  switch (choice.request) {
    case EncoderRequest::Mf: {
      auto settings = resolve_encoder_settings(true);
      auto hw = MfEncoder::create_hw(width, height, settings.bitrate_bps, settings.fps);
      if (hw) {
        log_mf_ready(true, "mf(auto→hw)", **hw, settings);
        return built(std::move(*hw), EncoderBackend::MfAsyncHw, "mf(auto→hw)", settings);
      }
      kLog.warn("MF HW async bulunamadı, sync path denenecek", {{"error", hw.error()}});
      // The settings are resolved again because the Auto preset asks less of software: 30 fps at
      // 4000 kbps becomes 20 fps at 2000 kbps. OpenH264 below reuses these, being a software
      // encoder too.
      settings = resolve_encoder_settings(false);
      auto sync = MfEncoder::create(width, height, settings.bitrate_bps, settings.fps);
      if (sync) {
        log_mf_ready(false, "mf(auto→sync)", **sync, settings);
        return built(std::move(*sync), EncoderBackend::MfSync, "mf(auto→sync)", settings);
      }
      kLog.warn("MF sync bulunamadı, OpenH264'e düşülüyor", {{"error", sync.error()}});
      auto sw = build_openh264_encoder(width, height, settings);
      if (!sw) return fail(std::move(sw.error()));
      return built(std::move(*sw), EncoderBackend::OpenH264, "mf(auto→openh264)", settings);
    }
    case EncoderRequest::MfHw: {
      auto settings = resolve_encoder_settings(true);
      auto hw = MfEncoder::create_hw(width, height, settings.bitrate_bps, settings.fps);
      if (!hw) return fail(std::move(hw.error()).context("mf-hw istendi ama async HW MFT bulunamadı"));
      log_mf_ready(true, "mf-hw", **hw, settings);
      return built(std::move(*hw), EncoderBackend::MfAsyncHw, "mf-hw", settings);
    }
    case EncoderRequest::MfSync: {
      auto settings = resolve_encoder_settings(false);
      auto sync = MfEncoder::create(width, height, settings.bitrate_bps, settings.fps);
      if (!sync) return fail(std::move(sync.error()).context("mf-sync istendi ama sync MFT bulunamadı"));
      log_mf_ready(false, "mf-sync", **sync, settings);
      return built(std::move(*sync), EncoderBackend::MfSync, "mf-sync", settings);
    }
    case EncoderRequest::OpenH264: {
      auto settings = resolve_encoder_settings(false);
      auto sw = build_openh264_encoder(width, height, settings);
      if (!sw) return fail(std::move(sw.error()));
      return built(std::move(*sw), EncoderBackend::OpenH264, "openh264", settings);
    }
  }
  return fail("unknown encoder request");
}

// ---------------------------------------------------------------------------------------------

std::string StreamStats::debug() const {
  // Doubled braces are fmt's escape for literal ones, so the text reads StreamStats {
  // frames_encoded: 3, ... }.
  return fmt::format("StreamStats {{ frames_encoded: {}, frames_sent: {}, keyframes: {}, bytes_sent: {} }}",
                     frames_encoded, frames_sent, keyframes, bytes_sent);
}

platform::json::Json PerfTelemetry::to_json() const {
  platform::json::Json j = platform::json::Json::object();
  j["backendLabel"] = backend_label;
  j["tier"] = tier;
  j["width"] = width;
  j["height"] = height;
  j["targetFps"] = target_fps;
  j["targetBitrateKbps"] = target_bitrate_kbps;
  // The float fields go through float_json, which keeps widened digits and non-finite numbers out
  // of the JSON.
  j["encodeMsAvg"] = float_json(encode_ms_avg);
  j["encodeMsPeak"] = float_json(encode_ms_peak);
  j["fps"] = float_json(fps);
  j["kbps"] = float_json(kbps);
  j["framesEncoded"] = frames_encoded;
  j["framesSent"] = frames_sent;
  j["keyframes"] = keyframes;
  j["bytesSent"] = bytes_sent;
  return j;
}

// The rates come from the window since the last tick, while the frame, keyframe and byte counters
// are totals for the whole stream. With 60 samples and 1000000 bytes in 2 seconds the result is 30
// fps and 4000 kbps, a kilobit being 1000 bits.
PerfTelemetry compute_perf(const std::string& label, const std::string& tier, std::uint32_t width,
                           std::uint32_t height, std::uint32_t target_fps, std::uint32_t target_kbps,
                           const TelemetryWindow& w, const StreamStats& stats, double seconds) {
  // The floor of one millisecond avoids a division by zero when two readings fall on the same
  // instant.
  const double secs = std::max(seconds, 0.001);
  PerfTelemetry p;
  p.backend_label = label;
  p.tier = tier;
  p.width = width;
  p.height = height;
  p.target_fps = target_fps;
  p.target_bitrate_kbps = target_kbps;
  // A window without encodes reports 0, not the NaN that 0 / 0 would give.
  p.encode_ms_avg = w.encode_count == 0 ? 0.0f : w.encode_ms_sum / static_cast<float>(w.encode_count);
  p.encode_ms_peak = w.encode_ms_peak;
  p.fps = static_cast<float>(double(w.samples) / secs);
  p.kbps = static_cast<float>(double(w.bytes) * 8.0 / 1000.0 / secs);
  p.frames_encoded = stats.frames_encoded;
  p.frames_sent = stats.frames_sent;
  p.keyframes = stats.keyframes;
  p.bytes_sent = stats.bytes_sent;
  return p;
}

// An event without a payload tells the listener to drop its figures. A failed emit is only logged,
// since the stream's own result must not depend on it.
void emit_perf_clear(const EventEmitter& app) {
  if (!app) return;
  auto st = app("app:perf", std::nullopt);
  if (!st) kLog.debug("app:perf clear emit hatası (ignoring)", {{"error", st.error()}});
}

// ---------------------------------------------------------------------------------------------

std::uint32_t even_size(std::uint32_t v) { return v + (v & 1u); }

// Grows an odd width or height by one and fills the new column and row with copies of the edge
// pixels, so that no dark line appears. Pixels are 4 bytes: a 5x3 frame has rows of 20 bytes and
// becomes 6x4 with rows of 24. An even frame is returned as it is.
CapturedFrame pad_to_even(const CapturedFrame& f) {
  const std::uint32_t ew = even_size(f.width), eh = even_size(f.height);
  if (ew == f.width && eh == f.height) return f;
  CapturedFrame out;
  out.width = ew;
  out.height = eh;
  out.timestamp_ms = f.timestamp_ms;
  // A buffer that does not match its stated size must not reach the copies below, which would read
  // past its end. The multiplication starts in size_t so that large sizes do not wrap at 32 bits.
  if (f.width == 0 || f.height == 0 || f.pixels.size() != std::size_t(f.width) * f.height * 4) {
    out.pixels = f.pixels;  // the encoder reports what is wrong with it
    out.width = f.width;
    out.height = f.height;
    return out;
  }
  const std::size_t src_row = std::size_t(f.width) * 4, dst_row = std::size_t(ew) * 4;
  out.pixels.resize(dst_row * eh);
  for (std::uint32_t y = 0; y < f.height; ++y) {
    std::uint8_t* d = out.pixels.data() + y * dst_row;
    std::memcpy(d, f.pixels.data() + y * src_row, src_row);
    // Repeats the row's last pixel. It reads from the output row, so it has to come after the copy
    // of that row.
    if (ew != f.width) std::memcpy(d + src_row, d + src_row - 4, 4);
  }
  // Copies the last output row, which is already widened, so the new corner pixel is filled as
  // well.
  if (eh != f.height)
    std::memcpy(out.pixels.data() + std::size_t(f.height) * dst_row,
                out.pixels.data() + std::size_t(f.height - 1) * dst_row, dst_row);
  return out;
}

namespace {

using EncodeResult = Result<std::optional<EncodedFrame>>;

// The jobs own what they use: should the waiting task be torn down, a job still running on the
// pool must not touch its frame.
rt::Task<EncodeResult> run_encode(asio::thread_pool* pool, std::shared_ptr<VideoEncoder> encoder,
                                  std::shared_ptr<const CapturedFrame> frame) {
  // Without a pool the encoder runs inline and holds up the calling executor until it is done.
  if (!pool) co_return encoder->encode(*frame);
  std::function<EncodeResult()> fn = [encoder, frame] { return encoder->encode(*frame); };
  auto job = offload(*pool, std::move(fn));
  auto r = co_await std::move(job);
  if (!r) co_return fail("encoder job failed");
  co_return std::move(*r);
}

// The same pattern as run_encode: inline without a pool, otherwise on it. The job holds its own
// copy of `rebuild`, so it does not depend on the waiting coroutine's frame.
rt::Task<Result<std::unique_ptr<VideoEncoder>>> run_rebuild(asio::thread_pool* pool, EncoderRebuild rebuild,
                                                            std::uint32_t w, std::uint32_t h) {
  if (!pool) co_return rebuild(w, h);
  using R = Result<std::unique_ptr<VideoEncoder>>;
  std::function<R()> fn = [rebuild, w, h] { return rebuild(w, h); };
  auto job = offload(*pool, std::move(fn));
  auto r = co_await std::move(job);
  if (!r) co_return fail("encoder job failed");
  co_return std::move(*r);
}

// Takes the next frame into `pending` (or notes the end of the channel), so that a frame taken
// while another wait wins the race is kept, not lost.
rt::Task<void> recv_into(FrameReceiver& rx, std::optional<CapturedFrame>& pending, bool& closed) {
  auto f = co_await rx.recv();
  if (f)
    pending = std::move(*f);
  else
    closed = true;
}

// The state of one running stream. It is driven by a single coroutine that awaits each encode or
// rebuild before it goes on, so the members need no lock and two jobs never use the encoder
// together. It keeps a reference to its inputs, which must outlive it.
class Loop {
 public:
  explicit Loop(LoopInputs& in) : in_(in), encoder_(std::move(in.encoder)), width_(in.width), height_(in.height) {}

  rt::Task<Result<StreamStats>> run() {
    auto ex = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    last_tick_ = start;
    next_tick_ = start + in_.timing.tick;  // the first tick of the interval is consumed now
    last_perf_log_ = start;
    // Clears requests raised before anything was encoded; only those that arrive from here on lead
    // to a forced keyframe.
    if (in_.keyframe_requested) in_.keyframe_requested->exchange(false);

    {
      auto first = std::make_shared<const CapturedFrame>(std::move(in_.first_frame));
      auto encoding = encode(std::move(first));
      auto r = co_await std::move(encoding);
      // An error on the first frame ends the stream with that error. Later ones, in handle_frame,
      // only cost the frame.
      if (!r) co_return fail(std::move(r.error()));
      // An encoder may accept a frame and give nothing back yet; the empty optional is not an
      // error and nothing is sent.
      if (*r) send(std::move(**r));
    }

    std::optional<CapturedFrame> pending;
    bool closed = false;
    // Each pass does one thing and starts over, in a fixed order: cancellation, a due tick, a
    // frame, the end of the channel, and only then a wait. A steady supply of frames can therefore
    // delay neither a stop nor the telemetry by more than the work in hand.
    for (;;) {
      if (in_.token.is_cancelled()) {
        kLog.info("cancellation geldi, streaming loop sonlanıyor", {{"stats", stats_.debug()}});
        co_return stats_;
      }
      const auto now = Clock::now();
      if (now >= next_tick_) {
        tick(now);
        continue;
      }
      // A frame that the wait below has already taken must be handled first; receiving here
      // without the test would overwrite it.
      if (!pending && !closed) {
        if (auto f = in_.frames.try_recv()) pending = std::move(*f);
      }
      if (pending) {
        CapturedFrame frame = std::move(*pending);
        pending.reset();
        auto handling = handle_frame(std::move(frame));
        co_await std::move(handling);
        continue;
      }
      // The last sender can queue a frame and go between the try_recv above and this test, so the
      // queue is read once more before the loop ends. Frames still queued are drained one per pass
      // this way.
      if (closed || in_.frames.senders_gone()) {
        if (auto f = in_.frames.try_recv()) {  // queued before the last sender went
          pending = std::move(*f);
          continue;
        }
        kLog.info("capture kanalı kapandı, streaming loop sonlanıyor", {{"stats", stats_.debug()}});
        co_return stats_;
      }
      // The timer is set to the absolute time of the next tick, so waking early for a frame does
      // not push the tick back.
      asio::steady_timer timer(ex, next_tick_);
      auto cancelled = in_.token.cancelled();
      auto ticked = timer.async_wait(asio::use_awaitable);
      // `pending` and `closed` live outside the wait, so what the receive stored is still there
      // whichever operand finished first. The next pass looks at them and not at which one won.
      auto received = recv_into(in_.frames, pending, closed);
      try {
        co_await (std::move(cancelled) || std::move(ticked) || std::move(received));
      } catch (const boost::system::system_error&) {
        // An operand that lost the race reports its cancellation; the checks above decide.
      }
    }
  }

 private:
  // Encodes on the blocking pool (the frame's pixels go when the job is done with them).
  rt::Task<EncodeResult> encode(std::shared_ptr<const CapturedFrame> frame) {
    // Started before the job is created, so that the hand-over to the pool is part of the measured
    // time.
    const auto t0 = Clock::now();
    auto job = run_encode(in_.blocking_pool, encoder_, std::move(frame));
    auto r = co_await std::move(job);
    const float ms = std::chrono::duration<float, std::milli>(Clock::now() - t0).count();
    window_.encode_ms_sum += ms;
    window_.encode_count += 1;
    window_.encode_ms_peak = std::max(window_.encode_ms_peak, ms);
    co_return r;
  }

  // Padding comes before the size comparison because the encoder was built for even sizes. A
  // 1365x767 monitor gives 1366x768 frames, which match the encoder; compared unpadded, each of
  // them would ask for a rebuild.
  rt::Task<void> handle_frame(CapturedFrame frame) {
    if ((frame.width | frame.height) & 1u) frame = pad_to_even(frame);
    // Without a rebuild function a frame of another size goes to the current encoder, and any
    // error it gives costs that frame only.
    if ((frame.width != width_ || frame.height != height_) && in_.rebuild) {
      auto rebuilding = rebuild_for(frame.width, frame.height);
      if (!co_await std::move(rebuilding)) co_return;
    }
    // The exchange reads and clears in one step, so a request that arrives just after it stays set
    // for the next frame. It is done after the rebuild so that the request reaches the new
    // encoder, and a skipped frame leaves it pending.
    if (in_.keyframe_requested && in_.keyframe_requested->exchange(false)) {
      kLog.debug("RTCP keyframe request → encoder.force_keyframe()");
      encoder_->force_keyframe();
    }
    auto encoding = encode(std::make_shared<const CapturedFrame>(std::move(frame)));
    auto r = co_await std::move(encoding);
    if (!r) {
      kLog.warn("encode hatası — frame atlandı", {{"error", r.error()}});
      co_return;
    }
    if (*r) send(std::move(**r));
  }

  // A new monitor size: an encoder of the same back end and settings for it. False when the
  // frame is to be skipped.
  rt::Task<bool> rebuild_for(std::uint32_t w, std::uint32_t h) {
    const auto now = Clock::now();
    // Only a repeat of the size that failed last is held back; another size is tried at once.
    // Without this, an encoder that cannot be built would be attempted again for each captured
    // frame.
    if (failed_size_ == std::pair{w, h} && now - last_rebuild_attempt_ < in_.timing.rebuild_retry) co_return false;
    last_rebuild_attempt_ = now;
    kLog.info("monitör boyutu değişti, encoder yeniden kuruluyor",
              {{"from", fmt::format("{}x{}", width_, height_)}, {"to", fmt::format("{}x{}", w, h)}});
    auto job = run_rebuild(in_.blocking_pool, in_.rebuild, w, h);
    auto e = co_await std::move(job);
    if (!e) {
      kLog.warn("encoder yeniden kurulamadı — frame atlandı", {{"error", e.error()}});
      failed_size_ = std::pair{w, h};
      co_return false;
    }
    // The old encoder, width and height are replaced together and only after success. If the build
    // fails they still match each other, so frames of the old size can be encoded again should the
    // monitor go back to it.
    encoder_ = std::move(*e);
    width_ = w;
    height_ = h;
    failed_size_.reset();
    co_return true;
  }

  void send(EncodedFrame f) {
    const auto now = Clock::now();
    const auto duration = last_sample_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_sample_)
                                       : std::chrono::nanoseconds(kFirstSampleDuration);
    // The size is read here because the move into send_sample takes the data away.
    const std::size_t bytes = f.data.size();
    send_sample(std::move(f), duration);
    window_.samples += 1;
    window_.bytes += bytes;
    last_sample_ = now;
  }

  // A missing sink and a failed write are treated alike: a warning is logged, the sample is
  // dropped, the stream goes on and the totals stay as they were.
  void send_sample(EncodedFrame f, std::chrono::nanoseconds duration) {
    const std::size_t bytes = f.data.size();
    auto st = in_.peer ? in_.peer->write_sample(std::move(f.data), duration)
                       : platform::Status(fail("track.write_sample başarısız: no video track"));
    if (!st) {
      kLog.warn("write_sample başarısız — sample drop edildi", {{"error", st.error()}});
      return;
    }
    stats_.frames_encoded += 1;
    stats_.frames_sent += 1;
    stats_.bytes_sent += bytes;
    // Only the data was moved out of `f` above, so its keyframe mark can still be read here.
    if (f.is_keyframe) stats_.keyframes += 1;
    kLog.debug("sample track'e yazıldı", {{"bytes", bytes}, {"is_keyframe", f.is_keyframe}});
  }

  // Reports the window, empties it and sets the next tick. Rates use the time that really passed,
  // so a late tick does not inflate them. The schedule keeps its rhythm: with a one second tick
  // due at 5.0 and handled at 7.3, the next is 8.0. The interval must be above zero, or the
  // catch-up loop would not end.
  void tick(Clock::time_point now) {
    const double secs = std::chrono::duration<double>(now - last_tick_).count();
    const PerfTelemetry perf = compute_perf(in_.label, in_.tier, width_, height_, in_.target_fps, in_.target_kbps,
                                            window_, stats_, secs);
    window_ = TelemetryWindow{};
    last_tick_ = now;
    while (next_tick_ <= now) next_tick_ += in_.timing.tick;  // missed ticks are skipped
    // The log has its own, separately set interval but is checked only at ticks, so it cannot be
    // written more often than they come.
    if (now - last_perf_log_ >= in_.timing.perf_log) {
      kPerfLog.info("[vorlan-perf] tick", {{"backend", in_.label},
                                           {"tier", in_.tier},
                                           {"fps", perf.fps},
                                           {"enc_ms", perf.encode_ms_avg},
                                           {"enc_ms_peak", perf.encode_ms_peak},
                                           {"kbps", perf.kbps},
                                           {"frames", stats_.frames_encoded},
                                           {"keyframes", stats_.keyframes}});
      last_perf_log_ = now;
    }
    // Two tests are needed: the optional may be empty, and the emitter inside it may itself hold
    // no function.
    if (in_.app && *in_.app) {
      auto st = (*in_.app)("app:perf", perf.to_json());
      if (!st) kLog.debug("app:perf emit hatası (ignoring)", {{"error", st.error()}});
    }
  }

  LoopInputs& in_;
  std::shared_ptr<VideoEncoder> encoder_;
  std::uint32_t width_, height_;
  StreamStats stats_;
  TelemetryWindow window_;
  Clock::time_point last_tick_, next_tick_, last_perf_log_;
  // Empty until the first sample, which is how send knows to use the fixed first duration.
  std::optional<Clock::time_point> last_sample_;
  Clock::time_point last_rebuild_attempt_{};
  // The size whose last rebuild failed, or empty after a success. last_rebuild_attempt_ has a
  // meaning only while this is set.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> failed_size_;
};

}  // namespace

// `in` is taken by value and so lives in this coroutine's frame. Loop refers to it, and awaiting
// the run to its end here keeps both alive for as long as they are used.
rt::Task<Result<StreamStats>> streaming_loop(LoopInputs in) {
  Loop loop(in);
  auto running = loop.run();
  co_return co_await std::move(running);
}

// ---------------------------------------------------------------------------------------------

struct Streamer::State {
  std::optional<EventEmitter> app;
  rt::CancellationToken token;
  rt::CancellationToken finished;
  std::optional<ScreenCapture> capture;
  std::optional<rt::TaskHandle> task;
  rt::Receiver<Result<StreamStats>> result;
  asio::thread_pool* pool = nullptr;
  std::chrono::milliseconds stop_timeout{10'000};
};

Streamer::Streamer(std::unique_ptr<State> s) : s_(std::move(s)) {}
Streamer::Streamer(Streamer&&) noexcept = default;
// The current stream moves into a local, whose destructor shuts it down at the end of the block; a
// plain assignment of s_ would bypass that shutdown. Assigning an object to itself changes
// nothing.
Streamer& Streamer::operator=(Streamer&& o) noexcept {
  if (this != &o) {
    Streamer old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

// Needs a live state: after a move s_ is null and neither this nor finished() may be called.
const rt::CancellationToken& Streamer::token() const { return s_->token; }
const rt::CancellationToken& Streamer::finished() const { return s_->finished; }

namespace {

// The result is sent before `finished` is raised, so whoever wakes on that token finds the result
// already in the channel.
rt::Task<void> loop_task(LoopInputs in, rt::Sender<Result<StreamStats>> out, rt::CancellationToken finished) {
  auto running = streaming_loop(std::move(in));
  auto r = co_await std::move(running);
  out.try_send(std::move(r));
  finished.cancel();
}

rt::Task<Result<ScreenCapture>> start_capture(asio::thread_pool* pool, MonitorHandle monitor, FrameSender tx,
                                              CaptureOptions options) {
  if (!pool) co_return ScreenCapture::start(monitor, std::move(tx), options);
  // The sender is captured by copy because std::function needs a callable that can be copied.
  std::function<Result<ScreenCapture>()> fn = [monitor, tx, options] { return ScreenCapture::start(monitor, tx, options); };
  tx.reset();  // the job's copy is the capture's
  auto job = offload(*pool, std::move(fn));
  auto r = co_await std::move(job);
  if (!r) co_return fail("capture start job failed");
  co_return std::move(*r);
}

// On the pool, build_encoder also reads the profile and the environment there, not on the caller's
// thread.
rt::Task<Result<BuiltEncoder>> start_encoder(asio::thread_pool* pool, EncoderChoice choice, std::uint32_t w,
                                             std::uint32_t h) {
  if (!pool) co_return build_encoder(choice, w, h);
  std::function<Result<BuiltEncoder>()> fn = [choice, w, h] { return build_encoder(choice, w, h); };
  auto job = offload(*pool, std::move(fn));
  auto r = co_await std::move(job);
  if (!r) co_return fail("encoder build job failed");
  co_return std::move(*r);
}

// An encoder of the same back end, with the same settings, for another size.
EncoderRebuild rebuild_for(EncoderBackend backend, const EncoderSettings& s) {
  return [build = backend_row(backend).build, s](std::uint32_t w, std::uint32_t h) { return build(w, h, s); };
}

}  // namespace

// The order is dictated by what each step needs: the capture gives the first frame, the frame
// gives the size, the size gives the encoder, and the encoder's settings give the capture its
// frame rate. An error at any step is returned before the loop task exists.
rt::Task<Result<Streamer>> Streamer::start(std::optional<EventEmitter> app, std::shared_ptr<VideoSink> peer,
                                           rt::CancellationToken token, MonitorHandle monitor,
                                           StreamerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // (No structured bindings in coroutines: GCC 12 mishandles them.)
  auto channel = frame_channel();
  FrameSender tx = std::move(channel.first);
  FrameReceiver rx = std::move(channel.second);

  auto starting = start_capture(options.blocking_pool, std::move(monitor), std::move(tx), options.capture);
  auto capture = co_await std::move(starting);
  if (!capture) co_return fail(std::move(capture.error()).context("ScreenCapture başlatılamadı"));

  rt::spawn(ex, "watch_capture_cancel", watch_capture_cancel(token, capture->capture_halt()));

  // The first frame fixes the encoder's size. The wait ends with the token, or after its bound.
  std::optional<CapturedFrame> first;
  {
    bool closed = false;
    auto received = recv_into(rx, first, closed);
    auto cancelled = token.cancelled();
    auto timed_out = rt::sleep_for(options.first_frame_timeout);
    auto r = co_await (std::move(received) || std::move(cancelled) || std::move(timed_out));
    // The frame itself is tested before the winner of the race, so one that arrived together with
    // the timeout or the cancellation is still used. Without a frame, a closed channel is reported
    // first, then cancellation (index 1), and the timeout is what remains.
    if (!first) {
      if (closed) co_return fail("capture ilk frame gelmeden kapandı");
      if (r.index() == 1) co_return fail("ilk frame beklenirken streamer iptal edildi");
      co_return fail("capture ilk frame'i {} ms içinde vermedi", options.first_frame_timeout.count());
    }
  }

  const EncoderChoice choice = parse_encoder_request(std::getenv("VORLAN_ENCODER"));
  if (choice.unknown)
    kLog.warn("VORLAN_ENCODER bilinmeyen değer; default `mf`'e düşülüyor", {{"value", std::getenv("VORLAN_ENCODER")}});
  kLog.info("encoder backend seçildi", {{"backend", choice.logged_name}});

  // The encoder gets even dimensions, and the first frame is padded to match them. The loop pads
  // later frames by the same rule, so an odd monitor does not set off a rebuild.
  const std::uint32_t w = even_size(first->width), h = even_size(first->height);
  if (w != first->width || h != first->height) {
    kLog.info("monitör boyutu tek sayı, frame'ler çift boyuta dolduruluyor",
              {{"w", first->width}, {"h", first->height}});
    *first = pad_to_even(*first);
  }
  auto building = start_encoder(options.blocking_pool, choice, w, h);
  auto enc = co_await std::move(building);
  if (!enc) co_return fail(std::move(enc.error()));

  const EncoderSettings settings = enc->settings;
  kLog.info("streaming pipeline başlatılıyor", {{"w", w},
                                                {"h", h},
                                                {"backend", enc->label},
                                                {"fps", settings.fps},
                                                {"bitrate_kbps", settings.bitrate_bps / 1000},
                                                {"gop_size", settings.gop_size}});
  // The rate is known only now, since it depends on the back end that was really built. The
  // capture is told so that it matches what the encoder was set up for.
  capture->set_frame_rate(settings.fps);

  auto result_channel = rt::oneshot<Result<StreamStats>>();
  rt::Sender<Result<StreamStats>> result_tx = std::move(result_channel.first);
  rt::Receiver<Result<StreamStats>> result_rx = std::move(result_channel.second);
  LoopInputs in;
  in.app = app;
  // Must come before the move of `peer` on the next line, which leaves the pointer null.
  in.keyframe_requested = peer ? peer->keyframe_requested() : nullptr;
  in.peer = std::move(peer);
  in.token = token;
  in.frames = std::move(rx);
  in.first_frame = std::move(*first);
  in.label = enc->label;
  in.tier = enc->tier;
  in.width = w;
  in.height = h;
  in.target_fps = settings.fps;
  in.target_kbps = settings.bitrate_bps / 1000;
  in.encoder = std::move(enc->encoder);
  in.rebuild = rebuild_for(enc->backend, settings);
  in.blocking_pool = options.blocking_pool;
  in.timing = options.timing;
  // One copy goes to the task, which raises it, and the other is kept in the state for finished().
  rt::CancellationToken finished;
  auto handle = rt::spawn(ex, "streaming_loop", loop_task(std::move(in), std::move(result_tx), finished));

  auto state = std::make_unique<State>();
  state->finished = std::move(finished);
  state->app = std::move(app);
  state->token = std::move(token);
  state->capture = std::move(*capture);
  state->task = std::move(handle);
  state->result = std::move(result_rx);
  state->pool = options.blocking_pool;
  state->stop_timeout = options.stop_timeout;
  co_return Streamer(std::move(state));
}

// Ends the loop first, then the capture, and clears the telemetry last, so that no later tick can
// bring the figures back. A second call finds the task, capture and emitter already taken and
// answers empty stats.
rt::Task<Result<StreamStats>> Streamer::stop(bool clear_perf) {
  State& s = *s_;
  s.token.cancel();
  Result<StreamStats> result = StreamStats{};
  if (s.task) {
    rt::TaskHandle task = std::move(*s.task);
    s.task.reset();
    auto received = s.result.recv();
    auto timed_out = rt::sleep_for(s.stop_timeout);
    // Index 1 means the time ran out before the loop answered; the task is then aborted. An empty
    // answer at index 0 means the sender went away without a result.
    auto r = co_await (std::move(received) || std::move(timed_out));
    if (r.index() == 1) {
      task.abort();
      co_return fail("streamer task join hatası: {} ms içinde bitmedi", s.stop_timeout.count());
    }
    auto& got = std::get<0>(r);
    if (!got) co_return fail("streamer task join hatası: task panicked or was aborted");
    result = std::move(*got);
  }
  if (s.capture) {
    ScreenCapture capture = std::move(*s.capture);
    s.capture.reset();
    if (s.pool) {
      // std::function needs a callable that can be copied, so the capture is held through a shared
      // pointer instead of being moved into the lambda. The status of its stop is dropped: the
      // caller is answered with the loop's result.
      auto owned = std::make_shared<ScreenCapture>(std::move(capture));
      std::function<platform::Status()> fn = [owned] { return owned->stop(); };
      auto job = offload(*s.pool, std::move(fn));
      (void)co_await std::move(job);
    } else {
      (void)capture.stop();
    }
  }
  if (s.app) {
    EventEmitter app = std::move(*s.app);
    s.app.reset();
    if (clear_perf) emit_perf_clear(app);
  }
  co_return result;
}

// Covers a stream that was dropped without stop(). A moved-from or already stopped object has
// nothing left to do. A destructor cannot await, so the capture is stopped right here on the
// destroying thread, even when there is a pool, and the loop's stats are not collected.
Streamer::~Streamer() {
  if (!s_ || !s_->task) return;
  s_->token.cancel();
  if (s_->capture) {
    (void)s_->capture->stop();
    s_->capture.reset();
  }
  if (s_->app) {
    EventEmitter app = std::move(*s_->app);
    s_->app.reset();
    emit_perf_clear(app);
  }
  s_->task.reset();
}

}  // namespace vorlan
