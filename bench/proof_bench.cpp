// The password proof: what one computation and one check cost here, beside Debian's argon2
// tool at the same parameters (Argon2id, v=19, m=19456 KiB, t=2, p=1, 32-byte hash).
//
//   build/bench/proof_bench
//
// BM_Argon2Tool reports the tool's own hashing time (tool_ms, as it prints it, without the
// process start), our time for the same hash measured beside it (ours_ms) and ours/tool.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "shared/password.h"

namespace {

constexpr const char* kPin = "123456";
constexpr const char* kHostId = "1234567890";

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_HashPin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vorlan::hash_pin(kPin, kHostId));
}
BENCHMARK(BM_HashPin)->Unit(benchmark::kMillisecond);

void BM_VerifyProof(benchmark::State& state) {
  auto host = std::get<vorlan::HostId>(vorlan::HostId::parse(kHostId));
  std::string proof = vorlan::hash_pin(kPin, kHostId).value();
  for (auto _ : state) benchmark::DoNotOptimize(vorlan::verify_pin_proof(host, kPin, proof));
}
BENCHMARK(BM_VerifyProof)->Unit(benchmark::kMillisecond);

// A proof that states parameters beyond the bounds is refused before any hashing.
void BM_VerifyRefusesHeavyProof(benchmark::State& state) {
  auto host = std::get<vorlan::HostId>(vorlan::HostId::parse(kHostId));
  std::string proof = "$argon2id$v=19$m=4194304,t=100,p=1$MTIzNDU2Nzg5MA$2sOpZCLiYcN5WWl39Zq47wotc7BNuGmXNH6xnhCZ1tU";
  for (auto _ : state) benchmark::DoNotOptimize(vorlan::verify_pin_proof(host, kPin, proof));
}
BENCHMARK(BM_VerifyRefusesHeavyProof)->Unit(benchmark::kMicrosecond);

// The tool's own figure: it prints "<seconds> seconds" after hashing.
double run_tool_ms() {
  std::string cmd = std::string("printf %s ") + kPin + " | argon2 " + kHostId + " -id -t 2 -k 19456 -p 1 -l 32";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[256];
  double seconds = -1;
  while (std::fgets(line, sizeof line, p)) {
    double s;
    if (std::sscanf(line, "%lf seconds", &s) == 1) seconds = s;
  }
  ::pclose(p);
  return seconds < 0 ? -1 : seconds * 1000.0;
}

void BM_Argon2Tool(benchmark::State& state) {
  double tool_total = 0, ours_total = 0;
  int n = 0;
  for (auto _ : state) {
    double tool = run_tool_ms();
    if (tool < 0) {
      state.SkipWithError("the argon2 tool did not run");
      return;
    }
    state.PauseTiming();
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(vorlan::hash_pin(kPin, kHostId));
    ours_total += ms_since(start);
    state.ResumeTiming();
    tool_total += tool;
    ++n;
  }
  if (n == 0) return;
  state.counters["tool_ms"] = tool_total / n;
  state.counters["ours_ms"] = ours_total / n;
  state.counters["ours/tool"] = ours_total / tool_total;
}
BENCHMARK(BM_Argon2Tool)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
