#pragma once
// A WebSocket client (ws and wss) over Boost.Beast, for a reading task and a writing task that
// share one connection. Both tasks must run on one strand: every operation of a connection is
// started from that strand. Abort a task to stop its operation (per-operation cancellation);
// the socket closes, without a close frame, when the last owner lets go.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/url.h"
#include "platform/runtime/runtime.h"

namespace vorlan::platform::net {

struct WsFrame {
  enum class Kind { Text, Binary, Close, End };
  Kind kind = Kind::End;
  std::string data;          // the message (empty when it was larger than the read limit)
  std::size_t size = 0;      // the message's full size in bytes
  bool too_large = false;    // the message exceeded the read limit and was discarded
  std::optional<std::uint16_t> close_code;  // Close: the code, none when the frame had none
  std::string close_reason;                  // Close: the reason text
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The next data message, a close, or the end of the stream. Control frames are handled inside
  // (pings are answered). A message larger than `max_message` is read to its end and dropped.
  // An error is the transport's error text.
  virtual runtime::Task<Result<WsFrame>> read(std::size_t max_message) = 0;
  virtual runtime::Task<Status> write_text(std::string text) = 0;
  // Sends a close frame without code or reason; waits at most `limit` for the peer's answer.
  virtual runtime::Task<void> send_close(std::chrono::milliseconds limit) = 0;
  // The HTTP status of the handshake's response (101).
  virtual unsigned handshake_status() const = 0;
};

struct WsConnectOptions {
  // Bound on name resolution, TCP connect, TLS and the upgrade handshake together.
  std::chrono::milliseconds handshake_limit{std::chrono::seconds(30)};
};

// Opens the WebSocket for `url` (scheme ws or wss), requesting url.target() with no extra header,
// no subprotocol and no extension; wss uses the client TLS set-up of tls.h with the URL's host.
// Fails with "connect timed out" when the whole connect takes longer than the limit.
runtime::Task<Result<std::shared_ptr<WsConnection>>> ws_connect(Url url, WsConnectOptions options = {});

}  // namespace vorlan::platform::net
