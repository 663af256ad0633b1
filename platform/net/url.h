#pragma once
// The one URL type of this program: every address it opens (the signaling WebSocket, the
// ICE-server endpoint, any HTTPS request) is parsed and written by this code.
//
// It follows the WHATWG URL rules for absolute URLs where they matter here:
// - leading and trailing C0 controls and spaces are dropped, tabs and line ends removed;
// - scheme and host are lower-cased; the special schemes (http, https, ws, wss, ftp) have a
//   host, take their default port (a port equal to it is dropped), and accept "\" as "/";
// - an IPv4 host in any of its legal forms ("0x7f.1") is written as four decimal numbers, an
//   IPv6 host in its shortest form;
// - "." and ".." path segments are resolved, an empty path is "/";
// - characters the rules do not allow raw in the user information, path, query or fragment
//   are percent-encoded; percent-encoding already written is kept as it is.
// Host names are ASCII only (no internationalized names); "file" URLs are not supported.
// Non-special URLs ("stun:host:port") keep everything after the scheme as an opaque path.
//
// Plain data: copy it freely, use it from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vorlan::platform::net {

struct Url {
  std::string scheme;                  // lower case, without ':'
  std::string userinfo;                // "user[:password]" percent-encoded, without '@'; empty when none
  std::string host;                    // lower case; an IPv6 literal without its brackets
  std::optional<std::uint16_t> port;   // none when absent or the scheme's default
  std::string path;                    // "/..." for special schemes; opaque text otherwise
  std::optional<std::string> query;    // without '?'
  std::optional<std::string> fragment; // without '#'
  bool special = false;                // http, https, ws, wss, ftp

  // The port, or the scheme's default (0 when it has none).
  std::uint16_t port_or_default() const;
  // host[:port] as the Host header wants it (an IPv6 literal in brackets).
  std::string authority() const;
  // Path and query, as an HTTP request target.
  std::string target() const;
  // The whole URL, fragment included.
  std::string to_string() const;
  // Changes the scheme as the rules allow: a special URL takes only another special scheme,
  // a non-special one only another non-special one. A port equal to the new default goes.
  // False (and no change) when refused.
  bool set_scheme(std::string_view scheme);
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Errors: "relative URL without a base", "empty host", "invalid port number",
// "invalid domain character", "invalid IPv4 address", "invalid IPv6 address",
// "unsupported scheme file".
Result<Url> parse_url(std::string_view text);

}  // namespace vorlan::platform::net
