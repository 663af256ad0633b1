/*
 * Takes H.264 byte streams apart, decodes them, and turns decoded pixels back into RGB to compare
 * them with a known chart. The usual path starts at colour_chart_bgra(), whose pixels a test
 * encodes; H264Decoder::decode() turns the stream into pictures, and colour_chart_mismatches()
 * samples these through rgb_at(). The decoder copies the colour description into each picture, and
 * rgb_at() picks its conversion from that copy. The NAL functions work on the raw bytes and need
 * no decoder.
 */
#include "tests/support/media_h264.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace vorlan::test {

std::vector<NalUnit> split_annexb(const std::vector<std::uint8_t>& s) {
  std::vector<NalUnit> out;
  std::vector<std::size_t> starts;  // first byte after each start code
  // Written as i + 2 < size because size - 2 would wrap around for a stream shorter than two
  // bytes.
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the next start code begins. In 00 00 01 67 42 00 00 01 68 the units start
    // at 3 and 8, so the first ends at 8 - 3 = 5 and holds 67 42. The last unit runs to the end of
    // the stream, with any trailing zeros kept.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    // A four-byte start code leaves a zero before the next three-byte one.
    while (k + 1 < starts.size() && end > starts[k] && s[end - 1] == 0) --end;
    // Two start codes in a row, or one at the very end, leave no bytes; skipping them here keeps
    // the read of the type byte within bounds.
    if (end <= starts[k]) continue;
    NalUnit n;
    // The low five bits of the first byte are the type: 0x67 & 0x1f = 7, an SPS. That byte stays
    // in n.bytes, so the payload begins at index 1.
    n.type = s[starts[k]] & 0x1f;
    n.bytes.assign(s.begin() + static_cast<std::ptrdiff_t>(starts[k]), s.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(std::move(n));
  }
  return out;
}

bool has_nal_type(const std::vector<std::uint8_t>& stream, std::uint8_t type) {
  auto nals = split_annexb(stream);
  return std::any_of(nals.begin(), nals.end(), [&](const NalUnit& n) { return n.type == type; });
}

std::string sps_profile_level_id(const std::vector<std::uint8_t>& stream) {
  for (const auto& n : split_annexb(stream))
    if (n.type == 7 && n.bytes.size() >= 4) return fmt::format("{:02x}{:02x}{:02x}", n.bytes[1], n.bytes[2], n.bytes[3]);
  return {};
}

std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

std::ostream& operator<<(std::ostream& os, const ColourDescription& d) {
  const char* range = d.range == Range::Full ? "full" : d.range == Range::Limited ? "limited" : "unstated";
  return os << fmt::format("primaries {}, transfer {}, matrix {}, {} range", d.primaries, d.transfer, d.matrix, range);
}

// The caller must pass a pixel inside the picture, as nothing is checked here. Each chroma sample
// serves a 2 x 2 block: pixel (17, 33) reads sample (8, 16).
Rgb DecodedPicture::rgb_at(int px, int py) const {
  // Luma weights of red and blue for the stated matrix.
  double kr = 0.2126, kb = 0.0722;  // BT.709, also for an unspecified matrix
  switch (colour.matrix) {
    case 5:  // BT.470 B/G
    case 6:  // SMPTE 170M (BT.601)
      kr = 0.299, kb = 0.114;
      break;
    case 7:  // SMPTE 240M
      kr = 0.212, kb = 0.087;
      break;
    case 9:  // BT.2020
    case 10:
      kr = 0.2627, kb = 0.0593;
      break;
    default:
      break;
  }
  const bool full = colour.range == Range::Full;
  const double yy = y[std::size_t(py) * width + px];
  const double uu = u[std::size_t(py / 2) * (width / 2) + px / 2];
  const double vv = v[std::size_t(py / 2) * (width / 2) + px / 2];
  // Limited range puts black at 16 and white at 235, hence the division by 219. A grey with Y 126
  // and U and V 128 gives 110 / 219 = 0.502, which level() turns into 128.
  const double luma = full ? yy / 255 : (yy - 16) / 219;
  const double pb = (uu - 128) / (full ? 255 : 224);
  const double pr = (vv - 128) / (full ? 255 : 224);
  const double r = luma + 2 * (1 - kr) * pr;
  const double b = luma + 2 * (1 - kb) * pb;
  // Solves luma = kr * r + kg * g + kb * b for g, with kg = 1 - kr - kb, so r and b must be
  // computed first.
  const double g = (luma - kr * r - kb * b) / (1 - kr - kb);
  // Adding 0.5 rounds to the nearest step; the clamp catches colours that the conversion puts
  // slightly outside 0 to 255.
  auto level = [](double x) { return std::clamp(static_cast<int>(x * 255 + 0.5), 0, 255); };
  return Rgb{level(r), level(g), level(b)};
}

namespace {
constexpr int kChartSquare = 32;
constexpr int kChartColumns = kColourChartWidth / kChartSquare;
// Keeps the colour list and the picture size in step: 128 / 32 = 4 columns times 96 / 32 = 3 rows
// must equal the 12 colours, or the index in colour_chart_bgra() would miss the table.
static_assert(std::size(kColourChart) == std::size_t(kChartColumns) * (kColourChartHeight / kChartSquare));
}  // namespace

std::vector<std::uint8_t> colour_chart_bgra() {
  std::vector<std::uint8_t> px(std::size_t(kColourChartWidth) * kColourChartHeight * 4);
  for (int y = 0; y < kColourChartHeight; ++y)
    for (int x = 0; x < kColourChartWidth; ++x) {
      // The pixel (70, 40) lies in row 1, column 2, so it takes colour 1 * 4 + 2 = 6.
      const Rgb& c = kColourChart[(y / kChartSquare) * kChartColumns + x / kChartSquare];
      std::uint8_t* p = px.data() + (std::size_t(y) * kColourChartWidth + x) * 4;
      p[0] = static_cast<std::uint8_t>(c.b);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.r);
      p[3] = 255;
    }
  return px;
}

std::string colour_chart_mismatches(const DecodedPicture& p, int tolerance) {
  if (p.width != kColourChartWidth || p.height != kColourChartHeight)
    return fmt::format("the picture is {}x{}, not the chart's {}x{}\n", p.width, p.height, kColourChartWidth,
                       kColourChartHeight);
  std::string out;
  for (std::size_t i = 0; i < std::size(kColourChart); ++i) {
    // Samples the middle of a square, 16 pixels from its edges, where neighbouring colours have
    // the least influence. Square 6 is read at (80, 48).
    const int x = int(i % kChartColumns) * kChartSquare + kChartSquare / 2;
    const int y = int(i / kChartColumns) * kChartSquare + kChartSquare / 2;
    const Rgb want = kColourChart[i];
    const Rgb got = p.rgb_at(x, y);
    if (std::abs(got.r - want.r) > tolerance || std::abs(got.g - want.g) > tolerance ||
        std::abs(got.b - want.b) > tolerance)
      out += fmt::format("#{:02x}{:02x}{:02x} came out #{:02x}{:02x}{:02x}\n", want.r, want.g, want.b, got.r, got.g,
                         got.b);
  }
  return out;
}

struct H264Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
};

H264Decoder::H264Decoder() : impl_(std::make_unique<Impl>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  impl_->ctx = avcodec_alloc_context3(codec);
  // Low delay and a single thread keep the decoder from holding pictures back; frame threading
  // would return them some access units late.
  impl_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  impl_->ctx->thread_count = 1;
  avcodec_open2(impl_->ctx, codec, nullptr);
  impl_->pkt = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

// Defaulted here, where Impl is complete, because the unique_ptr needs the full type to delete it.
H264Decoder::~H264Decoder() = default;

std::vector<DecodedPicture> H264Decoder::decode(const std::vector<std::uint8_t>& au) {
  std::vector<DecodedPicture> out;
  error_.clear();
  // av_new_packet also allocates the zeroed padding that libavcodec requires behind the data,
  // since its bitstream readers may read past the end.
  if (av_new_packet(impl_->pkt, static_cast<int>(au.size())) < 0) {
    error_ = "av_new_packet failed";
    return out;
  }
  std::memcpy(impl_->pkt->data, au.data(), au.size());
  int rc = avcodec_send_packet(impl_->ctx, impl_->pkt);
  // The decoder holds its own reference to the data it accepted, so the packet can be released at
  // once and reused by the next call, also after a failure.
  av_packet_unref(impl_->pkt);
  if (rc < 0) {
    char buf[128];
    av_strerror(rc, buf, sizeof buf);
    error_ = buf;
    return out;
  }
  // Ends on the first non-zero result, ordinarily EAGAIN: the decoder wants the next packet. An
  // access unit may therefore yield no picture without last_error() being set.
  while ((rc = avcodec_receive_frame(impl_->ctx, impl_->frame)) == 0) {
    AVFrame* f = impl_->frame;
    DecodedPicture p;
    p.width = f->width;
    p.height = f->height;
    // Copies row by row because linesize is the distance between rows and may exceed the visible
    // width. The sizes below take 8-bit 4:2:0 frames for granted.
    auto plane = [&](int idx, int w, int h, std::vector<std::uint8_t>& dst) {
      dst.resize(std::size_t(w) * h);
      for (int row = 0; row < h; ++row)
        std::memcpy(dst.data() + std::size_t(row) * w, f->data[idx] + std::ptrdiff_t(row) * f->linesize[idx], w);
    };
    plane(0, f->width, f->height, p.y);
    plane(1, f->width / 2, f->height / 2, p.u);
    plane(2, f->width / 2, f->height / 2, p.v);
    p.colour.primaries = f->color_primaries;
    p.colour.transfer = f->color_trc;
    p.colour.matrix = f->colorspace;
    p.colour.range = f->color_range == AVCOL_RANGE_JPEG   ? Range::Full
                     : f->color_range == AVCOL_RANGE_MPEG ? Range::Limited
                                                          : Range::Unstated;
    out.push_back(std::move(p));
    av_frame_unref(f);
  }
  return out;
}

}  // namespace vorlan::test
