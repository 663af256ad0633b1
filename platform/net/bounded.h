#pragma once
// A time limit over a whole network exchange, name look-up included.
//
// A name look-up cannot be cancelled (getaddrinfo runs to its end on the resolver's own
// thread), so a timer beside it is not enough. `run_bounded` runs the exchange as a task of
// its own and waits for its result or the limit, whichever comes first. On time-out (or when
// the caller is aborted) the task is aborted: it stops at its current wait point, and a
// look-up still under way ends by itself and is thrown away.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan::platform::net {

namespace detail {

template <class T>
runtime::Task<void> deliver(runtime::Sender<T> tx, runtime::Task<T> task) {
  T result = co_await std::move(task);
  tx.try_send(std::move(result));
}

struct AbortOnExit {
  runtime::TaskHandle handle;
  ~AbortOnExit() { handle.abort(); }
};

}  // namespace detail

// The task's result; the error `timeout_text` when `limit` ran out first, or "the exchange
// ended without a result" when the task ended by a fault (which its spawn has logged).
template <class T>
runtime::Task<Result<T>> run_bounded(std::chrono::steady_clock::duration limit, std::string name,
                                     runtime::Task<Result<T>> task, std::string timeout_text) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  auto channel = runtime::oneshot<Result<T>>();
  auto body = detail::deliver<Result<T>>(std::move(channel.first), std::move(task));
  detail::AbortOnExit guard{runtime::spawn(ex, std::move(name), std::move(body))};
  auto received = channel.second.recv();
  auto timer = runtime::sleep_for(limit);
  auto race = std::move(received) || std::move(timer);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return fail(std::move(timeout_text));
  auto& result = std::get<0>(outcome);
  if (!result) co_return fail("the exchange ended without a result");
  co_return std::move(*result);
}

}  // namespace vorlan::platform::net
