// The host's share of glass-to-glass latency: a private X server at 1280x720 whose screen
// changes every frame, streamed at 30 fps through the real capture, OpenH264 and streaming
// loop into a track that decodes each sample (libavcodec) and reads the VORLAN_PROFILE stamp
// back, as the web viewer does. Prints the median and p95 of capture-to-sample and
// capture-to-decoded times. The network and the browser's own decode and paint come on top.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "app/capture.h"
#include "app/streaming.h"
#include "tests/support/media_h264.h"
#include "tests/support/media_xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace rt = vorlan::platform::runtime;

std::uint32_t now_low32() {
  return static_cast<std::uint32_t>(vorlan::wall_clock_ms(std::chrono::system_clock::now()));
}

// Reads the stamp from the decoded luma of the first 32 pixels.
std::uint32_t stamp_of(const vorlan::test::DecodedPicture& p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 32; ++i) v = (v << 1) | (p.y[std::size_t(i)] > 125 ? 1u : 0u);
  return v;
}

class LatencySink : public vorlan::VideoSink {
 public:
  vorlan::platform::Status write_sample(std::vector<std::uint8_t> data, std::chrono::nanoseconds) override {
    const std::uint32_t written = now_low32();
    std::lock_guard lk(mu_);
    auto pics = decoder_.decode(data);
    const std::uint32_t decoded = now_low32();
    for (auto& p : pics) {
      const std::uint32_t stamp = stamp_of(p);
      const std::uint32_t to_sample = written - stamp, to_decoded = decoded - stamp;
      if (to_decoded > 5000) {
        ++unreadable_;
        continue;
      }
      sample_ms_.push_back(double(to_sample));
      decoded_ms_.push_back(double(to_decoded));
    }
    return {};
  }
  std::shared_ptr<std::atomic<bool>> keyframe_requested() override { return flag_; }

  void report() {
    std::lock_guard lk(mu_);
    auto pct = [](std::vector<double> v, double q) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
    };
    std::printf("frames measured: %zu (stamps unreadable: %zu)\n", decoded_ms_.size(), unreadable_);
    std::printf("capture -> sample written : median %.0f ms, p95 %.0f ms\n", pct(sample_ms_, 0.5), pct(sample_ms_, 0.95));
    std::printf("capture -> decoded picture: median %.0f ms, p95 %.0f ms\n", pct(decoded_ms_, 0.5),
                pct(decoded_ms_, 0.95));
  }

 private:
  std::mutex mu_;
  vorlan::test::H264Decoder decoder_;
  std::vector<double> sample_ms_, decoded_ms_;
  std::size_t unreadable_ = 0;
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

rt::Task<std::optional<vorlan::platform::Result<vorlan::Streamer>>> start(std::shared_ptr<vorlan::VideoSink> sink,
                                                                          rt::CancellationToken token,
                                                                          vorlan::MonitorHandle m,
                                                                          vorlan::StreamerOptions o) {
  auto starting = vorlan::Streamer::start(std::nullopt, std::move(sink), std::move(token), std::move(m), o);
  co_return co_await std::move(starting);
}

rt::Task<vorlan::platform::Result<vorlan::StreamStats>> stop(vorlan::Streamer* s) {
  auto stopping = s->stop();
  co_return co_await std::move(stopping);
}

}  // namespace

int main() {
  setenv("VORLAN_PROFILE", "1", 1);
  setenv("VORLAN_ENCODER", "openh264", 1);
  setenv("VORLAN_ENCODER_FPS", "30", 1);
  setenv("VORLAN_ENCODER_BITRATE_KBPS", "4000", 1);
  std::string err;
  auto x = vorlan::test::Xvfb::start(1280, 720, &err);
  if (!x) {
    std::fprintf(stderr, "no X server: %s\n", err.c_str());
    return 1;
  }
  auto sys = vorlan::platform::monitors::x11_system(x->display());
  auto ids = sys->enumerate();
  if (!ids || ids->empty()) return 1;

  rt::Runtime runtime(4, 2);
  auto sink = std::make_shared<LatencySink>();
  rt::CancellationToken token;
  vorlan::StreamerOptions options;
  options.blocking_pool = &runtime.blocking_pool();
  auto started = rt::block_on(runtime.executor(),
                              start(sink, token, vorlan::MonitorHandle{sys, ids->at(0)}, options), 30s);
  if (!started || !*started || !**started) {
    std::fprintf(stderr, "the streamer did not start\n");
    return 1;
  }
  vorlan::Streamer streamer = std::move(***started);

  // Something changes on the screen all the time: a bar sweeping across, like a moving window.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
    x->fill(0, 40, 1280, 680, 40, 60, 90);
    x->fill((n * 16) % 1200, 100 + (n * 7) % 500, 80, 80, 230, 230, 230);
    std::this_thread::sleep_for(16ms);
  }
  auto stats = rt::block_on(runtime.executor(), stop(&streamer), 30s);
  std::printf("1280x720, 30 fps, 4000 kbps, OpenH264 (%llu samples sent)\n",
              stats && *stats ? static_cast<unsigned long long>((*stats)->frames_sent) : 0ull);
  sink->report();
  return 0;
}
