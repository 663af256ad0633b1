#pragma once
// Sending one local file to the connected viewer over the "files" channel, the host-wide table
// of outgoing transfers that waits for the viewer's answers, and the pieces both file
// directions share: the channel seam and SHA-256.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <openssl/types.h>

#include "app/file_messages.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan {

class WebRtcPeer;

using platform::Result;
using platform::Status;
using platform::runtime::Task;

// What the file tasks need of a session's peer: the two sends of the "files" channel.
class FilesChannel {
 public:
  virtual ~FilesChannel() = default;
  // One control message as one text message. Errors: "FileControlMessage JSON encode: {}",
  // "files DC send_text başarısız: {}".
  virtual Status send_file_control(const FileControlMessage& message) = 0;
  // One FileChunk frame as one binary message; waits (bounded) while the channel's queue is
  // full. Error: "files DC send binary başarısız: {}".
  virtual Task<Status> send_file_chunk(std::vector<std::uint8_t> frame) = 0;
};

// The "files" channel of `peer`. The peer is held weakly, so a session's file tasks never keep
// it alive; a send after the peer is gone fails with the channel's error text.
std::shared_ptr<FilesChannel> files_channel_of(const std::shared_ptr<WebRtcPeer>& peer);

// A running SHA-256 (OpenSSL).
class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  Sha256();
  ~Sha256();
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  // The digest of everything fed so far; the hasher is spent afterwards.
  Digest finish();

  static Digest of(std::span<const std::uint8_t> data);

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// 64 lower-case hex digits.
std::string to_hex(const Sha256::Digest& d);

// The viewer's answer to one outgoing transfer, handed from the session's file task to the
// waiting send_file: none for success (accept, done), else the viewer's text (the reason of a
// reject, the message of an error).
using TransferAnswer = std::optional<std::string>;

struct PendingTransfer {
  // Each is taken out when used, so each delivers at most once.
  std::optional<platform::runtime::Sender<TransferAnswer>> accept_tx;
  std::optional<platform::runtime::Sender<TransferAnswer>> finish_tx;
};

// The host's outgoing transfers that wait for the viewer, by transfer id. One table per running
// host, shared by reference; the lock is held only for an insert, a delivery or a removal.
class PendingTransfers {
 public:
  void insert(const TransferId& id, PendingTransfer t);
  // Removes the entry if it is there.
  void remove(const TransferId& id);
  bool contains(const TransferId& id) const;
  std::size_t size() const;

 private:
  friend bool deliver_answer(PendingTransfers& pending, const FileControlMessage& message);
  mutable std::mutex mu_;
  std::map<TransferId, PendingTransfer> map_;
};

// Hands an accept, reject, done or error from the viewer to the send_file that waits for it.
// True when the message belonged to a waiting outgoing transfer (it is then consumed), false
// for any other message.
bool deliver_answer(PendingTransfers& pending, const FileControlMessage& message);

// Removes its transfer from the table when it goes, whatever way send_file ends.
class PendingTransferGuard {
 public:
  PendingTransferGuard(std::shared_ptr<PendingTransfers> table, TransferId id)
      : table_(std::move(table)), id_(id) {}
  ~PendingTransferGuard() {
    if (table_) table_->remove(id_);
  }
  PendingTransferGuard(const PendingTransferGuard&) = delete;
  PendingTransferGuard& operator=(const PendingTransferGuard&) = delete;

 private:
  std::shared_ptr<PendingTransfers> table_;
  TransferId id_;
};

struct SendFileLimits {
  static constexpr std::uint64_t kMaxFileSize = 1073741824;  // 1 GiB, itself allowed
  static constexpr std::uint64_t kPaceEvery = 262048;        // four full chunks
  static constexpr std::chrono::milliseconds kPause{1};
  std::chrono::seconds accept_timeout{10};
  std::chrono::seconds verdict_timeout{30};
};

// Sends the file at `path` to the viewer: checks and hashes it, offers it, waits for the
// acceptance, streams the chunks, sends `complete` and waits for the viewer's verdict. Blocking
// file work runs on `blocking`. The error's own text names the step that failed.
Task<Status> send_file(std::shared_ptr<FilesChannel> channel, std::shared_ptr<PendingTransfers> pending,
                       std::filesystem::path path, boost::asio::thread_pool& blocking,
                       SendFileLimits limits = {});
Task<Status> send_file(std::shared_ptr<WebRtcPeer> peer, std::shared_ptr<PendingTransfers> pending,
                       std::filesystem::path path, boost::asio::thread_pool& blocking);

// Runs `fn` on `pool` and resumes the caller with its result (or rethrows its exception).
// Unlike the runtime's spawn_blocking it keeps `fn` out of the co_await expression, where GCC 12
// destroys captured values twice (a lambda capturing a string or a shared_ptr crashes there).
template <class F>
auto run_blocking(boost::asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  struct State {
    explicit State(F f) : fn(std::move(f)) {}
    F fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
    std::exception_ptr err;
  };
  auto state = std::make_shared<State>(std::move(fn));
  auto ex = co_await asio::this_coro::executor;
  // Only pointers go into the initiation: nothing there has a destructor to run twice.
  auto* state_ptr = &state;
  auto* ex_ptr = &ex;
  auto* pool_ptr = &pool;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(  // coroutine-check: ok (captures only pointers)
      [state_ptr, ex_ptr, pool_ptr](auto handler) {
        asio::post(*pool_ptr, [s = *state_ptr, ex = *ex_ptr, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>)
              s->fn();
            else
              s->out.emplace(s->fn());
          } catch (...) {
            s->err = std::current_exception();
          }
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (state->err) std::rethrow_exception(state->err);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->out);
}

// The path in quoted debug form, as errors show it (backslashes doubled).
std::string debug_path(const std::filesystem::path& p);
// The text of an operating-system error code, for example
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace vorlan
