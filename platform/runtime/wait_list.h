#pragma once
// The parking primitive under the async kit: a coroutine parks on a WaitList until another
// thread wakes it, or until its operation is cancelled (Asio per-operation cancellation).
// Completions are always posted to the waiter's own executor, never run inline.

#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace vorlan::platform::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitList {
 public:
  using Handler = asio::any_completion_handler<void(error_code)>;

  struct Node {
    Handler handler;
    bool done = false;
  };
  using WakeList = std::vector<Handler>;

  // Parks the caller unless `ready()` holds; `ready` is evaluated with `mu` held. The owner of
  // `mu` and this list must be kept alive by `keep` (a shared_ptr to the owning state).
  template <class Token, class Ready>
  auto async_park(std::shared_ptr<void> keep, std::mutex& mu, Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, keep = std::move(keep), &mu, ready = std::move(ready)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lk(mu);
          if (ready()) {
            lk.unlock();
            complete(Handler(std::move(handler)), error_code{});
            return;
          }
          auto node = std::make_shared<Node>();
          node->handler = Handler(std::move(handler));
          nodes_.push_back(node);
          if (slot.is_connected()) {
            std::weak_ptr<Node> weak = node;
            slot.assign([this, keep, &mu, weak](asio::cancellation_type type) {
              if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                           asio::cancellation_type::total)) == asio::cancellation_type::none)
                return;
              auto n = weak.lock();
              if (!n) return;
              Handler h;
              {
                std::lock_guard g(mu);
                if (n->done) return;
                n->done = true;
                nodes_.remove(n);
                h = std::move(n->handler);
              }
              complete(std::move(h), asio::error::operation_aborted);
            });
          }
        },
        token);
  }

  // Take waiters with the owner's mutex held; complete them after releasing it.
  std::vector<Handler> take_one() {
    std::vector<Handler> out;
    while (!nodes_.empty() && out.empty()) {
      auto n = nodes_.front();
      nodes_.pop_front();
      if (n->done) continue;
      n->done = true;
      out.push_back(std::move(n->handler));
    }
    return out;
  }
  std::vector<Handler> take_all() {
    std::vector<Handler> out;
    for (auto& n : nodes_) {
      if (n->done) continue;
      n->done = true;
      out.push_back(std::move(n->handler));
    }
    nodes_.clear();
    return out;
  }
  bool empty() const { return nodes_.empty(); }

  static void complete(Handler h, error_code ec) {
    if (!h) return;
    // Run the completion through the handler's own executor, never inline on this thread.
    auto ex = asio::get_associated_executor(h);
    auto never = asio::prefer(ex, asio::execution::blocking.never);
    never.execute([h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
  static void complete_all(std::vector<Handler> hs) {
    for (auto& h : hs) complete(std::move(h), error_code{});
  }

 private:
  std::list<std::shared_ptr<Node>> nodes_;
};

}  // namespace vorlan::platform::runtime::detail
