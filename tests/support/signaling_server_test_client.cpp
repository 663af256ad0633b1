/*
 * Drives a WebSocket connection to a loopback port from a private background thread while the test
 * makes blocking calls, and performs one-shot HTTP GETs on the caller's own thread. connect()
 * builds the state, starts the thread and opens the connection, after which a read loop queues
 * incoming frames. Sends and closes are coroutines that Impl::run posts to that thread while the
 * caller waits on a future. Received frames pass through a queue under a mutex, where the next_*
 * calls wait on a condition variable. The destructor joins the thread before it takes the stream
 * and the io_context apart.
 */
#include "tests/support/signaling_server_test_client.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vorlan::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = platform::json;
using tcp = asio::ip::tcp;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

template <class T = void>
using Task = asio::awaitable<T>;
// Makes an awaited operation return a tuple with the error code first instead of throwing, so each
// step can report its own failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Trusts just the CAs in `ca_file`, as the system's default store is not loaded. Without
// verify_peer a client handshake would accept a certificate from any issuer.
Result<ssl::context> client_tls(const std::filesystem::path& ca_file) {
  ssl::context ctx(ssl::context::tls_client);
  beast::error_code ec;
  ctx.load_verify_file(ca_file.string(), ec);
  if (ec) return fail("CA file {}: {}", ca_file.string(), ec.message());
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

}  // namespace

struct TestWsClient::Impl {
  // One thread runs this context, so the coroutines never overlap and the streams need no strand.
  // The pointer lets the destructor destroy it while the rest of Impl still exists.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  // Keeps ioc->run() from returning while no operation is pending, until the destructor resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(*ioc)};
  std::thread thread;
  std::optional<ssl::context> tls;
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  std::chrono::milliseconds timeout{5000};

  // Guards the fields from `frames` to `error`, which the read loop writes and the calling thread
  // reads.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WsFrame> frames;
  bool ended = false;
  std::uint16_t code = 0;
  std::string reason;
  std::string error;

  beast::tcp_stream& lowest() {
    if (auto* p = std::get_if<PlainWs>(&ws)) return beast::get_lowest_layer(*p);
    return beast::get_lowest_layer(std::get<TlsWs>(ws));
  }

  // Must run on the client's thread. Closing the socket makes a pending read fail, so a read loop
  // still waiting ends with an error text and leaves the close code at 0.
  void drop_now() {
    if (std::holds_alternative<std::monostate>(ws)) return;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }

  // Runs the coroutine made by `make(ws)` on the client's thread and waits (bounded) for it.
  template <class Make>
  Status run(Make make, std::chrono::milliseconds limit) {
    // Shared with the completion handler because run() may give up first; the coroutine then still
    // has a promise to fulfil.
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    asio::post(*ioc, [this, promise, make]() mutable {
      auto done = [promise](std::exception_ptr e, Status st) {
        if (e) st = fail("client operation failed");
        promise->set_value(std::move(st));
      };
      if (auto* p = std::get_if<PlainWs>(&ws)) {
        asio::co_spawn(*ioc, make(*p), done);
      } else if (auto* t = std::get_if<TlsWs>(&ws)) {
        asio::co_spawn(*ioc, make(*t), done);
      } else {
        promise->set_value(fail("not connected"));
      }
    });
    // Giving up does not cancel the operation. Calling run() on the client's thread would block
    // the very thread that has to do the work.
    if (future.wait_for(limit) != std::future_status::ready) return fail("timed out after {} ms", limit.count());
    return future.get();
  }
};

namespace {

using Impl = TestWsClient::Impl;

// The shared pointer keeps Impl alive as long as this coroutine exists. async_read handles pings
// and close frames itself, so the queue gets data messages only.
template <class Ws>
Task<void> read_loop(std::shared_ptr<Impl> m, Ws& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto ec_result = co_await ws.async_read(buffer, kTuple);
    auto ec = std::get<0>(ec_result);
    if (ec) {
      {
        std::lock_guard lock(m->mu);
        // Set under the same lock as the cause, so whoever sees `ended` also sees why. A close
        // frame gives a code such as 1000 and a reason; another error leaves the code at 0 and
        // stores its text.
        m->ended = true;
        if (ec == websocket::error::closed) {
          m->code = static_cast<std::uint16_t>(ws.reason().code);
          m->reason = std::string(ws.reason().reason.c_str());
        } else {
          m->error = ec.message();
        }
      }
      m->cv.notify_all();
      co_return;
    }
    WsFrame frame{!ws.got_text(), beast::buffers_to_string(buffer.data())};
    // Without this the next message would be appended to this one.
    buffer.consume(buffer.size());
    {
      std::lock_guard lock(m->mu);
      m->frames.push_back(std::move(frame));
    }
    m->cv.notify_all();
  }
}

template <class Ws>
Task<Status> handshake(Ws& ws, std::uint16_t port, std::string path, std::chrono::milliseconds timeout) {
  auto& lowest = beast::get_lowest_layer(ws);
  // One deadline for the TCP connect and the TLS handshake together, not one for each.
  lowest.expires_after(timeout);
  auto cec_result = co_await lowest.async_connect(loopback(port), kTuple);
  auto cec = std::get<0>(cec_result);
  if (cec) co_return fail("connect: {}", cec.message());
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    // The CA check alone would also accept a certificate which that CA issued for another host.
    ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    auto tec_result = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
    auto tec = std::get<0>(tec_result);
    if (tec) co_return fail("TLS handshake: {}", tec.message());
  }
  // From here the WebSocket layer runs its own timers; a deadline left on the TCP stream would
  // later cut a healthy connection.
  lowest.expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.read_message_max(64 * 1024 * 1024);
  auto host = "127.0.0.1:" + std::to_string(port);
  auto hec_result = co_await ws.async_handshake(host, path, kTuple);
  auto hec = std::get<0>(hec_result);
  if (hec) co_return fail("WebSocket handshake: {}", hec.message());
  co_return Status{};
}

template <class Ws>
Task<Status> connect_and_read(std::shared_ptr<Impl> m, Ws& ws, std::uint16_t port, std::string path,
                              std::chrono::milliseconds timeout) {
  Task<Status> opening = handshake(ws, port, std::move(path), timeout);
  Status st = co_await std::move(opening);
  if (st) asio::co_spawn(*m->ioc, read_loop(m, ws), asio::detached);
  co_return st;
}

}  // namespace

// A bad CA file returns before the thread exists. Later, `client` owns the state, so a failed
// handshake returns through the destructor, which stops and joins the thread.
Result<std::unique_ptr<TestWsClient>> TestWsClient::connect(std::uint16_t port, Options options) {
  auto m = std::make_shared<Impl>();
  m->timeout = options.timeout;
  if (!options.ca_file.empty()) {
    auto ctx = client_tls(options.ca_file);
    if (!ctx) return fail(ctx.error());
    m->tls.emplace(std::move(*ctx));
    m->ws.emplace<TlsWs>(*m->ioc, *m->tls);
  } else {
    m->ws.emplace<PlainWs>(*m->ioc);
  }
  Impl* raw = m.get();
  raw->thread = std::thread([raw] { raw->ioc->run(); });
  std::unique_ptr<TestWsClient> client(new TestWsClient(m));
  std::string path = options.path;
  // The extra second lets the handshake's own deadline fire first and report the more precise
  // error: with 5000 ms, TCP and TLS fail at 5 s, and run() gives up at 6 s, which also bounds the
  // wait for the WebSocket upgrade.
  auto st = m->run([m, port, path, timeout = options.timeout](
                       auto& ws) { return connect_and_read(m, ws, port, path, timeout); },
                   options.timeout + std::chrono::seconds(1));
  if (!st) return fail(st.error().context(fmt::format("WebSocket to 127.0.0.1:{}{}", port, options.path)));
  return client;
}

// The order matters: the thread is joined before `ws` is emptied, and the stream goes before the
// context it runs on. A suspended read loop holds a shared pointer to Impl from inside `ioc`,
// which Impl itself owns; resetting `ioc` destroys that coroutine and breaks the cycle.
TestWsClient::~TestWsClient() {
  Impl* m = impl_.get();
  // Drop the socket on the client's thread, then stop it: the WebSocket layer may still hold a
  // timer of a failed handshake, which would keep the thread busy for its whole duration.
  drop();
  m->guard.reset();
  m->ioc->stop();
  if (m->thread.joinable()) m->thread.join();
  m->ws.emplace<std::monostate>();
  m->ioc.reset();  // destroys what was still pending
}

namespace {

// `data` is taken by value because async_write only refers to its bytes, which must stay in the
// coroutine frame until the write is done. Beast allows one pending write per stream, so a send
// must finish before the next starts.
template <class Ws>
Task<Status> write_frame(Ws& ws, std::string data, bool binary) {
  ws.binary(binary);
  auto ec_result = co_await ws.async_write(asio::buffer(data), kTuple);
  auto ec = std::get<0>(ec_result);
  if (ec) co_return fail("write: {}", ec.message());
  co_return Status{};
}

template <class Ws>
Task<Status> close_ws(Ws& ws, std::uint16_t code, std::string reason) {
  websocket::close_reason cr;
  cr.code = code;
  // A close frame carries at most 125 bytes, 2 of them the code, which leaves 123 for the reason.
  // Assigning a longer string to the fixed-size one would throw.
  cr.reason = reason.substr(0, websocket::reason_string::static_capacity).c_str();
  auto ec_result = co_await ws.async_close(cr, kTuple);
  auto ec = std::get<0>(ec_result);
  if (ec) co_return fail("close: {}", ec.message());
  co_return Status{};
}

}  // namespace

Status TestWsClient::send_text(std::string text) {
  return impl_->run([text](auto& ws) { return write_frame(ws, text, false); }, impl_->timeout);
}

Status TestWsClient::send_binary(std::string data) {
  return impl_->run([data](auto& ws) { return write_frame(ws, data, true); }, impl_->timeout);
}

Status TestWsClient::send_json(const json::Json& j) { return send_text(json::dump_compact(j)); }

// Frames queued before the end are still handed out after it, oldest first. With the queue empty
// and the connection ended, this returns at once instead of waiting for `timeout`.
std::optional<WsFrame> TestWsClient::next_frame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->ended; })) return std::nullopt;
  if (impl_->frames.empty()) return std::nullopt;
  WsFrame f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

// A binary frame is taken off the queue here even though nothing is returned.
std::optional<std::string> TestWsClient::next_text(std::chrono::milliseconds timeout) {
  auto f = next_frame(timeout);
  if (!f || f->binary) return std::nullopt;
  return std::move(f->data);
}

std::optional<json::Json> TestWsClient::next_json(std::chrono::milliseconds timeout) {
  auto text = next_text(timeout);
  if (!text) return std::nullopt;
  auto j = json::parse(*text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// The waits share one deadline: with 5 s, a frame of another type after 3 s leaves 2 s. Skipped
// frames are not put back. A timeout of 0 returns none without looking at the queue.
std::optional<json::Json> TestWsClient::next_of_type(std::string_view type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = next_frame(left);
    if (!f) return std::nullopt;
    if (f->binary) continue;
    auto j = json::parse(f->data);
    if (j && j->is_object() && j->contains("type") && (*j)["type"] == type) return std::move(*j);
  }
}

// Takes nothing off the queue: a frame already waiting there makes this false at once, so take the
// expected frames first. The end of the connection does not count as a frame.
bool TestWsClient::nothing_within(std::chrono::milliseconds quiet) {
  std::unique_lock lock(impl_->mu);
  return !impl_->cv.wait_for(lock, quiet, [&] { return !impl_->frames.empty(); });
}

// Two waits in a row, so up to twice the timeout, 10 s by default. The second is needed because
// the read loop records the end on its own; after it, close_code() and close_reason() are settled.
Status TestWsClient::close(std::uint16_t code, std::string reason) {
  auto st = impl_->run([code, reason](auto& ws) { return close_ws(ws, code, reason); }, impl_->timeout);
  if (!st) return st;
  if (!wait_closed(impl_->timeout)) return fail("the closing handshake did not end");
  return {};
}

// Posted because the client's thread may be using the stream at this moment.
void TestWsClient::drop() {
  Impl* m = impl_.get();
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(*m->ioc, [m, done] {
    m->drop_now();
    done->set_value();
  });
  future.wait_for(m->timeout);
}

bool TestWsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

std::uint16_t TestWsClient::close_code() const {
  std::lock_guard lock(impl_->mu);
  return impl_->code;
}

std::string TestWsClient::close_reason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reason;
}

std::string TestWsClient::end_error() const {
  std::lock_guard lock(impl_->mu);
  return impl_->error;
}

// --- HTTP GET -----------------------------------------------------------------------------------

namespace {

// The deadline is set once, so connect, TLS, write and read share `timeout`. The HTTP status is
// not judged: a 404 comes back as a reply with status 404, not as a failure.
template <class Stream>
Task<Result<HttpReply>> get_on(Stream& stream, std::uint16_t port, std::string target,
                               std::chrono::milliseconds timeout) {
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(timeout);
  auto cec_result = co_await lowest.async_connect(loopback(port), kTuple);
  auto cec = std::get<0>(cec_result);
  if (cec) co_return fail("connect: {}", cec.message());
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    auto tec_result = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    auto tec = std::get<0>(tec_result);
    if (tec) co_return fail("TLS handshake: {}", tec.message());
  }
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::user_agent, "vorlan-test-client");
  auto wec_result = co_await http::async_write(stream, req, kTuple);
  auto wec = std::get<0>(wec_result);
  if (wec) co_return fail("write: {}", wec.message());
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto rec_result = co_await http::async_read(stream, buffer, res, kTuple);
  auto rec = std::get<0>(rec_result);
  if (rec) co_return fail("read: {}", rec.message());
  HttpReply reply;
  reply.status = res.result_int();
  reply.body = std::move(res.body());
  // A header the server did not send gives an empty string.
  reply.content_type = std::string(res[http::field::content_type]);
  reply.access_control_allow_origin = std::string(res[http::field::access_control_allow_origin]);
  co_return reply;
}

}  // namespace

Result<HttpReply> http_get(std::uint16_t port, const std::string& target, const std::filesystem::path& ca_file,
                           std::chrono::milliseconds timeout) {
  asio::io_context ioc(1);
  std::optional<Result<HttpReply>> out;
  auto done = [&out](std::exception_ptr e, Result<HttpReply> r) {
    out = e ? Result<HttpReply>(fail("HTTP GET failed")) : std::move(r);
  };
  // Declared outside the branches because the coroutine refers to its stream until ioc.run()
  // returns. `tls` comes before `secure`, so it is destroyed after the stream built from it.
  std::optional<ssl::context> tls;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  if (!ca_file.empty()) {
    auto ctx = client_tls(ca_file);
    if (!ctx) return fail(ctx.error());
    tls.emplace(std::move(*ctx));
    secure.emplace(ioc, *tls);
    asio::co_spawn(ioc, get_on(*secure, port, target, timeout), done);
  } else {
    plain.emplace(ioc);
    asio::co_spawn(ioc, get_on(*plain, port, target, timeout), done);
  }
  ioc.run();
  if (!out) return fail("HTTP GET did not finish");
  return std::move(*out);
}

}  // namespace vorlan::test
