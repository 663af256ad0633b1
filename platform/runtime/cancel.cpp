/*
 * Cancels a shared token once and tells everyone registered on it. Waiters and callbacks are taken
 * out under the state's mutex and run after it is released, so a callback may itself use the
 * token. A child is just a callback on its parent, so a cancel travels down but not up.
 */
#include "platform/runtime/cancel.h"

namespace vorlan::platform::runtime {

void CancellationToken::cancel_state(const std::shared_ptr<State>& s) {
  detail::WaitList::WakeList waiters;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lk(s->mu);
    // The exchange lets one caller through; later cancels find nothing to do.
    if (s->cancelled.exchange(true)) return;
    waiters = s->waiters.take_all();
    for (auto& [id, fn] : s->callbacks) callbacks.push_back(std::move(fn));
    s->callbacks.clear();
  }
  detail::WaitList::complete_all(std::move(waiters));
  for (auto& fn : callbacks) fn();
}

void CancellationToken::cancel() const { cancel_state(s_); }

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled.load()) {
      reg.state_ = s_;
      reg.id_ = s_->next_id++;
      s_->callbacks.emplace_back(reg.id_, std::move(fn));
      return reg;
    }
  }
  // Reached only when already cancelled; reg stays empty, so its destructor does nothing.
  fn();
  return reg;
}

// Does not wait: a callback that cancel_state has already taken out may still run afterwards.
CancellationToken::Registration::~Registration() {
  auto sp = state_.lock();
  if (!sp) return;
  auto s = std::static_pointer_cast<State>(sp);
  std::lock_guard lk(s->mu);
  std::erase_if(s->callbacks, [this](const auto& p) { return p.first == id_; });
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  std::weak_ptr<State> weak_child = c.s_;
  auto parent = s_;
  bool already = false;
  {
    std::lock_guard lk(parent->mu);
    if (parent->cancelled.load()) {
      already = true;
    } else {
      // The parent holds the child only weakly: a dropped child costs one empty callback.
      parent->callbacks.emplace_back(parent->next_id++, [weak_child] {
        if (auto s = weak_child.lock()) cancel_state(s);
      });
    }
  }
  if (already) c.cancel();
  return c;
}

}  // namespace vorlan::platform::runtime
