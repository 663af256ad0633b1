/*
 * Checks how parse_url turns text into a URL and which text it refuses. One table pairs an input
 * with its normal form, host, target and port; a second pairs an input with the exact error text.
 * The last test changes the scheme of parsed URLs and reads the result back. The table loops print
 * the input on failure, because the line of a failed check does not tell which row broke.
 */
#include "platform/net/url.h"

#include <gtest/gtest.h>

namespace vorlan::platform::net {
namespace {

TEST(Url, ParsesToItsNormalForm) {
  struct Case {
    // target leaves out the fragment, and host drops the brackets of an IPv6 address: [::1]:81 is
    // expected as ::1.
    std::string in, out, host, target;
    // The explicit port or else the scheme's default; the opaque stun row expects 0, since its
    // 19302 stays part of the target.
    std::uint16_t port;
  } cases[] = {
      {"http://h", "http://h/", "h", "/", 80},
      {"  HTTPS://Example.COM:443/a%20b?q=1#f \n", "https://example.com/a%20b?q=1#f", "example.com", "/a%20b?q=1", 443},
      {"http://u:p@127.0.0.1:8080/x", "http://u:p@127.0.0.1:8080/x", "127.0.0.1", "/x", 8080},
      {"ws://h:80/ws", "ws://h/ws", "h", "/ws", 80},
      {"wss://h:0443/ws", "wss://h/ws", "h", "/ws", 443},
      {"ws://h:/ws", "ws://h/ws", "h", "/ws", 80},
      // "\" is "/", the slashes after the scheme may be missing or many, tabs and line ends go.
      {"http:\\\\h\\a\\b", "http://h/a/b", "h", "/a/b", 80},
      {"ws:/h/ws", "ws://h/ws", "h", "/ws", 80},
      {"http:h", "http://h/", "h", "/", 80},
      {"ht\ttp://h/a\nb", "http://h/ab", "h", "/ab", 80},
      // Dot segments.
      {"http://h/a/b/../c/./d", "http://h/a/c/d", "h", "/a/c/d", 80},
      {"http://h/a/%2e%2E/b/c/..", "http://h/b/", "h", "/b/", 80},
      {"http://h/../..", "http://h/", "h", "/", 80},
      // What may not stand raw is percent-encoded; what is encoded stays.
      {"http://h/a b\"<>`{}?x y'#f g", "http://h/a%20b%22%3C%3E%60%7B%7D?x%20y%27#f%20g", "h", "/a%20b%22%3C%3E%60%7B%7D?x%20y%27", 80},
      {"http://h/\xC3\xA4", "http://h/%C3%A4", "h", "/%C3%A4", 80},
      {"http://a@b:c@h/", "http://a%40b:c@h/", "h", "/", 80},
      {"http://u:@h/", "http://u@h/", "h", "/", 80},
      // Hosts: case, percent-decoding, IPv4 in its other forms, IPv6 at its shortest.
      {"http://EX%41MPLE.com/", "http://example.com/", "example.com", "/", 80},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "/", 80},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", "/", 80},
      {"http://0177.0.0.1./", "http://127.0.0.1/", "127.0.0.1", "/", 80},
      {"http://[0:0:0:0:0:0:0:1]:81/", "http://[::1]:81/", "::1", "/", 81},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "2001:db8::1:0:0:1", "/", 80},
      // Opaque URLs keep what follows the scheme.
      {"stun:stun.example.com:19302", "stun:stun.example.com:19302", "", "stun.example.com:19302", 0},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.in);
    // A refused row ends the test here, because the checks below dereference u. The streamed error
    // is evaluated only on failure, when u holds one.
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().chain();
    // A port equal to the default disappears: 0443 is read as 443, the wss default, so it is not
    // written out.
    EXPECT_EQ(u->to_string(), c.out) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->target(), c.target) << c.in;
    EXPECT_EQ(u->port_or_default(), c.port) << c.in;
  }
  auto v6 = parse_url("wss://[::1]:8443/ws");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->authority(), "[::1]:8443");
}

// Ports end at 65535, so 65536 is the first one refused. A leading 0 in an IPv4 part means octal,
// which makes 08 invalid, and a%20b is decoded before the check, so it fails like a raw space.
TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"", "relative URL without a base"},
      {"h/x", "relative URL without a base"},
      {"1http://h", "relative URL without a base"},
      {"://h", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://u@/", "empty host"},
      {"http://h:x/", "invalid port number"},
      {"http://h:65536/", "invalid port number"},
      {"http://a b/", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://\xC3\xA4.example/", "invalid domain character"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.0x100000000/", "invalid IPv4 address"},
      {"http://08.1/", "invalid IPv4 address"},
      {"http://[zz]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::1%lo]/", "invalid IPv6 address"},
      {"file:///etc/passwd", "unsupported scheme file"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.in);
    ASSERT_FALSE(u.has_value()) << c.in << " gave " << u->to_string();
    EXPECT_EQ(u.error().display(), c.error) << c.in;
  }
}

TEST(Url, SchemeChangesStayWithinTheirKind) {
  auto u = parse_url("ws://h:443/ws");
  ASSERT_TRUE(u);
  // 443 is not the ws default but is the https one, so this change also removes the port from the
  // text.
  EXPECT_TRUE(u->set_scheme("https"));
  EXPECT_EQ(u->to_string(), "https://h/ws");
  // A refused change must leave the old scheme in place.
  EXPECT_FALSE(u->set_scheme("stun"));
  EXPECT_EQ(u->scheme, "https");
  auto opaque = parse_url("stun:h:1");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->set_scheme("http"));
  EXPECT_TRUE(opaque->set_scheme("turn"));
  EXPECT_EQ(opaque->to_string(), "turn:h:1");
}

}  // namespace
}  // namespace vorlan::platform::net
