/*
 * Checks the HTTP GET client against a small server on the loopback address. The fixture's get
 * blocks the test until the request has finished on the runtime, so replies must be set before it
 * is called. A failure status comes back as a response, while going over the size or time limit
 * comes back as an error.
 */
#include "platform/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_http_server.h"

namespace vorlan::platform::http {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using test::TestHttpServer;

class HttpGetTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the runtime stops while the server still exists.
  void TearDown() override { runtime.shutdown(); }
  Result<Response> get(const std::string& path, GetOptions opt = {}) {
    // The 20 seconds are an outer guard against a hang, far above the 300 ms limit under test, so
    // the client's own timeout is the one that shows.
    auto r = rt::block_on(runtime.executor(), http::get("http://127.0.0.1:" + std::to_string(server.port()) + path, opt), 20s);
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  rt::Runtime runtime{2, 1};
  TestHttpServer server;
};

TEST_F(HttpGetTest, ReadsTheBodyOfASuccessOnly) {
  server.set_reply("/ok", {200, "hello"});
  server.set_reply("/busy", {503, "later"});
  auto ok = get("/ok", {.headers = {{"User-Agent", "t/1"}}});
  ASSERT_TRUE(ok.has_value()) << ok.error().chain();
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(server.requests().at(0).user_agent, "t/1");

  auto busy = get("/busy");
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503u);
  // By default the body of a failure status is left unread; read_body_on_error changes that below.
  EXPECT_FALSE(busy->body_read);
  EXPECT_EQ(canonical_reason(503), "Service Unavailable");
  auto read = get("/busy", {.read_body_on_error = true});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->body, "later");
}

TEST_F(HttpGetTest, BodyAndTimeAreBounded) {
  server.set_reply("/big", {200, std::string(2000, 'x')});
  auto big = get("/big", {.max_body_bytes = 1000});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "the body is larger than 1000 bytes");

  server.set_reply("/silent", {.never_answer = true});
  auto silent = get("/silent", {.timeout = 300ms});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().display(), "timed out after 300 ms");
}

TEST_F(HttpGetTest, ReportsTheBodyAsItArrivesWithTheSameBounds) {
  const std::string body(3 * 1024 * 1024, 'y');
  server.set_reply("/large", {200, body});
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  GetOptions opt{.max_body_bytes = 4 * 1024 * 1024};
  // Writes to a local by reference, which works because get returns only after the request is
  // over.
  opt.on_body_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) { seen.emplace_back(received, total); };
  auto r = get("/large", opt);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(r->body, body);
  // The first report has 0 bytes and the full size, before any data; at least two pieces must
  // follow.
  ASSERT_GE(seen.size(), 3u) << "a first report and more than one piece";
  EXPECT_EQ(seen.front(), std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>(body.size())));
  EXPECT_EQ(seen.back().first, body.size());
  // Equal neighbours are allowed, falling counts are not.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first);

  GetOptions small{.max_body_bytes = 1000};
  // The callback does nothing, but having one set checks the size limit with reporting switched
  // on.
  small.on_body_progress = [](std::uint64_t, std::optional<std::uint64_t>) {};
  auto big = get("/large", small);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "the body is larger than 1000 bytes");
}

}  // namespace
}  // namespace vorlan::platform::http
