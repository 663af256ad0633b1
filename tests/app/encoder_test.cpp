/*
 * Follows a picture from BGRA pixels through bgra_to_i420 and OpenH264Encoder to H.264 data, and
 * back through a decoder. Conversion is checked against worked values and by comparing the vector
 * and scalar versions; the encoder is checked for its refusals, its log records and its output.
 * Problems surface at two points: zero arguments fail in create, while odd or oversized dimensions
 * fail only in encode, on every frame tried. A successful encode still returns an optional, so
 * tests look for an error first and for data second. Test frames come from solid and fill_rect,
 * and encoders mostly from make.
 */
#include "app/encoder.h"

#include <cstdlib>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "tests/support/media_h264.h"

namespace vorlan {
namespace {

using ::testing::HasSubstr;
using test::H264Decoder;

CapturedFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                    std::uint64_t ts = 0) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.timestamp_ms = ts;
  // Rows are packed without padding, four bytes a pixel. Widening w first keeps the product out of
  // 32-bit arithmetic.
  f.pixels.resize(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = b;
    f.pixels[i + 1] = g;
    f.pixels[i + 2] = r;
    f.pixels[i + 3] = 255;
  }
  return f;
}

// The rectangle must lie inside the frame, as nothing is clipped. Colour arguments come in memory
// order (blue, green, red), and alpha keeps its value.
void fill_rect(CapturedFrame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t b,
               std::uint8_t g, std::uint8_t r) {
  for (std::uint32_t y = y0; y < y0 + h; ++y)
    for (std::uint32_t x = x0; x < x0 + w; ++x) {
      std::uint8_t* p = f.pixels.data() + (std::size_t(y) * f.width + x) * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
}

EncoderSettings settings(std::uint32_t fps = 30, std::uint32_t bitrate_bps = 2'000'000, std::uint32_t gop = 60) {
  return EncoderSettings{fps, bitrate_bps, gop};
}

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. A failed creation therefore comes back as null, and callers assert on
// the pointer before using it.
std::unique_ptr<OpenH264Encoder> make(std::uint32_t w, std::uint32_t h, EncoderSettings s = settings()) {
  auto e = OpenH264Encoder::create(w, h, s);
  EXPECT_TRUE(e) << (e ? "" : e.error().chain());
  return e ? std::move(*e) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// BGRA -> I420

TEST(BgraToI420, WhiteAndBlackGiveTheLimitedRangeExtremes) {
  struct Case {
    std::uint8_t value;
    std::uint8_t y;
  } cases[] = {{0xff, 235}, {0x00, 16}};
  for (const auto& c : cases) {
    // The value fills alpha too, so black has alpha 0 and white 255, and neither may influence the
    // result.
    std::vector<std::uint8_t> px(2 * 2 * 4, c.value);
    // A 2x2 picture takes six bytes: four Y, one U, one V. The 0xAA filling exposes any byte the
    // conversion leaves unwritten.
    std::vector<std::uint8_t> out(6, 0xAA);
    bgra_to_i420(px.data(), 2, 2, out.data());
    EXPECT_THAT(out, ::testing::ElementsAre(c.y, c.y, c.y, c.y, 128, 128)) << int(c.value);
  }
}

TEST(BgraToI420, PrimaryColoursFollowTheIntegerFormulas) {
  // One 2x2 block each of pure red, green and blue (B, G, R order in memory).
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  } cases[] = {
      {0, 0, 255, 81, 90, 239},   // red: (66*255+4096)>>8 = 81; U = (-38*1020+131072)>>10 = 90
      {0, 255, 0, 144, 54, 34},   // green
      {255, 0, 0, 40, 239, 110},  // blue
  };
  // Chroma works on the sum of the block's four pixels, 4*255 = 1020 for a full channel, which is
  // why it shifts by 10 where luma shifts by 8. Red's V is (112*1020+131072)>>10 = 239, and the
  // 131072 is the neutral 128 shifted up by 10.
  for (const auto& c : cases) {
    auto f = solid(2, 2, c.b, c.g, c.r);
    std::vector<std::uint8_t> out(6);
    bgra_to_i420(f.pixels.data(), 2, 2, out.data());
    EXPECT_EQ(out[0], c.y);
    EXPECT_EQ(out[4], c.u);
    EXPECT_EQ(out[5], c.v);
  }
}

TEST(BgraToI420, VectorPathMatchesTheScalarFormulasAtEveryWidth) {
  // The fixed seed gives the same pixels on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  // Widths that exercise the 8- and 16-column steps and every tail length.
  for (std::uint32_t w : {2u, 6u, 8u, 14u, 16u, 18u, 30u, 34u, 1366u, 1920u}) {
    const std::uint32_t h = 6;
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> fast(std::size_t(w) * h * 3 / 2), sse2(fast.size()), slow(fast.size());
    bgra_to_i420(px.data(), w, h, fast.data());
    // Calling the SSE2 and scalar versions by name compares them whatever path bgra_to_i420 itself
    // takes. The buffers have exactly the needed size, and widths such as 1366 (85*16+6) leave a
    // tail after the 16-column steps.
    bgra_to_i420_sse2(px.data(), w, h, sse2.data());
    bgra_to_i420_scalar(px.data(), w, h, slow.data());
    EXPECT_EQ(fast, slow) << "width " << w;
    EXPECT_EQ(sse2, slow) << "width " << w;
  }
}

TEST(BgraToI420, ChromaIsTheRoundedDownMeanOfTheBlock) {
  // Block of two white and two black pixels: sums 510 each channel.
  std::vector<std::uint8_t> px = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255};
  std::vector<std::uint8_t> out(6);
  bgra_to_i420(px.data(), 2, 2, out.data());
  // Luma stays per pixel: the white and black neighbours keep 235 and 16 while the block shares
  // one chroma pair.
  EXPECT_EQ(out[0], 235);
  EXPECT_EQ(out[1], 16);
  // For grey sums the factors cancel (-38-74+112 = 0), which leaves 131072>>10 = 128, neutral
  // chroma. The V line works out the same way.
  EXPECT_EQ(out[4], (-38 * 510 - 74 * 510 + 112 * 510 + 131072) >> 10);
  EXPECT_EQ(out[5], (112 * 510 - 94 * 510 - 18 * 510 + 131072) >> 10);
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(OpenH264Create, RefusesBadArgumentsInOrder) {
  // Rows with several bad values fix the order of the checks: 0x0 with all settings zero reports
  // the size, and zero fps together with zero gop reports fps. Settings are listed as fps,
  // bitrate, gop.
  struct Case {
    std::uint32_t w, h;
    EncoderSettings s;
    const char* text;
  } cases[] = {
      {0, 720, settings(), "geçersiz boyut: 0x720"},
      {1280, 0, settings(), "geçersiz boyut: 1280x0"},
      {0, 0, EncoderSettings{0, 0, 0}, "geçersiz boyut: 0x0"},
      {1280, 720, EncoderSettings{30, 0, 60}, "bitrate_bps > 0 olmalı"},
      {1280, 720, EncoderSettings{0, 1000, 0}, "fps > 0 olmalı"},
      {1280, 720, EncoderSettings{30, 1000, 0}, "gop_size > 0 olmalı"},
  };
  for (const auto& c : cases) {
    auto e = OpenH264Encoder::create(c.w, c.h, c.s);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().chain(), c.text);
  }
}

TEST(OpenH264Create, BuildForStreamerAddsContextAndLogsBackend) {
  platform::log::ScopedCapture cap;
  auto bad = build_openh264_encoder(1280, 720, EncoderSettings{30, 0, 60});
  ASSERT_FALSE(bad);
  // The builder puts its own context in front of the cause, and chain() joins the two with a
  // colon.
  EXPECT_EQ(bad.error().chain(), "OpenH264Encoder oluşturulamadı: bitrate_bps > 0 olmalı");

  auto good = build_openh264_encoder(1280, 720, settings(20, 2'000'000, 40));
  ASSERT_TRUE(good);
  // A successful build logs two records with different messages: a plain ready line, and one that
  // carries the backend and the settings in use.
  ASSERT_EQ(cap->count("OpenH264 encoder hazır (Constrained Baseline)"), 1u);
  auto ready = cap->with_message("OpenH264 software encoder hazır");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].field("backend"), "openh264");
  EXPECT_EQ(ready[0].field("fps"), "20");
  EXPECT_EQ(ready[0].field("bitrate_bps"), "2000000");
  EXPECT_EQ(ready[0].field("gop_size"), "40");
}

// ---------------------------------------------------------------------------------------------
// Frame checks

TEST(OpenH264Encode, RefusesFramesThatDoNotFit) {
  auto enc = make(64, 48);
  ASSERT_TRUE(enc);

  auto other = solid(32, 48, 0, 0, 0);
  auto r = enc->encode(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "frame boyutu encoder ile uyumsuz: 32x48 vs 64x48");

  auto short_buf = solid(64, 48, 0, 0, 0);
  // One byte short is enough for a refusal: 64*48*4 is 12288, and the buffer now holds 12287.
  short_buf.pixels.pop_back();
  r = enc->encode(short_buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), fmt::format("BGRA buffer beklenen uzunlukta değil: {} vs {}", 64 * 48 * 4 - 1, 64 * 48 * 4));
  // Refused frames do not advance the sequence number.
  EXPECT_EQ(enc->seq(), 0u);
}

TEST(OpenH264Encode, OddSizesAreRefusedEveryFrame) {
  struct Case {
    std::uint32_t w, h;
    const char* text;
  } cases[] = {{1366, 767, "height needs to be a multiple of 2"},
               {65, 48, "width needs to be multiple of 2"},
               {65, 47, "width needs to be multiple of 2"}};
  // Creation succeeds for odd sizes, so a caller learns of them only from encode. With both
  // dimensions odd (65x47) the width is reported.
  for (const auto& c : cases) {
    auto enc = make(c.w, c.h);
    ASSERT_TRUE(enc);
    auto f = solid(c.w, c.h, 10, 20, 30);
    // The second round shows that a failure is repeated with the same text and does not change the
    // encoder's answer.
    for (int i = 0; i < 2; ++i) {
      auto r = enc->encode(f);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), c.text);
    }
  }
}

TEST(OpenH264Encode, ResolutionLimitFailsEveryFrameButPortraitFits) {
  // 3842 is even, so it passes the multiple-of-2 check and reaches the resolution limit, which it
  // exceeds by two columns.
  auto wide = make(3842, 1080);
  ASSERT_TRUE(wide);
  auto f = solid(3842, 1080, 0, 0, 0);
  for (int i = 0; i < 2; ++i) {
    auto r = wide->encode(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "encode hatası: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
  }

  // The limit depends on orientation: 3840 rows are allowed here because the width stays within
  // 2160.
  auto portrait = make(2160, 3840, settings(30, 8'000'000, 60));
  ASSERT_TRUE(portrait);
  auto p = portrait->encode(solid(2160, 3840, 40, 80, 120));
  ASSERT_TRUE(p) << p.error().chain();
  ASSERT_TRUE(p->has_value());
  EXPECT_TRUE((*p)->is_keyframe);
}

// ---------------------------------------------------------------------------------------------
// Output

TEST(OpenH264Encode, KnownFrameDecodesToTheSameColours) {
  const std::uint32_t w = 320, h = 240;
  auto frame = solid(w, h, 255, 255, 255, 1234);
  // Four flat quadrants: red, green, blue, grey; the encoder's colours must survive.
  fill_rect(frame, 0, 0, w / 2, h / 2, 0, 0, 220);
  fill_rect(frame, w / 2, 0, w / 2, h / 2, 0, 200, 0);
  fill_rect(frame, 0, h / 2, w / 2, h / 2, 210, 0, 0);
  fill_rect(frame, w / 2, h / 2, w / 2, h / 2, 128, 128, 128);

  auto enc = make(w, h);
  ASSERT_TRUE(enc);
  auto r = enc->encode(frame);
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_TRUE(r->has_value());
  const EncodedFrame& au = **r;
  EXPECT_TRUE(au.is_keyframe);
  EXPECT_EQ(au.timestamp_ms, 1234u);
  // NAL types 7, 8 and 5 are the SPS, the PPS and an IDR slice. A decoder needs all three in the
  // first unit to start without earlier data.
  EXPECT_TRUE(test::has_nal_type(au.data, 7));
  EXPECT_TRUE(test::has_nal_type(au.data, 8));
  EXPECT_TRUE(test::has_nal_type(au.data, 5));
  // Constrained Baseline announced the way browsers offer it.
  EXPECT_EQ(test::sps_profile_level_id(au.data).substr(0, 4), "42e0");

  H264Decoder dec;
  auto pics = dec.decode(au.data);
  ASSERT_EQ(pics.size(), 1u) << dec.last_error();
  const auto& pic = pics[0];
  ASSERT_EQ(pic.width, int(w));
  ASSERT_EQ(pic.height, int(h));
  // The probes lie well inside the quadrants, whose edges run at x=160 and y=120, since shared
  // chroma and lossy coding blend colours along an edge. The tolerance of 8 allows for rounding
  // and quantisation. Probe lists red first, unlike fill_rect.
  struct Probe {
    int x, y, r, g, b;
  } probes[] = {{40, 40, 220, 0, 0}, {240, 40, 0, 200, 0}, {40, 200, 0, 0, 210}, {240, 200, 128, 128, 128}};
  for (const auto& p : probes) {
    auto c = pic.rgb_at(p.x, p.y);
    EXPECT_NEAR(c.r, p.r, 8) << p.x << "," << p.y;
    EXPECT_NEAR(c.g, p.g, 8) << p.x << "," << p.y;
    EXPECT_NEAR(c.b, p.b, 8) << p.x << "," << p.y;
  }
}

// The SPS states the colours bgra_to_i420 produced, and a decoder that follows it gives the
// chart's colours back.
TEST(OpenH264Encode, StreamStatesItsColoursAndTheyComeBack) {
  CapturedFrame chart;
  chart.width = test::kColourChartWidth;
  chart.height = test::kColourChartHeight;
  chart.pixels = test::colour_chart_bgra();
  auto enc = make(chart.width, chart.height);
  ASSERT_TRUE(enc);
  H264Decoder dec;
  // Repeating the chart checks the frames after the first as well; one decoder takes them in
  // order, because predicted frames build on earlier ones.
  for (int i = 0; i < 3; ++i) {
    auto r = enc->encode(chart);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_TRUE(r->has_value());
    auto pics = dec.decode((*r)->data);
    ASSERT_EQ(pics.size(), 1u) << dec.last_error();
    EXPECT_EQ(pics[0].colour, (test::ColourDescription{kStreamColour.primaries, kStreamColour.transfer,
                                                        kStreamColour.matrix,
                                                        kStreamColour.full_range ? test::Range::Full : test::Range::Limited}))
        << "frame " << i;
    EXPECT_EQ(test::colour_chart_mismatches(pics[0], test::kColourChartTolerance), "") << "frame " << i;
  }
}

TEST(OpenH264Encode, FirstFrameInitialisesOnceAndForcedKeyframeIsIdr) {
  platform::log::ScopedCapture cap;
  const std::uint32_t w = 160, h = 96;
  // A gop of 300 keeps periodic key frames out of these six frames, so a key frame at i == 4 is
  // due to the request.
  auto enc = make(w, h, settings(30, 1'000'000, 300));
  ASSERT_TRUE(enc);
  H264Decoder dec;

  std::vector<bool> keys;
  for (int i = 0; i < 6; ++i) {
    auto f = solid(w, h, 0, 0, 0, 100 + i);
    fill_rect(f, std::uint32_t(i * 8), 10, 16, 16, 255, 255, 255);  // a moving square
    // The request has to come before encode, as it applies to the next frame encoded.
    if (i == 4) enc->force_keyframe();
    auto r = enc->encode(f);
    ASSERT_TRUE(r) << r.error().chain();
    // No data without an error is allowed here; such a frame is neither decoded nor counted.
    if (!r->has_value()) continue;
    const EncodedFrame& au = **r;
    EXPECT_EQ(au.timestamp_ms, std::uint64_t(100 + i));
    EXPECT_EQ(au.is_keyframe, test::has_nal_type(au.data, 5)) << "frame " << i;
    EXPECT_EQ(dec.decode(au.data).size(), 1u) << dec.last_error();
    keys.push_back(au.is_keyframe);
    if (i == 4) {
      EXPECT_TRUE(au.is_keyframe) << "forced key frame";
    }
  }
  // Five of six allows for one frame without output, and asserting it keeps the index into keys[1]
  // valid.
  ASSERT_GE(keys.size(), 5u);
  EXPECT_TRUE(keys.front());
  EXPECT_FALSE(keys[1]);

  auto lines = cap->with_message("frame encode edildi");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].field("seq"), "1");
  EXPECT_EQ(lines[0].field("is_keyframe"), "true");
  // The count starts at 1 for the first encoded frame, so at the end it equals the number of log
  // records.
  EXPECT_EQ(enc->seq(), lines.size());
}

}  // namespace
}  // namespace vorlan
