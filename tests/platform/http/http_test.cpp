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
  void TearDown() override { runtime.shutdown(); }
  Result<Response> get(const std::string& path, GetOptions opt = {}) {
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

}  // namespace
}  // namespace vorlan::platform::http
