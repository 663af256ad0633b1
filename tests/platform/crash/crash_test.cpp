#include "platform/crash/crash.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "tests/support/test_http_server.h"
#include "tests/support/wait.h"

namespace vorlan::platform::crash {
namespace {

using namespace std::chrono_literals;
using test::TestHttpServer;

TEST(CrashDsn, ParseTable) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
    const char* envelope_url;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.example.com/42", nullptr, "https://o1.ingest.example.com/api/42/envelope/"},
      {"HTTPS://abc@Example.COM:8443/sub/path/7/", nullptr, "https://example.com:8443/sub/path/api/7/envelope/"},
      {"https://abc:secret@example.com:443/7", nullptr, "https://example.com/api/7/envelope/"},
      {"http://k@127.0.0.1:9000/1", nullptr, "http://127.0.0.1:9000/api/1/envelope/"},
      {"https://k@[::1]:9000/1", nullptr, "https://[::1]:9000/api/1/envelope/"},
      {"example.com/42", "missing scheme", nullptr},
      {"ftp://k@example.com/42", "unsupported scheme", nullptr},
      {"https://example.com/42", "missing public key", nullptr},
      {"https://@example.com/42", "missing public key", nullptr},
      {"https://k@/42", "missing host", nullptr},
      {"https://k@example.com:99999/42", "invalid port", nullptr},
      {"https://k@example.com", "missing project id", nullptr},
      {"https://k@example.com/", "missing project id", nullptr},
      {"https://k@example.com/4%202", "invalid project id", nullptr},
  };
  for (const auto& c : cases) {
    auto d = Dsn::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().display(), c.error) << c.text;
    } else {
      ASSERT_TRUE(d) << c.text << ": " << d.error().display();
      EXPECT_EQ(d->envelope_url(), c.envelope_url);
    }
  }
  auto d = Dsn::parse("https://pub:sec@example.com/9");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->auth_header("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sec");
}

// An envelope's items: (item header, payload) pairs after the envelope header.
std::vector<std::pair<json::Json, json::Json>> items_of(const std::string& body) {
  std::vector<std::pair<json::Json, json::Json>> out;
  std::size_t pos = body.find('\n');
  while (pos != std::string::npos && pos + 1 < body.size()) {
    std::size_t end = body.find('\n', pos + 1);
    auto header = json::parse(std::string_view(body).substr(pos + 1, end - pos - 1));
    if (!header) break;
    std::size_t len = (*header)["length"].get<std::size_t>();
    auto payload = json::parse(std::string_view(body).substr(end + 1, len));
    if (!payload) break;
    out.emplace_back(*header, *payload);
    pos = end + 1 + len;
  }
  return out;
}

struct LoopbackEndpoint {
  TestHttpServer server{true};
  std::string dsn;
  LoopbackEndpoint() {
    server.set_reply("/api/42/envelope/", {200, "{}"});
    ::setenv("VORLAN_TLS_CA_FILE", server.ca_file().c_str(), 1);
    dsn = "https://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42";
  }
  ~LoopbackEndpoint() { ::unsetenv("VORLAN_TLS_CA_FILE"); }

  // Every item of every envelope received so far, of one type.
  std::vector<json::Json> received(std::string_view type) const {
    std::vector<json::Json> out;
    for (const auto& r : server.requests())
      for (auto& [h, p] : items_of(r.body))
        if (h["type"] == type) out.push_back(p);
    return out;
  }
};

TEST(CrashClient, ReportsEventsAndTheSessionOverHttps) {
  LoopbackEndpoint ep;
  auto client = Client::start(*Dsn::parse(ep.dsn), {.release = "vorlan-app@0.6.1", .attach_stacktrace = true});
  ASSERT_TRUE(client) << client.error().chain();
  std::string id = (*client)->capture_message("Failed to setup app: boom", EventLevel::Fatal);
  EXPECT_EQ(id.size(), 32u);
  std::string ex_id = (*client)->capture_exception(std::make_exception_ptr(std::runtime_error("kaput")), EventLevel::Error);
  (*client)->mark_crashed();
  EXPECT_TRUE((*client)->close(10s));

  auto reqs = ep.server.requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/42/envelope/");
    EXPECT_EQ(r.header("Content-Type"), "application/x-sentry-envelope");
    auto auth = r.header("X-Sentry-Auth");
    ASSERT_TRUE(auth);
    EXPECT_NE(auth->find("sentry_key=publickey"), std::string::npos);
  }
  auto events = ep.received("event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event_id"], id);
  EXPECT_EQ(events[0]["level"], "fatal");
  EXPECT_EQ(events[0]["release"], "vorlan-app@0.6.1");
  EXPECT_EQ(events[0]["message"]["formatted"], "Failed to setup app: boom");
  // The stack comes with an event that carries no error, too.
  EXPECT_FALSE(events[0]["threads"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_EQ(events[1]["event_id"], ex_id);
  EXPECT_EQ(events[1]["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(events[1]["exception"]["values"][0]["value"], "kaput");

  // The session opens with the client and closes as crashed, counting both errors.
  auto sessions = ep.received("session");
  ASSERT_GE(sessions.size(), 2u);
  EXPECT_EQ(sessions.front()["init"], true);
  EXPECT_EQ(sessions.front()["status"], "ok");
  EXPECT_EQ(sessions.back()["status"], "crashed");
  EXPECT_EQ(sessions.back()["errors"], 2);
  EXPECT_EQ(sessions.back()["sid"], sessions.front()["sid"]);
  EXPECT_EQ(sessions.back()["attrs"]["release"], "vorlan-app@0.6.1");
}

TEST(CrashClient, SessionThreadSendsUpdatesWhileRunning) {
  LoopbackEndpoint ep;
  auto client = Client::start(*Dsn::parse(ep.dsn), {.release = "r@1", .session_interval = 50ms});
  ASSERT_TRUE(client);
  (*client)->capture_message("one", EventLevel::Error);
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& s : ep.received("session"))
          if (s["init"] == false && s["errors"] == 1) return true;
        return false;
      },
      10s));
  EXPECT_TRUE((*client)->close(10s));
  EXPECT_EQ(ep.received("session").back()["status"], "exited");
}

TEST(CrashClient, CloseIsBoundedWhenTheEndpointNeverAnswers) {
  TestHttpServer server(true);
  server.set_reply("/api/42/envelope/", {.never_answer = true});
  ::setenv("VORLAN_TLS_CA_FILE", server.ca_file().c_str(), 1);
  auto client = Client::start(*Dsn::parse("https://k@127.0.0.1:" + std::to_string(server.port()) + "/42"),
                              {.release = "r@1", .send_timeout = 30s});
  ::unsetenv("VORLAN_TLS_CA_FILE");
  ASSERT_TRUE(client);
  for (int i = 0; i < 5; ++i) (*client)->capture_message("lost", EventLevel::Error);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*client)->close(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CrashClient, AServerWithoutTrustedCertificateGetsNothing) {
  TestHttpServer server(true);  // its CA is not trusted here
  server.set_reply("/api/42/envelope/", {200, "{}"});
  auto client = Client::start(*Dsn::parse("https://k@127.0.0.1:" + std::to_string(server.port()) + "/42"),
                              {.release = "r@1"});
  ASSERT_TRUE(client);
  (*client)->capture_message("secret details", EventLevel::Error);
  (*client)->close(10s);
  EXPECT_TRUE(server.requests().empty());
}

TEST(CrashClient, TheQueueIsBounded) {
  TestHttpServer server(true);
  server.set_reply("/api/42/envelope/", {.never_answer = true});
  ::setenv("VORLAN_TLS_CA_FILE", server.ca_file().c_str(), 1);
  auto client = Client::start(*Dsn::parse("https://k@127.0.0.1:" + std::to_string(server.port()) + "/42"),
                              {.release = "r@1", .send_timeout = 30s, .queue_limit = 3});
  ::unsetenv("VORLAN_TLS_CA_FILE");
  ASSERT_TRUE(client);
  // The sending thread hangs on the first envelope; the rest wait, at most three.
  for (int i = 0; i < 1000; ++i) (*client)->capture_message("many", EventLevel::Info);
  EXPECT_FALSE((*client)->close(200ms));
  EXPECT_LE(server.requests().size(), 1u);
}

TEST(CrashClientDeathTest, AnEscapedExceptionIsReportedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child's report reaches this process's server
  LoopbackEndpoint ep;
  EXPECT_DEATH(
      {
        auto client = Client::start(*Dsn::parse(ep.dsn), {.release = "vorlan-app@0.6.1"});
        if (!client) std::_Exit(3);
        install(*client);
        std::thread([] { throw std::logic_error("escaped from a thread"); }).join();
      },
      "");
  ASSERT_TRUE(test::eventually([&] { return !ep.received("event").empty(); }, 10s));
  auto event = ep.received("event").front();
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::logic_error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "escaped from a thread");
  EXPECT_TRUE(test::eventually(
      [&] {
        auto s = ep.received("session");
        return !s.empty() && s.back()["status"] == "crashed";
      },
      10s));
}

}  // namespace
}  // namespace vorlan::platform::crash
