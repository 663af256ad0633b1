// The backend's half of read_dropped_file: metadata, the limit and the bounded read of a 100 MB
// file (in the page cache) on the blocking pool, into the buffer the page's bytes are sent from.
// bench/drop_read_bench.mjs measures the whole way to the page; this is the part before the
// bridge. Goal for the whole way: 200 MB/s; compare bytes_per_second with it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/dropped_files.h"
#include "platform/runtime/runtime.h"

namespace {

namespace rt = vorlan::platform::runtime;
using namespace std::chrono_literals;

void BM_ReadDroppedFile(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * 1000 * 1000;
  const auto path = std::filesystem::temp_directory_path() / ("vorlan-bench-dropped-" + std::to_string(::getpid()));
  {
    std::vector<char> block(1 << 20);
    std::mt19937 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    std::ofstream out(path, std::ios::binary);
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  rt::Runtime runtime{1, 1};
  for (auto _ : state) {
    auto r = rt::block_on(runtime.executor(), vorlan::read_dropped_file(path.string(), runtime.blocking_pool()), 60s);
    if (!r || !*r || (*r)->size() != size) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  runtime.shutdown();
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadDroppedFile)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
