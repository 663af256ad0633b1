#include "platform/runtime/runtime.h"

#include <atomic>
#include <future>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace vorlan::platform::runtime {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{4, 2};
  template <class T>
  T run(Task<T> t) {
    auto r = block_on(rt.executor(), std::move(t), 10s);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
};

TEST_F(RuntimeTest, BoundedChannelDeliversInOrderAndWaitsForRoom) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), TrySend::Ok);
  int third = 3;
  EXPECT_EQ(tx.try_send(third), TrySend::Full);

  // A sender parked on a full queue resumes when the receiver takes an item.
  std::atomic<bool> sent{false};
  auto h = spawn(rt.executor(), "producer", [](Sender<int> tx, std::atomic<bool>& sent) -> Task<void> {
    co_await tx.send(3);
    sent = true;
  }(tx, sent));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  auto got = run([](Receiver<int>& rx) -> Task<std::vector<int>> {
    std::vector<int> out;
    for (int i = 0; i < 3; ++i) out.push_back(*co_await rx.recv());
    co_return out;
  }(rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(h.join_for(5s));
  EXPECT_TRUE(sent.load());
}

// The wait for the last sender goes on through queued items and ends when the last handle drops.
TEST_F(RuntimeTest, WaitForSendersGoneOutlastsItemsAndEndsWithTheLastSender) {
  auto [tx, rx] = channel<int>(8);
  auto tx2 = tx;
  std::atomic<bool> ended{false};
  auto h = spawn(rt.executor(), "waiter", [](const Receiver<int>& rx, std::atomic<bool>& ended) -> Task<void> {
    auto gone = rx.wait_senders_gone();
    co_await std::move(gone);
    ended = true;
  }(rx, ended));
  ASSERT_EQ(tx.try_send(1), TrySend::Ok);
  tx.reset();
  ASSERT_EQ(tx2.try_send(2), TrySend::Ok);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(ended.load());
  tx2.reset();
  EXPECT_TRUE(h.join_for(5s));
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(rx.try_recv(), 1);  // items stay queued for the receiver
  EXPECT_EQ(rx.try_recv(), 2);
}

TEST_F(RuntimeTest, ReceiverDrainsThenSeesEndWhenLastSenderGoes) {
  auto [tx, rx] = channel<std::string>(8);
  auto tx2 = tx;
  ASSERT_EQ(tx.try_send(std::string("a")), TrySend::Ok);
  tx.reset();
  ASSERT_EQ(tx2.try_send(std::string("b")), TrySend::Ok);
  tx2.reset();
  auto got = run([](Receiver<std::string>& rx) -> Task<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await rx.recv());
    co_return out;
  }(rx));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "b");
  EXPECT_EQ(got[2], std::nullopt);
}

TEST_F(RuntimeTest, ParkedReceiverWakesWhenSendersGo) {
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<bool> ended{false};
  auto h = spawn(rt.executor(), "consumer", [](Receiver<int> rx, std::atomic<bool>& ended) -> Task<void> {
    auto v = co_await rx.recv();
    ended = !v.has_value();
  }(std::move(rx), ended));
  std::this_thread::sleep_for(20ms);
  tx.reset();
  EXPECT_TRUE(h.join_for(5s));
  EXPECT_TRUE(ended.load());
}

TEST_F(RuntimeTest, DroppedReceiverFailsSendsAndWakesParkedSender) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::Ok);
  std::atomic<int> result{-1};
  auto h = spawn(rt.executor(), "producer", [](Sender<int> tx, std::atomic<int>& result) -> Task<void> {
    result = co_await tx.send(2) ? 1 : 0;
  }(tx, result));
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(h.join_for(5s));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(tx.try_send(3), TrySend::Closed);
}

TEST_F(RuntimeTest, AbortStopsTaskAtItsWaitSilently) {
  log::ScopedCapture cap;
  auto [tx, rx] = channel<int>(1);
  std::atomic<bool> after_wait{false};
  auto h = spawn(rt.executor(), "waiter", [](Receiver<int> rx, std::atomic<bool>& after_wait) -> Task<void> {
    co_await rx.recv();
    after_wait = true;
  }(std::move(rx), after_wait));
  std::this_thread::sleep_for(20ms);
  h.abort();
  EXPECT_TRUE(h.join_for(5s));
  EXPECT_FALSE(after_wait.load());
  EXPECT_EQ(cap->count("task panicked"), 0u);
  // The receiver went with the aborted task: the channel is closed for senders.
  EXPECT_EQ(tx.try_send(1), TrySend::Closed);
}

// An abort that queues behind a completion already on its way: the completed wait hands over its
// value, and the body stops at its next wait although that one would complete at once.
TEST_F(RuntimeTest, AbortBehindAQueuedCompletionStopsTheBodyAtItsNextWait) {
  Runtime one{1, 1};
  auto [tx, rx] = channel<int>(4);
  std::vector<int> taken;  // written by the task only; read after it ended
  std::promise<void> parked;
  auto h = spawn(one.executor(), "taker",
                 [](Receiver<int> rx, std::vector<int>& taken, std::promise<void>& parked) -> Task<void> {
                   parked.set_value();
                   for (;;) {
                     auto v = co_await rx.recv();
                     if (!v) co_return;
                     taken.push_back(*v);
                   }
                 }(std::move(rx), taken, parked));
  // The one worker is busy with the task until it parks; then it runs the blocker, and
  // everything the test queues meanwhile waits behind it, in order.
  ASSERT_EQ(parked.get_future().wait_for(5s), std::future_status::ready);
  std::promise<void> blocking, release;
  auto released = release.get_future();
  asio::post(one.io(), [&blocking, &released] {
    blocking.set_value();
    released.wait_for(5s);
  });
  ASSERT_EQ(blocking.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(tx.try_send(1), TrySend::Ok);  // wakes the parked task: its completion is queued
  EXPECT_EQ(tx.try_send(2), TrySend::Ok);  // what the next wait would take at once
  h.abort();
  release.set_value();
  ASSERT_TRUE(h.join_for(5s));
  EXPECT_EQ(taken, std::vector<int>{1});
}

// An abort that comes while the body runs (here: while it holds its worker) is known to the body
// before its next wait; without one the answer is no.
TEST_F(RuntimeTest, ABodyLearnsOfAnAbortThatCameWhileItRan) {
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "aborted" : "not aborted");
    std::promise<void> running, go_on;
    std::atomic<int> seen{-1};
    auto h = spawn(rt.executor(), "body",
                   [](std::promise<void>& running, std::promise<void>& go_on, std::atomic<int>& seen) -> Task<void> {
                     running.set_value();
                     go_on.get_future().wait_for(5s);
                     bool asked = co_await abort_requested();
                     seen = asked ? 1 : 0;
                   }(running, go_on, seen));
    ASSERT_EQ(running.get_future().wait_for(5s), std::future_status::ready);
    if (abort) h.abort();
    go_on.set_value();
    ASSERT_TRUE(h.join_for(5s));
    EXPECT_EQ(seen.load(), abort ? 1 : 0);
  }
}

// A coroutine waits for another task's end without blocking a worker: it hears of the end, and
// of a task that outlives the bound.
TEST_F(RuntimeTest, WaitForATaskEndsWithItOrWithItsBound) {
  auto [tx, rx] = channel<int>(1);
  auto h = spawn(rt.executor(), "waiter", [](Receiver<int> rx) -> Task<void> { co_await rx.recv(); }(std::move(rx)));
  EXPECT_FALSE(run(h.wait_for(30ms)));
  auto ended = spawn(rt.executor(), "ender", [](Sender<int> tx) -> Task<void> {
    co_await sleep_for(20ms);
    co_await tx.send(1);
  }(tx));
  EXPECT_TRUE(run(h.wait_for(5s)));
  EXPECT_TRUE(run(h.wait_for(1ms)));  // an ended task answers at once
  EXPECT_TRUE(ended.join_for(5s));
}

TEST_F(RuntimeTest, EscapedExceptionIsLoggedWithTaskName) {
  log::ScopedCapture cap;
  auto h = spawn(rt.executor(), "boom", []() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("kaboom");
  }());
  EXPECT_TRUE(h.join_for(5s));
  auto recs = cap->with_message("task panicked");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].field("task"), "boom");
  EXPECT_EQ(recs[0].field("panic"), "kaboom");
}

TEST_F(RuntimeTest, TokenWakesWaitersAndChildren) {
  CancellationToken parent;
  auto child = parent.child();
  int callbacks = 0;
  auto reg = child.on_cancel([&] { ++callbacks; });
  auto h = spawn(rt.executor(), "watch", [](CancellationToken child) -> Task<void> { co_await child.cancelled(); }(child));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.finished());
  parent.cancel();
  EXPECT_TRUE(h.join_for(5s));
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_EQ(callbacks, 1);
  parent.cancel();  // idempotent
  EXPECT_EQ(callbacks, 1);
  // Already cancelled: a new child is born cancelled, a new registration runs at once.
  EXPECT_TRUE(parent.child().is_cancelled());
  auto reg2 = parent.on_cancel([&] { ++callbacks; });
  EXPECT_EQ(callbacks, 2);
}

TEST_F(RuntimeTest, SleepRacesTokenAndLoserIsCancelled) {
  CancellationToken token;
  auto start = std::chrono::steady_clock::now();
  auto h = spawn(rt.executor(), "canceller", [](CancellationToken token) -> Task<void> {
    co_await sleep_for(30ms);
    token.cancel();
  }(token));
  bool slept = run(sleep_unless_cancelled(10s, token));
  EXPECT_FALSE(slept);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(run(sleep_unless_cancelled(1ms, CancellationToken{})));
  h.join_for(1s);
}

TEST_F(RuntimeTest, RecvRacedWithTokenLeavesChannelUsable) {
  auto [tx, rx] = channel<int>(4);
  CancellationToken token;
  token.cancel();
  auto r = run([](Receiver<int>& rx, CancellationToken token) -> Task<int> {
    auto received = rx.recv();
    auto cancelled = token.cancelled();
    auto v = co_await (std::move(received) || std::move(cancelled));
    co_return static_cast<int>(v.index());
  }(rx, token));
  EXPECT_EQ(r, 1);
  // The cancelled recv left no stale waiter behind: a later item is received normally.
  ASSERT_EQ(tx.try_send(7), TrySend::Ok);
  auto v = run([](Receiver<int>& rx) -> Task<std::optional<int>> { co_return co_await rx.recv(); }(rx));
  EXPECT_EQ(v, 7);
}

TEST_F(RuntimeTest, BlockingPoolRunsOffTheWorkersAndCarriesExceptions) {
  auto worker = std::this_thread::get_id();
  auto r = run([](boost::asio::thread_pool& pool) -> Task<std::thread::id> {
    auto asked = spawn_blocking(pool, [] { return std::this_thread::get_id(); });
    co_return co_await std::move(asked);
  }(rt.blocking_pool()));
  EXPECT_NE(r, worker);
  auto failed = block_on(rt.executor(), [](boost::asio::thread_pool& pool) -> Task<void> {
    auto burning = spawn_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); });
    co_await std::move(burning);
  }(rt.blocking_pool()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "disk on fire");
}

// A capturing callable whose result owns memory: the shape that once crashed under GCC 12.
Task<std::expected<std::string, std::string>> hash_on_pool(boost::asio::thread_pool& pool, std::string input) {
  std::string salt(64, 's');
  auto work = [input, salt]() -> std::expected<std::string, std::string> {
    if (input.empty()) return std::unexpected(std::string("empty input"));
    return input + salt;
  };
  auto task = spawn_blocking(pool, std::move(work));
  auto r = co_await std::move(task);
  co_return r;
}

TEST_F(RuntimeTest, BlockingPoolCarriesOwningResults) {
  for (int i = 0; i < 50; ++i) {
    auto ok = run(hash_on_pool(rt.blocking_pool(), std::string(100, 'x')));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), 164u);
    auto bad = run(hash_on_pool(rt.blocking_pool(), ""));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "empty input");
  }
}

TEST_F(RuntimeTest, AsyncMutexSerializesCoroutines) {
  AsyncMutex m;
  int inside = 0, max_inside = 0, done = 0;
  std::mutex plain;
  std::vector<TaskHandle> hs;
  for (int i = 0; i < 8; ++i)
    hs.push_back(spawn(rt.executor(), "locker", [](AsyncMutex& m, std::mutex& plain, int& inside, int& max_inside,
                                                   int& done) -> Task<void> {
      auto g = co_await m.lock();
      {
        std::lock_guard lk(plain);
        max_inside = std::max(max_inside, ++inside);
      }
      co_await sleep_for(2ms);
      {
        std::lock_guard lk(plain);
        --inside;
        ++done;
      }
    }(m, plain, inside, max_inside, done)));
  for (auto& h : hs) EXPECT_TRUE(h.join_for(5s));
  EXPECT_EQ(done, 8);
  EXPECT_EQ(max_inside, 1);
}

TEST(RuntimePanicMessage, TextOfPayload) {
  EXPECT_EQ(panic_message(std::make_exception_ptr(std::runtime_error("x"))), "x");
  EXPECT_EQ(panic_message(std::make_exception_ptr(std::string("owned"))), "owned");
  EXPECT_EQ(panic_message(std::make_exception_ptr(42)), "<unknown panic payload>");
}

}  // namespace
}  // namespace vorlan::platform::runtime
