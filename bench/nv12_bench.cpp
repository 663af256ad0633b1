// BGRA to NV12 at 1920x1080: this backend's conversion against libyuv's ARGBToNV12 (libyuv's
// "ARGB" is BGRA in memory order), and the whole input-sample step of the Media Foundation
// encoder. Goal: no slower than 1.5x libyuv.

#include <cstdio>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include "app/mf_encoder/nv12.h"
#include "bench/bench_ratio.h"

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

// The fixed seed makes the noise repeatable, and both converters read this same buffer, so their
// times differ only by the conversion.
const std::vector<std::uint8_t>& frame_pixels() {
  static const std::vector<std::uint8_t> px = [] {
    std::vector<std::uint8_t> v(std::size_t{kW} * kH * 4);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return px;
}

void BM_Nv12_Vorlan(benchmark::State& state) {
  const auto& px = frame_pixels();
  // NV12 takes 12 bits a pixel: 2,073,600 bytes of Y, then 1,036,800 of interleaved U and V.
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
  for (auto _ : state) {
    vorlan::convert_bgra_to_nv12(px.data(), kW, kH, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * px.size());
}

void BM_Nv12_Libyuv(benchmark::State& state) {
  const auto& px = frame_pixels();
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
  for (auto _ : state) {
    // The chroma plane follows Y directly. Its stride is kW, not kW / 2, because a row holds 960
    // pairs of U and V bytes, 1920 in all.
    libyuv::ARGBToNV12(px.data(), kW * 4, out.data(), kW, out.data() + kW * kH, kW, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * px.size());
}

// The frame is filled once before the loop, so copying its 8 MB of pixels is not timed. The sample
// is made and destroyed within each iteration, so both costs are in the figure.
void BM_Nv12_MfInputSample(benchmark::State& state) {
  vorlan::CapturedFrame f;
  f.pixels = frame_pixels();
  f.width = kW;
  f.height = kH;
  for (auto _ : state) {
    auto sample = vorlan::bgra_to_nv12(30, f);
    benchmark::DoNotOptimize(sample);
  }
}

// Keep the units alike: the reporter holds one unit for all, and the ratio divides the times as
// they are.
BENCHMARK(BM_Nv12_Vorlan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12_Libyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12_MfInputSample)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vorlan::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Only the two bare conversions enter the ratio; the input-sample step appears just in the
  // reporter's table.
  const double ours = reporter.time("BM_Nv12_Vorlan"), ref = reporter.time("BM_Nv12_Libyuv");
  // A benchmark that did not run gives -1, and then no ratio is printed. The exit code does not
  // depend on the goal.
  if (ours > 0 && ref > 0)
    std::printf("BGRA->NV12 1920x1080: vorlan %.0f %s, libyuv %.0f %s, ratio %.2f (goal <= 1.50)\n", ours,
                reporter.unit(), ref, reporter.unit(), ours / ref);
  benchmark::Shutdown();
  return 0;
}
