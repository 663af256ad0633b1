// Encoding 1920x1080 screen-like content: milliseconds per frame of the Media Foundation back
// end (synchronous transform, and the asynchronous "hardware" transform) against OpenH264,
// all at 30 fps and 4000 kbps on the same frames.

#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/encoder.h"
#include "app/mf_encoder/encoder.h"
#include "bench/bench_ratio.h"
#include "platform/mf/emulation.h"

namespace {

// kBps is in bits per second, so 4'000'000 is the 4000 kbps that all three encoders are created
// with.
constexpr std::uint32_t kW = 1920, kH = 1080, kFps = 30, kBps = 4'000'000;
constexpr int kFrames = 60;

// A desktop: a gradient background, a window of text-like rows scrolling one line a frame,
// and a moving "cursor" block.
const std::vector<vorlan::CapturedFrame>& frames() {
  // Built on the first call and kept until exit. Each frame is 1920 * 1080 * 4 = 8,294,400 bytes,
  // so the 60 frames hold about 498 MB; raising kFrames raises memory in step.
  static const std::vector<vorlan::CapturedFrame> all = [] {
    std::vector<vorlan::CapturedFrame> v;
    for (int n = 0; n < kFrames; ++n) {
      vorlan::CapturedFrame f;
      f.width = kW;
      f.height = kH;
      // 33 ms approximates the 30 fps interval. The last frame is stamped 59 * 33 = 1947 ms after
      // the first, so time steps back when run() wraps round to frame 0.
      f.timestamp_ms = 1'700'000'000'000ull + n * 33;
      f.pixels.resize(std::size_t{kW} * kH * 4);
      for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
          std::uint8_t* p = &f.pixels[(std::size_t{y} * kW + x) * 4];
          p[0] = static_cast<std::uint8_t>(80 + y / 8);
          p[1] = static_cast<std::uint8_t>(40 + x / 16);
          p[2] = 60;
          p[3] = 255;
          const bool in_window = x > 200 && x < 1500 && y > 150 && y < 950;
          if (in_window) {
            const std::uint32_t line = (y - 150 + n * 3) / 18, in_line = (y - 150 + n * 3) % 18;
            // Ink falls on rows 4 to 13 of a line, in cells 7 pixels wide whose first column stays
            // blank. Every fifth cell is a gap, shifted from line to line by line * 13; the modulo
            // 97 test breaks up the rest so that cells differ.
            const bool glyph = in_line > 3 && in_line < 14 && ((x / 7 + line * 13) % 5 != 0) &&
                               ((x * 31 + line * 17) % 97 > 30) && (x % 7 != 0);
            const std::uint8_t c = glyph ? 30 : 245;
            p[0] = p[1] = p[2] = c;
          }
          // Drawn after the window so that it lies on top. In the last frame it starts at x = 300
          // + 59 * 20 = 1480, y = 795, still wholly on the screen.
          const std::uint32_t cx = 300 + n * 20, cy = 500 + n * 5;
          if (x >= cx && x < cx + 24 && y >= cy && y < cy + 24) {
            p[0] = 0;
            p[1] = 0;
            p[2] = 255;
          }
        }
      }
      v.push_back(std::move(f));
    }
    return v;
  }();
  return all;
}

// CPU time of the whole process (every encoder thread), in milliseconds.
double process_cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The encoder arrives already created, so its set-up is outside both clocks. frames() is called
// before cpu0 is read, which keeps building the pictures out of the CPU figure too.
void run(benchmark::State& state, vorlan::VideoEncoder& enc) {
  const auto& f = frames();
  std::size_t i = 0, bytes = 0, produced = 0;
  const double cpu0 = process_cpu_ms();
  for (auto _ : state) {
    // 150 iterations over 60 frames play the sequence two and a half times; each wrap is a sudden
    // jump of the whole text window, which costs the encoder more than a scroll step.
    auto out = enc.encode(f[i++ % f.size()]);
    if (!out) {
      state.SkipWithError(out.error().chain().c_str());
      return;
    }
    // A successful call may carry no output. Its time still counts, but it adds nothing to the bit
    // rate below.
    if (out->has_value()) {
      bytes += (*out)->data.size();
      ++produced;
    }
  }
  // Mean size of a produced frame, scaled to 30 fps: 2,500,000 bytes in 150 frames give 2,500,000
  // * 8 * 30 / 150 / 1000 = 4000 kbps. Frames without output do not lower it.
  state.counters["kbps"] = produced ? bytes * 8.0 * kFps / produced / 1000 : 0;
  state.counters["cpu_ms/frame"] = (process_cpu_ms() - cpu0) / static_cast<double>(state.iterations());
}

void BM_Encode_MfSync(benchmark::State& state) {
  // Declared before enc and so destroyed after it: the encoder's whole life falls inside the
  // scope.
  vorlan::platform::mf::ScopedTransforms scope({vorlan::platform::mf::software_transform()});
  auto enc = vorlan::MfEncoder::create(kW, kH, kBps, kFps);
  if (!enc) return state.SkipWithError(enc.error().chain().c_str());
  run(state, **enc);
}

void BM_Encode_MfHw(benchmark::State& state) {
  vorlan::platform::mf::ScopedTransforms scope({vorlan::platform::mf::hardware_transform()});
  auto enc = vorlan::MfEncoder::create_hw(kW, kH, kBps, kFps);
  if (!enc) return state.SkipWithError(enc.error().chain().c_str());
  run(state, **enc);
}

void BM_Encode_OpenH264(benchmark::State& state) {
  // The last setting is the GOP length: 2 * 30 = 60 frames, a key frame interval of two seconds.
  auto enc = vorlan::build_openh264_encoder(kW, kH, vorlan::EncoderSettings{kFps, kBps, 2 * kFps});
  if (!enc) return state.SkipWithError(enc.error().chain().c_str());
  run(state, **enc);
}

// A fixed count gives each encoder the same 150 pictures, so the means can be compared. Real time
// is used because work on an encoder's own threads is missing from the calling thread's CPU time.
BENCHMARK(BM_Encode_MfSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(150);
BENCHMARK(BM_Encode_MfHw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(150);
BENCHMARK(BM_Encode_OpenH264)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(150);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  frames();  // built before the clocks start
  vorlan::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark that was filtered out or failed reads as -1. The tests below then drop its line,
  // and ref > 0 also guards the division.
  const double sync = reporter.time("BM_Encode_MfSync"), hw = reporter.time("BM_Encode_MfHw"),
               ref = reporter.time("BM_Encode_OpenH264");
  if (ref > 0) {
    if (sync > 0) std::printf("encode 1920x1080: mf-sync %.2f ms/frame, %.2fx OpenH264 (%.2f ms)\n", sync, sync / ref, ref);
    if (hw > 0) std::printf("encode 1920x1080: mf-hw %.2f ms/frame, %.2fx OpenH264 (%.2f ms)\n", hw, hw / ref, ref);
  }
  benchmark::Shutdown();
  return 0;
}
