// The documents' content policy: exactly the recorded script digests, and connections only to
// the program's own origin and the endpoints the page talks to.

#include "app/content_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vorlan {
namespace {

// The single quotes belong to the entries, since CSP wants hash sources quoted and the expected
// text repeats them as they stand, parted by one space.
constexpr std::string_view kScripts[] = {
    "'sha256-6yymGx55/QoRHjtx3kbrenwGk/SyXwiscfD+4Jk5x8s='",
    "'sha256-Qiloi/igfA/ySxhBTvCugIkVdGYWwZsY66ZYHSWHScE='",
};

struct Case {
  const char* what;
  std::string_view signaling;
  std::string_view account;
  // The complete connect-src list, 'self' included, in written order: own origin, signaling as a
  // socket, signaling over HTTP, then the account service.
  std::string_view connect;
};

// A signaling URL yields two origins: ws also gives http, and wss also gives https. When the
// account service shares host and port 8080 with ws signaling, the http origin arises twice but is
// written once.
TEST(ContentPolicy, WritesEveryDirectiveWithTheEndpointsOrigins) {
  const Case cases[] = {
      {"loopback signaling with a port, loopback account", "ws://127.0.0.1:41234/ws", "http://127.0.0.1:54329",
       "'self' ws://127.0.0.1:41234 http://127.0.0.1:41234 http://127.0.0.1:54329"},
      {"the public servers, default ports dropped", "wss://signal.vorlan.app:443/ws", "https://abc.accounts.example/",
       "'self' wss://signal.vorlan.app https://signal.vorlan.app https://abc.accounts.example"},
      {"no account service; path and query left out", "wss://Signal.Example:8443/x/ws?k=1", "",
       "'self' wss://signal.example:8443 https://signal.example:8443"},
      {"an account service on the signaling host is named once", "ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080/auth",
       "'self' ws://127.0.0.1:8080 http://127.0.0.1:8080"},
      {"unreadable endpoints are left out", "not a url", "javascript:alert(1)", "'self'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole text is compared, so directive order and the lack of a trailing semicolon are
    // fixed too.
    EXPECT_EQ(content_policy(kScripts, c.signaling, c.account),
              "default-src 'self'; script-src 'sha256-6yymGx55/QoRHjtx3kbrenwGk/SyXwiscfD+4Jk5x8s=' "
              "'sha256-Qiloi/igfA/ySxhBTvCugIkVdGYWwZsY66ZYHSWHScE='; connect-src " +
                  std::string(c.connect) + "; object-src 'none'; frame-src 'none'; base-uri 'none'");
  }
}

TEST(ContentPolicy, OriginOnlyOfWebAndSocketUrls) {
  EXPECT_EQ(policy_origin("https://example.test:8443/p?q#f"), "https://example.test:8443");
  EXPECT_EQ(policy_origin("ws://[::1]:9000/ws"), "ws://[::1]:9000");
  // Other schemes give an empty result rather than an error, so a caller has to check before
  // adding a source.
  EXPECT_EQ(policy_origin("stun:stun.example:3478"), "");
  EXPECT_EQ(policy_origin("vorlan://connect/1"), "");
  EXPECT_EQ(policy_origin(""), "");
}

}  // namespace
}  // namespace vorlan
