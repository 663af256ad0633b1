// File-transfer throughput on loopback: the host's real peer and file code against a second
// webrtcbin as the viewer, both directions, with the same file. Prints MB/s (10^6 bytes a
// second) and, given the Chromium pair's figure (--reference-mbps), the ratio to it.
//
//   build/bench/file_transfer_bench [--mb 50] [--reference-mbps X] [--content FILE]
//
// bench/file_transfer_bench.sh runs it beside the Chromium-to-Chromium transfer.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "app/files.h"
#include "app/files_send.h"
#include "platform/runtime/runtime.h"
#include "tests/support/files_harness.h"
#include "tests/support/paths.h"

namespace {

using namespace std::chrono_literals;
using namespace vorlan;
namespace fs = std::filesystem;
namespace rt = platform::runtime;

// A linear congruential generator modulo 2^32 with a fixed seed, so each run sends the same bytes.
// The top byte is taken because the low bits repeat quickly: the lowest one merely alternates.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  std::uint32_t x = 12345;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// 50,000,000 bytes in 0.5 s print as 100.0 MB/s; with a reference of 80 the ratio is 1.25. A
// reference of 0 means none was given.
void report(const char* what, std::size_t bytes, double secs, bool intact, double reference) {
  double mbps = static_cast<double>(bytes) / 1e6 / secs;
  std::printf("%-16s %8.1f MB/s  (%.2f s, sha256 %s)", what, mbps, secs, intact ? "equal" : "DIFFERENT");
  if (reference > 0) std::printf("  ratio to the Chromium pair: %.2f", mbps / reference);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 50;
  double reference = 0;
  std::string content_path;
  // Arguments are read in pairs: a last flag without a value is ignored, and so is an unknown
  // pair. --mb has no effect once --content names a file.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--reference-mbps") reference = std::strtod(argv[i + 1], nullptr);
    if (a == "--content") content_path = argv[i + 1];
  }

  test::TempDir tmp;
  std::vector<std::uint8_t> content;
  if (!content_path.empty()) {
    std::ifstream in(content_path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    content = pattern(mb * 1000000);
  }
  const std::string digest = to_hex(Sha256::of(content));
  // The source lies beside the "in" directory, so the copy received under the same name cannot
  // overwrite it.
  const fs::path source = tmp.path() / "bench.bin";
  {
    // The enclosing block closes the stream, which flushes the file before send_file reads it.
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }

  rt::Runtime runtime{4, 4};
  auto receiver = FileReceiver::create(tmp.path() / "in", true);
  if (!receiver) {
    std::fprintf(stderr, "file receiver: %s\n", receiver.error().chain().c_str());
    return 1;
  }
  int rc = 0;
  {
    // Lives in an inner block so that the loopback is destroyed before runtime.shutdown() below.
    test::FilesLoopback loop(runtime, *receiver);
    if (!loop.ok()) {
      std::fprintf(stderr, "loopback connection: %s\n", loop.error().c_str());
      return 1;
    }
    std::printf("file transfer of %zu bytes over a loopback data channel (host: webrtcbin, viewer: webrtcbin)\n",
                content.size());

    // Started only once the connection is up, so the figure excludes connection set-up.
    auto t0 = std::chrono::steady_clock::now();
    std::string verdict = loop.viewer_send("bench.bin", content, 600s);
    // Taken before the file is read back and hashed, so the check does not slow the reported rate.
    double secs = seconds_since(t0);
    std::ifstream in(tmp.path() / "in" / "bench.bin", std::ios::binary);
    std::vector<std::uint8_t> written(std::istreambuf_iterator<char>(in), {});
    // Both are needed: the viewer's verdict, and a digest of what really reached the disk.
    bool intact = verdict == "done" && to_hex(Sha256::of(written)) == digest;
    if (verdict != "done") std::fprintf(stderr, "viewer -> host: %s\n", verdict.c_str());
    report("viewer -> host", content.size(), secs, intact, reference);
    rc |= intact ? 0 : 1;

    t0 = std::chrono::steady_clock::now();
    // The viewer needs its own thread because block_on holds this one. std::launch::async matters:
    // a deferred call would start receiving only at get(), after the send had ended.
    auto viewer = std::async(std::launch::async, [&loop] { return loop.viewer_receive(600s); });
    auto sent = rt::block_on(runtime.executor(), send_file(loop.peer(), loop.pending(), source, runtime.blocking_pool()),
                             600s);
    // Waits for the viewer's side, so the time covers delivery and not just the sender finishing.
    auto got = viewer.get();
    secs = seconds_since(t0);
    // sent has two layers, block_on's outcome outside and send_file's inside; the outer must hold
    // before the inner is looked at.
    intact = sent && sent->has_value() && got && got->digest_matches && to_hex(Sha256::of(got->content)) == digest;
    if (!sent || !sent->has_value())
      std::fprintf(stderr, "host -> viewer: %s\n", sent ? sent->error().chain().c_str() : sent.error().chain().c_str());
    report("host -> viewer", content.size(), secs, intact, reference);
    // A failure in either direction sticks, and the program exits with 1.
    rc |= intact ? 0 : 1;
    loop.close();
  }
  runtime.shutdown();
  return rc;
}
