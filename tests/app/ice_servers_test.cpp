/*
 * Checks how the host gets its ICE server list: the endpoint's URL is derived from the signaling
 * URL, fetched over HTTP and parsed. The first tests call the URL and parsing functions directly,
 * while the fixture runs the whole fetch against a local HTTP server. A failed fetch gives its
 * caller no error, just the fallback list, so those tests read the reason from the captured
 * warning. The fallback comes from a setting that outlives a single call, which is why the fixture
 * sets it before each test.
 */
#include "app/ice_servers.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "tests/support/test_http_server.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using platform::log::ScopedCapture;
using test::TestHttpServer;
using ::testing::HasSubstr;

// The scheme maps ws to http and wss to https. A final "/ws" segment, with or without a slash
// after it, is replaced and the path before it stays: /signal/ws/ gives /signal/ice-servers. With
// another ending the whole path is replaced, so /a/wss and /a/WS both give /ice-servers. User
// info, query and fragment survive, while the host is lowercased, the default port 443 is dropped
// and ".." is resolved first.
TEST(IceServersUrl, FollowsTheSignalingUrl) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"wss://signal.example.com/ws", "https://signal.example.com/ice-servers"},
      {"ws://127.0.0.1:8080/signal/ws/", "http://127.0.0.1:8080/signal/ice-servers"},
      {"wss://h/socket?x=1", "https://h/ice-servers?x=1"},
      {"ws://h/ws", "http://h/ice-servers"},
      {"ws://h/ws/", "http://h/ice-servers"},
      {"ws://h/", "http://h/ice-servers"},
      {"ws://h", "http://h/ice-servers"},
      {"ws://h/a/ws", "http://h/a/ice-servers"},
      {"ws://h/a/wss", "http://h/ice-servers"},
      {"ws://h/a/WS", "http://h/ice-servers"},
      {"WSS://Host.Example:443/ws", "https://host.example/ice-servers"},
      {"ws://user:pw@h:9000/x%20y/ws#frag", "http://user:pw@h:9000/x%20y/ice-servers#frag"},
      {"wss://[::1]:8443/ws", "https://[::1]:8443/ice-servers"},
      {"ws:/h/ws", "http://h/ice-servers"},
      {"ws://h/a/../ws", "http://h/ice-servers"},
  };
  for (const auto& c : cases) {
    auto r = ice_servers_url(c.in);
    // The streamed message is evaluated on failure alone, so reading error() here does not touch a
    // result that holds a value.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().chain();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

// A URL that parses but has the wrong scheme gets its own message. One that does not parse gets a
// message ending in the input as given, plus the parser's error as cause. Port 99999 fails because
// ports end at 65535.
TEST(IceServersUrl, RefusesOtherSchemesAndBadUrls) {
  auto http = ice_servers_url("http://h/ws");
  ASSERT_FALSE(http.has_value());
  EXPECT_EQ(http.error().display(), "beklenmeyen scheme: http (ws/wss bekleniyor)");
  for (const char* bad : {"", "not a url", "ws://h:99999/ws", "ws://", "ws://h h/ws"}) {
    auto r = ice_servers_url(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(), std::string("signaling URL parse edilemedi: ") + bad);
    EXPECT_NE(r.error().cause(), nullptr);
  }
}

// Unknown fields such as "x" and "extra" are ignored, and a missing username or credential becomes
// an empty string.
TEST(IceServerResponse, ReadsTheEndpointsBody) {
  auto r = parse_ice_server_response(
      R"({"iceServers":[{"urls":["stun:s:3478"]},{"urls":["turn:t:3478"],"username":"u","credential":"c","x":null}],"ttlSeconds":600,"extra":{"a":[1]}})");
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  ASSERT_EQ(r->ice_servers.size(), 2u);
  EXPECT_EQ(r->ice_servers[0], (IceServerEntry{{"stun:s:3478"}, "", ""}));
  EXPECT_EQ(r->ice_servers[1], (IceServerEntry{{"turn:t:3478"}, "u", "c"}));
  EXPECT_EQ(r->ttl_seconds, 600u);

  // A missing ttlSeconds reads as 0, yet an explicit null is refused below: absent and null are
  // not the same here.
  auto no_ttl = parse_ice_server_response(R"({"iceServers":[]})");
  ASSERT_TRUE(no_ttl.has_value());
  EXPECT_EQ(no_ttl->ttl_seconds, 0u);
  EXPECT_TRUE(no_ttl->ice_servers.empty());

  // One fault per body: a ttl that is null, negative or fractional, a missing or mistyped urls, a
  // null username, a null or missing list, a repeated key, text after the object, and bodies that
  // are no JSON object at all.
  for (const char* bad : {
           R"({"iceServers":[],"ttlSeconds":null})",
           R"({"iceServers":[],"ttlSeconds":-1})",
           R"({"iceServers":[],"ttlSeconds":1.5})",
           R"({"iceServers":[{}]})",
           R"({"iceServers":[{"urls":"stun:s"}]})",
           R"({"iceServers":[{"urls":["stun:s"],"username":null}]})",
           R"({"iceServers":[{"urls":[5]}]})",
           R"({"iceServers":null})",
           R"({"ttlSeconds":5})",
           R"({"iceServers":[],"iceServers":[]})",
           R"({"iceServers":[]} x)",
           R"([])",
           "<html>",
       })
    EXPECT_FALSE(parse_ice_server_response(bad).has_value()) << bad;
}

class IceFetchTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime.shutdown(); }

  // fetch_ice_servers yields a plain list, so has_value() here tells whether the call completed,
  // not whether the server answered well. The 20 s allowance leaves room for the request's own 5 s
  // limit.
  std::vector<IceServerEntry> fetch(const std::string& signaling_url, IceFetchOptions opt = {}) {
    auto r = rt::block_on(runtime.executor(), fetch_ice_servers(signaling_url, opt), 20s);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<IceServerEntry>{};
  }
  std::string url(const TestHttpServer& s, const char* scheme = "ws") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.port()) + "/ws";
  }
  // The fallback's warning: its error chain.
  std::string fallback_error(const ScopedCapture& cap) {
    auto recs = cap->with_message("/ice-servers fetch başarısız, fallback kullanılıyor");
    EXPECT_EQ(recs.size(), 1u);
    if (recs.empty()) return {};
    EXPECT_EQ(recs[0].field("fallback_count"), "1");
    return recs[0].field("error").value_or("");
  }

  rt::Runtime runtime{2, 1};
  TestHttpServer server;
  // Must match the URL given in SetUp, since the failure tests compare the fetched list with this
  // one.
  std::vector<IceServerEntry> fallback{IceServerEntry{{"stun:127.0.0.1:3478"}, "", ""}};

  void SetUp() override { set_fallback_stun_url("stun:127.0.0.1:3478"); }
};

TEST_F(IceFetchTest, ReturnsTheServersListInOrder) {
  ScopedCapture cap;
  server.set_reply("/ice-servers", {200, R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]},
      {"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"p"}],"ttlSeconds":600})"});
  auto list = fetch(url(server));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (IceServerEntry{{"stun:127.0.0.1:3478"}, "", ""}));
  EXPECT_EQ(list[1], (IceServerEntry{{"turn:127.0.0.1:3478"}, "u", "p"}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/ice-servers");
  EXPECT_EQ(server.requests()[0].user_agent, "vorlan-host/0.6.1");
  EXPECT_EQ(cap->with_message("fetching ICE servers")[0].field("url"),
            "http://127.0.0.1:" + std::to_string(server.port()) + "/ice-servers");
  EXPECT_EQ(cap->with_message("ICE servers parse edildi")[0].field("ttl"), "600");
  EXPECT_EQ(cap->with_message("ICE servers signaling'den geldi")[0].field("count"), "2");
}

TEST_F(IceFetchTest, EveryFailureEndsInTheFallbackList) {
  // error is matched as a substring, so a case may give just the stable start of a message and
  // leave out the parser's details.
  struct Case {
    TestHttpServer::Reply reply;
    std::string error;
  } cases[] = {
      {{503, R"({"iceServers":[{"urls":["stun:x"]}]})"},
       "HTTP 503 Service Unavailable http://127.0.0.1:" + std::to_string(server.port()) + "/ice-servers"},
      {{404, "nope"}, "HTTP 404 Not Found"},
      {{200, "not json"}, "response body JSON parse: "},
      {{200, R"({"iceServers":[{"urls":"stun:x"}]})"}, "response body JSON parse: "},
      {{200, R"({"iceServers":[],"ttlSeconds":null})"}, "response body JSON parse: "},
      {{200, R"({"iceServers":[]})"}, "iceServers listesi boş"},
  };
  // The first case carries a usable list under status 503 and still falls back, so the status
  // decides before the body does. An empty list with status 200 counts as a failure too.
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the earlier warnings out of the count in fallback_error.
    ScopedCapture cap;
    server.set_reply("/ice-servers", c.reply);
    EXPECT_EQ(fetch(url(server)), fallback);
    EXPECT_THAT(fallback_error(cap), HasSubstr(c.error));
  }
}

TEST_F(IceFetchTest, WrongSchemeSendsNothing) {
  ScopedCapture cap;
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/ws"), fallback);
  EXPECT_EQ(fallback_error(cap), "beklenmeyen scheme: http (ws/wss bekleniyor)");
  // The scheme is refused before a connection is used, although the address points at a live
  // server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(IceFetchTest, NoAnswerIsBoundedByTheTimeLimit) {
  ScopedCapture cap;
  server.set_reply("/ice-servers", {.never_answer = true});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(url(server)), fallback);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The Part's limit is 5 seconds for the whole request.
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 8s);
  auto err = fallback_error(cap);
  EXPECT_THAT(err, HasSubstr("GET http://127.0.0.1:" + std::to_string(server.port()) + "/ice-servers: "));
  EXPECT_THAT(err, HasSubstr("timed out"));
}

TEST_F(IceFetchTest, ConnectionRefusedFallsBack) {
  ScopedCapture cap;
  std::uint16_t port;
  {
    // The inner scope destroys this server before the fetch, leaving a port number that was valid
    // a moment ago with no test server behind it.
    TestHttpServer gone;
    port = gone.port();
  }
  EXPECT_EQ(fetch("ws://127.0.0.1:" + std::to_string(port) + "/ws"), fallback);
  EXPECT_THAT(fallback_error(cap), HasSubstr("GET http://127.0.0.1:" + std::to_string(port) + "/ice-servers: "));
}

TEST_F(IceFetchTest, HttpsTrustsTheAuthorityThatSignalingTrusts) {
  TestHttpServer tls(true);
  tls.set_reply("/ice-servers", {200, R"({"iceServers":[{"urls":["turns:127.0.0.1:5349"],"username":"a","credential":"b"}]})"});
  // The variable is set around the first fetch alone. The second fetch must see the change, so the
  // setting has to be read per request and not once per process.
  setenv("VORLAN_TLS_CA_FILE", tls.ca_file().c_str(), 1);
  auto list = fetch(url(tls, "wss"));
  unsetenv("VORLAN_TLS_CA_FILE");
  EXPECT_EQ(list, (std::vector<IceServerEntry>{{{"turns:127.0.0.1:5349"}, "a", "b"}}));

  // Without that authority (the system's roots) the certificate is refused.
  ScopedCapture cap;
  EXPECT_EQ(fetch(url(tls, "wss")), fallback);
  EXPECT_THAT(fallback_error(cap), HasSubstr("TLS handshake"));
}

TEST(IceFallback, IsOneStunServerFromTheSetting) {
  // The port differs from the fixture's 3478, so a value left over from those tests could not pass
  // here.
  set_fallback_stun_url("stun:127.0.0.1:19302");
  EXPECT_EQ(fallback_ice_servers(), (std::vector<IceServerEntry>{{{"stun:127.0.0.1:19302"}, "", ""}}));
}

}  // namespace
}  // namespace vorlan
