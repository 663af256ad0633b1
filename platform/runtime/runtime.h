#pragma once
// The asynchronous runtime: an io_context on a few worker threads for tasks, a separate thread
// pool for blocking work, a spawn that names tasks and logs what escapes them, an async mutex,
// and the blocking helpers that tests and the main thread use.
//
// Two rules for coroutines here (both cost us crashes):
// - A lambda coroutine must not use its captures: the lambda object dies when the call returns,
//   while the coroutine frame still refers to it. Pass state as parameters:
//     spawn(ex, "name", [](Sender<int> tx) -> Task<void> { ... }(tx));
// - GCC 12 mishandles temporaries with destructors (lambdas with captures, smart pointers,
//   strings) inside a co_await expression: bind them to named locals first.

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/runtime/cancel.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/error.h"
#include "platform/runtime/wait_list.h"

namespace vorlan::platform::runtime {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using namespace asio::experimental::awaitable_operators;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return pool_; }

  // Stops the workers and the pool and joins them. Idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// A text for a caught fault: the exception's what(), else "<unknown panic payload>".
std::string panic_message(std::exception_ptr e);

// The handle of a spawned task. abort() stops the task at its current wait point: the wait
// fails with operation_aborted, nothing further of the body runs but its destructors, and the
// spawn logs nothing. A wait that had already completed when abort() was called still hands
// over its result; the body then stops at its next wait.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool finished() const;
  // Waits (blocking) until the task has ended; false on timeout.
  bool join_for(std::chrono::milliseconds timeout) const;
  // The same for coroutines: waits without blocking a worker; false on timeout.
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout) const;

  struct State {
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> aborted{false};
    std::atomic<bool> done{false};
    bool abort_delivered = false;  // on the strand only
    int running = 0;               // on the strand only: pieces of the task under way, nested
    std::mutex mu;
    std::condition_variable cv;
    detail::WaitList waiters;  // wait_for callers
    explicit State(Executor ex) : strand(asio::make_strand(ex)) {}
  };
  explicit TaskHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// Whether abort() was called for the spawned task this coroutine runs in (false outside one). An
// abort that comes while the body runs reaches it at its next wait; a body that can end without
// another wait (a channel found closed, a last message) asks this first, to end as aborted.
Task<bool> abort_requested();

// What happens when a task body throws: by default the fault is logged at error as
// "task panicked" (target "vorlan::runtime") with fields `task` and `panic`.
using FaultHook = std::function<void(const std::string& name, std::exception_ptr)>;

// Starts `body` as a task on its own strand of `ex`. An exception that escapes the body is
// logged (or handed to `on_fault`); an abort is silent.
TaskHandle spawn(Executor ex, std::string name, Task<void> body, FaultHook on_fault = {});

namespace detail {

template <class R>
struct BlockingResult {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

// Posts `fn` to the pool and completes on `ex` when it is done. A plain function, not a
// coroutine: the initiating lambda must not live inside a co_await expression (GCC 12).
template <class F, class R>
asio::awaitable<void> post_blocking(asio::thread_pool& pool, Executor ex, F fn,
                                    std::shared_ptr<BlockingResult<R>> out) {
  auto initiation = [&pool, ex, fn = std::move(fn), out](auto handler) mutable {
    asio::post(pool, [ex, fn = std::move(fn), out, handler = std::move(handler)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out->value.emplace(true);
        } else {
          out->value.emplace(fn());
        }
      } catch (...) {
        out->error = std::current_exception();
      }
      asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result
// (or the exception `fn` threw). The wait cannot be cancelled: the work runs to its end.
// Call it with named locals (GCC 12 destroys a capturing lambda written inside the co_await
// expression twice):
//   auto work = [path] { return read_file(path); };
//   auto task = spawn_blocking(pool, std::move(work));
//   auto bytes = co_await std::move(task);
template <class F>
auto spawn_blocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<detail::BlockingResult<R>>();
  auto op = detail::post_blocking<F, R>(pool, ex, std::move(fn), out);
  co_await std::move(op);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

// Sleeps on the current executor (cancellable like any wait).
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Sleeps for `d` unless `token` is cancelled first. True when the sleep ran out, false when
// the token won.
Task<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d, const CancellationToken& token);

// Runs `task` on `ex` and blocks the calling thread (never a runtime worker) for its result,
// up to `timeout`. Fails with "timed out" when the task takes longer (it keeps running).
template <class T>
Result<T> block_on(Executor ex, Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto fut = asio::co_spawn(ex, std::move(task), asio::use_future);
  if (fut.wait_for(timeout) != std::future_status::ready) return fail("timed out");
  try {
    if constexpr (std::is_void_v<T>) {
      fut.get();
      return {};
    } else {
      return fut.get();
    }
  } catch (...) {
    return fail(panic_message(std::current_exception()));
  }
}

// A mutex for coroutines: lock() waits without blocking a worker thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() : s_(std::make_shared<State>()) {}
  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  struct State {
    std::mutex mu;
    bool locked = false;
    detail::WaitList waiters;
  };
  void unlock();
  std::shared_ptr<State> s_;
};

}  // namespace vorlan::platform::runtime
