#pragma once
// A small URL parser for the schemes this program opens (ws, wss, http, https), following the
// WHATWG rules where they matter here: scheme and host are lower-cased, special schemes take
// their default port, an empty path of a special URL is "/".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vorlan::platform::net {

struct Url {
  std::string scheme;                 // lower case, without ':'
  std::string host;                   // lower case; IPv6 without brackets
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // "/..." for special schemes; opaque text otherwise
  std::optional<std::string> query;   // without '?'
  bool special = false;               // http, https, ws, wss, ftp, file

  std::uint16_t port_or_default() const;
  // host[:port] as the Host header wants it.
  std::string authority() const;
  // path and query, as an HTTP request target.
  std::string target() const;
  std::string to_string() const;
};

// Errors: "relative URL without a base", "empty host", "invalid port number",
// "invalid domain character", "invalid IPv6 address".
Result<Url> parse_url(std::string_view text);

}  // namespace vorlan::platform::net
