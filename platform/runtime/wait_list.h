#pragma once
// The parking primitive under the async kit: a coroutine parks on a WaitList until another
// thread wakes it, or until its operation is cancelled (Asio per-operation cancellation).
// Completions are always posted to the waiter's own executor, never run inline.

#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace vorlan::platform::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitList {
 public:
  struct Node {
    virtual ~Node() = default;
    // Posts the completion to the waiter's executor. Called once.
    virtual void complete(error_code ec) = 0;
    bool done = false;
  };
  using NodePtr = std::shared_ptr<Node>;
  using WakeList = std::vector<NodePtr>;

  // Parks the caller unless `ready()` holds; `ready` is evaluated with `mu` held. The owner of
  // `mu` and this list must be kept alive by `keep` (a shared_ptr to the owning state).
  // Coroutine callers pass named locals: GCC 12 mishandles lambda and smart-pointer temporaries
  // that live across a co_await.
  template <class Token, class Ready>
  auto async_park(const std::shared_ptr<void>& keep, std::mutex& mu, const Ready& ready, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, keep, &mu, ready](auto handler) mutable {
          using H = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto node = std::make_shared<NodeImpl<H>>(std::move(handler));
          std::unique_lock lk(mu);
          if (ready()) {
            node->done = true;
            lk.unlock();
            node->complete(error_code{});
            return;
          }
          nodes_.push_back(node);
          if (slot.is_connected()) {
            std::weak_ptr<Node> weak = node;
            slot.assign([this, keep, &mu, weak](asio::cancellation_type type) {
              if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                           asio::cancellation_type::total)) == asio::cancellation_type::none)
                return;
              auto n = weak.lock();
              if (!n) return;
              {
                std::lock_guard g(mu);
                if (n->done) return;
                n->done = true;
                nodes_.remove(n);
              }
              n->complete(asio::error::operation_aborted);
            });
          }
        },
        token);
  }

  // Take waiters with the owner's mutex held; complete them after releasing it.
  WakeList take_one() {
    WakeList out;
    while (!nodes_.empty() && out.empty()) {
      auto n = std::move(nodes_.front());
      nodes_.pop_front();
      if (n->done) continue;
      n->done = true;
      out.push_back(std::move(n));
    }
    return out;
  }
  WakeList take_all() {
    WakeList out;
    for (auto& n : nodes_) {
      if (n->done) continue;
      n->done = true;
      out.push_back(std::move(n));
    }
    nodes_.clear();
    return out;
  }
  bool empty() const { return nodes_.empty(); }

  static void complete_all(WakeList nodes) {
    for (auto& n : nodes) n->complete(error_code{});
  }

 private:
  template <class H>
  struct NodeImpl final : Node {
    explicit NodeImpl(H h) : handler(std::move(h)) {}
    void complete(error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    H handler;
  };

  std::list<NodePtr> nodes_;
};

}  // namespace vorlan::platform::runtime::detail
