/*
 * Runs one GET as a chain of coroutines over plain TCP or TLS. `get` checks the URL and puts one
 * deadline around the rest, `do_get` resolves, connects and, for https, shakes hands, and
 * `exchange` sends the request and reads the answer on whichever stream it is given. A failing
 * step ends the chain with an error that names the step. Requests share no state: each has its own
 * resolver, stream and buffer.
 */
#include "platform/http/http.h"


#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "platform/net/bounded.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"

namespace vorlan::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

std::string_view canonical_reason(unsigned status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // Beast's own placeholder is replaced by ours: 299, which it does not know, gives "<unknown
  // status code>".
  if (r.empty() || r == "<unknown-status>") return "<unknown status code>";
  return {r.data(), r.size()};
}

// --- the request ---

namespace {

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

// A template because the plain and the TLS stream are unrelated types. All three arguments are
// references, so the caller's frame must outlive the exchange.
template <class Stream>
Task<Result<Response>> exchange(Stream& stream, const net::Url& url, const GetOptions& opt) {
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, url.target(), 11};
  req.set(bhttp::field::host, url.authority());
  // `set` replaces a field of the same name: a caller's Host wins over the one above, and the last
  // of two equal names is sent.
  for (const auto& header : opt.headers) req.set(header.first, header.second);
  boost::system::error_code ec;
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("sending the request: {}", describe(ec));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Must precede the header read, or Beast's default limit would apply to a declared length.
  parser.body_limit(opt.max_body_bytes);
  co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A declared length over the limit is refused with the header already.
  if (ec == bhttp::error::body_limit) co_return fail("the body is larger than {} bytes", opt.max_body_bytes);
  if (ec) co_return fail("reading the answer: {}", describe(ec));

  Response r;
  r.status = parser.get().result_int();
  r.reason = std::string(parser.get().reason());
  // Repeated fields stay separate entries, in the order they came.
  for (const auto& f : parser.get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // A skipped body leaves `body_read` false, which tells it apart from a body that was read and is
  // empty.
  if (r.success() || opt.read_body_on_error) {
    if (opt.on_body_progress) {
      // Read piece by piece so that the caller can follow.
      std::optional<std::uint64_t> total;
      // A chunked answer declares no length, so `total` stays empty.
      if (auto declared = parser.content_length()) total = *declared;
      opt.on_body_progress(0, total);
      // With a declared length of 0 the parser is done already, and the call with 0 is the only
      // one.
      while (!parser.is_done()) {
        co_await bhttp::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        opt.on_body_progress(parser.get().body().size(), total);
      }
    } else {
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    // Without a declared length, passing the limit shows only here.
    if (ec == bhttp::error::body_limit) co_return fail("the body is larger than {} bytes", opt.max_body_bytes);
    if (ec) co_return fail("reading the body: {}", describe(ec));
    r.body = std::move(parser.get().body());
    r.body_read = true;
  }
  co_return r;
}

// Takes its arguments by value: this frame owns what `exchange` borrows.
Task<Result<Response>> do_get(net::Url url, GetOptions opt) {
  const bool tls = url.scheme == "https";
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const std::string port = std::to_string(url.port_or_default());
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(url.host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("resolving `{}`: {}", url.host, describe(ec));

  if (!tls) {
    beast::tcp_stream stream(ex);
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("connecting: {}", describe(ec));
    auto exchanged = exchange(stream, url, opt);
    co_return co_await std::move(exchanged);
  }

  auto ctx = net::make_client_tls_context();
  if (!ctx) co_return fail(ctx.error());
  beast::ssl_stream<beast::tcp_stream> stream(ex, **ctx);
  // Done before connecting, so a failure here opens no connection.
  if (auto peer = net::set_tls_peer(stream.native_handle(), url.host); !peer) co_return fail(peer.error());
  // The TCP layer below TLS connects first, trying the resolved addresses in turn.
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("connecting: {}", describe(ec));
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("TLS handshake: {}", describe(ec));
  auto exchanged = exchange(stream, url, opt);
  co_return co_await std::move(exchanged);
}

}  // namespace

Task<Result<Response>> get(std::string url_text, GetOptions options) {
  auto url = net::parse_url(url_text);
  if (!url) co_return fail("invalid URL: {}", url.error().display());
  // `do_get` treats whatever is not https as plain HTTP, so other schemes must stop here.
  if (url->scheme != "http" && url->scheme != "https") co_return fail("unsupported scheme `{}`", url->scheme);
  const auto timeout = options.timeout;
  auto request = do_get(std::move(*url), std::move(options));
  // The default limit of 30 seconds gives "timed out after 30000 ms".
  auto bounded = net::run_bounded<Response>(timeout, "http get", std::move(request),
                                            fmt::format("timed out after {} ms", timeout.count()));
  co_return co_await std::move(bounded);
}

}  // namespace vorlan::platform::http
