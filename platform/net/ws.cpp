/*
 * Opens WebSocket client connections over plain TCP or TLS and reads and writes whole messages on
 * them. ws_connect runs connect_unbounded under a single time limit: look-up, TCP connect, for wss
 * the TLS handshake, then upgrade. WsImpl wraps the stream for both transports, so callers see one
 * WsConnection. Ordinary failures come back as error results, but a read or write whose own task
 * was aborted throws, so that the task unwinds.
 */
#include "platform/net/ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/net/bounded.h"
#include "platform/net/tls.h"

namespace vorlan::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using runtime::Task;
using namespace asio::experimental::awaitable_operators;

namespace {

// An operation that failed because its task was aborted (not because the connection broke:
// Beast also reports operation_aborted to a pending write when the socket fails under it).
Task<bool> aborted(const boost::system::error_code& ec) {
  if (ec != asio::error::operation_aborted) co_return false;
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

template <class Next>
class WsImpl final : public WsConnection {
 public:
  // args go straight to the stream's next layer: an executor for plain TCP, an executor and a TLS
  // context for wss.
  template <class... Args>
  explicit WsImpl(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }
  unsigned handshake_status() const override { return status_; }
  void set_status(unsigned s) { status_ = s; }

  Task<Result<WsFrame>> read(std::size_t max_message) override {
    WsFrame frame;
    std::string data;
    std::size_t total = 0;
    bool too_large = false;
    for (;;) {
      boost::system::error_code ec;
      // Reads the message in pieces of up to 64 KiB; a piece may end anywhere, so
      // is_message_done() decides when the message is complete.
      std::size_t n = co_await ws_.async_read_some(buffer_, 64 * 1024, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (co_await aborted(ec)) throw boost::system::system_error(ec);
        if (ec == websocket::error::closed) {
          frame.kind = WsFrame::Kind::Close;
          const auto& reason = ws_.reason();
          if (reason.code != websocket::close_code::none) frame.close_code = static_cast<std::uint16_t>(reason.code);
          frame.close_reason = std::string(reason.reason.data(), reason.reason.size());
          co_return frame;
        }
        // The stream ended without a close frame, which is reported as an End and not as an error.
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
          frame.kind = WsFrame::Kind::End;
          co_return frame;
        }
        co_return fail(ec.message());
      }
      total += n;
      if (!too_large && data.size() + n <= max_message) {
        auto bufs = buffer_.data();
        data.append(static_cast<const char*>(bufs.data()), n);
      } else if (!too_large) {
        // The rest of the message is still read and counted but not kept, so the next read starts
        // at a message border. With a limit of 100 and pieces of 60 and 60, the first is stored,
        // the second empties data, and the frame reports size 120 with no data.
        too_large = true;
        std::string().swap(data);
      }
      // Emptying the buffer after each piece is what makes its data equal to the n bytes just
      // read.
      buffer_.consume(n);
      if (ws_.is_message_done()) break;
    }
    frame.kind = ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
    frame.size = total;
    frame.too_large = too_large;
    frame.data = std::move(data);
    co_return frame;
  }

  // text is taken by value so that it lives in the coroutine frame until the write is done.
  Task<Status> write_text(std::string text) override {
    ws_.text(true);
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (co_await aborted(ec)) throw boost::system::system_error(ec);
      co_return fail(ec.message());
    }
    co_return Status{};
  }

  Task<void> send_close(std::chrono::milliseconds limit) override {
    // Whichever ends first cancels the other, so the wait is bounded by limit. as_tuple turns a
    // close error into a value, which is dropped.
    auto closing = ws_.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    auto timer = runtime::sleep_for(limit);
    auto race = std::move(closing) || std::move(timer);
    co_await std::move(race);
  }

 private:
  // Must stay declared before ws_, since members are destroyed in reverse order.
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that refers to it
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  unsigned status_ = 0;
};

template <class Impl>
void configure(Impl& impl) {
  auto& ws = impl.ws();
  ws.read_message_max(0);  // the reader enforces its own limit without dropping the connection
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();  // the whole connect has one bound
  // With no idle limit and no pings, a read on a silent connection waits until the server sends
  // something, the connection ends or the task is aborted.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

// The upgrade request on a connected (and for wss, secured) stream.
template <class Impl>
Task<Result<std::shared_ptr<WsConnection>>> upgrade(std::shared_ptr<Impl> impl, std::string host_header,
                                                    std::string target) {
  // Has to come before the handshake, since the decorator edits the request that it sends.
  configure(*impl);
  websocket::response_type res;
  boost::system::error_code ec;
  co_await impl->ws().async_handshake(res, host_header, target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  impl->set_status(res.result_int());
  co_return std::shared_ptr<WsConnection>(std::move(impl));
}

// Look-up, TCP connect, TLS and upgrade, without a time limit of their own: ws_connect
// bounds them together.
Task<Result<std::shared_ptr<WsConnection>>> connect_unbounded(Url url) {
  auto ex = co_await asio::this_coro::executor;
  const std::string port = std::to_string(url.port_or_default());
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(url.host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());

  // ws_connect lets only ws and wss through, so what passes this branch is wss.
  if (url.scheme == "ws") {
    auto impl = std::make_shared<WsImpl<beast::tcp_stream>>(nullptr, ex);
    // Tries the resolved addresses in turn until one accepts.
    co_await beast::get_lowest_layer(impl->ws()).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    auto upgraded = upgrade(std::move(impl), url.authority(), url.target());
    co_return co_await std::move(upgraded);
  }

  auto tls = make_client_tls_context();
  if (!tls) co_return fail(tls.error());
  // The shared_ptr keeps the context alive; the reference builds the TLS layer from it.
  auto impl = std::make_shared<WsImpl<beast::ssl_stream<beast::tcp_stream>>>(*tls, ex, **tls);
  co_await beast::get_lowest_layer(impl->ws()).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  auto& tls_stream = impl->ws().next_layer();
  // Must precede the handshake, where the certificate is checked against this host.
  if (auto peer = set_tls_peer(tls_stream.native_handle(), url.host); !peer) co_return fail(peer.error());
  co_await tls_stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  auto upgraded = upgrade(std::move(impl), url.authority(), url.target());
  co_return co_await std::move(upgraded);
}

}  // namespace

Task<Result<std::shared_ptr<WsConnection>>> ws_connect(Url url, WsConnectOptions options) {
  if (url.scheme != "ws" && url.scheme != "wss") co_return fail("unsupported scheme {}", url.scheme);
  auto attempt = connect_unbounded(std::move(url));
  // On time-out run_bounded aborts the attempt, and the half-open connection goes with it.
  auto bounded = run_bounded<std::shared_ptr<WsConnection>>(options.handshake_limit, "ws connect", std::move(attempt),
                                                            "connect timed out");
  co_return co_await std::move(bounded);
}

}  // namespace vorlan::platform::net
