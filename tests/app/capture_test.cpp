/*
 * Checks the path of a captured frame from the pixel source to the channel, together with the
 * latency stamp drawn into its first pixels. The handler tests pass hand-made frames and a
 * settable clock to CaptureHandler and look at the channel, the counters and the log. The later
 * tests run ScreenCapture against a virtual X display, where frames arrive from a capture thread,
 * so they wait with time limits. In both, the channel holds two frames, and closing the receiver
 * is what makes the capture stop by itself.
 */
#include "app/capture.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "tests/support/media_xvfb.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
namespace pc = platform::capture;
using platform::monitors::MonitorHandle;

// Profiling is on for this whole test program: the switch is read once per process.
[[maybe_unused]] const bool kProfileEnv = [] {
  // This initialiser runs before main, so the variable is set before a test can cause the single
  // read of the switch.
  setenv("VORLAN_PROFILE", "TRUE", 1);
  return true;
}();

// ---------------------------------------------------------------------------------------------
// Latency stamp

TEST(ProfileSwitch, ValuesThatTurnItOn) {
  // Only "1" and "true" in any letter case count. Nothing is trimmed, so a space or newline on
  // either side turns the switch off, and a null pointer stands for an unset variable.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true},      {"true", true},  {"TRUE", true},  {"tRuE", true}, {" 1", false},
               {"yes", false},   {"2", false},    {"", false},     {nullptr, false}, {"true ", false},
               {"1\n", false},   {"tru", false},  {"TRUE1", false}};
  for (const auto& c : cases) EXPECT_EQ(profile_value_enables(c.value), c.on) << (c.value ? c.value : "(unset)");
  EXPECT_TRUE(profile_flag());
}

TEST(ProfileStamp, BitsMostSignificantFirstAndTooSmallBuffersUntouched) {
  // The stamp takes one pixel per bit, 32 pixels or 128 bytes. These 80 bytes are too few, so
  // drawing must leave them alone and reading must give nothing.
  std::vector<std::uint8_t> tiny(80, 7);  // 1 x 20 pixels
  draw_profile_stamp(tiny, 0xffffffff);
  EXPECT_EQ(tiny, std::vector<std::uint8_t>(80, 7));
  EXPECT_FALSE(read_profile_stamp(tiny.data(), tiny.size()));

  std::vector<std::uint8_t> px(8 * 8 * 4, 100);  // 8 pixels wide: the stamp runs over 4 rows
  // Only the low 32 bits are stamped: the 0x1234 part is lost and 1 remains, which gives 31 black
  // pixels and a white one at the end.
  draw_profile_stamp(px, 0x1234'0000'0001ull);
  for (int i = 0; i < 31; ++i) {
    EXPECT_EQ(px[i * 4], 0);
    EXPECT_EQ(px[i * 4 + 1], 0);
    EXPECT_EQ(px[i * 4 + 2], 0);
    EXPECT_EQ(px[i * 4 + 3], 255);
  }
  EXPECT_EQ(px[31 * 4], 255);
  EXPECT_EQ(px[31 * 4 + 3], 255);
  EXPECT_EQ(px[32 * 4], 100);  // pixel 32 untouched
  EXPECT_EQ(read_profile_stamp(px.data(), px.size()), 1u);

  // Drawing over an older stamp must set the zero bits too, or white pixels of the previous value
  // would remain.
  draw_profile_stamp(px, 0xdeadbeefull);
  EXPECT_EQ(read_profile_stamp(px.data(), px.size()), 0xdeadbeefu);
}

TEST(ProfileStamp, WallClockBefore1970IsZero) {
  using std::chrono::system_clock;
  // Without the floor at zero, a negative count would turn into a huge unsigned number.
  EXPECT_EQ(wall_clock_ms(system_clock::time_point(-5s)), 0u);
  // The 999 microseconds are cut off, not rounded up to the next millisecond.
  EXPECT_EQ(wall_clock_ms(system_clock::time_point(1'700'000'000'123'999us)), 1'700'000'000'123u);
}

// ---------------------------------------------------------------------------------------------
// Frame handler with synthetic frames

struct FakeClock {
  // `t` drives the rate window and `wall` the frame's timestamp, so a test can move one without
  // the other. The callbacks hold `this`, so the FakeClock must outlive the handler that uses
  // them.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point(100s);
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(1'700'000'000'000ms);
  CaptureHandler::Clock clock() {
    return {[this] { return t; }, [this] { return wall; }};
  }
};

// Each pixel's bytes encode its position modulo 256, so x = 700 is stored as 188 and a shifted row
// shows up as wrong values. `pitch` must be at least w * 4.
std::vector<std::uint8_t> pattern(std::size_t pitch, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> buf(pitch * h, 0xEE);  // padding bytes are 0xEE
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = buf.data() + y * pitch + x * 4;
      p[0] = std::uint8_t(x);
      p[1] = std::uint8_t(y);
      p[2] = std::uint8_t(x + y);
      p[3] = 0;  // undefined byte of an X image
    }
  return buf;
}

TEST(CaptureHandlerFrames, RowPaddingIsRemovedAndAlphaIsOpaque) {
  const std::uint32_t w = 1366, h = 3;
  // A row holds 1366 * 4 = 5464 bytes of pixels, which leaves 40 bytes of padding. If they were
  // copied along, row 1 of the result would begin with 0xEE bytes.
  const std::size_t pitch = 5504;
  auto buf = pattern(pitch, w, h);
  auto [tx, rx] = frame_channel();
  FakeClock clock;
  CaptureHandler handler(tx, false, clock.clock());
  pc::StopRequest stop;
  ASSERT_TRUE(handler.on_frame_arrived(pc::Frame(w, h, pc::PixelFormat::Bgrx, buf.data(), pitch), stop));
  auto f = rx.try_recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, w);
  EXPECT_EQ(f->height, h);
  EXPECT_EQ(f->timestamp_ms, 1'700'000'000'000u);
  ASSERT_EQ(f->pixels.size(), std::size_t(w) * 4 * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x : {0u, 1u, 700u, w - 1}) {
      const std::uint8_t* p = f->pixels.data() + (std::size_t(y) * w + x) * 4;
      EXPECT_EQ(p[0], std::uint8_t(x));
      EXPECT_EQ(p[1], std::uint8_t(y));
      EXPECT_EQ(p[2], std::uint8_t(x + y));
      EXPECT_EQ(p[3], 255);
    }
  EXPECT_FALSE(stop.requested());

  // A source with real alpha keeps it; tight rows are copied in one piece.
  std::vector<std::uint8_t> tight = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(handler.on_frame_arrived(pc::Frame(2, 1, pc::PixelFormat::Bgra, tight.data(), 8), stop));
  EXPECT_EQ(rx.try_recv()->pixels, tight);
}

TEST(CaptureHandlerFrames, UnreadablePixelsEndTheCaptureWithContext) {
  auto [tx, rx] = frame_channel();
  CaptureHandler handler(tx, false, {});
  pc::StopRequest stop;
  // A frame can carry an error in place of pixels. The handler returns it with its own text in
  // front and does not count the frame.
  auto r = handler.on_frame_arrived(pc::Frame(4, 4, platform::Error("map failed")), stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "frame buffer alınamadı: map failed");
  EXPECT_EQ(handler.counters().captured_total, 0u);
}

// The newest frame is the one given up, and a full channel is neither an error nor a reason to
// stop. The dropped frame still counts as captured. The steady clock stands still here, so no rate
// report clears the window counters before they are checked.
TEST(CaptureHandlerFrames, ThirdFrameWhileTwoWaitIsDroppedAndCounted) {
  platform::log::ScopedCapture cap;
  auto [tx, rx] = frame_channel();
  FakeClock clock;
  CaptureHandler handler(tx, false, clock.clock());
  std::vector<std::uint8_t> px(16, 0);
  for (int i = 0; i < 3; ++i) {
    px[0] = std::uint8_t(i + 1);
    clock.wall += 10ms;
    pc::StopRequest stop;
    ASSERT_TRUE(handler.on_frame_arrived(pc::Frame(2, 2, pc::PixelFormat::Bgra, px.data(), 8), stop));
    EXPECT_FALSE(stop.requested());
  }
  EXPECT_EQ(handler.counters().captured_total, 3u);
  EXPECT_EQ(handler.counters().window_frames, 3u);
  EXPECT_EQ(handler.counters().window_dropped, 1u);
  EXPECT_EQ(cap->count("frame drop edildi (channel full)"), 1u);
  // The two queued are the first two.
  EXPECT_EQ(rx.try_recv()->pixels[0], 1);
  EXPECT_EQ(rx.try_recv()->pixels[0], 2);
  EXPECT_FALSE(rx.try_recv());
}

TEST(CaptureHandlerFrames, ClosedChannelAsksTheCaptureToStop) {
  platform::log::ScopedCapture cap;
  auto [tx, rx] = frame_channel();
  CaptureHandler handler(tx, false, {});
  // The handler holds its own sender, so the receiver's close below is what it notices, not the
  // loss of this one.
  tx.reset();
  rx.close();
  std::vector<std::uint8_t> px(16, 0);
  pc::StopRequest stop;
  // A closed channel is a normal end: the call succeeds, and the wish to stop travels through the
  // StopRequest.
  ASSERT_TRUE(handler.on_frame_arrived(pc::Frame(2, 2, pc::PixelFormat::Bgra, px.data(), 8), stop));
  EXPECT_TRUE(stop.requested());
  EXPECT_EQ(cap->count("frame kanalı kapandı, capture durduruluyor"), 1u);
}

TEST(CaptureHandlerFrames, RateReportOncePerWindow) {
  platform::log::ScopedCapture cap;
  auto [tx, rx] = frame_channel();
  FakeClock clock;
  CaptureHandler handler(tx, false, clock.clock());
  std::vector<std::uint8_t> px(16, 0);
  auto frame = [&] {
    pc::StopRequest stop;
    ASSERT_TRUE(handler.on_frame_arrived(pc::Frame(2, 2, pc::PixelFormat::Bgra, px.data(), 8), stop));
  };
  // 33 frames in the first second; the receiver takes all but one.
  for (int i = 0; i < 33; ++i) {
    clock.t += 30ms;  // the 33rd frame lands at 990 ms: no report yet
    frame();
    // Not receiving after frames 5 and 6 (counted from 0) fills both slots, so frame 7 is dropped.
    // One frame is taken after it and after each later one, so no other is lost.
    if (i != 5 && i != 6) rx.try_recv();  // frame 7 finds both slots taken
  }
  EXPECT_EQ(cap->count("capture rate"), 0u);
  clock.t += 10ms;  // exactly one second
  frame();
  rx.try_recv();
  auto lines = cap->with_message("capture rate");
  ASSERT_EQ(lines.size(), 1u);
  // 34 frames in one second, one of them dropped: 1 / 34 is 2.9 percent, shown as 3%. The report
  // also starts a new window, while captured_total goes on.
  EXPECT_EQ(lines[0].field("fps"), "34.0");
  EXPECT_EQ(lines[0].field("captured_total"), "34");
  EXPECT_EQ(lines[0].field("dropped_pct"), "3%");
  EXPECT_EQ(handler.counters().window_frames, 0u);

  // A pause of ten seconds: one report counted over the whole pause.
  clock.t += 10s;
  frame();
  lines = cap->with_message("capture rate");
  ASSERT_EQ(lines.size(), 2u);
  // One frame in ten seconds gives 0.1; the rate is divided by the time that really passed, not by
  // a fixed second.
  EXPECT_EQ(lines[1].field("fps"), "0.1");
  EXPECT_EQ(lines[1].field("dropped_pct"), "0%");

  handler.on_closed();
  auto closed = cap->with_message("capture session kapandı");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].field("captured_total"), "35");
}

TEST(CaptureHandlerFrames, ProfileStampCarriesTheCaptureTime) {
  auto [tx, rx] = frame_channel();
  FakeClock clock;
  // More than 32 bits on purpose: the timestamp keeps the whole value, while the stamp holds only
  // 0x6789ABCD.
  clock.wall = std::chrono::system_clock::time_point(0x180'6789'ABCDms);
  CaptureHandler handler(tx, clock.clock());  // reads the switch, on in this program
  auto buf = pattern(64 * 4, 64, 4);
  pc::StopRequest stop;
  ASSERT_TRUE(handler.on_frame_arrived(pc::Frame(64, 4, pc::PixelFormat::Bgrx, buf.data(), 64 * 4), stop));
  auto f = rx.try_recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timestamp_ms, 0x180'6789'ABCDu);
  EXPECT_EQ(read_profile_stamp(f->pixels.data(), f->pixels.size()), 0x6789'ABCDu);
  EXPECT_EQ(f->pixels[32 * 4], 32);  // the picture goes on after the stamp
}

// ---------------------------------------------------------------------------------------------
// Real capture under Xvfb

class ScreenCaptureX : public ::testing::Test {
 protected:
  // Starts a fresh display for each test and takes its first monitor. The pointer is moved to the
  // bottom right corner, far from the pixel that the colour test samples.
  void SetUp() override {
    std::string err;
    x_ = test::Xvfb::start(320, 200, &err);
    ASSERT_TRUE(x_) << err;
    x_->warp_pointer(310, 190);
    auto sys = platform::monitors::x11_system(x_->display());
    auto ids = sys->enumerate();
    ASSERT_TRUE(ids && !ids->empty());
    monitor_ = MonitorHandle{sys, ids->at(0)};
  }
  // A short frame interval, so that the tests soon get several frames.
  CaptureOptions fast() {
    CaptureOptions o;
    o.frame_interval = 5ms;
    return o;
  }
  // Declared before monitor_ and so destroyed after it: the handle lets go of its monitor system
  // while the display is still there.
  std::unique_ptr<test::Xvfb> x_;
  MonitorHandle monitor_;
};

TEST_F(ScreenCaptureX, PaintedColourArrivesAsBgraWithTheCaptureTime) {
  platform::log::ScopedCapture cap;
  x_->fill(0, 0, 320, 200, 0x11, 0x99, 0xEE);
  auto [tx, rx] = frame_channel();
  // Together with `after`, this brackets the frame's timestamp, which must be the time of capture
  // in the same milliseconds.
  const auto before = wall_clock_ms(std::chrono::system_clock::now());
  auto sc = ScreenCapture::start(monitor_, tx, fast());
  // Gives up the test's own sender; otherwise senders_gone() could not become true once the
  // capture has stopped.
  tx.reset();
  ASSERT_TRUE(sc) << sc.error().chain();
  EXPECT_EQ(cap->count("monitör yakalanmaya başlanıyor"), 1u);
  EXPECT_EQ(cap->with_message("monitör yakalanmaya başlanıyor")[0].field("monitor"), "screen");

  auto f = rx.blocking_recv(5s);
  ASSERT_TRUE(f);
  const auto after = wall_clock_ms(std::chrono::system_clock::now());
  EXPECT_EQ(f->width, 320u);
  EXPECT_EQ(f->height, 200u);
  ASSERT_EQ(f->pixels.size(), 320u * 200 * 4);
  // The pixel at (160, 100), clear of the stamp in the first 32 pixels of row 0. The fill takes
  // red, green, blue, while the frame stores blue first, so 0xEE is expected at p[0].
  const std::uint8_t* p = f->pixels.data() + (100 * 320 + 160) * 4;
  EXPECT_NEAR(p[0], 0xEE, 2);
  EXPECT_NEAR(p[1], 0x99, 2);
  EXPECT_NEAR(p[2], 0x11, 2);
  EXPECT_EQ(p[3], 255);
  EXPECT_GE(f->timestamp_ms, before);
  EXPECT_LE(f->timestamp_ms, after);
  // The latency stamp decodes back to the capture time.
  EXPECT_EQ(read_profile_stamp(f->pixels.data(), f->pixels.size()), std::uint32_t(f->timestamp_ms));

  ASSERT_TRUE(sc->stop());
  EXPECT_EQ(cap->count("capture durduruldu"), 1u);
  // Stopped: once the queued frames are taken, the channel reports its end.
  while (rx.try_recv()) {
  }
  EXPECT_FALSE(rx.blocking_recv(2s));
  // An empty result alone could also be a timeout; this shows that the capture's sender is gone.
  EXPECT_TRUE(rx.senders_gone());
}

TEST_F(ScreenCaptureX, UndrainedChannelDropsAndCounts) {
  auto [tx, rx] = frame_channel();
  auto sc = ScreenCapture::start(monitor_, tx, fast());
  tx.reset();
  ASSERT_TRUE(sc) << sc.error().chain();
  auto handler = sc->handler();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Nothing receives here, so two frames fill the channel and the third must be dropped. The time
  // limit keeps a capture that delivers nothing from hanging the test.
  while (handler->counters().captured_total < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(sc->stop());
  const auto c = handler->counters();
  EXPECT_GE(c.captured_total, 3u);
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_GE(c.window_dropped + 0u, 1u);
}

TEST_F(ScreenCaptureX, CancellationHaltsAndDroppingTheReceiverEndsTheThread) {
  platform::runtime::Runtime rt(2, 1);
  auto [tx, rx] = frame_channel();
  auto sc = ScreenCapture::start(monitor_, tx, fast());
  tx.reset();
  ASSERT_TRUE(sc);
  platform::runtime::CancellationToken token;
  auto watcher = platform::runtime::spawn(rt.executor(), "watch", watch_capture_cancel(token, sc->capture_halt()));
  // A first frame proves that the capture was running before the cancel.
  ASSERT_TRUE(rx.blocking_recv(5s));
  token.cancel();
  ASSERT_TRUE(watcher.join_for(5s));
  // The watcher finishes only after the token fires, and by then it has set the flag that the
  // capture shares.
  EXPECT_TRUE(sc->capture_halt()->load());
  // Halted: once the queue is drained, at most the one frame that was already past the halt
  // check when the halt came (on a loaded machine it can still be packing) arrives, nothing more.
  while (rx.try_recv()) {
  }
  // The loop ends at the first 300 ms without a frame. The limit of 5 ends it too if frames keep
  // coming, and the check below then fails.
  int late = 0;
  while (late < 5 && rx.blocking_recv(300ms)) ++late;
  EXPECT_LE(late, 1);
  EXPECT_TRUE(sc->stop());
}

TEST_F(ScreenCaptureX, ReceiverGoneStopsTheCaptureByItself) {
  platform::log::ScopedCapture cap;
  auto [tx, rx] = frame_channel();
  auto sc = ScreenCapture::start(monitor_, tx, fast());
  tx.reset();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(rx.blocking_recv(5s));
  rx.close();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The capture notices the closed channel only when it has a next frame to send, so the message
  // is polled for. It appears once, because the stop request ends the thread.
  while (cap->count("frame kanalı kapandı, capture durduruluyor") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(cap->count("frame kanalı kapandı, capture durduruluyor"), 1u);
  // The thread ended by the stop request: stop() still joins it and succeeds.
  EXPECT_TRUE(sc->stop());
}

// A monitor that cannot be captured comes back as an error from start(). Only the prefix is
// compared, since the rest of the chain is the underlying cause.
TEST_F(ScreenCaptureX, StartFailsForAMonitorThatIsGone) {
  auto fake = std::make_shared<platform::monitors::FakeMonitorSystem>();
  auto [tx, rx] = frame_channel();
  auto sc = ScreenCapture::start(MonitorHandle{fake, 7}, tx);
  ASSERT_FALSE(sc);
  EXPECT_THAT(sc.error().chain(), ::testing::StartsWith("capture başlatılamadı: "));
}

}  // namespace
}  // namespace vorlan
