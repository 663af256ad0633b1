#include "platform/net/url.h"

#include <algorithm>
#include <cctype>

namespace vorlan::platform::net {

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool forbidden_host_char(char c) {
  static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || forbidden.find(c) != std::string_view::npos;
}

}  // namespace

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

std::string Url::authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) h += ":" + std::to_string(*port);
  return h;
}

std::string Url::target() const {
  std::string t = path.empty() ? "/" : path;
  if (query) t += "?" + *query;
  return t;
}

std::string Url::to_string() const {
  if (!special) return scheme + ":" + path + (query ? "?" + *query : "");
  return scheme + "://" + authority() + target();
}

Result<Url> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line ends go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  Url url;
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return fail("relative URL without a base");
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return fail("relative URL without a base");
  }
  url.scheme = lower(std::string_view(text).substr(0, colon));
  url.special = is_special(url.scheme);
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // Fragment is never sent anywhere: drop it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  if (!url.special) {
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      url.query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    url.path = std::string(rest);
    return url;
  }

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t end = rest.find_first_of("/\\?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid IPv6 address");
      port = after.substr(1);
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return fail("invalid IPv6 address");
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return fail("empty host");
  if (authority.front() != '[' && std::any_of(host.begin(), host.end(), forbidden_host_char))
    return fail("invalid domain character");
  url.host = lower(host);
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return fail("invalid port number");
    unsigned long p = std::stoul(std::string(port));
    if (p > 65535) return fail("invalid port number");
    if (default_port(url.scheme) != static_cast<std::uint16_t>(p)) url.port = static_cast<std::uint16_t>(p);
  }

  std::string_view path = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    path = rest.substr(0, q);
  }
  url.path = path.empty() ? "/" : std::string(path);
  std::replace(url.path.begin(), url.path.end(), '\\', '/');
  return url;
}

}  // namespace vorlan::platform::net
