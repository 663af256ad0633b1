#pragma once
// A small crash-report client: reports a fatal error, and exceptions that escape to
// std::terminate, as events to a crash-report endpoint over HTTPS (or HTTP), and keeps a
// release-health session for the run.
//
// The endpoint is named by a DSN: "<scheme>://<public key>[:<secret>]@<host>[:<port>]/[<path>/]<project>".
// Events are sent as envelopes (POST <scheme>://<host>[:<port>]/[<path>/]api/<project>/envelope/)
// with the key in an "X-Sentry-Auth" header. Certificates are checked by the program's one TLS
// client set-up (platform/net/tls.h).
//
// Threads: the client runs two threads of its own. The sending thread takes envelopes from a
// bounded queue (an envelope that finds it full is dropped) and posts each with a time limit; the
// session thread sends the session's start at once and its updates every `session_interval`.
// `capture_*` only queue and never wait. `close` ends the session, sends what is queued within its
// time limit and joins both threads; the destructor closes with a zero time limit.
//
// One client may be installed process-wide (`install`); its std::terminate handler reports the
// escaped exception (its type and what()), closes the client with a short limit and aborts.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vorlan::platform::crash {

struct Dsn {
  std::string scheme;  // "https" or "http"
  std::string public_key;
  std::optional<std::string> secret_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // the part between host and project, "" or "/a/b"
  std::string project_id;

  // Errors: "missing scheme", "unsupported scheme", "missing public key", "missing host",
  // "invalid port", "missing project id", "invalid project id".
  static Result<Dsn> parse(std::string_view text);
  // Where envelopes go: "https://host[:port]/path/api/<project>/envelope/".
  std::string envelope_url() const;
  // The value of the X-Sentry-Auth header.
  std::string auth_header(std::string_view client_name) const;
  std::string to_string() const;
};

enum class EventLevel { Fatal, Error, Warning, Info };

struct ClientOptions {
  std::string release;                    // for example "vorlan-app@0.6.1"
  std::string environment;                // default: SENTRY_ENVIRONMENT, else "production"
  bool attach_stacktrace = false;         // the current stack with every event
  std::chrono::milliseconds send_timeout = std::chrono::seconds(10);  // per envelope
  std::size_t queue_limit = 30;
  std::chrono::milliseconds session_interval = std::chrono::seconds(60);
};

class Client {
 public:
  // Starts the two threads and the session. The error is that of the TLS set-up.
  static Result<std::shared_ptr<Client>> start(Dsn dsn, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues an event with `message`; returns its id (32 hex digits).
  std::string capture_message(std::string_view message, EventLevel level);
  // Queues an event for an exception (its type and what()).
  std::string capture_exception(std::exception_ptr e, EventLevel level);

  // Marks the session crashed (sent with the session's end at close).
  void mark_crashed();
  // Ends the session, sends what is queued within `timeout` and stops both threads. True when
  // every queued envelope was tried in time (a refused one counts as tried). Idempotent.
  bool close(std::chrono::milliseconds timeout);

  const Dsn& dsn() const;
  const ClientOptions& options() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The process-wide client: std::terminate reports escaped exceptions through it. Installing
// again replaces it; `installed()` is null before.
void install(std::shared_ptr<Client> client);
std::shared_ptr<Client> installed();

}  // namespace vorlan::platform::crash
