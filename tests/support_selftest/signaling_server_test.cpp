#include "tests/support/signaling_server.h"

#include <gtest/gtest.h>

#include "tests/support/signaling_server_test_client.h"

namespace vorlan::test {
namespace {
using namespace std::chrono_literals;
TEST(SignalingServer, Starts) {
  TestSignalingServer server;
  ASSERT_TRUE(server.start());
  auto c = TestWsClient::connect(server.port());
  ASSERT_TRUE(c) << c.error().chain();
  ASSERT_TRUE((*c)->send_text(R"({"type":"register_host","host_id":"123-456 7890"})"));
  auto j = (*c)->next_json();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["type"], "host_registered");
}
}  // namespace
}  // namespace vorlan::test
