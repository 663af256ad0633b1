// The strict reader against frames of many short keys, the shape a viewer can send on its
// channels: the time per key must stay flat as the frame grows (Google Benchmark fits the order,
// "BigO" below; O(N) is the goal, an N^2 fit means a search per key has come back).
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/json/json.h"

namespace {

std::string many_keys(std::size_t n) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) text += fmt::format("{}\"{}\":0", i ? "," : "", i);
  return text + "}";
}

void BM_ParseManyKeys(benchmark::State& state) {
  auto text = many_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = vorlan::platform::json::parse(text);
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
// 1 Ki to 128 Ki keys; the largest is a frame of about 1 MiB.
BENCHMARK(BM_ParseManyKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 17)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
