/*
 * Parses text into a Url and writes it back. parse_url cleans the text, reads the scheme, then
 * cuts off the fragment, the query and, for special schemes, the user information, port, host and
 * path. parse_host sends bracketed text to the IPv6 code and names ending in a number to the IPv4
 * code, so equal addresses end up with equal text. Components are percent-encoded as they are cut,
 * so the writing methods of Url only join parts already in that form.
 */
#include "platform/net/url.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <vector>

namespace vorlan::platform::net {

namespace {

// Special means having a default port, so a scheme added to default_port becomes special too.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The percent-encode sets of the URL rules, one per component.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// '%' is in none of the sets, so escapes already written pass unchanged: "a b%20" gives
// "a%20b%20".
std::string encode(std::string_view s, bool (*in_set)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there, otherwise the '%' stays as text: "%41" gives 4 * 16 + 1 = 65,
    // 'A', while "%4" is kept.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs on the decoded host, so a '%' here is left from a broken or doubly encoded escape. Bytes
// from 0x7F up are refused, which keeps hosts ASCII.
bool forbidden_domain_char(unsigned char c) {
  static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  return c < 0x20 || c >= 0x7F || forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Empty parts are kept, so "a..b" gives three parts and "a." ends in an empty one. The result has
// at least one part, which makes back() valid for callers. The views point into s.
std::vector<std::string_view> split(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find_first_of(seps);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// --- IPv4: "a.b.c.d", and the shorter, octal and hexadecimal forms the rules accept ---

bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, ".");
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x')
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  return false;
}

// "0x7f" is 127, "010" is 8, a lone "0" is decimal, and "0x" without digits counts as 0.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + static_cast<std::uint64_t>(d);
    // Holding v at 2^32 keeps the next multiplication from wrapping, while the loop still finds
    // bad digits further on. The range checks in parse_ipv4 then refuse the value.
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // too large whatever follows
  }
  return v;
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, ".");
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  const std::size_t n = numbers.size();
  if (numbers.back() >= (1ull << (8 * (5 - n)))) return fail("invalid IPv4 address");
  std::uint64_t addr = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) addr += numbers[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 0xFF) + "." + std::to_string((addr >> 16) & 0xFF) + "." +
         std::to_string((addr >> 8) & 0xFF) + "." + std::to_string(addr & 0xFF);
}

// --- IPv6: written in its shortest form, the longest run of zero pieces as "::" ---

Result<std::string> parse_ipv6(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  if (text.find('%') != std::string_view::npos ||
      inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1)
    return fail("invalid IPv6 address");
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // best = 8 means no run. Starting at length 1 with a strict comparison leaves a single zero
  // piece as "0" and picks the first of equally long runs.
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before has already written its ':', so one more makes "::"; at the start both
      // are needed. 1:0:0:2:0:0:0:3 has its best run at 4, length 3, and gives "1:0:0:2::3".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return fail("empty host");
  if (input.front() == '[') {
    if (input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string host;
  // Decoding comes before the check, so an encoded delimiter such as "%2F" is refused like a raw
  // one.
  for (char c : percent_decode(input)) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
    host += lower(c);
  }
  if (host.empty()) return fail("empty host");
  if (ends_in_a_number(host)) return parse_ipv4(host);
  return host;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A special URL's path: "\" is "/", dot segments are resolved, the rest percent-encoded.
std::string special_path(std::string_view rest) {
  if (rest.empty()) return "/";
  rest.remove_prefix(1);  // the leading "/" (or "\")
  auto parts = split(rest, "/\\");
  std::vector<std::string> segments;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // ".." at the root removes nothing. A dot segment in last place leaves an empty segment, which
    // keeps the closing slash: "/a/b/.." gives "/a/".
    if (double_dot(parts[i])) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(parts[i])) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(parts[i], path_set));
    }
  }
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path.empty() ? "/" : path;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

std::string Url::authority() const {
  // parse_host refuses ':' in a name, so a colon here means an IPv6 literal.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) h += ":" + std::to_string(*port);
  return h;
}

std::string Url::target() const {
  std::string t = path.empty() ? "/" : path;
  // An empty query still writes its "?", unlike an absent one.
  if (query) t += "?" + *query;
  return t;
}

std::string Url::to_string() const {
  std::string s = scheme + ":";
  if (special) {
    s += "//";
    if (!userinfo.empty()) s += userinfo + "@";
    s += authority();
  }
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

bool Url::set_scheme(std::string_view s) {
  std::string lowered;
  for (char c : s) lowered += lower(c);
  if (is_special(lowered) != special) return false;
  scheme = std::move(lowered);
  // From http with port 443, a change to https drops the port.
  if (port && default_port(scheme) == *port) port.reset();
  return true;
}

Result<Url> parse_url(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  Url url;
  std::size_t colon = text.find(':');
  // Text without "://" can still pass: "localhost:80/x" has the scheme "localhost" and the opaque
  // path "80/x".
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return fail("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail("relative URL without a base");
    url.scheme += lower(c);
  }
  if (url.scheme == "file") return fail("unsupported scheme file");
  url.special = is_special(url.scheme);
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // The fragment goes first because a '?' after '#' belongs to it; then the query, so that a '/'
  // or '@' inside it cannot be taken for a path or user information.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), fragment_set);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = encode(rest.substr(q + 1), url.special ? special_query_set : query_set);
    rest = rest.substr(0, q);
  }
  if (!url.special) {
    url.path = encode(rest, c0_control_set);
    return url;
  }

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t end = rest.find_first_of("/\\");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  // The last '@' ends the user information, so "a@b@host" has the user "a%40b". Within it the
  // first ':' starts the password, and later ones are encoded.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto sep = info.find(':');
    std::string user = encode(info.substr(0, sep), userinfo_set);
    std::string password = sep == std::string_view::npos ? std::string() : encode(info.substr(sep + 1), userinfo_set);
    if (!password.empty())
      url.userinfo = user + ":" + password;
    else
      url.userinfo = user;
  }

  // The port follows the last ':' outside an IPv6 literal's brackets.
  std::string_view host = authority;
  std::optional<std::string_view> port;
  std::size_t close = authority.rfind(']');
  std::size_t port_colon = authority.rfind(':');
  // "[::1]" has its last ':' before the ']' and so no port; "[::1]:8080" has one.
  if (port_colon != std::string_view::npos && (close == std::string_view::npos || port_colon > close)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  auto parsed_host = parse_host(host);
  if (!parsed_host) return std::unexpected(parsed_host.error());
  url.host = std::move(*parsed_host);
  // "host:" with nothing after the colon counts as no port.
  if (port && !port->empty()) {
    std::uint32_t p = 0;
    for (char c : *port) {
      if (!is_digit(c)) return fail("invalid port number");
      p = p * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so p cannot overflow however long the text is.
      if (p > 65535) return fail("invalid port number");
    }
    if (default_port(url.scheme) != p) url.port = static_cast<std::uint16_t>(p);
  }
  url.path = special_path(rest);
  return url;
}

}  // namespace vorlan::platform::net
