#pragma once
// Multi-producer, single-consumer channels whose close follows their handles:
// - when the last Sender is gone, the Receiver drains what is queued and then sees the end (none);
// - when the Receiver is gone (or closed), sends fail and queued items are dropped.
// Bounded channels make `send` wait for room; unbounded ones never wait.
// Every handle may be used from any thread; coroutine waits support Asio cancellation.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/wait_list.h"

namespace vorlan::platform::runtime {

enum class TrySend { Ok, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;  // for blocking (non-coroutine) callers
  std::deque<T> queue;
  std::size_t capacity;  // 0 = unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList recv_waiters;
  WaitList send_waiters;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
  bool send_ready() const { return !receiver_alive || !full(); }
  bool recv_ready() const { return !queue.empty() || senders == 0 || !receiver_alive; }

  // Pushes with mu held; the caller completes the returned handlers after unlocking.
  WaitList::WakeList push_locked(T&& v) {
    queue.push_back(std::move(v));
    cv.notify_all();
    return recv_waiters.take_one();
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) { retain(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Drops this handle (the last one closes the channel for the receiver).
  void reset() {
    if (!s_) return;
    detail::WaitList::WakeList wake;
    {
      std::lock_guard lk(s_->mu);
      if (--s_->senders == 0) {
        wake = s_->recv_waiters.take_all();
        s_->cv.notify_all();
      }
    }
    detail::WaitList::complete_all(std::move(wake));
    s_.reset();
  }

  // Queues `v`, waiting for room on a bounded channel. False when the receiver is gone.
  boost::asio::awaitable<bool> send(T v) const {
    auto s = s_;
    std::shared_ptr<void> keep = s;
    auto* st = s.get();
    auto ready = [st] { return st->send_ready(); };
    for (;;) {
      {
        std::unique_lock lk(s->mu);
        if (!s->receiver_alive) co_return false;
        if (!s->full()) {
          auto wake = s->push_locked(std::move(v));
          lk.unlock();
          detail::WaitList::complete_all(std::move(wake));
          co_return true;
        }
      }
      co_await s->send_waiters.async_park(keep, s->mu, ready, boost::asio::use_awaitable);
    }
  }

  // Queues `v` if there is room now. On Full or Closed `v` is left untouched.
  TrySend try_send(T& v) const {
    std::unique_lock lk(s_->mu);
    if (!s_->receiver_alive) return TrySend::Closed;
    if (s_->full()) return TrySend::Full;
    auto wake = s_->push_locked(std::move(v));
    lk.unlock();
    detail::WaitList::complete_all(std::move(wake));
    return TrySend::Ok;
  }
  TrySend try_send(T&& v) const { return try_send(v); }

  // For threads outside the runtime: waits for room up to `timeout`.
  TrySend blocking_send(T v, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(s_->mu);
    if (!s_->cv.wait_for(lk, timeout, [&] { return s_->send_ready(); })) return TrySend::Full;
    if (!s_->receiver_alive) return TrySend::Closed;
    auto wake = s_->push_locked(std::move(v));
    lk.unlock();
    detail::WaitList::complete_all(std::move(wake));
    return TrySend::Ok;
  }

  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { retain(); }
  void retain() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return s_ != nullptr; }

  // The next item, waiting while the queue is empty; none once every sender is gone and the
  // queue is drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    std::shared_ptr<void> keep = s;
    auto* st = s.get();
    auto ready = [st] { return st->recv_ready(); };
    for (;;) {
      {
        std::unique_lock lk(s->mu);
        if (auto v = pop_locked(lk)) co_return v;
        if (s->senders == 0 || !s->receiver_alive) co_return std::nullopt;
      }
      co_await s->recv_waiters.async_park(keep, s->mu, ready, boost::asio::use_awaitable);
    }
  }

  // Waits until an item is queued or the channel has ended, and takes nothing: a select over
  // several channels waits on each and then takes from the first that is ready, so a losing
  // wait never swallows an item.
  boost::asio::awaitable<void> wait_ready() {
    auto s = s_;
    std::shared_ptr<void> keep = s;
    auto* st = s.get();
    auto ready = [st] { return st->recv_ready(); };
    co_await s->recv_waiters.async_park(keep, s->mu, ready, boost::asio::use_awaitable);
  }

  // Waits until every sender is gone (items may still be queued) or the channel is closed, and
  // takes nothing. Like recv, it is the receiver's own wait: one at a time per receiver.
  boost::asio::awaitable<void> wait_senders_gone() const {
    auto s = s_;
    std::shared_ptr<void> keep = s;
    auto* st = s.get();
    auto gone = [st] { return st->senders == 0 || !st->receiver_alive; };
    for (;;) {
      // A queued item wakes this wait too; it then parks again.
      co_await s->recv_waiters.async_park(keep, s->mu, gone, boost::asio::use_awaitable);
      std::lock_guard lk(s->mu);
      if (gone()) co_return;
    }
  }

  std::optional<T> try_recv() {
    std::unique_lock lk(s_->mu);
    return pop_locked(lk);
  }

  // For threads outside the runtime: waits up to `timeout` for an item.
  std::optional<T> blocking_recv(std::chrono::milliseconds timeout) {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, timeout, [&] { return s_->recv_ready(); });
    return pop_locked(lk);
  }

  std::size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->queue.size();
  }
  // True once every sender is gone (queued items may remain).
  bool senders_gone() const {
    std::lock_guard lk(s_->mu);
    return s_->senders == 0;
  }

  // Closes the channel for senders and drops what is queued; the handle stays usable.
  void close() {
    if (!s_) return;
    detail::WaitList::WakeList wake, wake2;
    std::deque<T> dropped;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
      wake = s_->send_waiters.take_all();
      wake2 = s_->recv_waiters.take_all();
      s_->cv.notify_all();
    }
    detail::WaitList::complete_all(std::move(wake));
    detail::WaitList::complete_all(std::move(wake2));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lk) {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    auto wake = s_->send_waiters.take_one();
    s_->cv.notify_all();
    lk.unlock();
    detail::WaitList::complete_all(std::move(wake));
    lk.lock();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A bounded channel with room for `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// An unbounded channel: `try_send` only fails when the receiver is gone.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel for one value.
template <class T>
using OneshotSender = Sender<T>;
template <class T>
using OneshotReceiver = Receiver<T>;
template <class T>
std::pair<Sender<T>, Receiver<T>> oneshot() {
  return channel<T>(1);
}

}  // namespace vorlan::platform::runtime
