/*
 * Checks the BGRA to NV12 conversion at two levels: the raw byte converter, and the wrapper that
 * returns a Media Foundation sample with a time and a duration. Each test starts from a uniform
 * in-memory frame, and some then overwrite its pixels or cut it short. Expected bytes are literals
 * or come from the integer formula recomputed in the test, so a changed coefficient or rounding
 * rule must be changed here too.
 */
#include <gtest/gtest.h>

#include <random>

#include "app/mf_encoder/nv12.h"
#include "platform/log/log.h"

namespace vorlan {
namespace {

using namespace platform::mf;

// Pixels are packed B, G, R, alpha with no row padding. The expected bytes never depend on the
// alpha value.
CapturedFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = b;
    f.pixels[i + 1] = g;
    f.pixels[i + 2] = r;
    f.pixels[i + 3] = 0x5a;
  }
  return f;
}

// The output has no slack: w * h luma bytes plus half as many for interleaved U and V, exact
// because callers pass even sizes.
std::vector<std::uint8_t> convert(const CapturedFrame& f) {
  std::vector<std::uint8_t> out(std::size_t{f.width} * f.height * 3 / 2);
  convert_bgra_to_nv12(f.pixels.data(), f.width, f.height, out.data());
  return out;
}

TEST(Nv12, SolidColours) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  // Inputs are in B, G, R order. Red gives Y = ((66 * 255 + 128) >> 8) + 16 = 82, and U = ((-38 *
  // 255 + 128) >> 8) + 128 = 90, since the shift rounds -37.4 down to -38.
  const Case cases[] = {
      {"white", 255, 255, 255, 235, 128, 128},
      {"black", 0, 0, 0, 16, 128, 128},
      {"red", 0, 0, 255, 82, 90, 240},
  };
  for (const auto& c : cases) {
    for (std::uint32_t w : {2u, 64u, 66u}) {
      auto out = convert(solid(w, 4, c.b, c.g, c.r));
      const std::size_t luma = std::size_t{w} * 4;
      for (std::size_t i = 0; i < luma; ++i) ASSERT_EQ(out[i], c.y) << c.name << " w=" << w << " Y " << i;
      // Chroma follows the luma plane as U, V pairs, hence the step of two.
      for (std::size_t i = luma; i < out.size(); i += 2) {
        ASSERT_EQ(out[i], c.u) << c.name << " w=" << w << " U " << i;
        ASSERT_EQ(out[i + 1], c.v) << c.name << " w=" << w << " V " << i;
      }
    }
  }
}

TEST(Nv12, TwoByTwoFrameIsSixBytes) {
  CapturedFrame f = solid(2, 2, 0, 0, 0);
  // B, G, R of the four pixels: the block means are rounded down before the formula.
  const std::uint8_t px[4][3] = {{10, 20, 30}, {11, 21, 31}, {12, 22, 32}, {13, 23, 34}};
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 3; ++c) f.pixels[4 * i + c] = px[i][c];
  auto out = convert(f);
  ASSERT_EQ(out.size(), 6u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(out[i], ((66 * px[i][2] + 129 * px[i][1] + 25 * px[i][0] + 128) >> 8) + 16);
  // Red sums to 127, so its mean is 31, not 32. With b = 11 and g = 21 the formula gives U = 122
  // and V = 133.
  const int b = (10 + 11 + 12 + 13) >> 2, g = (20 + 21 + 22 + 23) >> 2, r = (30 + 31 + 32 + 34) >> 2;
  EXPECT_EQ(out[4], ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
  EXPECT_EQ(out[5], ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Every code path gives the formula's bytes, at widths that end inside and outside the vector
// steps, on random pixels (saturated colours included).
TEST(Nv12, VectorPathsMatchTheFormula) {
  // The fixed seed makes every run use the same pixels, so a failure can be repeated.
  std::mt19937 rng(7);
  for (std::uint32_t w : {2u, 14u, 16u, 18u, 30u, 32u, 34u, 48u, 62u, 64u, 96u, 1366u}) {
    const std::uint32_t h = 6;
    CapturedFrame f = solid(w, h, 0, 0, 0);
    for (auto& byte : f.pixels) {
      // Values 256 to 259 fold to 0 or 255, so each extreme turns up about three times as often as
      // any other byte.
      int v = static_cast<int>(rng() % 260);
      byte = static_cast<std::uint8_t>(v >= 256 ? (v & 1) * 255 : v);
    }
    std::vector<std::uint8_t> expected(std::size_t{w} * h * 3 / 2);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* p = &f.pixels[(std::size_t{y} * w + x) * 4];
        expected[std::size_t{y} * w + x] = static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
      }
    for (std::uint32_t j = 0; j < h / 2; ++j)
      for (std::uint32_t i = 0; i < w / 2; ++i) {
        int sb = 0, sg = 0, sr = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) {
            const std::uint8_t* p = &f.pixels[(std::size_t{2 * j + dy} * w + 2 * i + dx) * 4];
            sb += p[0];
            sg += p[1];
            sr += p[2];
          }
        const int b = sb >> 2, g = sg >> 2, r = sr >> 2;
        // The chroma plane starts at w * h and each of its rows is w bytes long. For w = 16, h =
        // 6, j = 1, i = 3 the pair sits at 96 + 16 + 6 = 118.
        std::uint8_t* uv = &expected[std::size_t{w} * h + std::size_t{j} * w + 2 * i];
        uv[0] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        uv[1] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
      }
    for (auto path : {Nv12Path::Scalar, Nv12Path::Ssse3, Nv12Path::Avx2}) {
      // Luma lies between 16 and 235, so a Y byte left unwritten keeps 0xEE (238) and cannot
      // match.
      std::vector<std::uint8_t> out(expected.size(), 0xEE);
      // A false return means the path did not convert, so its buffer is not compared.
      if (!convert_bgra_to_nv12_using(path, f.pixels.data(), w, h, out.data())) continue;
      ASSERT_EQ(out, expected) << "path " << static_cast<int>(path) << " width " << w;
    }
    // The entry point that takes no path must agree as well, whichever paths were skipped above.
    EXPECT_EQ(convert(f), expected);
  }
}

TEST(Nv12, SampleCarriesPictureTimeAndDuration) {
  platform::log::ScopedCapture cap;
  CapturedFrame f = solid(4, 2, 255, 255, 255);
  f.timestamp_ms = 1'700'000'000'000;
  auto sample = bgra_to_nv12(30, f);
  ASSERT_TRUE(sample) << sample.error().chain();
  LONGLONG time = 0, duration = 0;
  ASSERT_EQ((*sample)->GetSampleTime(&time), S_OK);
  ASSERT_EQ((*sample)->GetSampleDuration(&duration), S_OK);
  // Sample times count 100 ns units, so milliseconds are multiplied by 10,000. The duration is
  // 10,000,000 / 30, rounded down.
  EXPECT_EQ(time, 17'000'000'000'000'000);
  EXPECT_EQ(duration, 333'333);
  DWORD count = 0;
  (*sample)->GetBufferCount(&count);
  ASSERT_EQ(count, 1u);
  Ref<IMFMediaBuffer> buf;
  (*sample)->GetBufferByIndex(0, &buf);
  std::uint8_t* p = nullptr;
  DWORD max = 0, cur = 0;
  ASSERT_EQ(buf->Lock(&p, &max, &cur), S_OK);
  // A 4x2 picture needs 8 luma and 4 chroma bytes, and the buffer is allocated at exactly that
  // size.
  EXPECT_EQ(cur, 12u);
  EXPECT_EQ(max, 12u);
  // The bytes are copied into a vector while the lock is held, as p is only valid until Unlock.
  EXPECT_EQ(std::vector<std::uint8_t>(p, p + cur),
            (std::vector<std::uint8_t>{235, 235, 235, 235, 235, 235, 235, 235, 128, 128, 128, 128}));
  buf->Unlock();
  auto logged = cap->with_message("bgra_to_nv12 tamam");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, platform::log::Level::Trace);
  EXPECT_EQ(logged[0].field("width"), "4");
  EXPECT_EQ(logged[0].field("height"), "2");
}

TEST(Nv12, TimeSaturatesAndZeroFpsCountsAsOne) {
  CapturedFrame f = solid(2, 2, 1, 2, 3);
  // This still fits a signed 64-bit integer, but multiplying it by 10,000 does not, so the time
  // must stop at INT64_MAX instead of wrapping.
  f.timestamp_ms = UINT64_MAX / 2;
  auto sample = bgra_to_nv12(0, f);
  ASSERT_TRUE(sample);
  LONGLONG time = 0, duration = 0;
  (*sample)->GetSampleTime(&time);
  (*sample)->GetSampleDuration(&duration);
  EXPECT_EQ(time, INT64_MAX);
  EXPECT_EQ(duration, 10'000'000);
}

TEST(Nv12, RefusesAFrameItCannotReadWhole) {
  CapturedFrame f = solid(4, 4, 1, 2, 3);
  // One byte short of 4 * 4 * 4 = 64, which the error reports as 63 vs 64.
  f.pixels.pop_back();
  auto r = bgra_to_nv12(30, f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "BGRA buffer beklenen uzunlukta değil: 63 vs 64");
  // This buffer has its full 48 bytes, so the refusal comes from the odd width.
  EXPECT_FALSE(bgra_to_nv12(30, solid(3, 4, 0, 0, 0)));
}

}  // namespace
}  // namespace vorlan
