#include "tests/support/signaling_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "platform/json/json.h"
#include "shared/host_id.h"

namespace vorlan::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = platform::json;
using tcp = asio::ip::tcp;
using platform::fail;
using Json = json::Json;
using namespace std::chrono_literals;

namespace {

template <class T = void>
using Task = asio::awaitable<T>;
// With this token an operation hands back its error code in a tuple instead of throwing, so an
// ordinary disconnect is handled as a value.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
constexpr auto kHttpTimeout = 30s;
constexpr auto kCallTimeout = 10s;

// Tests only the end of the path, so any prefix is accepted: "/a/ws" passes and "/wsx" does not.
bool is_ws_path(std::string_view path) { return path.ends_with("/ws") || path.ends_with("/ws/"); }

// Without a '?' find gives npos and substr keeps the whole target; "/ice-servers?x=1" gives
// "/ice-servers". The result points into the argument.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The lower-case hyphenated form of any usual UUID text (plain, braces, no hyphens, URN).
std::optional<std::string> normalize_peer_id(std::string_view text) {
  std::string t(text);
  // The 9-character URN prefix is cut before the generator sees the text, whatever its case.
  if (t.size() > 9 && std::equal(t.begin(), t.begin() + 9, "urn:uuid:",
                                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
    t.erase(0, 9);
  }
  try {
    // Bad text makes the generator throw, which becomes an empty result. to_string gives the one
    // spelling used as the key in peers.
    return boost::uuids::to_string(boost::uuids::string_generator()(t));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Completion handler of the spawned coroutines. The pointer is null when one ended normally; an
// exception is printed here rather than thrown out of the io_context.
void log_escaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "test signaling server: task failed: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "test signaling server: task failed\n");
  }
}

// One frame (or action) waiting for a connection's writer.
struct Out {
  // Text, Binary and Flood send data as messages, while Ping and Close use it as payload and
  // reason. Drop cuts the connection without a close frame once the entries before it are done.
  enum class Kind { Text, Binary, Ping, Close, Drop, Flood };
  Kind kind = Kind::Text;
  std::string data;
  // Used by Close only.
  std::uint16_t code = 0;
  // Used by Flood only: how many times data is sent.
  std::size_t count = 0;
};

}  // namespace

// A client's TCP connection: HTTP first, then possibly a WebSocket. The protocol fields are
// used on the server's thread only.
struct Conn : std::enable_shared_from_this<Conn> {
  virtual ~Conn() = default;
  // Only queues the entry, so a return does not mean it was written.
  virtual void enqueue(Out out) = 0;
  // Drops the TCP connection at once.
  virtual void kill() = 0;
  virtual bool is_websocket() const = 0;

  // Key in Impl::sessions, given when the TCP connection is accepted.
  std::uint64_t session_id = 0;
  // Position in ServerState::clients, set in on_ws_open. Records are only appended there, so it
  // stays valid; before the WebSocket opens it is 0 and means nothing.
  std::size_t index = 0;
  std::string peer_id;
  std::string role;       // "", "host", "viewer"
  std::string host_id;    // host: its ID; viewer: the host it is connected to
  std::string host_peer;  // viewer: the host's peer ID
  std::set<std::string> viewers;  // host: the viewers connected to it
};

struct RegisterFault {
  enum class Kind { None, Ignore, Error };
  Kind kind = Kind::None;
  std::string code;
  std::string message;
  // How many requests the fault still hits: negative for no limit, 0 for none.
  int times = -1;
};

// State shared by the test's threads and the server's thread. life_mu may be held while mu is
// taken; no method here takes them the other way round.
struct TestSignalingServer::Impl {
  explicit Impl(Options o) : opts(std::move(o)), ice_body(opts.ice_servers_body) {}

  Options opts;

  // Settings and observations, shared with the test's threads.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  ServerState st;
  RegisterFault register_fault;
  std::map<std::string, OutgoingRule, std::less<>> outgoing_rules;
  unsigned ice_status = 200;
  std::string ice_body;
  std::chrono::milliseconds ice_delay{0};

  // Lifecycle, driven by the test's threads.
  std::mutex life_mu;
  std::unique_ptr<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  std::optional<ssl::context> ssl_ctx;
  // Atomic because tests read it while the server's thread may write it in listen.
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> is_running{false};

  // The server's thread only.
  std::shared_ptr<tcp::acceptor> acceptor;
  std::map<std::string, std::shared_ptr<Conn>, std::less<>> peers;  // open WebSocket clients
  std::map<std::string, std::string, std::less<>> hosts;             // host ID -> peer ID
  // Weak, so that the map does not keep a finished connection alive; the coroutines hold the
  // strong references.
  std::map<std::uint64_t, std::weak_ptr<Conn>> sessions;             // every TCP connection
  std::uint64_t next_session = 0;
  boost::uuids::random_generator uuid_gen;

  // Changes the recorded state under the lock, then wakes the waiting tests. The callback must not
  // call send_raw or send_json, which lock mu again.
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu);
      f(st);
    }
    cv.notify_all();
  }

  template <class... Args>
  void event(fmt::format_string<Args...> f, Args&&... args) {
    // Called without mu held, so on_event can read state(). It runs on the server's thread and
    // must not make a call that goes through run_on_io, which would wait for that same thread.
    if (opts.on_event) opts.on_event(fmt::format(f, std::forward<Args>(args)...));
  }

  // Runs `fn` on the server's thread and waits (bounded) for its status.
  template <class F>
  Status run_on_io(F fn) {
    // Held through the whole wait, so stop() cannot destroy the io_context under a posted job.
    // Jobs must therefore not take life_mu themselves.
    std::lock_guard lock(life_mu);
    if (!ioc) return fail("the test signaling server is not running");
    // Shared with the job, which may still run after the wait has timed out and this frame is
    // gone.
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    auto job = std::make_shared<F>(std::move(fn));
    asio::post(*ioc, [promise, job] { promise->set_value((*job)()); });
    // A timeout does not withdraw the job, so fn must own what it uses or point to things that
    // live as long as Impl.
    if (future.wait_for(kCallTimeout) != std::future_status::ready) {
      return fail("the test signaling server did not answer in time");
    }
    try {
      return future.get();
    } catch (const std::exception& e) {
      return fail("the test signaling server dropped the call: {}", e.what());
    }
  }

  // --- Server thread ---------------------------------------------------------------------------
  Status listen();
  void stop_listening();
  void go_offline(Goodbye how);
  void on_tcp(tcp::socket socket);
  void forget_session(std::uint64_t id) { sessions.erase(id); }
  void on_ws_open(const std::shared_ptr<Conn>& c, std::string target);
  void on_frame(Conn& c, bool text, std::string data);
  void on_ws_closed(Conn& c, CloseKind kind, std::uint16_t code, std::string reason, std::string error);
  void on_pong(Conn& c, std::string payload);
  std::shared_ptr<Conn> find(std::string_view peer_id) const;

  void send_raw(Conn& c, Out out);
  void send_json(Conn& c, const Json& msg);
  void send_error(Conn& c, std::string_view code, std::string message);

  void on_register_host(Conn& c, const json::ObjectReader& r);
  void on_connect_to_host(Conn& c, const json::ObjectReader& r);
  void on_relay(Conn& c, const std::string& type, const json::ObjectReader& r);

  // HTTP answers (settings read under the lock).
  struct IceAnswer {
    unsigned status;
    std::string body;
    std::chrono::milliseconds delay;
  };
  IceAnswer ice_answer(std::string method, std::string target, std::string user_agent) {
    // The request is recorded and the settings are copied in one locked step, so a later change
    // does not touch an answer that is already being delayed.
    std::lock_guard lock(mu);
    st.ice_servers_requests.push_back({std::move(method), std::move(target), std::move(user_agent)});
    ++st.http_requests;
    cv.notify_all();
    return {ice_status, ice_body, ice_delay};
  }
};

namespace {

using Impl = TestSignalingServer::Impl;

// Any stream type other than the plain TCP one is taken as TLS.
template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

// One coroutine, serve, does the reading; after an upgrade a second one, writer, sends the queued
// entries. Both run on the server's single thread, so the queue and the flags need no lock.
template <class Stream>
class Session final : public Conn {
 public:
  // The timers take their executor from stream_, so stream_ has to be declared before them.
  Session(Impl& srv, Stream stream)
      : srv_(srv), stream_(std::move(stream)), wake_(stream_->get_executor()), delay_(stream_->get_executor()) {}

  // Holding self in the coroutine frame keeps the session alive until serve ends.
  static Task<void> run(std::shared_ptr<Session> self) {
    Task<void> body = self->serve(self);
    co_await std::move(body);
  }

  bool is_websocket() const override { return ws_.has_value(); }

  void enqueue(Out out) override {
    queue_.push_back(std::move(out));
    // Ends the writer's wait. If the writer is busy instead, it finds the entry when it next looks
    // at the queue.
    wake_.cancel();
  }

  void kill() override {
    // The flags are set before the close, so the coroutines that wake from it can see why.
    // Cancelling delay_ also ends a held-back HTTP answer.
    killed_ = true;
    done_ = true;
    wake_.cancel();
    delay_.cancel();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }

 private:
  beast::tcp_stream& lowest() {
    // run_websocket moves the stream into ws_ and empties stream_, so ws_ has to be asked first.
    if (ws_) return beast::get_lowest_layer(*ws_);
    return beast::get_lowest_layer(*stream_);
  }

  Task<void> serve(std::shared_ptr<Session> self) {
    if constexpr (kIsTls<Stream>) {
      // A client that connects and never finishes the handshake is let go after 30 s.
      lowest().expires_after(kHttpTimeout);
      auto ec_result = co_await stream_->async_handshake(ssl::stream_base::server, kTuple);
      auto ec = std::get<0>(ec_result);
      if (ec) co_return finish();
    }
    // Lives across the loop, because one read may take in bytes of the next request on a
    // kept-alive connection.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, hence a new one for each request. Headers over 16 KiB or a
      // body over 64 KiB make the read fail, which ends the connection.
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(64 * 1024);
      lowest().expires_after(kHttpTimeout);
      auto ec_result = co_await http::async_read(*stream_, buffer, parser, kTuple);
      auto ec = std::get<0>(ec_result);
      // kill() may have run during the wait, so the flag is tested even if the read succeeded.
      if (ec || killed_) break;
      // Clears the 30 s limit, so that it does not cut off a delayed answer and the WebSocket's
      // own timeouts can take over.
      lowest().expires_never();
      http::request<http::string_body> req = parser.release();
      if (websocket::is_upgrade(req) && is_ws_path(path_of(req.target()))) {
        Task<void> ws_session = run_websocket(self, std::move(req));
        co_await std::move(ws_session);
        // run_websocket has already called finish().
        co_return;
      }
      bool keep_alive = co_await answer_http(req);
      if (!keep_alive || killed_) break;
    }
    finish();
  }

  // Answers one request and returns whether the connection can serve another. Each branch counts
  // the request once; only a GET of the ICE path is also recorded in detail.
  Task<bool> answer_http(const http::request<http::string_body>& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::server, "vorlan-test-signaling");
    res.set(http::field::access_control_allow_origin, "*");
    std::string_view path = path_of(req.target());
    if (path.ends_with("/ice-servers")) {
      if (req.method() == http::verb::options) {
        srv_.update([](ServerState& s) { ++s.http_requests; });
        res.result(http::status::no_content);
        res.set(http::field::access_control_allow_methods, "GET, OPTIONS");
        res.set(http::field::access_control_allow_headers, "*");
      } else if (req.method() == http::verb::get) {
        std::string user_agent(req[http::field::user_agent]);
        Impl::IceAnswer answer =
            srv_.ice_answer(std::string(req.method_string()), std::string(req.target()), std::move(user_agent));
        if (answer.delay.count() > 0) {
          delay_.expires_after(answer.delay);
          co_await delay_.async_wait(kTuple);
          // kill() cancels the delay, and the flag tells that case from a wait that ran its full
          // time.
          if (killed_) co_return false;
        }
        res.result(answer.status);
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        res.body() = std::move(answer.body);
      } else {
        srv_.update([](ServerState& s) { ++s.http_requests; });
        res.result(http::status::method_not_allowed);
        res.set(http::field::allow, "GET, OPTIONS");
      }
    } else {
      srv_.update([](ServerState& s) { ++s.http_requests; });
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain");
      res.body() = "not found\n";
    }
    // Sets the content length from the body, so it must come after the body is filled and before
    // the write.
    res.prepare_payload();
    auto ec_result = co_await http::async_write(*stream_, res, kTuple);
    auto ec = std::get<0>(ec_result);
    co_return !ec && res.keep_alive();
  }

  Task<void> run_websocket(std::shared_ptr<Session> self, http::request<http::string_body> req) {
    // The WebSocket stream takes over the connection, TLS state included. stream_ is then emptied
    // so that nothing uses the moved-from object.
    ws_.emplace(std::move(*stream_));
    stream_.reset();
    ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "vorlan-test-signaling"); }));
    ws_->read_message_max(kMaxMessage);
    // Each message goes out as a single frame, whatever its size.
    ws_->auto_fragment(false);
    // Runs inside a pending read, on the server's thread. The payload view ends with the call, so
    // it is copied.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) srv_.on_pong(*this, std::string(payload));
    });
    auto ec_result = co_await ws_->async_accept(req, kTuple);
    auto ec = std::get<0>(ec_result);
    if (ec || killed_) co_return finish();

    std::shared_ptr<Conn> conn = self;
    // Gives the connection its peer ID and record, so it has to run before the writer starts and
    // before the first frame is handled.
    srv_.on_ws_open(conn, std::string(req.target()));
    auto executor = ws_->get_executor();
    // A second coroutine, because one read and one write may be pending at once, but never two
    // writes.
    asio::co_spawn(executor, writer(self), log_escaped);

    // A failed read ends the loop below and is sorted into a CloseKind. The code stays 0 and the
    // reason empty unless a close frame came.
    CloseKind kind = CloseKind::Open;
    std::uint16_t code = 0;
    std::string reason;
    std::string error;
    beast::flat_buffer buffer;
    for (;;) {
      auto rec_result = co_await ws_->async_read(buffer, kTuple);
      auto rec = std::get<0>(rec_result);
      if (rec) {
        // A finished close handshake: server_closing_ tells who began it, while code and reason
        // are those the client sent.
        if (rec == websocket::error::closed) {
          kind = server_closing_ ? CloseKind::ServerCloseFrame : CloseKind::ClientCloseFrame;
          code = static_cast<std::uint16_t>(ws_->reason().code);
          reason = std::string(ws_->reason().reason.c_str());
        } else if (killed_ || dropped_) {
          // The server's own socket close reaches the reader as an error too, so it is tested
          // before the errors that mean the client went away.
          kind = CloseKind::ServerDropped;
        } else if (server_closing_) {
          // The handshake begun by the writer did not complete, but the end still counts as the
          // server's.
          kind = CloseKind::ServerCloseFrame;
        } else if (rec == asio::error::eof || rec == asio::error::connection_reset ||
                   rec == asio::error::broken_pipe || rec == ssl::error::stream_truncated) {
          kind = CloseKind::ClientDropped;
        } else {
          kind = CloseKind::Error;
          error = rec.message();
        }
        break;
      }
      bool text = ws_->got_text();
      std::string data = beast::buffers_to_string(buffer.data());
      // Without this the next message would be appended to the current one.
      buffer.consume(buffer.size());
      srv_.on_frame(*this, text, std::move(data));
    }
    // done_ ends the writer's loop, and the cancel wakes it if it is waiting on an empty queue.
    done_ = true;
    wake_.cancel();
    srv_.on_ws_closed(*this, kind, code, std::move(reason), std::move(error));
    finish();
  }

  // The shared pointer keeps the session alive while the writer runs.
  Task<void> writer(std::shared_ptr<Session> /*self*/) {
    while (!done_) {
      if (queue_.empty()) {
        // Never expires by itself, so only a cancel wakes the writer. No wakeup is lost: nothing
        // suspends between the empty test and the wait, and enqueue runs on the same thread.
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kTuple);
        continue;
      }
      // Moved into the coroutine frame, where the bytes stay valid until the write is done.
      Out out = std::move(queue_.front());
      queue_.pop_front();
      beast::error_code ec;
      switch (out.kind) {
        case Out::Kind::Text:
        case Out::Kind::Binary: {
          ws_->binary(out.kind == Out::Kind::Binary);
          auto wec_result = co_await ws_->async_write(asio::buffer(out.data), kTuple);
          auto wec = std::get<0>(wec_result);
          ec = wec;
          break;
        }
        case Out::Kind::Flood:
          ws_->text(true);
          // Each message is written only after the one before it, so a client that stops reading
          // holds up the loop here. An error or done_ ends it early.
          for (std::size_t i = 0; i < out.count && !ec && !done_; ++i) {
            auto wec_result = co_await ws_->async_write(asio::buffer(out.data), kTuple);
            auto wec = std::get<0>(wec_result);
            ec = wec;
          }
          break;
        case Out::Kind::Ping: {
          // A control frame carries at most 125 bytes, so longer data is cut: 200 bytes become
          // 125. Passing them uncut would throw.
          websocket::ping_data payload(out.data.substr(0, websocket::ping_data::static_capacity).c_str());
          auto pec_result = co_await ws_->async_ping(payload, kTuple);
          auto pec = std::get<0>(pec_result);
          ec = pec;
          break;
        }
        case Out::Kind::Close: {
          // Set before the wait, because the reader may see the end of the connection first and
          // uses the flag to name it.
          server_closing_ = true;
          websocket::close_reason cr;
          cr.code = out.code;
          // The 2-byte code shares the 125 bytes of the frame, which leaves 123 for the reason.
          cr.reason = out.data.substr(0, websocket::reason_string::static_capacity).c_str();
          co_await ws_->async_close(cr, kTuple);
          co_return;  // nothing more can be written after a close frame
        }
        case Out::Kind::Drop: {
          // Flags first, as in kill(). Unlike kill(), this waits its turn in the queue, so
          // messages queued earlier are written before the cut.
          dropped_ = true;
          done_ = true;
          beast::error_code ignored;
          lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
          lowest().socket().close(ignored);
          co_return;
        }
      }
      // The reader meets the failure on its own and does the cleanup; entries left in the queue
      // are not sent.
      if (ec) co_return;
    }
  }

  // Last step of the serving coroutine. It can follow kill(), and the error_code overload keeps a
  // second close from throwing.
  void finish() {
    done_ = true;
    wake_.cancel();
    delay_.cancel();
    beast::error_code ec;
    lowest().socket().close(ec);
    srv_.forget_session(session_id);
  }

  Impl& srv_;
  std::optional<Stream> stream_;
  std::optional<websocket::stream<Stream>> ws_;
  asio::steady_timer wake_;   // wakes the writer
  asio::steady_timer delay_;  // a delayed HTTP answer
  std::deque<Out> queue_;
  bool killed_ = false;
  bool dropped_ = false;
  bool done_ = false;
  bool server_closing_ = false;
};

// Takes its own shared pointer, because stop_listening() lets go of the one in Impl while an
// accept is still pending.
Task<void> accept_loop(Impl* srv, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto ec_result = co_await acceptor->async_accept(kTuple);
    auto ec = std::get<0>(ec_result);
    auto socket = std::move(std::get<1>(ec_result));
    // Tests this loop's own acceptor: after a restart the new acceptor has a loop of its own, and
    // this one ends.
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: do not spin.
      asio::steady_timer pause(acceptor->get_executor(), 10ms);
      co_await pause.async_wait(kTuple);
      continue;
    }
    srv->on_tcp(std::move(socket));
  }
}

}  // namespace

// --- Server thread ------------------------------------------------------------------------------

Status Impl::listen() {
  auto acc = std::make_shared<tcp::acceptor>(*ioc);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port.load());
  acc->open(ep.protocol(), ec);
  // Lets the port be bound again while old connections on it are still winding down.
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on 127.0.0.1:{}: {}", port.load(), ec.message());
  // Keeps the number the system chose for port 0. If that was 40123, go_online and restart bind
  // 40123 again and the URLs stay the same.
  port = acc->local_endpoint().port();
  // Set only after every step worked, so a non-null acceptor means the server is listening.
  acceptor = acc;
  asio::co_spawn(*ioc, accept_loop(this, acc), log_escaped);
  return {};
}

// Closing makes the pending accept finish, which ends accept_loop. Connections already made are
// not touched.
void Impl::stop_listening() {
  if (!acceptor) return;
  beast::error_code ec;
  acceptor->close(ec);
  acceptor.reset();
}

// Stops new connections first, then closes or kills the live ones, then empties the maps.
// Connections that are still plain HTTP are killed in both modes, as they cannot carry a close
// frame.
void Impl::go_offline(Goodbye how) {
  stop_listening();
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [id, weak] : sessions) {
    // Strong references keep each connection alive until the loop below is done with it.
    if (auto c = weak.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) {
    if (how == Goodbye::CloseFrame && c->is_websocket()) {
      // Queued behind messages the writer has not sent yet, so the connection lives on for a while
      // after this call.
      c->enqueue(Out{Out::Kind::Close, "restart", 1001});
    } else {
      // Without a peer ID there is no record yet, and the index of 0 would point at another
      // client's.
      if (c->is_websocket() && !c->peer_id.empty()) {
        update([&](ServerState& s) {
          auto& rec = s.clients[c->index];
          // Marked here so that a test sees the client closed as soon as the call returns;
          // on_ws_closed runs later and leaves the kind alone.
          if (rec.open()) rec.close_kind = CloseKind::ServerDropped;
        });
      }
      c->kill();
    }
  }
  // With the maps empty, on_ws_closed finds no entry and sends no peer_disconnected, and messages
  // still held by a delay rule are discarded.
  peers.clear();
  hosts.clear();
  event("offline");
}

void Impl::on_tcp(tcp::socket socket) {
  update([](ServerState& s) { ++s.tcp_connections; });
  std::uint64_t id = ++next_session;
  auto spawn = [&](auto session) {
    session->session_id = id;
    // Entered before the coroutine is spawned, since finish() removes the entry again by this ID.
    sessions[id] = session;
    asio::co_spawn(*ioc, std::decay_t<decltype(*session)>::run(session), log_escaped);
  };
  if (ssl_ctx) {
    using S = beast::ssl_stream<beast::tcp_stream>;
    spawn(std::make_shared<Session<S>>(*this, S(beast::tcp_stream(std::move(socket)), *ssl_ctx)));
  } else {
    spawn(std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket))));
  }
}

// Each connection gets a fresh random peer ID, so a client that reconnects appears as a new record
// and the old one stays closed.
void Impl::on_ws_open(const std::shared_ptr<Conn>& c, std::string target) {
  c->peer_id = boost::uuids::to_string(uuid_gen());
  peers[c->peer_id] = c;
  update([&](ServerState& s) {
    // Taken under the lock right before the append, so it is the position of the new record.
    c->index = s.clients.size();
    ClientRecord rec;
    rec.index = c->index;
    rec.peer_id = c->peer_id;
    rec.path = std::move(target);
    s.clients.push_back(std::move(rec));
  });
  event("connected #{} {}", c->index, c->peer_id);
}

void Impl::on_pong(Conn& c, std::string payload) {
  update([&](ServerState& s) { s.clients[c.index].pongs.push_back(std::move(payload)); });
}

// Normalizes first, so a peer ID in capitals or braces finds the same client. Unreadable IDs and
// clients no longer in peers give null.
std::shared_ptr<Conn> Impl::find(std::string_view peer_id) const {
  auto id = normalize_peer_id(peer_id);
  if (!id) return nullptr;
  auto it = peers.find(*id);
  return it == peers.end() ? nullptr : it->second;
}

void Impl::on_ws_closed(Conn& c, CloseKind kind, std::uint16_t code, std::string reason, std::string error) {
  update([&](ServerState& s) {
    auto& rec = s.clients[c.index];
    // go_offline may have set the kind already. The first one stays, while code and reason are
    // filled in either way.
    if (rec.open()) {
      rec.close_kind = kind;
      rec.error = std::move(error);
    }
    rec.close_code = code;
    rec.close_reason = std::move(reason);
  });
  event("closed #{} {} ({})", c.index, c.peer_id, to_string(kind));
  auto it = peers.find(c.peer_id);
  if (it == peers.end() || it->second.get() != &c) return;  // forgotten by go_offline
  peers.erase(it);
  if (c.role == "host") {
    auto h = hosts.find(c.host_id);
    if (h != hosts.end() && h->second == c.peer_id) hosts.erase(h);
    for (const std::string& viewer_id : c.viewers) {
      auto v = peers.find(viewer_id);
      // The viewer may have gone, or may belong to another host by now.
      if (v == peers.end() || v->second->host_peer != c.peer_id) continue;
      // Cleared so that the viewer's own close does not look for this host later.
      v->second->host_peer.clear();
      Json msg = Json::object();
      msg["type"] = "peer_disconnected";
      msg["peer_id"] = c.peer_id;
      send_json(*v->second, msg);
    }
  } else if (c.role == "viewer" && !c.host_peer.empty()) {
    auto h = peers.find(c.host_peer);
    if (h != peers.end()) {
      h->second->viewers.erase(c.peer_id);
      Json msg = Json::object();
      msg["type"] = "peer_disconnected";
      msg["peer_id"] = c.peer_id;
      send_json(*h->second, msg);
    }
  }
}

void Impl::send_raw(Conn& c, Out out) {
  if (out.kind == Out::Kind::Text) {
    // Text is recorded when it is queued, so sent can hold messages the client never got. Binary
    // and Flood data are not recorded.
    update([&](ServerState& s) { s.clients[c.index].sent.push_back(out.data); });
  }
  c.enqueue(std::move(out));
}

void Impl::send_json(Conn& c, const Json& msg) {
  std::string type = msg.value("type", "");
  OutgoingRule rule;
  {
    // The rule is copied and the lock let go, because send_raw locks mu again.
    std::lock_guard lock(mu);
    auto it = outgoing_rules.find(type);
    if (it != outgoing_rules.end()) rule = it->second;
  }
  std::string text = json::dump_compact(msg);
  // Swallowed messages do not reach send_raw and so are missing from sent.
  if (rule.swallow) {
    event("swallowed {} for {}", type, c.peer_id);
    return;
  }
  // A delay of 0 sends at once. A rule of 200 ms holds back only messages of its own type, so
  // others sent meanwhile overtake them.
  if (rule.delay.count() <= 0) return send_raw(c, Out{Out::Kind::Text, std::move(text)});
  auto timer = std::make_shared<asio::steady_timer>(*ioc, rule.delay);
  std::weak_ptr<Conn> weak = c.shared_from_this();
  // The handler owns its timer, since destroying the timer would cancel the wait. The connection
  // is held weakly, and one that closed meanwhile gets nothing.
  timer->async_wait([this, timer, weak, text = std::move(text)](beast::error_code ec) mutable {
    auto conn = weak.lock();
    if (ec || !conn || !peers.contains(conn->peer_id)) return;
    send_raw(*conn, Out{Out::Kind::Text, std::move(text)});
  });
}

// Goes through send_json, so a rule for type "error" can delay or swallow these as well.
void Impl::send_error(Conn& c, std::string_view code, std::string message) {
  Json msg = Json::object();
  msg["type"] = "error";
  msg["code"] = code;
  msg["message"] = std::move(message);
  send_json(c, msg);
}

// A bad message is answered with an error and the connection stays open. Text is recorded before
// it is parsed, so tests can see malformed messages too.
void Impl::on_frame(Conn& c, bool text, std::string data) {
  if (!text) {
    update([&](ServerState& s) { ++s.clients[c.index].binary_frames; });
    return send_error(c, "invalid_message", "binary frames are not part of the protocol");
  }
  update([&](ServerState& s) { s.clients[c.index].received.push_back(data); });
  auto parsed = json::parse(data);
  if (!parsed) return send_error(c, "invalid_message", "unreadable message: " + parsed.error().chain());
  auto reader = json::ObjectReader::of(*parsed, "a message");
  if (!reader) return send_error(c, "invalid_message", reader.error().chain());
  auto type = reader->str("type");
  if (!type) return send_error(c, "invalid_message", type.error().chain());
  if (*type == "register_host") return on_register_host(c, *reader);
  if (*type == "connect_to_host") return on_connect_to_host(c, *reader);
  if (*type == "sdp" || *type == "ice_candidate") return on_relay(c, *type, *reader);
  send_error(c, "invalid_message", fmt::format("unknown message type: {}", *type));
}

namespace {

// The normalized host ID of member "host_id".
platform::Result<std::string> read_host_id(const json::ObjectReader& r) {
  // hosts and ServerState hold the normalized text, so different spellings of one ID meet in the
  // same entry.
  auto raw = r.str("host_id");
  if (!raw) return fail(raw.error());
  auto parsed = HostId::parse(*raw);
  if (auto* err = std::get_if<HostIdError>(&parsed)) return fail("invalid host_id: {}", err->to_string());
  return std::get<HostId>(parsed).str();
}

}  // namespace

void Impl::on_register_host(Conn& c, const json::ObjectReader& r) {
  // A role is not changed once taken: a host cannot register twice, and a viewer cannot become a
  // host.
  if (c.role == "host") return send_error(c, "already_registered", "this connection is already registered as a host");
  if (c.role == "viewer") return send_error(c, "invalid_message", "a viewer connection cannot register as a host");
  auto id = read_host_id(r);
  if (!id) return send_error(c, "invalid_message", id.error().chain());
  auto device_id = r.opt_str("device_id");
  if (!device_id) return send_error(c, "invalid_message", device_id.error().chain());
  const std::string& host_id = *id;

  RegisterFault fault;
  {
    // Reached only by well-formed requests, so malformed ones do not use up the count. With times
    // = 2 the first request leaves 1, the second brings it to 0 and clears the fault, and the
    // third is handled normally; -1 is not counted down.
    std::lock_guard lock(mu);
    if (register_fault.kind != RegisterFault::Kind::None && register_fault.times != 0) {
      fault = register_fault;
      if (register_fault.times > 0 && --register_fault.times == 0) register_fault = {};
    }
  }
  if (fault.kind == RegisterFault::Kind::Ignore) {
    event("ignored register_host {} from {}", host_id, c.peer_id);
    return;
  }
  if (fault.kind == RegisterFault::Kind::Error) return send_error(c, fault.code, fault.message);

  // Role and ID are set only after this last check, so a refused connection can try again.
  if (hosts.contains(host_id)) return send_error(c, "host_id_in_use", "another host is registered with this ID");
  c.role = "host";
  c.host_id = host_id;
  hosts[host_id] = c.peer_id;
  update([&](ServerState& s) {
    auto& rec = s.clients[c.index];
    rec.role = "host";
    rec.host_id = host_id;
    rec.device_id = *device_id;
  });
  event("registered host {} as {}", host_id, c.peer_id);
  Json msg = Json::object();
  msg["type"] = "host_registered";
  msg["peer_id"] = c.peer_id;
  send_json(c, msg);
}

// Links both sides: the viewer keeps the host's peer ID and the host keeps the viewer's, which
// on_ws_closed uses to tell the one that remains. A viewer may call this again for the same or
// another host.
void Impl::on_connect_to_host(Conn& c, const json::ObjectReader& r) {
  if (c.role == "host") return send_error(c, "invalid_message", "a host connection cannot connect to a host");
  auto id = read_host_id(r);
  if (!id) return send_error(c, "invalid_message", id.error().chain());
  auto proof = r.opt_str("password_proof");
  if (!proof) return send_error(c, "invalid_message", proof.error().chain());
  const std::string& host_id = *id;
  auto h = hosts.find(host_id);
  // Needs both an entry in hosts and an open client behind it; otherwise the host counts as
  // offline.
  auto host = h == hosts.end() ? nullptr : find(h->second);
  if (!host) return send_error(c, "host_not_found", "no host with this ID is online");

  // A viewer that switches is taken out of the old host's set, so that host's close no longer
  // concerns it.
  if (!c.host_peer.empty() && c.host_peer != host->peer_id) {
    if (auto old = find(c.host_peer)) old->viewers.erase(c.peer_id);
  }
  c.role = "viewer";
  c.host_id = host_id;
  c.host_peer = host->peer_id;
  host->viewers.insert(c.peer_id);
  update([&](ServerState& s) {
    auto& rec = s.clients[c.index];
    rec.role = "viewer";
    rec.host_id = host_id;
  });
  event("viewer {} connects to host {}", c.peer_id, host_id);

  Json to_host = Json::object();
  to_host["type"] = "viewer_connected";
  to_host["viewer_peer_id"] = c.peer_id;
  // Passed on as received; the server does not check the proof.
  if (*proof) to_host["password_proof"] = **proof;
  // Queued before host_ready, so without delay rules the host learns of the viewer before anything
  // the viewer sends in reply to that message.
  send_json(*host, to_host);
  Json to_viewer = Json::object();
  to_viewer["type"] = "host_ready";
  to_viewer["host_peer_id"] = host->peer_id;
  send_json(c, to_viewer);
}

// Relays by target alone: a connection with a role can reach any open client, paired or not. Only
// the known members are copied, and "from" is taken from the connection, not from the message.
void Impl::on_relay(Conn& c, const std::string& type, const json::ObjectReader& r) {
  if (c.role.empty()) return send_error(c, "not_registered", "register_host or connect_to_host first");
  auto target_text = r.str("target");
  if (!target_text) return send_error(c, "invalid_message", target_text.error().chain());
  auto target_id = normalize_peer_id(*target_text);
  if (!target_id) return send_error(c, "invalid_message", "target is not a peer ID");

  Json out = Json::object();
  out["type"] = type;
  out["from"] = c.peer_id;
  if (type == "sdp") {
    auto sdp = r.str("sdp");
    if (!sdp) return send_error(c, "invalid_message", sdp.error().chain());
    auto kind = r.str("kind");
    if (!kind) return send_error(c, "invalid_message", kind.error().chain());
    if (*kind != "offer" && *kind != "answer") return send_error(c, "invalid_message", "kind must be offer or answer");
    out["sdp"] = *sdp;
    out["kind"] = *kind;
  } else {
    auto candidate = r.str("candidate");
    if (!candidate) return send_error(c, "invalid_message", candidate.error().chain());
    auto mid = r.opt_str("sdp_mid");
    if (!mid) return send_error(c, "invalid_message", mid.error().chain());
    // The bound is the largest 32-bit unsigned number.
    auto index = r.opt_uint("sdp_m_line_index", 4294967295u);
    if (!index) return send_error(c, "invalid_message", index.error().chain());
    out["candidate"] = *candidate;
    // Two layers: the test above is for a failed read, this one for a member that was left out.
    if (*mid) out["sdp_mid"] = **mid;
    if (*index) out["sdp_m_line_index"] = **index;
  }
  // Looked up last, so a malformed message gets invalid_message even when its target is unknown.
  auto target = find(*target_id);
  if (!target) return send_error(c, "peer_not_found", "no peer with this ID is connected");
  send_json(*target, out);
}

// --- Public side --------------------------------------------------------------------------------

std::string_view to_string(CloseKind kind) {
  // There is no default label, so compilers can warn about an unhandled kind; the "?" is for
  // values outside the enum.
  switch (kind) {
    case CloseKind::Open: return "open";
    case CloseKind::ClientCloseFrame: return "client close frame";
    case CloseKind::ClientDropped: return "client dropped";
    case CloseKind::ServerCloseFrame: return "server close frame";
    case CloseKind::ServerDropped: return "server dropped";
    case CloseKind::Error: return "error";
  }
  return "?";
}

std::vector<std::string> ClientRecord::received_of_type(std::string_view type) const {
  std::vector<std::string> out;
  for (const std::string& text : received) {
    // With exceptions off, unreadable text gives a discarded value, which is not an object and is
    // passed over.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j.contains("type") && j["type"].is_string() && j["type"].get<std::string>() == type) {
      out.push_back(text);
    }
  }
  return out;
}

std::size_t ServerState::open_clients() const {
  return static_cast<std::size_t>(std::count_if(clients.begin(), clients.end(), [](auto& c) { return c.open(); }));
}

// Also finds closed clients, which wait_for_close depends on. The pointer leads into this
// ServerState and lives no longer than it.
const ClientRecord* ServerState::client(std::string_view peer_id) const {
  auto id = normalize_peer_id(peer_id);
  if (!id) return nullptr;
  for (const auto& c : clients) {
    if (c.peer_id == *id) return &c;
  }
  return nullptr;
}

// Only open clients count, so after a reconnect the live record is found and not the old one.
// host_id is compared exactly and must be in normalized form.
const ClientRecord* ServerState::host(std::string_view host_id) const {
  for (const auto& c : clients) {
    if (c.open() && c.role == "host" && c.host_id == host_id) return &c;
  }
  return nullptr;
}

TestSignalingServer::TestSignalingServer() : TestSignalingServer(Options{}) {}
TestSignalingServer::TestSignalingServer(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}
TestSignalingServer::~TestSignalingServer() { stop(); }

Status TestSignalingServer::start(std::uint16_t port) {
  Impl& m = *impl_;
  std::lock_guard lock(m.life_mu);
  // A non-null io_context marks a started server, here and in run_on_io and stop().
  if (m.ioc) return fail("the test signaling server is already running");
  // Both empty means plain TCP; one alone is refused.
  if (m.opts.tls_cert.empty() != m.opts.tls_key.empty()) return fail("TLS needs both a certificate and a key");
  if (!m.opts.tls_cert.empty()) {
    m.ssl_ctx.emplace(ssl::context::tls_server);
    beast::error_code ec;
    m.ssl_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    m.ssl_ctx->use_certificate_chain_file(m.opts.tls_cert.string(), ec);
    if (ec) {
      m.ssl_ctx.reset();
      return fail("TLS certificate {}: {}", m.opts.tls_cert.string(), ec.message());
    }
    m.ssl_ctx->use_private_key_file(m.opts.tls_key.string(), ssl::context::pem, ec);
    if (ec) {
      m.ssl_ctx.reset();
      return fail("TLS key {}: {}", m.opts.tls_key.string(), ec.message());
    }
  }
  m.ioc = std::make_unique<asio::io_context>(1);
  m.port = port;
  // Runs on the caller's thread, which works because the server's thread does not exist yet. A
  // failure undoes the setup, so start can be called again.
  if (auto st = m.listen(); !st) {
    m.ioc.reset();
    m.ssl_ctx.reset();
    return st;
  }
  // Without the guard, run() would return when no work is left, for instance after go_offline, and
  // later posts would not be served.
  m.guard.emplace(asio::make_work_guard(*m.ioc));
  m.thread = std::thread([&m] {
    for (;;) {
      try {
        // An exception from a handler leaves run(), and calling it again goes on with the
        // remaining handlers.
        m.ioc->run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "test signaling server: handler failed: %s\n", e.what());
      }
    }
  });
  m.is_running = true;
  return {};
}

void TestSignalingServer::stop() {
  Impl& m = *impl_;
  {
    // Released before run_on_io, which takes life_mu itself; holding it would deadlock.
    std::lock_guard lock(m.life_mu);
    if (!m.ioc) return;
  }
  (void)m.run_on_io([&m]() -> Status {
    // Closes the sockets and marks the records on the server's thread. The result is ignored,
    // because that thread is ended next in any case.
    m.go_offline(Goodbye::Drop);
    return {};
  });
  std::lock_guard lock(m.life_mu);
  m.guard.reset();
  m.ioc->stop();
  // After the join no server thread touches the maps, so they can be cleared from here.
  if (m.thread.joinable()) m.thread.join();
  m.peers.clear();
  m.hosts.clear();
  m.sessions.clear();
  m.acceptor.reset();
  // Pending coroutines still hold sessions with TLS streams, so ssl_ctx is destroyed after this.
  m.ioc.reset();  // destroys what was still pending
  m.ssl_ctx.reset();
  m.is_running = false;
}

bool TestSignalingServer::running() const { return impl_->is_running; }
std::uint16_t TestSignalingServer::port() const { return impl_->port; }
bool TestSignalingServer::tls() const { return !impl_->opts.tls_cert.empty(); }

std::string TestSignalingServer::ws_url() const {
  return fmt::format("{}://127.0.0.1:{}/ws", tls() ? "wss" : "ws", port());
}
std::string TestSignalingServer::ice_servers_url() const {
  return fmt::format("{}://127.0.0.1:{}/ice-servers", tls() ? "https" : "http", port());
}

// Returns once the close frames are queued or the sockets closed. With CloseFrame a client may
// still be open for a moment, so a test has to wait for its close.
Status TestSignalingServer::go_offline(Goodbye how) {
  Impl* m = impl_.get();
  return m->run_on_io([m, how]() -> Status {
    m->go_offline(how);
    return {};
  });
}

Status TestSignalingServer::go_online() {
  Impl* m = impl_.get();
  return m->run_on_io([m]() -> Status {
    if (m->acceptor) return {};
    auto st = m->listen();
    if (st) m->event("online");
    return st;
  });
}

Status TestSignalingServer::restart(Goodbye how) {
  Impl* m = impl_.get();
  return m->run_on_io([m, how]() -> Status {
    // Both steps are one job, so no other call comes between them.
    m->go_offline(how);
    auto st = m->listen();
    if (st) m->event("online");
    return st;
  });
}

namespace {

// The peer ID is copied, as the job may outlive the caller's view after a timeout. Success means
// queued, not written.
Status queue_for(Impl* m, std::string_view peer_id, Out out) {
  return m->run_on_io([m, id = std::string(peer_id), out = std::move(out)]() mutable -> Status {
    auto c = m->find(id);
    if (!c) return fail("no open client with peer ID {}", id);
    m->send_raw(*c, std::move(out));
    return {};
  });
}

}  // namespace

// Skips the outgoing rules, which apply in send_json only, so a test can send any text, even
// malformed.
Status TestSignalingServer::send_text(std::string_view peer_id, std::string text) {
  return queue_for(impl_.get(), peer_id, Out{Out::Kind::Text, std::move(text)});
}
Status TestSignalingServer::send_binary(std::string_view peer_id, std::string data) {
  return queue_for(impl_.get(), peer_id, Out{Out::Kind::Binary, std::move(data)});
}
Status TestSignalingServer::send_ping(std::string_view peer_id, std::string payload) {
  return queue_for(impl_.get(), peer_id, Out{Out::Kind::Ping, std::move(payload)});
}
Status TestSignalingServer::flood(std::string_view peer_id, std::size_t count, std::string text) {
  return queue_for(impl_.get(), peer_id, Out{Out::Kind::Flood, std::move(text), 0, count});
}
Status TestSignalingServer::close(std::string_view peer_id, std::uint16_t code, std::string reason) {
  return queue_for(impl_.get(), peer_id, Out{Out::Kind::Close, std::move(reason), code});
}
Status TestSignalingServer::drop(std::string_view peer_id) {
  return queue_for(impl_.get(), peer_id, Out{Out::Kind::Drop});
}

// Replaces an earlier fault of either kind; a negative times lasts until it is cleared or
// replaced.
void TestSignalingServer::ignore_register_host(int times) {
  std::lock_guard lock(impl_->mu);
  impl_->register_fault = {RegisterFault::Kind::Ignore, {}, {}, times};
}
void TestSignalingServer::fail_register_host(std::string code, std::string message, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->register_fault = {RegisterFault::Kind::Error, std::move(code), std::move(message), times};
}
void TestSignalingServer::clear_register_fault() {
  std::lock_guard lock(impl_->mu);
  impl_->register_fault = {};
}
// One rule per message type, the newest replacing the last. Messages already held back keep their
// old delay.
void TestSignalingServer::set_outgoing_rule(std::string type, OutgoingRule rule) {
  std::lock_guard lock(impl_->mu);
  impl_->outgoing_rules[std::move(type)] = rule;
}
void TestSignalingServer::clear_outgoing_rules() {
  std::lock_guard lock(impl_->mu);
  impl_->outgoing_rules.clear();
}
void TestSignalingServer::set_ice_servers_response(unsigned status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->ice_status = status;
  impl_->ice_body = std::move(body);
}
void TestSignalingServer::set_ice_servers_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->ice_delay = delay;
}

// A copy, so it can be examined without the lock. Records from before a stop() or restart() stay
// in it.
ServerState TestSignalingServer::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->st;
}

// Tests pred at once and again after recorded changes, and returns its last result. pred runs with
// mu held, so it must not call state() or a setter of this server, which would lock mu again.
bool TestSignalingServer::wait_until(const std::function<bool(const ServerState&)>& pred,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->st); });
}

std::optional<std::string> TestSignalingServer::wait_for_registration(std::string_view host_id,
                                                                      std::chrono::milliseconds timeout) const {
  std::optional<std::string> peer;
  wait_until(
      [&](const ServerState& s) {
        // Copied out inside the predicate, since the pointer is valid only while the lock is held.
        if (const auto* c = s.host(host_id)) peer = c->peer_id;
        return peer.has_value();
      },
      timeout);
  return peer;
}

// index counts WebSocket clients from 0 in the order they connected, closed ones included.
std::optional<std::string> TestSignalingServer::wait_for_client(std::size_t index,
                                                                std::chrono::milliseconds timeout) const {
  std::optional<std::string> peer;
  wait_until(
      [&](const ServerState& s) {
        if (index < s.clients.size()) peer = s.clients[index].peer_id;
        return peer.has_value();
      },
      timeout);
  return peer;
}

std::optional<std::string> TestSignalingServer::wait_for_message(std::string_view peer_id, std::string_view type,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::size_t nth) const {
  std::optional<std::string> text;
  wait_until(
      [&](const ServerState& s) {
        const auto* c = s.client(peer_id);
        if (!c) return false;
        auto of_type = c->received_of_type(type);
        // nth counts from 0, so nth = 1 needs two messages of the type. Messages received before
        // the call count as well.
        if (of_type.size() > nth) text = of_type[nth];
        return text.has_value();
      },
      timeout);
  return text;
}

std::optional<CloseKind> TestSignalingServer::wait_for_close(std::string_view peer_id,
                                                             std::chrono::milliseconds timeout) const {
  std::optional<CloseKind> kind;
  wait_until(
      [&](const ServerState& s) {
        const auto* c = s.client(peer_id);
        // An unknown peer ID keeps waiting until the timeout, which gives an empty result.
        if (c && !c->open()) kind = c->close_kind;
        return kind.has_value();
      },
      timeout);
  return kind;
}

// Makes the same members as send_error, but as text for the test to use.
std::string signaling_error_json(std::string_view code, std::string_view message) {
  Json j = Json::object();
  j["type"] = "error";
  j["code"] = code;
  j["message"] = message;
  return json::dump_compact(j);
}

// A depth of 3 gives "[[[]]]", and 0 gives an empty string.
std::string deeply_nested_json(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace vorlan::test
