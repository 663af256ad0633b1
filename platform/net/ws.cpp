#include "platform/net/ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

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
      auto [ec, n] = co_await ws_.async_read_some(buffer_, 64 * 1024, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (co_await aborted(ec)) throw boost::system::system_error(ec);
        if (ec == websocket::error::closed) {
          frame.kind = WsFrame::Kind::Close;
          const auto& reason = ws_.reason();
          if (reason.code != websocket::close_code::none) frame.close_code = static_cast<std::uint16_t>(reason.code);
          frame.close_reason = std::string(reason.reason.data(), reason.reason.size());
          co_return frame;
        }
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
        too_large = true;
        std::string().swap(data);
      }
      buffer_.consume(n);
      if (ws_.is_message_done()) break;
    }
    frame.kind = ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
    frame.size = total;
    frame.too_large = too_large;
    frame.data = std::move(data);
    co_return frame;
  }

  Task<Status> write_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      if (co_await aborted(ec)) throw boost::system::system_error(ec);
      co_return fail(ec.message());
    }
    co_return Status{};
  }

  Task<void> send_close(std::chrono::milliseconds limit) override {
    auto closing = ws_.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    auto timer = runtime::sleep_for(limit);
    co_await (std::move(closing) || std::move(timer));
  }

 private:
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
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

}  // namespace

Task<Result<std::shared_ptr<WsConnection>>> ws_connect(Url url, WsConnectOptions options) {
  if (url.scheme != "ws" && url.scheme != "wss") co_return fail("unsupported scheme {}", url.scheme);
  auto ex = co_await asio::this_coro::executor;
  std::string port = std::to_string(url.port_or_default());
  std::string host_header = url.authority();
  std::string target = url.target();

  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(url.host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    if (co_await aborted(rec)) throw boost::system::system_error(rec);
    co_return fail(rec.message());
  }


  if (url.scheme == "ws") {
    auto impl = std::make_shared<WsImpl<beast::tcp_stream>>(nullptr, ex);
    auto& lowest = beast::get_lowest_layer(impl->ws());
    lowest.expires_after(options.handshake_limit);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return fail(cec == beast::error::timeout ? std::string("connect timed out") : cec.message());
    lowest.expires_never();
    configure(*impl);
    websocket::response_type res;
    auto [hec] = co_await impl->ws().async_handshake(res, host_header, target, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      if (co_await aborted(hec)) throw boost::system::system_error(hec);
      co_return fail(hec.message());
    }
    impl->set_status(res.result_int());
    co_return std::shared_ptr<WsConnection>(impl);
  }

  auto tls = make_client_tls_context();
  if (!tls) co_return fail(tls.error());
  auto impl = std::make_shared<WsImpl<beast::ssl_stream<beast::tcp_stream>>>(*tls, ex, **tls);
  auto& lowest = beast::get_lowest_layer(impl->ws());
  lowest.expires_after(options.handshake_limit);
  auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return fail(cec == beast::error::timeout ? std::string("connect timed out") : cec.message());
  auto& tls_stream = impl->ws().next_layer();
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str()))
    co_return fail("TLS server name could not be set");
  tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
  auto [tec] = co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tec) {
    if (co_await aborted(tec)) throw boost::system::system_error(tec);
    co_return fail(tec == beast::error::timeout ? std::string("TLS handshake timed out") : tec.message());
  }
  lowest.expires_never();
  configure(*impl);
  websocket::response_type res;
  auto [hec] = co_await impl->ws().async_handshake(res, host_header, target, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    if (co_await aborted(hec)) throw boost::system::system_error(hec);
    co_return fail(hec.message());
  }
  impl->set_status(res.result_int());
  co_return std::shared_ptr<WsConnection>(impl);
}

}  // namespace vorlan::platform::net
