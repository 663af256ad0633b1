// OpenH264 (the software back end) on desktop-like content: milliseconds per frame at 1280x720
// and 1920x1080, at the software tier's settings (20 fps, 2000 kbps, GOP 40), for three kinds of
// screen: static (nothing changes), typing (a few characters appear each frame) and scrolling
// (a page of text moves up one line each frame). The figure includes the I420 conversion and
// counts frames the rate control skipped (frames are fed back to back, not at 20 fps).

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/encoder.h"
#include "bench/bench_ratio.h"

namespace {

constexpr int kFrames = 60;
constexpr int kLine = 18;  // text line height in pixels
constexpr vorlan::EncoderSettings kSettings{20, 2'000'000, 40};

enum Content { Static = 0, Typing = 1, Scrolling = 2 };
const char* kNames[] = {"static", "typing", "scrolling"};

// A desktop: a gradient background with a light "window" holding lines of dark glyph blocks.
void draw_glyph(std::vector<std::uint8_t>& px, std::uint32_t w, int x0, int y0, std::uint32_t seed) {
  for (int y = 2; y < kLine - 4; ++y)
    for (int x = 1; x < 8; ++x) {
      if (((seed >> ((x * 3 + y) % 29)) & 1) == 0) continue;
      std::uint8_t* p = &px[(std::size_t(y0 + y) * w + std::size_t(x0 + x)) * 4];
      p[0] = p[1] = p[2] = 30;
    }
}

std::vector<vorlan::CapturedFrame> make_frames(std::uint32_t w, std::uint32_t h, Content kind) {
  std::vector<std::uint8_t> base(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &base[(std::size_t(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(90 + y * 80 / h);
      p[1] = static_cast<std::uint8_t>(60 + x * 60 / w);
      p[2] = 50;
      p[3] = 255;
    }
  const int wx = int(w) / 8, wy = int(h) / 8, ww = int(w) * 3 / 4, wh = int(h) * 3 / 4;
  const int cols = (ww - 16) / 9, rows = (wh - 16) / kLine;
  auto window = [&](std::vector<std::uint8_t>& px, int first_line, int chars) {
    for (int y = wy; y < wy + wh; ++y)
      for (int x = wx; x < wx + ww; ++x) {
        std::uint8_t* p = &px[(std::size_t(y) * w + std::size_t(x)) * 4];
        p[0] = p[1] = p[2] = 245;
      }
    int drawn = 0;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols && (chars < 0 || drawn < chars); ++c, ++drawn)
        draw_glyph(px, w, wx + 8 + c * 9, wy + 8 + r * kLine, std::uint32_t((first_line + r) * 7919 + c * 104729));
  };
  std::vector<vorlan::CapturedFrame> out;
  for (int n = 0; n < kFrames; ++n) {
    vorlan::CapturedFrame f;
    f.width = w;
    f.height = h;
    f.timestamp_ms = 1'700'000'000'000ull + std::uint64_t(n) * 50;
    f.pixels = base;
    switch (kind) {
      case Static: window(f.pixels, 0, -1); break;
      case Typing: window(f.pixels, 0, cols * 3 + n * 3); break;  // three characters a frame
      case Scrolling: window(f.pixels, n, -1); break;
    }
    out.push_back(std::move(f));
  }
  return out;
}

const std::vector<vorlan::CapturedFrame>& frames(std::uint32_t w, std::uint32_t h, Content kind) {
  static std::map<std::tuple<std::uint32_t, std::uint32_t, int>, std::vector<vorlan::CapturedFrame>> cache;
  auto key = std::make_tuple(w, h, int(kind));
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, make_frames(w, h, kind)).first;
  return it->second;
}

// One iteration encodes one frame; the first (key) frame is encoded before timing starts.
void BM_OpenH264(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto kind = static_cast<Content>(state.range(2));
  const auto& fs = frames(w, h, kind);
  auto enc = vorlan::OpenH264Encoder::create(w, h, kSettings);
  if (!enc) {
    state.SkipWithError(enc.error().chain().c_str());
    return;
  }
  (void)(*enc)->encode(fs[0]);
  std::size_t i = 1, bytes = 0, produced = 0, keys = 0;
  for (auto _ : state) {
    auto r = (*enc)->encode(fs[i]);
    if (r && *r) {
      bytes += (*r)->data.size();
      ++produced;
      keys += (*r)->is_keyframe ? 1 : 0;
    }
    i = i + 1 == fs.size() ? 1 : i + 1;
  }
  state.SetLabel(fmt::format("{}x{} {}", w, h, kNames[kind]));
  state.counters["kB/frame"] = produced ? double(bytes) / double(produced) / 1000.0 : 0.0;
  state.counters["skipped%"] = 100.0 * (1.0 - double(produced) / double(std::max<std::int64_t>(1, state.iterations())));
  state.counters["keys"] = double(keys);
}

BENCHMARK(BM_OpenH264)
    ->ArgsProduct({{1280}, {720}, {Static, Typing, Scrolling}})
    ->ArgsProduct({{1920}, {1080}, {Static, Typing, Scrolling}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vorlan::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
