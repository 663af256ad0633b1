// BGRA to I420 at 1920x1080: the OpenH264 back end's conversion against libyuv's ARGBToI420
// (libyuv's "ARGB" is BGRA in memory order), plus the plain scalar formulas for scale.
// Goal: no slower than 1.5x libyuv.

#include <cstdio>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include "app/encoder.h"
#include "bench/bench_ratio.h"

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

// Noise from a fixed seed, the same in each run and shared by the three benchmarks. Each fetches
// it before its loop, so building it is not timed.
const std::vector<std::uint8_t>& frame_pixels() {
  static const std::vector<std::uint8_t> px = [] {
    std::vector<std::uint8_t> v(std::size_t{kW} * kH * 4);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  return px;
}

void BM_I420_Vorlan(benchmark::State& state) {
  const auto& px = frame_pixels();
  // A full-size Y plane and two quarter-size chroma planes: 2,073,600 + 2 * 518,400 = 3,110,400
  // bytes.
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
  for (auto _ : state) {
    vorlan::bgra_to_i420(px.data(), kW, kH, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts the BGRA bytes read, 8,294,400 a frame, not the I420 bytes written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * px.size());
}

void BM_I420_Libyuv(benchmark::State& state) {
  const auto& px = frame_pixels();
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
  std::uint8_t* y = out.data();
  // The planes are packed without padding: U starts at byte 2,073,600 and V at 2,592,000. The
  // strides passed below must match: 7680 for BGRA, 1920 for Y and 960 for each chroma plane.
  std::uint8_t* u = y + kW * kH;
  std::uint8_t* v = u + (kW / 2) * (kH / 2);
  for (auto _ : state) {
    libyuv::ARGBToI420(px.data(), kW * 4, y, kW, u, kW / 2, v, kW / 2, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * px.size());
}

void BM_I420_Scalar(benchmark::State& state) {
  const auto& px = frame_pixels();
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 3 / 2);
  for (auto _ : state) {
    vorlan::bgra_to_i420_scalar(px.data(), kW, kH, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * px.size());
}

// All three must keep the same unit: the reporter remembers only one, and the ratios divide the
// raw numbers.
BENCHMARK(BM_I420_Vorlan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_I420_Libyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_I420_Scalar)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vorlan::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.time("BM_I420_Vorlan"), yuv = reporter.time("BM_I420_Libyuv"),
               scalar = reporter.time("BM_I420_Scalar");
  // Both times are needed, as a benchmark left out by a filter reads as -1. With 300 against 240
  // the ratio is 1.25x, inside the goal. The goal is only printed: a slower result still exits
  // with 0.
  if (ours > 0 && yuv > 0) {
    std::printf("\nBGRA->I420 1920x1080: vorlan %.1f %s, libyuv %.1f %s, ratio %.2fx (goal <= 1.50x)\n", ours,
                reporter.unit(), yuv, reporter.unit(), ours / yuv);
    if (scalar > 0) std::printf("scalar formulas %.1f %s (%.2fx libyuv)\n", scalar, reporter.unit(), scalar / yuv);
  }
  benchmark::Shutdown();
  return 0;
}
