// What a viewer can make the host hold: the clipboard texts waiting for the host clipboard, the
// "files" messages waiting for the session's file task and the input waiting to be applied. The
// hand-overs never wait, stay within their bound however fast the viewer sends, and say so once
// per overflow.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/session_internal.h"
#include "platform/log/log.h"
#include "tests/support/wait.h"

namespace vorlan {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;
constexpr std::string_view kClipboardOverflow = "clipboard yazma kuyruğu dolu, bekleyen eski metin atlandı";
constexpr std::string_view kFilesOverflow = "files kuyruğu dolu, mesajlar atılıyor";

// A host clipboard whose writes can be held up, as a slow clipboard owner holds them.
class HeldClipboard {
 public:
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void write(std::string text) {
    const int now = ++running_;
    max_running_ = std::max(max_running_.load(), now);
    std::unique_lock lk(mu_);
    started_.push_back(text);
    cv_.wait_for(lk, kWait, [&] { return !held_; });
    written_.push_back(std::move(text));
    --running_;
  }
  std::vector<std::string> written() const {
    std::lock_guard lk(mu_);
    return written_;
  }
  std::size_t started() const {
    std::lock_guard lk(mu_);
    return started_.size();
  }
  int max_running() const { return max_running_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> started_;
  std::vector<std::string> written_;
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
};

TEST(ViewerClipboardWrites, ABurstWhileAWriteHangsKeepsOnlyTheLatestTextAndOneWriterAtATime) {
  platform::log::ScopedCapture logs;
  boost::asio::thread_pool pool(4);
  auto clipboard = std::make_shared<HeldClipboard>();
  auto writes = std::make_shared<ViewerClipboardWrites>([clipboard](std::string t) { clipboard->write(std::move(t)); });

  clipboard->hold();
  ViewerClipboardWrites::push(writes, pool, "first");
  ASSERT_TRUE(test::eventually([&] { return clipboard->started() == 1; }, kWait));
  // Every push returns while the write hangs: none of them waits for the clipboard.
  for (int i = 0; i < 1000; ++i) ViewerClipboardWrites::push(writes, pool, std::string(4096, 'a') + std::to_string(i));
  EXPECT_EQ(clipboard->started(), 1u);
  EXPECT_EQ(logs->count(kClipboardOverflow), 1u);

  clipboard->release();
  ASSERT_TRUE(test::eventually([&] { return clipboard->written().size() == 2; }, kWait));
  pool.wait();
  EXPECT_THAT(clipboard->written(), testing::ElementsAre("first", std::string(4096, 'a') + "999"));
  EXPECT_EQ(clipboard->max_running(), 1);

  // Caught up: the next overflow is a new one and is said again.
  boost::asio::thread_pool pool2(4);
  clipboard->hold();
  ViewerClipboardWrites::push(writes, pool2, "second");
  ASSERT_TRUE(test::eventually([&] { return clipboard->started() == 3; }, kWait));
  ViewerClipboardWrites::push(writes, pool2, "x");
  ViewerClipboardWrites::push(writes, pool2, "y");
  EXPECT_EQ(logs->count(kClipboardOverflow), 2u);
  clipboard->release();
  pool2.wait();
  EXPECT_THAT(clipboard->written(), testing::ElementsAre("first", std::string(4096, 'a') + "999", "second", "y"));
}

FileEvent chunk(std::uint8_t n) {
  return FileEvent{FileEvent::Chunk{std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{n})}};
}

std::uint8_t first_byte(const FileEvent& e) { return (*std::get<FileEvent::Chunk>(e.value).bytes)[0]; }

TEST(FileEventHandOver, AFloodBeyondTheBoundIsDroppedWithOneWarningAndTheQueuedOnesKeepTheirOrder) {
  platform::log::ScopedCapture logs;
  auto [tx, rx] = rt::channel<FileEvent>(kFileEventCapacity);
  std::atomic<bool> full{false};

  // Nobody reads: the hand-over must still return every time.
  for (std::size_t i = 0; i < kFileEventCapacity + 300; ++i) forward_file_event(tx, full, chunk(static_cast<std::uint8_t>(i)));
  EXPECT_EQ(logs->count(kFilesOverflow), 1u);

  std::size_t queued = 0;
  std::vector<std::uint8_t> seen;
  while (auto e = rx.try_recv()) {
    seen.push_back(first_byte(*e));
    ++queued;
  }
  EXPECT_EQ(queued, kFileEventCapacity);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<std::uint8_t>(i)) << "at " << i;

  // Room again: the queue takes messages, and a later overflow is a new one.
  forward_file_event(tx, full, chunk(1));
  EXPECT_FALSE(full.load());
  for (std::size_t i = 0; i < kFileEventCapacity + 1; ++i) forward_file_event(tx, full, chunk(2));
  EXPECT_EQ(logs->count(kFilesOverflow), 2u);
}

TEST(FileEventHandOver, AfterTheFileTaskHasEndedMessagesAreDroppedSilently) {
  platform::log::ScopedCapture logs;
  auto [tx, rx] = rt::channel<FileEvent>(kFileEventCapacity);
  std::atomic<bool> full{false};
  rx = {};
  for (std::size_t i = 0; i < kFileEventCapacity + 10; ++i) forward_file_event(tx, full, chunk(0));
  EXPECT_EQ(logs->count(kFilesOverflow), 0u);
  EXPECT_FALSE(full.load());
}

TEST(InputHandOver, AFloodOfKeysIntoAFullQueueIsReportedOncePerOverflowUntilTheQueueHasDrained) {
  platform::log::ScopedCapture logs;
  InputExecutorOptions opts;
  opts.dry_run = true;
  auto executor = InputExecutor::create(InputMonitor{0, "M", 0, 0, 100, 100, true}, std::move(opts));
  ASSERT_TRUE(executor);
  // The queue's work runs only when the test says so: until then it stays full.
  boost::asio::io_context pool;
  auto input = InputQueue::create(*executor, pool.get_executor(), 4);
  std::atomic<bool> full{false};
  auto key = [](std::uint32_t code, bool pressed) { return InputEvent{InputEvent::Key{code, pressed}}; };
  auto warnings = [&] {
    auto recs = logs->with_message("input apply hatası");
    for (const auto& r : recs) EXPECT_EQ(r.field("error"), "input kuyruğu dolu");
    return recs.size();
  };

  for (std::uint32_t i = 0; i < 500; ++i) submit_viewer_input(*input, full, key(65 + i % 26, i % 2 == 0));
  EXPECT_EQ(input->size(), 4u);
  EXPECT_EQ(warnings(), 1u);

  // Still full: the flood goes on and is the same overflow.
  for (std::uint32_t i = 0; i < 100; ++i) submit_viewer_input(*input, full, InputEvent{InputEvent::MouseButton{platform::input::Button::Left, true}});
  EXPECT_EQ(warnings(), 1u);

  // Drained, then full again: a new overflow, said once more.
  pool.poll();
  EXPECT_EQ(input->size(), 0u);
  for (std::uint32_t i = 0; i < 100; ++i) submit_viewer_input(*input, full, key(66, i % 2 == 0));
  EXPECT_EQ(input->size(), 4u);
  EXPECT_EQ(warnings(), 2u);
}

}  // namespace
}  // namespace vorlan
