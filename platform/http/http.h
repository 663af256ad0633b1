#pragma once
// A small HTTP/HTTPS client for GET requests (Boost.Beast over OpenSSL), with a time limit on
// the whole request, a bound on the body, and certificates verified against the system's
// trusted roots or a given CA file.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan::platform::http {

using runtime::Task;

// An absolute URL of a hierarchical scheme: scheme://[userinfo@]host[:port]/path[?query][#fragment].
// Parsing lower-cases the scheme and a registered host name, drops a port that is the scheme's
// default, and makes an empty path "/". Percent-encoding is kept as written.
struct Url {
  std::string scheme;
  std::string userinfo;  // without the '@'
  std::string host;      // an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path;  // starts with '/'
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  static Result<Url> parse(std::string_view text);
  // Sets the scheme; a port that is the new scheme's default is dropped.
  void set_scheme(std::string s);
  std::uint16_t effective_port() const;  // the port, or the scheme's default (0 if none)
  std::string host_for_connect() const;  // the host without IPv6 brackets
  std::string target() const;            // path and query, as sent in a request line
  std::string serialize() const;
};

// The default port of "http", "https", "ws", "wss" (0 for others).
std::uint16_t default_port(std::string_view scheme);

struct GetOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  // Time limit for the whole request: resolving, connecting, the TLS handshake, sending,
  // waiting for the answer and reading its body.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // When set, HTTPS certificates are verified against this PEM file only.
  std::optional<std::string> ca_file;
  std::size_t max_body_bytes = 1 << 20;
  // Read the body of an answer whose status is not 2xx as well.
  bool read_body_on_error = false;
};

struct Response {
  unsigned status = 0;
  std::string reason;  // as the server sent it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_read = false;

  bool success() const { return status >= 200 && status <= 299; }
};

// The standard reason phrase of a status code ("Service Unavailable"), or "<unknown status code>".
std::string_view canonical_reason(unsigned status);

// Sends GET to `url` ("http" or "https"). The error is the cause alone (the caller adds the
// URL); an answer of any status is a success.
Task<Result<Response>> get(std::string url, GetOptions options = {});

}  // namespace vorlan::platform::http
