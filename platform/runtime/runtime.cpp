/*
 * Runs worker threads for coroutines and gives each spawned task a handle to abort it or wait for
 * its end. spawn puts the body on its own strand through TaskExecutor; abort sets a flag and posts
 * to that strand, so the signal reaches the body between two of its pieces. When the body ends,
 * finish reports a fault, marks the state done and wakes blocked threads and parked coroutines.
 * AsyncMutex parks waiting coroutines instead of blocking their threads.
 */
#include "platform/runtime/runtime.h"

#include "platform/log/log.h"

namespace vorlan::platform::runtime {

namespace {
constexpr log::Target kLog{"vorlan::runtime"};
}

// The work guard keeps io_.run() from returning while nothing is queued, so it must exist before
// the threads start. Zero for either count is taken as one.
Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), pool_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

// May be repeated, but not called from a worker, which would join itself. stop() makes run()
// return without draining, so handlers still queued do not run; blocking jobs already running are
// waited for.
void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  pool_.stop();
  pool_.join();
}

std::string panic_message(std::exception_ptr e) {
  if (!e) return "<unknown panic payload>";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<unknown panic payload>";
  } catch (...) {
    return "<unknown panic payload>";
  }
}

namespace {

// On the task's strand: hands a requested abort to the task's cancellation state once.
void deliver_abort(TaskHandle::State& s) {
  if (!s.aborted.load() || s.abort_delivered) return;
  s.abort_delivered = true;
  s.signal.emit(asio::cancellation_type::terminal);
}

// The executor a spawned task runs on: its strand, with a requested abort delivered before each
// piece of the task runs. abort() is called from any thread and can only post to the strand, so a
// completion queued before it (a read that finished, a value sent) would otherwise resume the
// body ahead of the abort and let it run on through waits that complete at once.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::shared_ptr<TaskHandle::State> s) : inner_(std::move(inner)), s_(std::move(s)) {}

  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  // The result is wrapped again, since a bare inner executor would run later pieces without the
  // abort check.
  template <class P>
  auto require(const P& p) const
      -> TaskExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), s_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> TaskExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), s_};
  }
  template <class F>
  void execute(F&& f) const {
    inner_.execute([s = s_, f = std::decay_t<F>(std::forward<F>(f))]() mutable {
      // Only between pieces: a piece dispatched from inside another (an operation being set
      // up) must not see the cancellation before that operation can hear it.
      if (s->running == 0) deliver_abort(*s);
      // A piece dispatched inside another finds running at 1, raises it to 2 and leaves it at 1
      // again; Done lowers it even if the piece throws.
      ++s->running;
      struct Done {
        TaskHandle::State& s;
        ~Done() { --s.running; }
      } done{*s};
      std::move(f)();
    });
  }

  bool aborted() const { return s_->aborted.load(); }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.s_ == b.s_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class TaskExecutor;
  Inner inner_;
  std::shared_ptr<TaskHandle::State> s_;
};

}  // namespace

Task<bool> abort_requested() {
  auto ex = co_await asio::this_coro::executor;
  // Matches the exact type that spawn builds; if the two differ, the answer is false even for an
  // aborted task.
  if (const auto* task = ex.target<TaskExecutor<asio::strand<Executor>>>()) co_return task->aborted();
  co_return false;
}

void TaskHandle::abort() const {
  if (!s_ || s_->done.load()) return;
  // Set before the post, so a piece already queued on the strand can deliver the abort first; the
  // posted call then finds abort_delivered set.
  s_->aborted.store(true);
  auto s = s_;
  asio::post(s->strand, [s] { deliver_abort(*s); });
}

// An empty handle counts as finished, here and in both waits.
bool TaskHandle::finished() const { return !s_ || s_->done.load(); }

bool TaskHandle::join_for(std::chrono::milliseconds timeout) const {
  if (!s_) return true;
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->done.load(); });
}

namespace {

Task<void> task_done(std::shared_ptr<TaskHandle::State> s) {
  std::shared_ptr<void> keep = s;
  auto* st = s.get();
  auto ready = [st] { return st->done.load(); };
  co_await s->waiters.async_park(keep, s->mu, ready, asio::use_awaitable);
}

}  // namespace

Task<bool> TaskHandle::wait_for(std::chrono::steady_clock::duration timeout) const {
  if (!s_ || s_->done.load()) co_return true;
  auto done = task_done(s_);
  auto timer = sleep_for(timeout);
  // Whichever ends first cancels the other; a timeout drops only the wait, and the task runs on.
  // Index 0 is the task's end.
  auto first = co_await (std::move(done) || std::move(timer));
  co_return first.index() == 0;
}

TaskHandle spawn(Executor ex, std::string name, Task<void> body, FaultHook on_fault) {
  auto state = std::make_shared<TaskHandle::State>(ex);
  auto finish = [state, name = std::move(name), on_fault = std::move(on_fault)](std::exception_ptr e) {
    // An abort normally ends the body with an exception, so that one is not reported as a fault.
    if (e && !state->aborted.load()) {
      if (on_fault) {
        on_fault(name, e);
      } else {
        kLog.error("task panicked", {{"task", name}, {"panic", panic_message(e)}});
      }
    }
    detail::WaitList::WakeList wake;
    {
      // done changes under mu so that join_for cannot test it, miss the notify and sleep on.
      std::lock_guard lk(state->mu);
      state->done.store(true);
      wake = state->waiters.take_all();
    }
    state->cv.notify_all();
    detail::WaitList::complete_all(std::move(wake));
  };
  Executor ex_of_task = TaskExecutor<asio::strand<Executor>>(state->strand, state);
  // The slot binding connects abort's signal to the body. finish holds the state too, which keeps
  // it alive until the task ends even when the handle is dropped.
  asio::co_spawn(std::move(ex_of_task), std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(finish)));
  return TaskHandle(state);
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// True when the full time passed, false when the token won; a token cancelled beforehand gives
// false without starting a timer.
Task<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d, const CancellationToken& token) {
  if (token.is_cancelled()) co_return false;
  auto sleeping = sleep_for(d);
  auto cancelled = token.cancelled();
  auto r = co_await (std::move(sleeping) || std::move(cancelled));
  co_return r.index() == 0;
}

void AsyncMutex::Guard::release() {
  // The exchange empties the guard first, so releasing twice unlocks once.
  if (m_) std::exchange(m_, nullptr)->unlock();
}

// Being woken grants nothing: another caller may take the mutex first, so the loop tests locked
// again and parks if needed. The guard points at this object, which must outlive it.
Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto s = s_;
  std::shared_ptr<void> keep = s;
  auto* st = s.get();
  auto ready = [st] { return !st->locked; };
  for (;;) {
    {
      std::lock_guard lk(s->mu);
      if (!s->locked) {
        s->locked = true;
        co_return Guard(this);
      }
    }
    co_await s->waiters.async_park(keep, s->mu, ready, asio::use_awaitable);
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(s_->mu);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  detail::WaitList::WakeList wake;
  {
    std::lock_guard lk(s_->mu);
    s_->locked = false;
    // One waiter is enough, as only one can take the lock; it is completed after mu is released
    // because it locks mu again.
    wake = s_->waiters.take_one();
  }
  detail::WaitList::complete_all(std::move(wake));
}

}  // namespace vorlan::platform::runtime
