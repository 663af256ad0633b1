// A host whose signaling service has a certificate from a private authority, named by
// VORLAN_TLS_CA_FILE: it registers over wss and fetches its ICE servers over https from the
// same service, with the same trust, instead of falling back to the public STUN server.

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/host_runner_harness.h"
#include "tests/support/test_certs.h"

namespace vorlan {
namespace {

using platform::json::Json;
using test::HostRunnerTest;
using test::TestSignalingServer;

class PrivateAuthorityHost : public HostRunnerTest {
 protected:
  void SetUp() override {
    HostRunnerTest::SetUp();
    auto files = test::make_test_cert_files(certs_dir.path());
    ASSERT_TRUE(files) << files.error().chain();
    certs = *files;
    tls_server.emplace(TestSignalingServer::Options{.tls_cert = certs.server_cert, .tls_key = certs.server_key});
    ASSERT_TRUE(tls_server->start());
    setenv("VORLAN_TLS_CA_FILE", certs.ca_cert.c_str(), 1);
  }
  void TearDown() override {
    HostRunnerTest::TearDown();
    unsetenv("VORLAN_TLS_CA_FILE");
    if (tls_server) tls_server->stop();
  }

  test::TempDir certs_dir;
  test::TestCertFiles certs;
  std::optional<TestSignalingServer> tls_server;
};

TEST_F(PrivateAuthorityHost, RegistersOverWssAndGetsItsIceServersFromTheSameService) {
  HostStartOptions o = host_options();
  o.signaling_url = "wss://localhost:" + std::to_string(tls_server->port()) + "/ws";
  start_host(std::move(o));
  const auto host_peer = tls_server->wait_for_registration(kHostId, kWait);
  ASSERT_TRUE(host_peer) << "the host did not register over wss";

  auto viewer = test::TestWsClient::connect(tls_server->port(), {.ca_file = certs.ca_cert});
  ASSERT_TRUE(viewer) << viewer.error().chain();
  Json msg = Json::object();
  msg["type"] = "connect_to_host";
  msg["host_id"] = kHostId;
  msg["password_proof"] = proof_for(kPin, kHostId);
  ASSERT_TRUE((*viewer)->send_json(msg));

  auto offer = (*viewer)->next_of_type("sdp", kWait);
  ASSERT_TRUE(offer) << "no offer reached the viewer";
  EXPECT_EQ((*offer)["from"], *host_peer);
  ASSERT_TRUE(wait_log("ICE servers signaling'den geldi"));
  EXPECT_EQ(cap->count("/ice-servers fetch başarısız, fallback kullanılıyor"), 0u);
  auto requests = tls_server->state().ice_servers_requests;
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/ice-servers");
  EXPECT_EQ(requests[0].user_agent, "vorlan-host/0.6.1");
}

}  // namespace
}  // namespace vorlan
