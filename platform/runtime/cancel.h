#pragma once
// A cancellation token shared by reference: cancel() once, everyone who watches it hears.
// Coroutines wait with `co_await token.cancelled()`, usually raced against other work with the
// awaitable operators (`co_await (token.cancelled() || other())`). Plain code registers callbacks.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/wait_list.h"

namespace vorlan::platform::runtime {

class CancellationToken {
 public:
  CancellationToken() : s_(std::make_shared<State>()) {}

  void cancel() const;
  bool is_cancelled() const { return s_->cancelled.load(std::memory_order_acquire); }

  // A new token that is cancelled when this one is (and can also be cancelled on its own).
  CancellationToken child() const;

  // Completes once the token is cancelled (at once if it already is).
  template <class Token>
  auto async_wait(Token&& token) const {
    std::shared_ptr<void> keep = s_;
    auto* st = s_.get();
    auto ready = [st] { return st->cancelled.load(); };
    return s_->waiters.async_park(keep, s_->mu, ready, std::forward<Token>(token));
  }
  boost::asio::awaitable<void> cancelled() const { co_await async_wait(boost::asio::use_awaitable); }

  // Runs `fn` once when the token is cancelled (at once, on this thread, if it already is).
  // The registration ends when the returned object is destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();

   private:
    friend class CancellationToken;
    std::weak_ptr<void> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  bool operator==(const CancellationToken& o) const { return s_ == o.s_; }

 private:
  struct State {
    std::mutex mu;
    std::atomic<bool> cancelled{false};
    detail::WaitList waiters;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    std::uint64_t next_id = 1;
  };
  static void cancel_state(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

}  // namespace vorlan::platform::runtime
