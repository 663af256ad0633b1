// The streamer end to end on a private X server: capture, encoder, loop and telemetry, with a
// track that decodes every sample it receives.

#include "app/streaming.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/mf/emulation.h"
#include "tests/support/media_h264.h"
#include "tests/support/media_xvfb.h"
#include "tests/support/paths.h"
#include "tests/support/wait.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using platform::log::ScopedCapture;
using test::eventually;
using platform::monitors::MonitorHandle;
namespace rt = platform::runtime;

// Decodes what the streamer writes; keeps the size and centre colour of the latest picture.
class DecodingSink : public VideoSink {
 public:
  // Holds mu_ through the whole decode, so a waiter sees the sample count, the IDR count and the
  // latest picture move together. One sample may decode to no picture or to several; the last one
  // is kept.
  platform::Status write_sample(std::vector<std::uint8_t> data, std::chrono::nanoseconds) override {
    std::lock_guard lk(mu_);
    // NAL type 5 is the slice of an IDR picture in H.264. Reading it from the bytes tests what a
    // viewer would get, not what the encoder claims.
    const bool idr = test::has_nal_type(data, 5);
    ++samples_;
    if (idr) ++idrs_;
    for (auto& pic : decoder_.decode(data)) {
      last_w_ = pic.width;
      last_h_ = pic.height;
      last_rgb_ = pic.rgb_at(pic.width / 2, pic.height / 2);
      ++pictures_;
    }
    // Wakes waiters even when the sample gave no picture, because wait() looks at the sample and
    // IDR counts alone.
    cv_.notify_all();
    return {};
  }
  std::shared_ptr<std::atomic<bool>> keyframe_requested() override { return flag; }

  // Waits (bounded) for a decoded picture for which `pred(w, h, rgb)` holds.
  template <class Pred>
  bool wait_picture(Pred pred, std::chrono::milliseconds t = 5s) {
    // Until a first picture is decoded the size fields are still 0, so pred is not asked. It runs
    // with mu_ held and must not call idrs(), which takes the same lock.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return pictures_ > 0 && pred(last_w_, last_h_, last_rgb_); });
  }
  // pred gets the running totals of samples and IDRs. They only grow, so a condition like "more
  // than before" cannot be missed between two wake-ups, while a picture can be replaced by the
  // next one.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds t = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return pred(samples_, idrs_); });
  }
  int idrs() {
    std::lock_guard lk(mu_);
    return idrs_;
  }

  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  test::H264Decoder decoder_;
  int samples_ = 0, idrs_ = 0, pictures_ = 0;
  int last_w_ = 0, last_h_ = 0;
  test::Rgb last_rgb_;
};

// Compares each channel within a tolerance, since lossy coding shifts colours a little: with the
// default of 10, a red of 200 accepts 190 to 210.
bool near(const test::Rgb& c, int r, int g, int b, int tol = 10) {
  return std::abs(c.r - r) <= tol && std::abs(c.g - g) <= tol && std::abs(c.b - b) <= tol;
}

// Keeps the telemetry events in the order they arrive; an entry without a payload is the one that
// clears the telemetry. The emitter points back at this object, so the tests declare it before the
// streamer that uses it.
struct PerfEvents {
  std::mutex mu;
  std::vector<std::optional<platform::json::Json>> payloads;
  EventEmitter emitter() {
    return [this](const std::string& name, const std::optional<platform::json::Json>& payload) -> platform::Status {
      // Any other event name is refused with an error, so it cannot slip into the recorded
      // payloads.
      if (name != "app:perf") return platform::fail("unexpected event {}", name);
      std::lock_guard lk(mu);
      payloads.push_back(payload);
      return {};
    };
  }
  // Hands out a copy, so a test can examine the events while the streamer goes on adding to them.
  std::vector<std::optional<platform::json::Json>> get() {
    std::lock_guard lk(mu);
    return payloads;
  }
};

// Holds the X server, the runtime, the sink and the token for one streamer at a time. A test calls
// start_x() before it draws or looks up a monitor, because x_ and sys_ are empty until then.
class StreamerX : public ::testing::Test {
 protected:
  StreamerX() : rt_(4, 2) {}

  // Returns void because ASSERT_TRUE needs it. The assertion leaves only this function, so callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE to end the test as well.
  void start_x(unsigned w, unsigned h) {
    std::string err;
    x_ = test::Xvfb::start(w, h, &err);
    ASSERT_TRUE(x_) << err;
    x_->warp_pointer(int(w) - 2, int(h) - 2);  // keep the pointer off the probed centre
    sys_ = platform::monitors::x11_system(x_->display());
  }

  // Returns a value, so it cannot use a fatal assertion: a missing name is recorded as a failure
  // and an empty handle goes back to the test.
  MonitorHandle monitor_named(const std::string& name) {
    auto ids = sys_->enumerate();
    EXPECT_TRUE(ids);
    for (auto id : *ids)
      if (sys_->details(id)->device_name == name) return MonitorHandle{sys_, id};
    ADD_FAILURE() << "no monitor " << name;
    return {};
  }

  // The defaults plus the fixture's blocking pool; tests that need other time limits change their
  // own copy.
  StreamerOptions options() {
    StreamerOptions o;
    o.blocking_pool = &rt_.blocking_pool();
    return o;
  }

  // block_on wants a default-constructible result.
  static rt::Task<std::optional<platform::Result<Streamer>>> start_task(std::optional<EventEmitter> app,
                                                                         std::shared_ptr<VideoSink> sink,
                                                                         rt::CancellationToken token, MonitorHandle m,
                                                                         StreamerOptions o) {
    auto starting = Streamer::start(std::move(app), std::move(sink), std::move(token), std::move(m), o);
    co_return co_await std::move(starting);
  }
  // Two failures are folded into one result: block_on giving up after 20 s, and the streamer
  // refusing to start. The double dereference opens block_on's result and then the optional that
  // start_task wraps around the streamer. Sink and token are copied in, so the test can go on
  // watching one and cancelling the other.
  platform::Result<Streamer> start(std::optional<EventEmitter> app, MonitorHandle m, StreamerOptions o) {
    auto r = rt::block_on(rt_.executor(), start_task(std::move(app), sink_, token_, std::move(m), o), 20s);
    if (!r) return platform::fail(std::move(r.error()));
    return std::move(**r);
  }
  // The 20 s bound turns a stop that hangs into a failed test instead of a stuck run.
  platform::Result<StreamStats> stop(Streamer& s) {
    auto r = rt::block_on(rt_.executor(), s.stop(), 20s);
    if (!r) return platform::fail(std::move(r.error()));
    return std::move(*r);
  }

  // The environment must be in place before start(), where the encoder is chosen. The cache is
  // reset after the folder is switched, or a profile remembered from an earlier test would still
  // apply.
  void SetUp() override {
    setenv("VORLAN_ENCODER", "openh264", 1);
    setenv("ProgramData", data_.path().c_str(), 1);  // no saved bandwidth profile: automatic
    reset_bandwidth_profile_cache_for_test();
  }
  void TearDown() override {
    unsetenv("VORLAN_ENCODER");
    unsetenv("ProgramData");
    reset_bandwidth_profile_cache_for_test();
  }

  // Declared before the runtime and so destroyed after it: the folder outlives the worker threads.
  test::TempDir data_;

  rt::Runtime rt_;
  std::unique_ptr<test::Xvfb> x_;
  std::shared_ptr<platform::monitors::MonitorSystem> sys_;
  std::shared_ptr<DecodingSink> sink_ = std::make_shared<DecodingSink>();
  rt::CancellationToken token_;
};

// Follows one stream from the first picture to the stop. The screen is painted before the start,
// so the first colour expected is already there when capture begins.
TEST_F(StreamerX, StreamsTheScreenAndFollowsItsChanges) {
  ScopedCapture cap;
  ASSERT_NO_FATAL_FAILURE(start_x(320, 240));
  x_->fill(0, 0, 320, 240, 200, 30, 30);
  PerfEvents perf;
  auto s = start(perf.emitter(), monitor_named("screen"), options());
  ASSERT_TRUE(s) << s.error().chain();

  auto started = cap->with_message("streaming pipeline başlatılıyor");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("backend"), "openh264");
  EXPECT_EQ(started[0].field("w"), "320");
  // 20 frames a second is what the automatic profile gives a software encoder; hardware would get
  // 30.
  EXPECT_EQ(started[0].field("fps"), "20");
  EXPECT_EQ(cap->with_message("encoder backend seçildi")[0].field("backend"), "openh264");

  EXPECT_TRUE(sink_->wait_picture([](int w, int h, const test::Rgb& c) { return w == 320 && h == 240 && near(c, 200, 30, 30); }));
  // Repainting while the stream runs shows that later frames are captured too, and not just the
  // first one repeated.
  x_->fill(0, 0, 320, 240, 20, 40, 220);
  EXPECT_TRUE(sink_->wait_picture([](int, int, const test::Rgb& c) { return near(c, 20, 40, 220); }, 3s));

  // A key-frame request from the viewer yields an IDR.
  const int idrs = sink_->idrs();
  // The IDR count was read just before the flag goes up, so the wait needs a key frame beyond
  // those already received.
  sink_->flag->store(true);
  EXPECT_TRUE(sink_->wait([&](int, int n) { return n > idrs; }, 3s));

  ASSERT_TRUE(eventually([&] { return !perf.get().empty(); }, 3s));
  auto first = *perf.get().front();
  EXPECT_EQ(first["backendLabel"], "openh264");
  EXPECT_EQ(first["tier"], "sw");
  EXPECT_EQ(first["width"], 320);
  EXPECT_EQ(first["height"], 240);

  auto stats = stop(*s);
  ASSERT_TRUE(stats) << stats.error().chain();
  // At least two frames must have gone out, because the red and the blue picture were both seen.
  // Likewise there are two key frames: the opening one and the requested one.
  EXPECT_GE(stats->frames_sent, 2u);
  EXPECT_EQ(stats->frames_sent, stats->frames_encoded);
  EXPECT_GE(stats->keyframes, 2u);
  auto events = perf.get();
  ASSERT_FALSE(events.back().has_value()) << "the last app:perf clears the telemetry";
  // Exactly one event has no payload. Together with the check above, this means that the telemetry
  // is cleared at the end and not in mid-stream.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return !e.has_value(); }), 1);
  EXPECT_EQ(cap->count("capture durduruldu"), 1u);
  // stop() ends the loop through the token; a loop that ended on a closed frame channel would log
  // another line.
  EXPECT_EQ(cap->count("cancellation geldi, streaming loop sonlanıyor"), 1u);
}

// The odd height gains one row, 767 to 768, while the width of 1366 is even and stays as it is.
TEST_F(StreamerX, OddSizedMonitorStreams) {
  ASSERT_NO_FATAL_FAILURE(start_x(1366, 767));
  x_->fill(0, 0, 1366, 767, 30, 180, 60);
  auto s = start(std::nullopt, monitor_named("screen"), options());
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_TRUE(sink_->wait_picture([](int w, int h, const test::Rgb& c) { return w == 1366 && h == 768 && near(c, 30, 180, 60); }));
  EXPECT_TRUE(stop(*s));
}

// The monitor is a part of a larger screen painted in one colour, so its area can grow from
// 320x240 to 400x300 without a repaint. The first wait makes sure that the encoder is running at
// the old size before the change.
TEST_F(StreamerX, MonitorResizeRebuildsTheEncoder) {
  ASSERT_NO_FATAL_FAILURE(start_x(640, 480));
  x_->fill(0, 0, 640, 480, 90, 90, 200);
  x_->set_monitor("M", 0, 0, 320, 240, false);
  auto s = start(std::nullopt, monitor_named("M"), options());
  ASSERT_TRUE(s) << s.error().chain();
  ASSERT_TRUE(sink_->wait_picture([](int w, int h, const test::Rgb&) { return w == 320 && h == 240; }));
  x_->set_monitor("M", 0, 0, 400, 300, false);
  EXPECT_TRUE(sink_->wait_picture([](int w, int h, const test::Rgb& c) { return w == 400 && h == 300 && near(c, 90, 90, 200); }));
  EXPECT_TRUE(stop(*s));
}

TEST_F(StreamerX, FirstFrameWaitIsBoundedAndCancellable) {
  ASSERT_NO_FATAL_FAILURE(start_x(320, 240));
  // A monitor whose area lies off the screen: the capture runs but never reads a frame.
  auto fake = std::make_shared<platform::monitors::FakeMonitorSystem>(std::vector<platform::monitors::FakeMonitorSystem::Monitor>{
      {.device_name = "FAR", .rect = {5000, 0, 100, 100}, .capture_display = x_->display()}});
  // The rectangle begins at x = 5000 on a screen 320 wide, so the start can end only by its time
  // limit or by the token.
  const MonitorHandle far{fake, fake->ids()[0]};

  auto o = options();
  o.first_frame_timeout = 300ms;
  auto timed_out = start(std::nullopt, far, o);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().chain(), "capture ilk frame'i 300 ms içinde vermedi");

  // The limit is now far beyond the 100 ms after which the token is cancelled. Returning in under
  // 5 s with the cancellation message proves that the token, not the timeout, ended the wait.
  o.first_frame_timeout = 20s;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token_.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto cancelled = start(std::nullopt, far, o);
  // Joined ahead of the assertions: a fatal one returns from the test, and destroying a thread
  // that is still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().chain(), "ilk frame beklenirken streamer iptal edildi");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A capture that ends by itself (its monitor went away) ends the streaming loop through the
// closed frame channel, and the streamer says so: its owner must not wait for frames forever.
TEST_F(StreamerX, ACaptureThatEndsByItselfEndsTheLoop) {
  ScopedCapture cap;
  ASSERT_NO_FATAL_FAILURE(start_x(320, 240));
  auto fake = std::make_shared<platform::monitors::FakeMonitorSystem>(std::vector<platform::monitors::FakeMonitorSystem::Monitor>{
      {.device_name = "GONE", .rect = {0, 0, 320, 240}, .capture_display = x_->display()}});
  auto s = start(std::nullopt, MonitorHandle{fake, fake->ids()[0]}, options());
  ASSERT_TRUE(s) << s.error().chain();
  // Waits for a picture first, so the monitor disappears from a loop that is already streaming.
  ASSERT_TRUE(sink_->wait_picture([](int w, int, const test::Rgb&) { return w == 320; }));
  fake->remove(0);
  const auto finished = s->finished();
  EXPECT_TRUE(eventually([&] { return finished.is_cancelled(); }, 10s)) << "the loop kept waiting for frames";
  EXPECT_EQ(cap->count("capture kanalı kapandı, streaming loop sonlanıyor"), 1u);
  // The loop is over while the streamer's own token is untouched, which tells this ending from a
  // cancellation. stop() must still deliver the statistics afterwards.
  EXPECT_FALSE(s->token().is_cancelled());
  auto stats = stop(*s);
  ASSERT_TRUE(stats) << stats.error().chain();
  EXPECT_GT(stats->frames_sent, 0u);
}

TEST_F(StreamerX, CaptureStartFailureIsReported) {
  ASSERT_NO_FATAL_FAILURE(start_x(320, 240));
  auto fake = std::make_shared<platform::monitors::FakeMonitorSystem>();
  // The fake system has no monitors, so id 42 cannot be found. Only the start of the error chain
  // is compared; what follows comes from a deeper layer.
  auto s = start(std::nullopt, MonitorHandle{fake, 42}, options());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().chain(), ::testing::StartsWith("ScreenCapture başlatılamadı: capture başlatılamadı: "));
}

TEST_F(StreamerX, DroppingARunningStreamerEndsItAndClearsTheTelemetry) {
  ScopedCapture cap;
  ASSERT_NO_FATAL_FAILURE(start_x(320, 240));
  PerfEvents perf;
  {
    auto s = start(perf.emitter(), monitor_named("screen"), options());
    ASSERT_TRUE(s) << s.error().chain();
    // A sample has arrived, so the streamer is dropped with its loop at work and not while
    // starting.
    ASSERT_TRUE(sink_->wait([](int n, int) { return n >= 1; }));
  }
  // Leaving the block destroyed the streamer. The cancelled token, the stopped capture and the
  // clearing event are checked without waiting, so the destructor must have finished all three;
  // the loop's own end may come later.
  EXPECT_TRUE(token_.is_cancelled());
  EXPECT_EQ(cap->count("capture durduruldu"), 1u);
  auto events = perf.get();
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.back().has_value());
  // The loop ends by itself through the cancelled token.
  EXPECT_TRUE(eventually([&] { return cap->count("cancellation geldi, streaming loop sonlanıyor") == 1; }, 5s));

  // Without an application handle nothing is emitted at all.
  token_ = rt::CancellationToken();
  {
    // Needs the fresh token set above, because the old one stays cancelled and would end this
    // start at once.
    auto s = start(std::nullopt, monitor_named("screen"), options());
    ASSERT_TRUE(s);
    auto stats = stop(*s);
    ASSERT_TRUE(stats);
  }
  // The second streamer got no emitter, so the number of recorded events must not have moved.
  EXPECT_EQ(perf.get().size(), events.size());
}

TEST_F(StreamerX, UnknownEncoderRequestFallsBackToTheAutomaticChain) {
  ScopedCapture cap;
  ASSERT_NO_FATAL_FAILURE(start_x(320, 240));
  // Replaces the value from SetUp. Names are compared with their case, so this spelling is unknown
  // although "mf-hw" is valid.
  setenv("VORLAN_ENCODER", "MF-HW", 1);
  auto s = start(std::nullopt, monitor_named("screen"), options());
  ASSERT_TRUE(s) << s.error().chain();
  auto warn = cap->with_message("VORLAN_ENCODER bilinmeyen değer; default `mf`'e düşülüyor");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("value"), "MF-HW");
  EXPECT_EQ(cap->with_message("encoder backend seçildi")[0].field("backend"), "mf");
  // Only the beginning of the label is fixed, as the back end that the automatic chain ends up
  // with depends on the available transforms.
  EXPECT_THAT(cap->with_message("streaming pipeline başlatılıyor")[0].field("backend"),
              ::testing::Optional(::testing::StartsWith("mf(auto→")));
  EXPECT_TRUE(sink_->wait_picture([](int w, int, const test::Rgb&) { return w == 320; }));
  EXPECT_TRUE(stop(*s));
}

// A hardware transform that goes silent mid-stream costs frames, not the stream: every encode
// gives up within its bound, and stop() finds the loop ending by itself and the transform's
// worker gone.
TEST_F(StreamerX, AStalledHardwareTransformNeverHangsTheStop) {
  ScopedCapture cap;
  ASSERT_NO_FATAL_FAILURE(start_x(320, 240));
  auto hw = platform::mf::hardware_transform();
  hw.stall_after_inputs = 3;
  // Offers the stalling transform and no other while the scope lives, and the "mf-hw" request
  // below does not fall back, so the stream must run on it.
  platform::mf::ScopedTransforms scope({hw});
  setenv("VORLAN_ENCODER", "mf-hw", 1);
  auto o = options();
  o.stop_timeout = 6s;  // beyond one bounded encode (8 waits of 250 ms), well short of a hang
  auto s = start(std::nullopt, monitor_named("screen"), o);
  ASSERT_TRUE(s) << s.error().chain();
  // Waits until a frame has been given up, so that stop() meets a transform that is already
  // silent.
  ASSERT_TRUE(eventually([&] { return cap->count("encode hatası — frame atlandı") >= 1; }, 15s));
  auto stats = stop(*s);
  EXPECT_TRUE(stats) << stats.error().chain();
  // The transform's worker ends once its stalled input is let go, a moment after the stop.
  EXPECT_TRUE(eventually([] { return platform::mf::emulation_stats().workers_alive == 0; }, 10s));
}

}  // namespace
}  // namespace vorlan
