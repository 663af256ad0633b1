/*
 * Turns raw monitor frames into packed, time-stamped BGRA buffers for the streaming loop.
 * `ScreenCapture::start` gives a `CaptureHandler` to a capture thread; the handler copies an
 * arriving frame, offers it to the channel without waiting and logs the rates about once a second
 * while frames come. One mutex guards its sender and counters against the close call and counter
 * reads. Capture ends through `stop`, through the halt flag that cancellation sets, or when the
 * handler finds the channel closed and requests a stop.
 */
#include "app/capture.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/monitor.h"
#include "platform/log/log.h"

namespace vorlan {

namespace {
inline constexpr platform::log::Target kLog{"vorlan_app_lib::capture"};
using platform::fail;
namespace pc = platform::capture;

constexpr auto kStopJoinTimeout = std::chrono::seconds(5);

// Copies `pixels` pixels and sets every alpha byte to 255.
void copy_opaque(std::uint8_t* dst, const std::uint8_t* src, std::size_t pixels) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // In a little-endian 32-bit lane the top byte is byte 3, the alpha, so OR-ing this mask sets
  // alpha and leaves the colours alone. The vector loop takes four pixels a round and the scalar
  // loop finishes the rest: 10 pixels are two rounds plus two single pixels.
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (; i + 4 <= pixels; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_or_si128(v, alpha));
  }
#endif
  for (; i < pixels; ++i) {
    std::memcpy(dst + i * 4, src + i * 4, 3);
    dst[i * 4 + 3] = 255;
  }
}

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

std::pair<FrameSender, FrameReceiver> frame_channel() {
  return platform::runtime::channel<CapturedFrame>(kFrameChannelCapacity);
}

// ---------------------------------------------------------------------------------------------

bool profile_value_enables(const char* value) {
  if (!value) return false;
  const std::string_view v(value);
  if (v == "1") return true;
  // With the length fixed at four, the indexing into "true" stays in range. "TRUE" and "True"
  // pass; "yes" and " true" do not.
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = v[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "true"[i]) return false;
  }
  return true;
}

bool profile_flag() {
  // The static initializer runs once even when threads race to it, so the variable is read and the
  // notice logged a single time.
  static const bool flag = [] {
    const bool on = profile_value_enables(std::getenv("VORLAN_PROFILE"));
    if (on) kLog.info("VORLAN_PROFILE=1 -- pixel timestamp tag etkin");
    return on;
  }();
  return flag;
}

void draw_profile_stamp(std::vector<std::uint8_t>& pixels, std::uint64_t timestamp_ms) {
  if (pixels.size() < 128) return;
  // Keeping 32 bits means the stamp wraps after 2^32 ms, about 49.7 days. Pixel i carries bit 31 -
  // i: for the value 5 (binary 101) pixels 29 and 31 are white and the other thirty black.
  const auto v = static_cast<std::uint32_t>(timestamp_ms);
  for (int i = 0; i < 32; ++i) {
    const std::uint8_t c = ((v >> (31 - i)) & 1) ? 255 : 0;
    std::uint8_t* p = pixels.data() + std::size_t(i) * 4;
    p[0] = p[1] = p[2] = c;
    p[3] = 255;
  }
}

std::optional<std::uint32_t> read_profile_stamp(const std::uint8_t* pixels, std::size_t length) {
  if (length < 128) return std::nullopt;
  std::uint32_t v = 0;
  // The first pixel read ends up as bit 31, matching the drawing order. The halfway threshold
  // tolerates shifted levels: a white that comes back as 200 is still a 1.
  for (int i = 0; i < 32; ++i) v = (v << 1) | (pixels[std::size_t(i) * 4 + 1] > 127 ? 1u : 0u);
  return v;
}

std::uint64_t wall_clock_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<std::uint8_t> pack_bgra(const pc::Frame& frame, const pc::PixelView& view) {
  const std::size_t row = std::size_t(frame.width()) * 4;
  const std::size_t h = frame.height();
  std::vector<std::uint8_t> out(row * h);
  const bool opaque = frame.format() == pc::PixelFormat::Bgrx;
  // Without row padding one copy covers the whole image. Otherwise the padding must be skipped row
  // by row: at width 5 and a pitch of 32, 20 bytes are copied and 12 skipped.
  if (view.row_pitch == row) {
    if (opaque)
      copy_opaque(out.data(), view.data, std::size_t(frame.width()) * h);
    else
      std::memcpy(out.data(), view.data, row * h);
  } else {
    for (std::size_t y = 0; y < h; ++y) {
      const std::uint8_t* src = view.data + y * view.row_pitch;
      if (opaque)
        copy_opaque(out.data() + y * row, src, frame.width());
      else
        std::memcpy(out.data() + y * row, src, row);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

CaptureHandler::CaptureHandler(FrameSender frame_tx, Clock clock)
    : CaptureHandler(std::move(frame_tx), profile_flag(), std::move(clock)) {}

CaptureHandler::CaptureHandler(FrameSender frame_tx, bool profile, Clock clock)
    : frame_tx_(std::move(frame_tx)), profile_(profile), clock_(std::move(clock)) {
  // Set in the body because `now()` uses `clock_`, which is declared after `window_start_` and so
  // is not yet constructed when that member's initializer would run.
  window_start_ = now();
}

std::chrono::steady_clock::time_point CaptureHandler::now() const {
  return clock_.now ? clock_.now() : std::chrono::steady_clock::now();
}

platform::Status CaptureHandler::on_frame_arrived(const pc::Frame& frame, pc::StopRequest& stop) {
  // Taken before the pixels are read, so a latency measured from the stamp includes the copy.
  const std::uint64_t stamp = wall_clock_ms(clock_.wall ? clock_.wall() : std::chrono::system_clock::now());

  auto view = frame.read_pixels();
  if (!view) return fail(std::move(view.error()).context("frame buffer alınamadı"));
  const std::size_t row = std::size_t(frame.width()) * 4;
  // `pack_bgra` does no bounds checks and relies on this one. A 1920-pixel row needs a pitch of at
  // least 7680 bytes, and the buffer must hold a full pitch for the last row too.
  if (view->row_pitch < row || view->length < view->row_pitch * frame.height())
    return fail(platform::Error(fmt::format("row pitch {} and length {} do not hold {}x{} pixels", view->row_pitch,
                                            view->length, frame.width(), frame.height()))
                    .context("frame buffer alınamadı"));

  CapturedFrame out;
  out.pixels = pack_bgra(frame, *view);
  if (profile_) draw_profile_stamp(out.pixels, stamp);
  out.timestamp_ms = stamp;
  out.width = frame.width();
  out.height = frame.height();

  // Locked only after the pixel copy, so `counters()` and `on_closed()` do not wait for it.
  std::lock_guard lk(mu_);
  ++c_.captured_total;
  ++c_.window_frames;
  if (!frame_tx_) {
    // The capture was closed already; a frame still under way goes nowhere.
    stop.request();
    return {};
  }
  switch (frame_tx_.try_send(out)) {
    case platform::runtime::TrySend::Ok:
      break;
    case platform::runtime::TrySend::Full:
      // A dropped frame is also in `window_frames`, so the fps logged below is the rate of
      // arrival, not of delivery.
      ++c_.window_dropped;
      kLog.trace("frame drop edildi (channel full)");
      break;
    case platform::runtime::TrySend::Closed:
      kLog.warn("frame kanalı kapandı, capture durduruluyor");
      stop.request();
      break;
  }

  const auto t = now();
  const double elapsed = std::chrono::duration<double>(t - window_start_).count();
  // The window closes on a frame's arrival, so its real length is the divisor: 30 frames in 1.25
  // s, 6 of them dropped, log as 24.0 fps and 20%. While no frames arrive nothing is logged.
  if (elapsed >= 1.0) {
    const double fps = double(c_.window_frames) / elapsed;
    const double dropped =
        c_.window_frames == 0 ? 0.0 : double(c_.window_dropped) / double(c_.window_frames) * 100.0;
    kLog.info("capture rate", {{"fps", one_decimal(fps)},
                               {"captured_total", c_.captured_total},
                               {"dropped_pct", fmt::format("{}%", std::llround(dropped))}});
    c_.window_dropped = 0;
    c_.window_frames = 0;
    window_start_ = t;
  }
  return {};
}

void CaptureHandler::on_closed() {
  std::lock_guard lk(mu_);
  kLog.info("capture session kapandı", {{"captured_total", c_.captured_total}});
  // The capture ended by itself (the monitor went away, the X server was lost): the streaming
  // loop learns it from the closed channel, whoever still holds this handler.
  frame_tx_.reset();
}

CaptureHandler::Counters CaptureHandler::counters() const {
  std::lock_guard lk(mu_);
  return c_;
}

// ---------------------------------------------------------------------------------------------

platform::Result<ScreenCapture> ScreenCapture::start(const platform::monitors::MonitorHandle& monitor,
                                                     FrameSender frame_tx, CaptureOptions options) {
  if (auto name = monitor_device_name(monitor))
    kLog.info("monitör yakalanmaya başlanıyor", {{"monitor", *name}});
  else
    kLog.info("monitör yakalanmaya başlanıyor");

  auto handler = std::make_shared<CaptureHandler>(std::move(frame_tx));
  pc::Settings settings;
  settings.monitor = monitor;
  settings.frame_interval = options.frame_interval;
  settings.draw_cursor = options.draw_cursor;
  auto thread = pc::CaptureThread::start(std::move(settings), handler);
  if (!thread) return fail("capture başlatılamadı: {}", thread.error().chain());
  return ScreenCapture(std::move(*thread), std::move(handler));
}

platform::Status ScreenCapture::stop() {
  if (!thread_) return {};
  // Moving the thread out first marks this object as stopped whatever the join returns: after a
  // timeout a second call finds no thread and reports success.
  auto thread = std::move(*thread_);
  thread_.reset();
  handler_.reset();  // with the thread's reference gone too, the frame channel closes
  thread.halt()->store(true);
  thread.post_quit();
  auto joined = thread.join(std::chrono::duration_cast<std::chrono::milliseconds>(kStopJoinTimeout));
  if (!joined) return fail("capture stop başarısız: {}", joined.error().chain());
  kLog.info("capture durduruldu");
  return {};
}

void ScreenCapture::set_frame_rate(std::uint32_t fps) const {
  if (!thread_ || fps == 0) return;
  // The zero check above prevents a division by zero, and the cap keeps the interval at 8333 µs or
  // more; 30 fps gives 33333 µs.
  fps = std::min<std::uint32_t>(fps, 120);
  thread_->set_frame_interval(std::chrono::microseconds(1'000'000 / fps));
}

// Shares ownership of the flag, so it may still set it after the `ScreenCapture` is gone.
platform::runtime::Task<void> watch_capture_cancel(platform::runtime::CancellationToken token,
                                                   std::shared_ptr<std::atomic<bool>> capture_halt) {
  auto cancelled = token.cancelled();
  co_await std::move(cancelled);
  capture_halt->store(true);
  kLog.debug("cancellation token tetiklendi, capture halt set edildi");
}

}  // namespace vorlan
