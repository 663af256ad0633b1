#include "platform/http/http.h"

#include <algorithm>
#include <charconv>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

namespace vorlan::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

// --- Url ---

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool forbidden(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || c == '\\' || c == '<' || c == '>' || c == '"' || c == '^' || c == '`' ||
         c == '{' || c == '|' || c == '}';
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  if (text.empty()) return fail("empty URL");
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("relative URL without a base");
  Url u;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail("invalid scheme");
    u.scheme += lower(c);
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return fail("URL has no authority");
  rest.remove_prefix(2);
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == '\\' || c == 0x7F) return fail("invalid character in URL");

  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  std::string_view path;
  if (auto s = rest.find('/'); s != std::string_view::npos) {
    authority = rest.substr(0, s);
    path = rest.substr(s);
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    u.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port number");
      port = after.substr(1);
    }
    for (char c : u.host.substr(1, u.host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return fail("invalid IPv6 address");
  } else {
    std::string_view host = authority;
    if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    for (char c : host) {
      if (forbidden(c) || c == '@' || c == ':' || c == '[' || c == ']' || c == '/' || c == '?' || c == '#')
        return fail("invalid domain character");
      u.host += lower(c);
    }
  }
  if (u.host.empty()) return fail("empty host");
  if (!port.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p > 65535) return fail("invalid port number");
    if (p != default_port(u.scheme)) u.port = static_cast<std::uint16_t>(p);
  }
  for (char c : path)
    if (forbidden(c)) return fail("invalid character in path");
  u.path = path.empty() ? "/" : std::string(path);
  return u;
}

void Url::set_scheme(std::string s) {
  scheme = std::move(s);
  if (port && *port == default_port(scheme)) port.reset();
}

std::uint16_t Url::effective_port() const { return port ? *port : default_port(scheme); }

std::string Url::host_for_connect() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::target() const { return query ? path + "?" + *query : path; }

std::string Url::serialize() const {
  std::string s = scheme + "://";
  if (!userinfo.empty()) s += userinfo + "@";
  s += host;
  if (port) s += fmt::format(":{}", *port);
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

std::string_view canonical_reason(unsigned status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty() || r == "<unknown-status>") return "<unknown status code>";
  return {r.data(), r.size()};
}

// --- the request ---

namespace {

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

template <class Stream>
Task<Result<Response>> exchange(Stream& stream, const Url& url, const GetOptions& opt) {
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, url.target(), 11};
  req.set(bhttp::field::host, url.port ? fmt::format("{}:{}", url.host, *url.port) : url.host);
  for (const auto& [k, v] : opt.headers) req.set(k, v);
  boost::system::error_code ec;
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("sending the request: {}", describe(ec));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(opt.max_body_bytes);
  co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A declared length over the limit is refused with the header already.
  if (ec == bhttp::error::body_limit) co_return fail("the body is larger than {} bytes", opt.max_body_bytes);
  if (ec) co_return fail("reading the answer: {}", describe(ec));

  Response r;
  r.status = parser.get().result_int();
  r.reason = std::string(parser.get().reason());
  for (const auto& f : parser.get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (r.success() || opt.read_body_on_error) {
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::body_limit) co_return fail("the body is larger than {} bytes", opt.max_body_bytes);
    if (ec) co_return fail("reading the body: {}", describe(ec));
    r.body = std::move(parser.get().body());
    r.body_read = true;
  }
  co_return r;
}

Task<Result<Response>> do_get(std::string url_text, GetOptions opt) {
  auto url = Url::parse(url_text);
  if (!url) co_return fail("invalid URL: {}", url.error().display());
  if (url->scheme != "http" && url->scheme != "https") co_return fail("unsupported scheme `{}`", url->scheme);
  const bool tls = url->scheme == "https";

  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(url->host_for_connect(), std::to_string(url->effective_port()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("resolving `{}`: {}", url->host_for_connect(), describe(ec));

  if (!tls) {
    beast::tcp_stream stream(ex);
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("connecting: {}", describe(ec));
    co_return co_await exchange(stream, *url, opt);
  }

  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (opt.ca_file) {
    ctx.load_verify_file(*opt.ca_file, ec);
    if (ec) co_return fail("loading the CA file `{}`: {}", *opt.ca_file, describe(ec));
  } else {
    ctx.set_default_verify_paths(ec);
    if (ec) co_return fail("loading the system's trusted roots: {}", describe(ec));
  }
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
  const std::string host = url->host_for_connect();
  boost::system::error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    co_return fail("setting the TLS server name failed");
  stream.set_verify_callback(ssl::host_name_verification(host));
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("connecting: {}", describe(ec));
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("TLS handshake: {}", describe(ec));
  co_return co_await exchange(stream, *url, opt);
}

}  // namespace

Task<Result<Response>> get(std::string url, GetOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = runtime::oneshot<Result<Response>>();
  const auto timeout = options.timeout;
  // The request runs as its own task so that the time limit holds even while a step cannot be
  // cancelled (a name lookup): on time-out the task is aborted and left to end by itself.
  auto handle = runtime::spawn(
      ex, "http get",
      [](runtime::Sender<Result<Response>> tx, std::string url, GetOptions opt) -> Task<void> {
        auto r = co_await do_get(std::move(url), std::move(opt));
        tx.try_send(r);
      }(std::move(tx), std::move(url), std::move(options)));
  struct AbortOnExit {
    runtime::TaskHandle h;
    ~AbortOnExit() { h.abort(); }
  } guard{handle};
  auto r = co_await (rx.recv() || runtime::sleep_for(timeout));
  if (r.index() == 1) co_return fail("timed out after {} ms", timeout.count());
  auto& v = std::get<0>(r);
  if (!v) co_return fail("the request ended without a result");
  co_return std::move(*v);
}

}  // namespace vorlan::platform::http
