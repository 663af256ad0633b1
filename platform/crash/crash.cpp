/*
 * Builds crash and session reports as Sentry envelopes and posts them over HTTP or HTTPS. Captured
 * messages and exceptions become JSON events, are wrapped as text envelopes and go into a bounded
 * queue, from which one background thread sends them in order. A second thread wakes at an
 * interval and queues a session update when the error count has changed. Both threads work on one
 * State object, mostly under its mutex, so closing must stop and join them before that object
 * goes. A process-wide client can also be installed, and the terminate handler then reports
 * through it before aborting.
 */
#include "platform/crash/crash.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"

namespace vorlan::platform::crash {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using json::Json;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kClientName = "vorlan-crash/1.0";

// Accepts letters, digits, '-' and '_' and refuses the empty string, so a project id can go into
// the URL path without escaping: "42" passes, "4%2" does not.
bool plain_id(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Gives two lower-case hex digits per byte, so 16 bytes make 32 characters.
std::string random_hex(std::size_t bytes) {
  std::string out;
  std::vector<unsigned char> buf(bytes);
  // getrandom returns -1 on failure and may return a short count; either one sends the whole
  // buffer to the fallback.
  if (::getrandom(buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size())) {
    // Practically never; a time-based id is still unique enough for a report.
    auto t = system_clock::now().time_since_epoch().count();
    for (auto& b : buf) b = static_cast<unsigned char>(t >>= 3);
  }
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

std::string uuid_text() {
  std::string h = random_hex(16);
  // Digit 12 is the UUID version and digit 16 holds the variant, which must be 8, 9, a or b. The
  // low two bits of the random digit pick it: 'e' is 14, 14 & 3 is 2, which gives 'a'.
  h[12] = '4';
  h[16] = "89ab"[std::strtol(h.substr(16, 1).c_str(), nullptr, 16) & 3];
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}


std::string_view level_text(EventLevel l) {
  switch (l) {
    case EventLevel::Fatal: return "fatal";
    case EventLevel::Error: return "error";
    case EventLevel::Warning: return "warning";
    case EventLevel::Info: return "info";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "error";
}

// Falls back to the name as given when it is not a mangled C++ name, as with plain C functions.
// The buffer from __cxa_demangle is malloc'd, so it is copied and then freed; free accepts the
// null of a failed call.
std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// The current stack, outermost call first, without the frames of this client.
Json current_stacktrace() {
  void* addrs[64];
  int n = ::backtrace(addrs, 64);
  Json frames = Json::array();
  // backtrace lists the innermost call first, so walking down from n - 1 reverses it. Entries 0
  // and 1 are left out as this function and the capture method that called it; a helper placed
  // between the two would need a higher bound. With n of 2 or less the frame list is empty.
  for (int i = n - 1; i >= 2; --i) {
    Json f = Json::object();
    f["instruction_addr"] = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(addrs[i]));
    Dl_info info{};
    // Without a match the frame keeps just its address, and a module without a symbol for the
    // address still gives the package.
    if (::dladdr(addrs[i], &info)) {
      if (info.dli_sname) f["function"] = demangle(info.dli_sname);
      if (info.dli_fname) f["package"] = info.dli_fname;
    }
    frames.push_back(std::move(f));
  }
  Json st = Json::object();
  st["frames"] = std::move(frames);
  return st;
}

Json os_context() {
  Json os = Json::object();
  os["name"] = "Linux";
  utsname u{};
  if (::uname(&u) == 0) {
    os["version"] = u.release;
    os["kernel_version"] = u.version;
  }
  return os;
}

}  // namespace

// ------------------------------------------------------------------------------------------
// DSN

Result<Dsn> Dsn::parse(std::string_view text) {
  // Splits the text by hand into scheme, user info, host and path, and leaves only the host and
  // port to net::parse_url. Each failure names the first part found wrong.
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing scheme");
  Dsn d;
  for (char c : text.substr(0, sep)) d.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (d.scheme != "https" && d.scheme != "http") return fail("unsupported scheme");
  std::string_view rest = text.substr(sep + 3);
  // Without any of these characters the authority is the whole rest; the path is then empty and
  // parsing ends with "missing project id".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so an earlier one stays part of the keys.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return fail("missing public key");
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  d.public_key = std::string(userinfo.substr(0, colon));
  // Set whenever there is a colon, even with nothing after it, so "no secret" and "empty secret"
  // stay distinct.
  if (colon != std::string_view::npos) d.secret_key = std::string(userinfo.substr(colon + 1));
  if (d.public_key.empty()) return fail("missing public key");
  std::string_view hostport = authority.substr(at + 1);
  if (hostport.empty()) return fail("missing host");
  std::string_view path_part = rest.substr(authority.size());
  path_part = path_part.substr(0, path_part.find_first_of("?#"));
  auto url = net::parse_url(fmt::format("{}://{}/", d.scheme, hostport));
  if (!url) {
    // Tied to the exact error text of net::parse_url: if that wording changes, a bad port is
    // reported as a missing host.
    if (url.error().display() == "invalid port number") return fail("invalid port");
    return fail("missing host");
  }
  if (url->host.empty()) return fail("missing host");
  d.host = url->host;
  d.port = url->port;
  while (path_part.ends_with('/')) path_part.remove_suffix(1);
  // The last segment is the project id and what precedes it is kept as a prefix. "/sub/42/" has
  // lost its final slash by now, so the split at index 4 gives path "/sub" and id "42"; "/42"
  // gives an empty path.
  auto slash = path_part.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= path_part.size()) return fail("missing project id");
  d.project_id = std::string(path_part.substr(slash + 1));
  if (!plain_id(d.project_id)) return fail("invalid project id");
  d.path = std::string(path_part.substr(0, slash));
  return d;
}

namespace {
std::string host_text(const Dsn& d) {
  // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: "::1" with port 9000 becomes "[::1]:9000".
  std::string h = d.host.find(':') != std::string::npos ? "[" + d.host + "]" : d.host;
  if (d.port) h += fmt::format(":{}", *d.port);
  return h;
}
}  // namespace

// The path prefix goes before "/api": path "/sub" and id "42" end in "/sub/api/42/envelope/", and
// an empty path in "/api/42/envelope/".
std::string Dsn::envelope_url() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host_text(*this), path, project_id);
}

std::string Dsn::auth_header(std::string_view client_name) const {
  std::string out = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client_name, public_key);
  if (secret_key) out += fmt::format(", sentry_secret={}", *secret_key);
  return out;
}

// Writes the parts back in the order that parse reads them, the secret key included when there is
// one.
std::string Dsn::to_string() const {
  return fmt::format("{}://{}{}@{}{}/{}", scheme, public_key, secret_key ? ":" + *secret_key : std::string(),
                     host_text(*this), path, project_id);
}

// ------------------------------------------------------------------------------------------
// Sending

namespace {

using Clock = std::chrono::steady_clock;

// One request and its response over a connected stream, plain or TLS. The reference arguments stay
// valid because post_envelope awaits the call while its own frame holds them. The status is
// written only after a complete response; errors come back as the code instead of being thrown.
template <class Stream>
asio::awaitable<boost::system::error_code> exchange(Stream& stream, const net::Url& url, const std::string& auth,
                                                    const std::string& body, unsigned& status) {
  boost::system::error_code ec;
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, url.target(), 11};
  req.set(bhttp::field::host, url.authority());
  req.set(bhttp::field::user_agent, std::string(kClientName));
  req.set(bhttp::field::content_type, "application/x-sentry-envelope");
  req.set("X-Sentry-Auth", auth);
  req.body() = body;
  // Sets Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A response body above 65536 bytes fails the read, which bounds the memory a reply can take.
  parser.body_limit(64 * 1024);
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  status = parser.get().result_int();
  co_return ec;
}

// Takes its arguments by value so that they live in the coroutine frame for the whole request. It
// sets no timeout itself; send_loop limits the time by no longer running the io_context.
asio::awaitable<Status> post_envelope(net::Url url, std::string auth, std::string body,
                                      std::shared_ptr<ssl::context> tls) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port_or_default()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("resolving {}: {}", url.host, ec.message());
  unsigned status = 0;
  if (url.scheme == "http") {
    beast::tcp_stream stream(ex);
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("connecting: {}", ec.message());
    ec = co_await exchange(stream, url, auth, body, status);
  } else {
    beast::ssl_stream<beast::tcp_stream> stream(ex, *tls);
    boost::system::error_code addr_ec;
    asio::ip::make_address(url.host, addr_ec);
    // addr_ec is set when the host is not an IP address. Only then is the server name sent, since
    // TLS server name indication does not allow address literals.
    if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
      co_return fail("setting the TLS server name failed");
    // Checks the certificate against the host, so it must be in place before the handshake.
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("connecting: {}", ec.message());
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("TLS handshake: {}", ec.message());
    ec = co_await exchange(stream, url, auth, body, status);
  }
  if (ec) co_return fail("sending: {}", ec.message());
  // Any answer outside 200 to 299 counts as a failure, redirects included; they are not followed.
  if (status < 200 || status > 299) co_return fail("the server answered {}", status);
  co_return Status{};
}

}  // namespace

// Holds what the client and its two threads share. The DSN, options, url, auth and tls are set
// before the threads start and only read afterwards, so they need no lock.
struct Client::State {
  Dsn dsn;
  ClientOptions options;
  net::Url url;
  std::string auth;
  std::shared_ptr<ssl::context> tls;

  // Guards the queue, the flags busy, stopping, closed and session_stop, and errors_reported. The
  // atomics below are also used without it.
  std::mutex mu;
  // Has two kinds of waiter: the sender waiting for work and close waiting for the queue to drain.
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool busy = false;      // the sending thread holds an envelope
  bool stopping = false;  // the threads end (after the queue, while the close allows)
  bool closed = false;
  // Set by close; an envelope in flight gives up at it too.
  std::atomic<Clock::rep> close_deadline{Clock::time_point::max().time_since_epoch().count()};
  Clock::time_point close_by() const { return Clock::time_point(Clock::duration(close_deadline.load())); }
  std::size_t sent = 0;

  // The session.
  std::string session_id = uuid_text();
  system_clock::time_point session_started = system_clock::now();
  std::atomic<bool> crashed{false};
  std::atomic<unsigned> errors{0};
  unsigned errors_reported = 0;
  // Separate from stopping because the session thread must end first, while the queue still
  // accepts the final session envelope.
  bool session_stop = false;
  std::condition_variable session_cv;

  std::thread sender;
  std::thread session_thread;

  // Three lines: envelope header, item header, payload. The length counts the payload bytes
  // without the newline that follows, so a 120-byte payload is announced as 120. Session envelopes
  // pass no event id.
  std::string envelope(std::string_view item_type, const std::string& payload, std::optional<std::string> event_id) {
    Json header = Json::object();
    if (event_id) header["event_id"] = *event_id;
    header["dsn"] = dsn.to_string();
    header["sent_at"] = log::utc_time_text(system_clock::now());
    Json item = Json::object();
    item["type"] = item_type;
    item["length"] = payload.size();
    return json::dump_compact(header) + "\n" + json::dump_compact(item) + "\n" + payload + "\n";
  }

  void enqueue(std::string env) {
    std::lock_guard lk(mu);
    // When full, the new envelope is lost and the older ones stay. One already being sent has left
    // the queue and does not count towards the limit.
    if (stopping || queue.size() >= options.queue_limit) return;  // dropped
    queue.push_back(std::move(env));
    // Wakes all waiters, since notify_one could pick a thread waiting in close and leave the
    // sender asleep.
    cv.notify_all();
  }

  // Every update repeats the same sid and start time and gives the error total so far, not the
  // change since the last update.
  std::string session_payload(bool init, std::string_view status) {
    Json s = Json::object();
    s["sid"] = session_id;
    s["init"] = init;
    s["started"] = log::utc_time_text(session_started);
    s["timestamp"] = log::utc_time_text(system_clock::now());
    s["status"] = status;
    s["errors"] = errors.load();
    s["duration"] = std::chrono::duration<double>(system_clock::now() - session_started).count();
    Json attrs = Json::object();
    attrs["release"] = options.release;
    attrs["environment"] = options.environment;
    s["attrs"] = std::move(attrs);
    return json::dump_compact(s);
  }

  void send_loop() {
    for (;;) {
      std::string env;
      Clock::time_point deadline;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !queue.empty() || stopping; });
        // An empty queue here means stopping is set. With envelopes left, the loop goes on sending
        // after a stop until the close deadline passes.
        if (queue.empty() || Clock::now() >= close_by()) return;
        env = std::move(queue.front());
        queue.pop_front();
        // Set under the same lock as the pop, so close cannot see an empty queue and an idle
        // sender while an envelope is in hand.
        busy = true;
        deadline = Clock::now() + options.send_timeout;
      }
      // A fresh context for each envelope: a request that ran out of time is destroyed with it and
      // cannot reach into the next one. The envelope has been moved into the request, so a failed
      // one is not tried again.
      asio::io_context io;
      std::optional<Status> result;
      asio::co_spawn(io, post_envelope(url, auth, std::move(env), tls),
                     [&](std::exception_ptr e, Status r) { result = e ? fail("the request failed") : std::move(r); });
      // In slices, so that a close that comes meanwhile cuts the wait short.
      while (!result && !io.stopped()) {
        // The slice ends at the earliest of three times: with 20 ms left before the send deadline
        // it lasts 20 ms, otherwise up to 50 ms unless the close deadline comes sooner.
        auto until = std::min({deadline, close_by(), Clock::now() + std::chrono::milliseconds(50)});
        if (Clock::now() >= std::min(deadline, close_by())) break;
        io.run_until(until);
      }
      io.stop();
      {
        std::lock_guard lk(mu);
        busy = false;
        // An abandoned request leaves result empty, so it is not counted.
        if (result && *result) ++sent;
        cv.notify_all();
      }
    }
  }

  void session_loop() {
    std::unique_lock lk(mu);
    for (;;) {
      // True means session_stop was set and ends the thread; false means a full interval has
      // passed.
      if (session_cv.wait_for(lk, options.session_interval, [&] { return session_stop; })) return;
      unsigned e = errors.load();
      if (e == errors_reported) continue;
      errors_reported = e;
      // enqueue locks the same non-recursive mutex, so holding it here would deadlock.
      lk.unlock();
      enqueue(envelope("session", session_payload(false, "ok"), std::nullopt));
      lk.lock();
    }
  }

  // Adds the common fields to an event and queues it. The id is returned even when enqueue drops
  // the envelope, so it does not prove delivery.
  std::string capture(Json event, EventLevel level) {
    std::string id = random_hex(16);
    event["event_id"] = id;
    event["timestamp"] = log::utc_time_text(system_clock::now());
    event["platform"] = "native";
    event["level"] = level_text(level);
    event["release"] = options.release;
    event["environment"] = options.environment;
    Json contexts = Json::object();
    contexts["os"] = os_context();
    Json runtime = Json::object();
    runtime["name"] = "gcc";
    runtime["version"] = __VERSION__;
    contexts["runtime"] = std::move(runtime);
    event["contexts"] = std::move(contexts);
    Json sdk = Json::object();
    sdk["name"] = "vorlan.crash";
    sdk["version"] = "1.0";
    event["sdk"] = std::move(sdk);
    // Counted before queueing, so dropped events still show in the session's total. Warnings and
    // infos are not counted.
    if (level == EventLevel::Fatal || level == EventLevel::Error) ++errors;
    enqueue(envelope("event", json::dump_compact(event), id));
    return id;
  }
};

// Fails on an unusable endpoint or TLS context before any thread exists. For http the tls pointer
// stays null, which post_envelope does not touch on that path.
Result<std::shared_ptr<Client>> Client::start(Dsn dsn, ClientOptions options) {
  auto url = net::parse_url(dsn.envelope_url());
  if (!url) return fail(url.error().context("the crash-report endpoint"));
  auto s = std::make_shared<State>();
  if (dsn.scheme == "https") {
    auto tls = net::make_client_tls_context();
    if (!tls) return fail(tls.error());
    s->tls = std::move(*tls);
  }
  if (options.environment.empty()) {
    const char* env = std::getenv("SENTRY_ENVIRONMENT");
    options.environment = env && *env ? env : "production";
  }
  // Must come before dsn is moved from below.
  s->auth = dsn.auth_header(kClientName);
  s->url = std::move(*url);
  s->dsn = std::move(dsn);
  s->options = std::move(options);
  // Queued before the threads start, so the opening session envelope goes ahead of any event or
  // update.
  s->enqueue(s->envelope("session", s->session_payload(true, "ok"), std::nullopt));
  // The threads get a plain pointer and do not keep the State alive; that works because close
  // joins both before the client releases it.
  State* raw = s.get();
  s->sender = std::thread([raw] { raw->send_loop(); });
  s->session_thread = std::thread([raw] { raw->session_loop(); });
  return std::shared_ptr<Client>(new Client(std::move(s)));
}

// A zero timeout drops what is still queued; call close with a longer one first to get it sent.
Client::~Client() { close(std::chrono::milliseconds(0)); }

std::string Client::capture_message(std::string_view message, EventLevel level) {
  Json event = Json::object();
  Json m = Json::object();
  m["formatted"] = message;
  event["message"] = std::move(m);
  if (s_->options.attach_stacktrace) {
    Json thread = Json::object();
    thread["current"] = true;
    thread["stacktrace"] = current_stacktrace();
    Json values = Json::array();
    values.push_back(std::move(thread));
    Json threads = Json::object();
    threads["values"] = std::move(values);
    event["threads"] = std::move(threads);
  }
  return s_->capture(std::move(event), level);
}

// Rethrows the exception to learn its type. The stack attached is that of this call, not of the
// throw, because an exception_ptr carries none. A null pointer keeps the placeholder type and
// value.
std::string Client::capture_exception(std::exception_ptr e, EventLevel level) {
  std::string type = "unknown", value = "<unknown panic payload>";
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      type = demangle(typeid(ex).name());
      value = ex.what();
    } catch (...) {
      // For objects not derived from std::exception: throw 42 gives type "int", and the value
      // stays the placeholder.
      if (auto* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
    }
  }
  Json exc = Json::object();
  exc["type"] = type;
  exc["value"] = value;
  Json mech = Json::object();
  mech["type"] = "terminate";
  mech["handled"] = false;
  exc["mechanism"] = std::move(mech);
  if (s_->options.attach_stacktrace) exc["stacktrace"] = current_stacktrace();
  Json values = Json::array();
  values.push_back(std::move(exc));
  Json event = Json::object();
  Json exception = Json::object();
  exception["values"] = std::move(values);
  event["exception"] = std::move(exception);
  return s_->capture(std::move(event), level);
}

// Only sets a flag that close reads for the final status, so it must come before close.
void Client::mark_crashed() { s_->crashed = true; }

// Ends the session, waits up to the timeout for the queue to drain, then joins the sender. True
// means that nothing was left waiting or in hand, not that the server accepted it all, since a
// failed send also leaves the queue.
bool Client::close(std::chrono::milliseconds timeout) {
  auto& s = *s_;
  {
    std::lock_guard lk(s.mu);
    // A repeated call neither waits nor joins; it just tells whether the queue is empty now.
    if (s.closed) return s.queue.empty();
    s.closed = true;
    s.session_stop = true;
    s.session_cv.notify_all();
  }
  // Joined without holding the lock, which the session thread needs to finish, and before the
  // final envelope, so that no "ok" update can follow it.
  if (s.session_thread.joinable()) s.session_thread.join();
  // Must precede stopping, after which enqueue drops everything.
  s.enqueue(s.envelope("session", s.session_payload(false, s.crashed ? "crashed" : "exited"), std::nullopt));
  bool all_sent = false;
  {
    std::unique_lock lk(s.mu);
    const auto deadline = Clock::now() + timeout;
    s.close_deadline = deadline.time_since_epoch().count();
    s.stopping = true;
    s.cv.notify_all();
    all_sent = s.cv.wait_until(lk, deadline, [&] { return s.queue.empty() && !s.busy; });
    // Leftovers are discarded so that the sender finds an empty queue and returns, letting the
    // join below finish.
    s.queue.clear();
  }
  if (s.sender.joinable()) s.sender.join();
  return all_sent;
}

const Dsn& Client::dsn() const { return s_->dsn; }
const ClientOptions& Client::options() const { return s_->options; }

// ------------------------------------------------------------------------------------------
// The process-wide client

namespace {

std::mutex g_mu;
std::shared_ptr<Client> g_client;
std::terminate_handler g_previous = nullptr;

// The event must be queued before close, and the crash marked before it too. The local shared_ptr
// keeps the client alive even if another one is installed meanwhile. When terminate was called
// without an exception, the event has type "unknown".
[[noreturn]] void on_terminate() {
  std::shared_ptr<Client> c = installed();
  if (c) {
    c->capture_exception(std::current_exception(), EventLevel::Fatal);
    c->mark_crashed();
    c->close(std::chrono::seconds(2));
  }
  std::abort();
}

}  // namespace

// Replaces the process-wide client; null turns the reporting on terminate off. If this drops the
// last reference to the old client, its destructor closes it with a zero timeout, so close it
// beforehand if its queue matters.
void install(std::shared_ptr<Client> client) {
  std::lock_guard lk(g_mu);
  g_client = std::move(client);
  static std::once_flag once;
  // The handler is set once; it looks up the client when it runs, so later installs take effect
  // without setting it again.
  std::call_once(once, [] { g_previous = std::set_terminate(on_terminate); });
}

// Returns a shared reference, so the caller can go on using the client after a later install.
std::shared_ptr<Client> installed() {
  std::lock_guard lk(g_mu);
  return g_client;
}

}  // namespace vorlan::platform::crash
