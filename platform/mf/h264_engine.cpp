/*
 * Wraps a libavcodec H.264 encoder behind a call that takes one NV12 picture and returns the
 * packets ready after it. Opening picks an encoder, configures its context and allocates one frame
 * and one packet, which every later picture reuses. Encoding applies any pending bitrate, copies
 * the picture into that frame, submits it and drains the encoder. A bitrate request is only parked
 * in an atomic; the context itself changes inside the next encode, so a request never touches it
 * midway through a picture.
 */
#include "platform/mf/h264_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "platform/log/log.h"

namespace vorlan::platform::mf {
namespace {

inline constexpr log::Target kLog{"vorlan::platform::mf"};

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// libavcodec's own messages go to our log instead of standard error.
void route_av_log(void* avcl, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  // Reset for each call, so every message gets its own context prefix.
  int print_prefix = 1;
  av_log_format_line(avcl, level, fmt, args, line, sizeof line, &print_prefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (level <= AV_LOG_ERROR)
    kLog.warn("libavcodec", {{"message", text}});
  else
    kLog.debug("libavcodec", {{"message", text}});
}

// An encoder that publishes no format list counts as supporting nothing. The list itself ends at
// AV_PIX_FMT_NONE.
bool supports_format(const AVCodec* codec, AVPixelFormat fmt) {
  if (!codec->pix_fmts) return false;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
    if (*p == fmt) return true;
  return false;
}

// libx264 first; without it, any software H.264 encoder of this libavcodec that takes NV12 or
// planar 4:2:0 (the hardware ones fail to open and are skipped by the caller's open attempt).
const AVCodec* find_codec() {
  if (const AVCodec* c = avcodec_find_encoder_by_name("libx264")) return c;
  void* it = nullptr;
  while (const AVCodec* c = av_codec_iterate(&it)) {
    if (!av_codec_is_encoder(c) || c->id != AV_CODEC_ID_H264) continue;
    if (c->capabilities & AV_CODEC_CAP_HARDWARE) continue;
    if (supports_format(c, AV_PIX_FMT_NV12) || supports_format(c, AV_PIX_FMT_YUV420P)) return c;
  }
  return nullptr;
}

}  // namespace

// Owns the libavcodec objects. The free functions accept pointers that are still null, so an early
// return from open releases whatever had been allocated by then.
struct H264Engine::Impl {
  Config cfg;
  const AVCodec* codec = nullptr;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  std::int64_t pts = 0;
  // Zero means no request is pending, so asking for a bitrate of 0 changes nothing.
  std::atomic<std::uint32_t> wanted_bitrate{0};

  ~Impl() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }

  // With CBR the peak equals the mean and the buffer holds one second of bits: 2,000,000 bps gives
  // a 2,000,000-bit buffer. The buffer field is a signed int, hence the clamp. Without CBR, zeros
  // leave peak and buffer unset.
  void apply_bitrate(std::uint32_t bps) {
    ctx->bit_rate = bps;
    if (cfg.cbr) {
      ctx->rc_max_rate = bps;
      ctx->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(bps, INT32_MAX));
    } else {
      ctx->rc_max_rate = 0;
      ctx->rc_buffer_size = 0;
    }
  }
};

Result<std::unique_ptr<H264Engine>> H264Engine::open(const Config& config) {
  // 4:2:0 chroma has half the luma width and height, so both must be even.
  if (config.width == 0 || config.height == 0 || config.width % 2 || config.height % 2)
    return fail("H.264 engine: invalid picture size {}x{}", config.width, config.height);
  if (config.fps_num == 0 || config.fps_den == 0) return fail("H.264 engine: invalid frame rate");
  // The log callback is global to the process, so it is installed once, however many engines open.
  static std::once_flag log_once;
  std::call_once(log_once, [] { av_log_set_callback(route_av_log); });
  auto impl = std::make_unique<Impl>();
  impl->cfg = config;
  impl->codec = find_codec();
  if (!impl->codec) return fail("H.264 engine: libavcodec has no usable H.264 encoder");
  const bool nv12 = supports_format(impl->codec, AV_PIX_FMT_NV12);

  impl->ctx = avcodec_alloc_context3(impl->codec);
  if (!impl->ctx) return fail("H.264 engine: out of memory");
  AVCodecContext* ctx = impl->ctx;
  ctx->width = static_cast<int>(config.width);
  ctx->height = static_cast<int>(config.height);
  // The time base is the inverse of the frame rate, so timestamps can simply count pictures: at
  // 30/1, pts 45 lies at 1.5 seconds.
  ctx->time_base = AVRational{static_cast<int>(config.fps_den), static_cast<int>(config.fps_num)};
  ctx->framerate = AVRational{static_cast<int>(config.fps_num), static_cast<int>(config.fps_den)};
  ctx->pix_fmt = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  // A key frame every two seconds; requests for more come through forced key frames.
  ctx->gop_size = static_cast<int>(std::max<std::uint32_t>(10, 2 * config.fps_num / config.fps_den));
  // Without B-frames, packets leave in the order the pictures came in.
  ctx->max_b_frames = 0;
  ctx->thread_count = 0;
  // libx264 writes these into the SPS (an unspecified one is left out).
  ctx->color_range = config.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  ctx->color_primaries = static_cast<AVColorPrimaries>(config.colour_primaries);
  ctx->color_trc = static_cast<AVColorTransferCharacteristic>(config.transfer);
  ctx->colorspace = static_cast<AVColorSpace>(config.matrix);
  impl->apply_bitrate(config.bitrate_bps);
  if (config.baseline) ctx->profile = FF_PROFILE_H264_BASELINE;
  if (std::strcmp(impl->codec->name, "libx264") == 0) {
    av_opt_set(ctx->priv_data, "preset", "superfast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    if (config.baseline) av_opt_set(ctx->priv_data, "profile", "baseline", 0);
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
  }
  if (int err = avcodec_open2(ctx, impl->codec, nullptr); err < 0)
    return fail("H.264 engine: opening {} failed: {}", impl->codec->name, av_error_text(err));

  impl->frame = av_frame_alloc();
  impl->pkt = av_packet_alloc();
  if (!impl->frame || !impl->pkt) return fail("H.264 engine: out of memory");
  // av_frame_get_buffer sizes the planes from these three fields, so they must be set first.
  impl->frame->format = ctx->pix_fmt;
  impl->frame->width = ctx->width;
  impl->frame->height = ctx->height;
  if (int err = av_frame_get_buffer(impl->frame, 0); err < 0)
    return fail("H.264 engine: picture buffer: {}", av_error_text(err));
  kLog.debug("H.264 engine opened",
             {{"codec", impl->codec->name}, {"width", config.width}, {"height", config.height}});
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<H264Engine> engine(new H264Engine());
  engine->impl_ = std::move(impl);
  return engine;
}

// Defined here because destroying the unique_ptr needs the complete Impl.
H264Engine::~H264Engine() = default;

const char* H264Engine::codec_name() const { return impl_->codec->name; }

void H264Engine::set_bitrate(std::uint32_t bitrate_bps) { impl_->wanted_bitrate.store(bitrate_bps); }

Result<std::vector<H264Engine::Packet>> H264Engine::encode(const std::uint8_t* nv12, bool force_key) {
  Impl& m = *impl_;
  // The exchange reads and clears in one step, so a request arriving meanwhile is kept for the
  // next picture.
  if (std::uint32_t want = m.wanted_bitrate.exchange(0); want != 0 && want != m.ctx->bit_rate)
    m.apply_bitrate(want);
  // The encoder may still hold a reference to the previous picture's buffer; this gives the frame
  // its own buffer before it is overwritten.
  if (int err = av_frame_make_writable(m.frame); err < 0)
    return fail("H.264 engine: picture buffer: {}", av_error_text(err));
  const std::size_t w = m.cfg.width, h = m.cfg.height;
  const std::uint8_t* y = nv12;
  // Interleaved chroma follows the luma directly: for 1280x720 it starts at byte 921,600.
  const std::uint8_t* uv = nv12 + w * h;
  // Copied row by row, since the frame's line size may be padded beyond the width.
  for (std::size_t row = 0; row < h; ++row)
    std::memcpy(m.frame->data[0] + row * m.frame->linesize[0], y + row * w, w);
  if (m.ctx->pix_fmt == AV_PIX_FMT_NV12) {
    for (std::size_t row = 0; row < h / 2; ++row)
      std::memcpy(m.frame->data[1] + row * m.frame->linesize[1], uv + row * w, w);
  } else {
    // Splits the interleaved pairs, so source bytes U0 V0 U1 V1 become U0 U1 in one plane and V0
    // V1 in the other.
    for (std::size_t row = 0; row < h / 2; ++row) {
      std::uint8_t* u = m.frame->data[1] + row * m.frame->linesize[1];
      std::uint8_t* v = m.frame->data[2] + row * m.frame->linesize[2];
      const std::uint8_t* src = uv + row * w;
      for (std::size_t i = 0; i < w / 2; ++i) {
        u[i] = src[2 * i];
        v[i] = src[2 * i + 1];
      }
    }
  }
  m.frame->pts = m.pts++;
  // The frame is reused, so the type is written each time; otherwise one forced key frame would
  // make all later ones forced too.
  m.frame->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (int err = avcodec_send_frame(m.ctx, m.frame); err < 0)
    return fail("H.264 engine: encode failed: {}", av_error_text(err));
  std::vector<Packet> out;
  // EAGAIN is the normal end: the encoder wants another picture. The result may be empty if it is
  // still holding this one back.
  for (;;) {
    int err = avcodec_receive_packet(m.ctx, m.pkt);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
    if (err < 0) return fail("H.264 engine: encode failed: {}", av_error_text(err));
    Packet p;
    // Copied out because the packet's data is released below, before the next receive.
    p.data.assign(m.pkt->data, m.pkt->data + m.pkt->size);
    p.key = (m.pkt->flags & AV_PKT_FLAG_KEY) != 0;
    out.push_back(std::move(p));
    av_packet_unref(m.pkt);
  }
  return out;
}

}  // namespace vorlan::platform::mf
