#include "platform/capture/capture.h"

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/media_xvfb.h"
#include "tests/support/wait.h"

namespace vorlan::platform::capture {
namespace {

using namespace std::chrono_literals;
using monitors::FakeMonitorSystem;
using monitors::MonitorHandle;
using monitors::Rect;

struct Seen {
  std::uint32_t width = 0, height = 0;
  PixelFormat format = PixelFormat::Bgra;
  std::size_t row_pitch = 0;
  std::array<std::uint8_t, 4> first{};    // pixel (1, 1)
  std::vector<std::array<std::uint8_t, 4>> around;  // the 17x17 pixels around the probe point
};

// Records frames; can fail or ask to stop at a given frame.
class RecordingHandler : public Handler {
 public:
  int fail_at = -1;
  int stop_at = -1;
  int probe_x = 0, probe_y = 0;

  Status on_frame_arrived(const Frame& frame, StopRequest& stop) override {
    auto px = frame.read_pixels();
    if (!px) return fail(std::move(px.error()));
    Seen s;
    s.width = frame.width();
    s.height = frame.height();
    s.format = frame.format();
    s.row_pitch = px->row_pitch;
    std::memcpy(s.first.data(), px->data + px->row_pitch + 4, 4);
    for (int y = probe_y - 8; y <= probe_y + 8; ++y)
      for (int x = probe_x - 8; x <= probe_x + 8; ++x) {
        if (x < 0 || y < 0 || x >= int(s.width) || y >= int(s.height)) continue;
        std::array<std::uint8_t, 4> p;
        std::memcpy(p.data(), px->data + std::size_t(y) * px->row_pitch + std::size_t(x) * 4, 4);
        s.around.push_back(p);
      }
    std::lock_guard lk(mu_);
    frames_.push_back(s);
    cv_.notify_all();
    const int n = int(frames_.size());
    if (n == fail_at) return fail("handler refuses frame {}", n);
    if (n == stop_at) stop.request();
    return {};
  }
  void on_closed() override {
    std::lock_guard lk(mu_);
    ++closed_;
    cv_.notify_all();
  }

  // Waits (bounded) until `pred(frames, closed)` holds.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(frames_, closed_); });
  }
  std::vector<Seen> frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  int closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> frames_;
  int closed_ = 0;
};

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    x_ = test::Xvfb::start(640, 480, &err);
    ASSERT_TRUE(x_) << err;
    sys_ = monitors::x11_system(x_->display());
    auto ids = sys_->enumerate();
    ASSERT_TRUE(ids && ids->size() == 1);
    screen_ = MonitorHandle{sys_, ids->at(0)};
    // Keep the pointer (drawn into frames) out of the probed pixels.
    x_->warp_pointer(600, 440);
  }

  Settings settings(MonitorHandle m, std::chrono::microseconds interval = 5ms) {
    Settings s;
    s.monitor = std::move(m);
    s.frame_interval = interval;
    return s;
  }

  std::unique_ptr<test::Xvfb> x_;
  std::shared_ptr<monitors::MonitorSystem> sys_;
  MonitorHandle screen_;
};

TEST_F(Capture, FramesCarryThePaintedColourInBgrOrder) {
  x_->fill(0, 0, 640, 480, 0x20, 0x80, 0xC0);  // R, G, B
  auto h = std::make_shared<RecordingHandler>();
  auto t = CaptureThread::start(settings(screen_), h);
  ASSERT_TRUE(t) << t.error().chain();
  ASSERT_TRUE(h->wait([](auto& f, int) { return f.size() >= 2; }));
  auto f = h->frames().back();
  EXPECT_EQ(f.width, 640u);
  EXPECT_EQ(f.height, 480u);
  EXPECT_GE(f.row_pitch, 640u * 4);
  EXPECT_EQ(f.first[0], 0xC0);  // blue
  EXPECT_EQ(f.first[1], 0x80);  // green
  EXPECT_EQ(f.first[2], 0x20);  // red

  // A later change of the screen shows in later frames.
  x_->fill(0, 0, 640, 480, 0xFF, 0x00, 0x00);
  EXPECT_TRUE(h->wait([](auto& f, int) { return f.back().first[2] == 0xFF && f.back().first[0] == 0; }));
  t->post_quit();
  EXPECT_TRUE(t->join(5s));
  EXPECT_TRUE(t->finished());
  EXPECT_EQ(h->closed(), 0);
}

TEST_F(Capture, PointerIsDrawnIntoTheFrame) {
  x_->fill(0, 0, 640, 480, 0x80, 0x80, 0x80);
  auto h = std::make_shared<RecordingHandler>();
  h->probe_x = 100;
  h->probe_y = 100;
  auto t = CaptureThread::start(settings(screen_), h);
  ASSERT_TRUE(t) << t.error().chain();
  auto marked = [](const std::vector<Seen>& f) {
    for (const auto& p : f.back().around)
      if (p[0] != 0x80 || p[1] != 0x80 || p[2] != 0x80) return true;
    return false;
  };
  ASSERT_TRUE(h->wait([&](auto& f, int) { return !f.empty(); }));
  EXPECT_FALSE(marked(h->frames()));  // the pointer is elsewhere
  x_->warp_pointer(100, 100);
  EXPECT_TRUE(h->wait([&](auto& f, int) { return marked(f); }));
}

TEST_F(Capture, MonitorAreaAndSizeChangesShowInLaterFrames) {
  x_->fill(0, 0, 320, 480, 0, 0, 255);
  x_->fill(320, 0, 320, 480, 0, 255, 0);
  x_->set_monitor("RIGHT", 320, 0, 320, 240, false);
  auto ids = sys_->enumerate();
  ASSERT_TRUE(ids);
  std::optional<MonitorHandle> right;
  for (auto id : *ids)
    if (sys_->details(id)->device_name == "RIGHT") right = MonitorHandle{sys_, id};
  ASSERT_TRUE(right);

  auto h = std::make_shared<RecordingHandler>();
  auto t = CaptureThread::start(settings(*right), h);
  ASSERT_TRUE(t) << t.error().chain();
  ASSERT_TRUE(h->wait([](auto& f, int) { return !f.empty(); }));
  auto first = h->frames().front();
  EXPECT_EQ(first.width, 320u);
  EXPECT_EQ(first.height, 240u);
  EXPECT_EQ(first.first[1], 255);  // the green half

  x_->set_monitor("RIGHT", 100, 0, 300, 200, false);
  ASSERT_TRUE(h->wait([](auto& f, int) { return f.back().width == 300 && f.back().height == 200; }));
  EXPECT_TRUE(h->wait([](auto& f, int) { return f.back().first[0] == 255; }));  // now over the blue half
  EXPECT_EQ(h->closed(), 0);

  // The monitor goes away: the close handler runs once, the halt flag is set, the thread ends.
  x_->delete_monitor("RIGHT");
  ASSERT_TRUE(h->wait([](auto&, int closed) { return closed > 0; }));
  EXPECT_TRUE(t->halt()->load());
  EXPECT_TRUE(t->join(5s));
  EXPECT_EQ(h->closed(), 1);
}

TEST_F(Capture, HandlerErrorAndStopRequestEndTheThread) {
  struct Case {
    int fail_at, stop_at;
    bool join_ok;
  } cases[] = {{3, -1, false}, {-1, 2, true}};
  for (const auto& c : cases) {
    auto h = std::make_shared<RecordingHandler>();
    h->fail_at = c.fail_at;
    h->stop_at = c.stop_at;
    auto t = CaptureThread::start(settings(screen_), h);
    ASSERT_TRUE(t) << t.error().chain();
    ASSERT_TRUE(h->wait([&](auto& f, int) { return int(f.size()) >= std::max(c.fail_at, c.stop_at); }));
    auto joined = t->join(5s);
    EXPECT_EQ(bool(joined), c.join_ok);
    if (!joined) {
      EXPECT_EQ(joined.error().chain(), "handler refuses frame 3");
    }
    EXPECT_TRUE(t->halt()->load());
    // No frame after the one that ended it, and no close event.
    EXPECT_EQ(int(h->frames().size()), std::max(c.fail_at, c.stop_at));
    EXPECT_EQ(h->closed(), 0);
  }
}

TEST_F(Capture, HaltStopsFramesAndQuitEndsTheThread) {
  auto h = std::make_shared<RecordingHandler>();
  auto t = CaptureThread::start(settings(screen_), h);
  ASSERT_TRUE(t);
  ASSERT_TRUE(h->wait([](auto& f, int) { return !f.empty(); }));
  t->halt()->store(true);
  // A frame already in the handler may still finish; after that nothing more arrives.
  const auto count = h->frames().size();
  EXPECT_FALSE(h->wait([&](auto& f, int) { return f.size() > count + 1; }, 200ms));
  EXPECT_FALSE(t->finished());
  t->post_quit();
  EXPECT_TRUE(t->join(5s));
}

TEST_F(Capture, ALostServerClosesTheCapture) {
  auto h = std::make_shared<RecordingHandler>();
  auto t = CaptureThread::start(settings(screen_), h);
  ASSERT_TRUE(t);
  ASSERT_TRUE(h->wait([](auto& f, int) { return !f.empty(); }));
  x_->kill_server();
  ASSERT_TRUE(h->wait([](auto&, int closed) { return closed > 0; }));
  EXPECT_TRUE(t->halt()->load());
  EXPECT_TRUE(t->join(5s));
}

TEST_F(Capture, StartFailuresAreReported) {
  auto fake = std::make_shared<FakeMonitorSystem>(std::vector<FakeMonitorSystem::Monitor>{
      {.device_name = "NOWHERE", .rect = {0, 0, 100, 100}, .capture_display = ":65000"},
  });
  auto h = std::make_shared<RecordingHandler>();
  auto gone = CaptureThread::start(settings(MonitorHandle{fake, 99}), h);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().chain(), ::testing::HasSubstr("monitor area"));

  auto unreachable = CaptureThread::start(settings(MonitorHandle{fake, 1}), h);
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().chain(), ::testing::HasSubstr("cannot open X display"));
  EXPECT_TRUE(h->frames().empty());
}

TEST_F(Capture, FakeMonitorsCaptureTheirPartOfTheScreen) {
  x_->fill(0, 0, 320, 480, 10, 20, 30);
  x_->fill(320, 0, 320, 480, 40, 50, 60);
  auto fake = std::make_shared<FakeMonitorSystem>(std::vector<FakeMonitorSystem::Monitor>{
      {.device_name = "\\\\.\\DISPLAY1", .rect = {0, 0, 320, 480}, .primary = true, .capture_display = x_->display()},
      {.device_name = "\\\\.\\DISPLAY2", .rect = {320, 0, 320, 480}, .capture_display = x_->display()},
  });
  auto h = std::make_shared<RecordingHandler>();
  auto t = CaptureThread::start(settings(MonitorHandle{fake, 2}), h);
  ASSERT_TRUE(t);
  ASSERT_TRUE(h->wait([](auto& f, int) { return !f.empty(); }));
  auto f = h->frames().back();
  EXPECT_EQ(f.width, 320u);
  EXPECT_EQ(f.first[0], 60);
  EXPECT_EQ(f.first[2], 40);

  // The monitor is unplugged.
  fake->remove(1);
  ASSERT_TRUE(h->wait([](auto&, int closed) { return closed > 0; }));
  EXPECT_TRUE(t->join(5s));
}

TEST_F(Capture, ReleasingARunningCaptureEndsItsThread) {
  auto h = std::make_shared<RecordingHandler>();
  std::weak_ptr<RecordingHandler> weak = h;
  {
    auto t = CaptureThread::start(settings(screen_), h);
    ASSERT_TRUE(t);
    ASSERT_TRUE(h->wait([](auto& f, int) { return !f.empty(); }));
  }
  h.reset();
  // The thread drops its handler reference when it ends.
  EXPECT_TRUE(vorlan::test::eventually([&] { return weak.expired(); }, 5s));
}

}  // namespace
}  // namespace vorlan::platform::capture
