#pragma once
// A small HTTP/HTTPS client for GET requests (Boost.Beast over OpenSSL), with a time limit on
// the whole request (name look-up included) and a bound on the body. URLs are the one URL type
// of platform/net; HTTPS uses its one client TLS set-up (platform/net/tls.h), the same as the
// WebSocket's. Call from a task on the runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/runtime.h"

namespace vorlan::platform::http {

using runtime::Task;

struct GetOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  // Time limit for the whole request: resolving, connecting, the TLS handshake, sending,
  // waiting for the answer and reading its body.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::size_t max_body_bytes = 1 << 20;
  // Read the body of an answer whose status is not 2xx as well.
  bool read_body_on_error = false;
  // Called on the request's thread as the body arrives: first with 0 once the header is read,
  // then with the bytes received so far after each read; `total` is the declared length.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_body_progress;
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
