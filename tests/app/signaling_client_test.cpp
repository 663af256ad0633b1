// The host's signaling connection against the loopback test server.
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/signaling_client.h"
#include "platform/log/log.h"
#include "tests/support/paths.h"
#include "tests/support/signaling_server.h"
#include "tests/support/test_certs.h"

namespace vorlan {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::TestSignalingServer;

constexpr auto kWait = 10s;

// Races the receive against a timer; the operator cancels whichever loses. Index 0 of the result
// is the receive, so its value is passed on, and a timer win becomes nullopt.
rt::Task<std::optional<SignalingEvent>> next_event_within(rt::Receiver<SignalingEvent>& rx,
                                                          std::chrono::milliseconds limit) {
  auto receiving = rx.recv();
  auto timer = rt::sleep_for(limit);
  auto r = co_await (std::move(receiving) || std::move(timer));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// Connections are locals in the test bodies, so they are destroyed before the runtime and server
// held here. A test that gets past SetUp can rely on a listening server.
class SignalingClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << "server did not start"; }

  // Two results are nested: the outer one says whether block_on finished within kWait, the inner
  // one whether connect_signaling succeeded. Both must hold before the connection is moved out.
  SignalingConnection connect(const std::string& url) {
    auto c = rt::block_on(rt.executor(), connect_signaling(url), kWait);
    EXPECT_TRUE(c.has_value() && c->has_value());
    return std::move(**c);
  }
  // Flattens the two layers into one Result, so a test checking for a refusal sees a block_on
  // failure and a connect failure in the same form. The exact text comparison then tells them
  // apart.
  Result<SignalingConnection> try_connect(const std::string& url) {
    auto c = rt::block_on(rt.executor(), connect_signaling(url), kWait);
    if (!c) return platform::fail(c.error());
    return std::move(*c);
  }
  // The next event, or none after `limit`.
  std::optional<SignalingEvent> next_event(SignalingConnection& c, std::chrono::milliseconds limit = kWait) {
    // The outer limit is 5 s longer than the inner one so that the timer in next_event_within
    // decides the outcome. With a limit of 200 ms, block_on gives up only after 5.2 s.
    auto r = rt::block_on(rt.executor(), next_event_within(c.signaling_event_rx, limit), limit + 5s);
    return r ? std::move(*r) : std::nullopt;
  }
  // Discards other events until a Disconnected turns up. The wait restarts for each event, and the
  // placeholder text makes a missing event show up as a readable mismatch in the caller's
  // comparison.
  std::string disconnect_reason(SignalingConnection& c) {
    for (;;) {
      auto ev = next_event(c);
      if (!ev) return "<no event>";
      if (auto* d = std::get_if<signaling_event::Disconnected>(&*ev)) return d->reason;
    }
  }
  // Merges a block_on failure with the status of send_signaling itself, so callers need to test
  // one value.
  Status send(SignalingConnection& c, SignalingClientMessage m) {
    auto r = rt::block_on(rt.executor(), send_signaling(*c.client, std::move(m)), kWait);
    if (!r) return platform::fail(r.error());
    return *r;
  }
  // Registers and returns this client's peer id on the server.
  std::string register_host(SignalingConnection& c, const std::string& host_id = "1234567890") {
    // Consumes the server's reply here, so the next event a test reads is one it provoked itself.
    // The peer id comes from the server's own record and is what the tests use to address this
    // connection.
    EXPECT_TRUE(send(c, client_msg::RegisterHost{host_id, std::nullopt}));
    auto ev = next_event(c);
    EXPECT_TRUE(ev && std::holds_alternative<signaling_event::Message>(*ev));
    auto peer = server.wait_for_registration(host_id, kWait);
    EXPECT_TRUE(peer.has_value());
    return peer.value_or("");
  }

  // Members are destroyed in reverse order: server first, then the runtime, then the log capture.
  // The capture therefore outlives the runtime whose tasks write to it.
  platform::log::ScopedCapture logs{"trace"};
  rt::Runtime rt{4, 2};
  TestSignalingServer server;
};

TEST_F(SignalingClientTest, RefusesBadUrlsBeforeAnyTraffic) {
  // The address is that of the running server, so the zero connection count below shows the scheme
  // was refused before dialing, not that nothing was there to reach.
  auto https = try_connect("https://127.0.0.1:" + std::to_string(server.port()) + "/ws");
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().display(), "URL scheme ws/wss olmalı, geldi: https");
  auto junk = try_connect("bu bir url değil");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().display(), "geçersiz WS URL: bu bir url değil");
  EXPECT_NE(junk.error().cause(), nullptr);
  EXPECT_EQ(server.state().tcp_connections, 0u);
  // Relies on nothing listening on loopback port 1. Unlike the two cases above, this URL is well
  // formed and the failure comes from the connection attempt.
  auto refused = try_connect("ws://127.0.0.1:1/ws");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "WS connect başarısız: ws://127.0.0.1:1/ws");
}

TEST_F(SignalingClientTest, MessagesBothWaysInOrder) {
  auto c = connect(server.ws_url());
  // Looked up right after connect returns, so the log record has to be written before
  // connect_signaling completes.
  auto connected = logs->with_message("signaling sunucusuna bağlandı");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].field("status"), "101");
  EXPECT_EQ(connected[0].field("url"), server.ws_url());

  ASSERT_TRUE(send(c, client_msg::RegisterHost{"1234567890", "dev-1"}));
  auto ev = next_event(c);
  ASSERT_TRUE(ev);
  auto& msg = std::get<signaling_event::Message>(*ev).message;
  ASSERT_TRUE(std::holds_alternative<server_msg::HostRegistered>(msg));
  auto peer = server.wait_for_registration("1234567890", kWait);
  ASSERT_TRUE(peer);
  EXPECT_EQ(std::get<server_msg::HostRegistered>(msg).peer_id.to_string(), *peer);
  auto st = server.state();
  // A single received message also shows that connecting sends no text message of its own ahead of
  // the registration.
  ASSERT_EQ(st.client(*peer)->received.size(), 1u);
  EXPECT_EQ(st.client(*peer)->received[0], R"({"type":"register_host","host_id":"1234567890","device_id":"dev-1"})");
  EXPECT_EQ(st.client(*peer)->device_id, "dev-1");
}

// Sends four unreadable text frames and one binary frame, then a readable error message. Frames
// are handled in order, so once that last message arrives the earlier five have been dealt with
// and the log counts can be checked without a sleep.
TEST_F(SignalingClientTest, UnreadableAndBinaryFramesAreSkippedAndTheConnectionStays) {
  auto c = connect(server.ws_url());
  auto peer = register_host(c);
  ASSERT_TRUE(server.send_text(peer, "{}"));
  ASSERT_TRUE(server.send_binary(peer, std::string("\x00\x01", 2)));
  ASSERT_TRUE(server.send_text(peer, test::deeply_nested_json(100000)));
  // Has no viewer_peer_id, so reading fails although the type is known. That sends a frame
  // carrying a proof down the path that logs raw text.
  ASSERT_TRUE(server.send_text(peer, R"({"type":"viewer_connected","password_proof":"$argon2id$secret"})"));
  ASSERT_TRUE(server.send_text(peer, std::string(10 << 20, 'x')));
  ASSERT_TRUE(server.send_text(peer, test::signaling_error_json("rate_limited", "slow down")));
  auto ev = next_event(c);
  ASSERT_TRUE(ev);
  auto& msg = std::get<signaling_event::Message>(*ev).message;
  EXPECT_EQ(std::get<server_msg::Error>(msg).code, SignalingErrorCode::RateLimited);

  auto parse_errors = logs->with_message("signaling JSON parse hatası");
  ASSERT_EQ(parse_errors.size(), 4u);
  EXPECT_EQ(parse_errors[0].field("raw"), "{}");
  EXPECT_EQ(logs->count("signaling server'dan beklenmedik binary frame, ignore"), 1u);
  EXPECT_FALSE(logs->contains_text("$argon2id$secret"));  // a proof never reaches the log
  // One of these frames was 10 MiB, so the bound holds only if the raw field is shortened before
  // logging.
  for (const auto& r : parse_errors) EXPECT_LT(r.field("raw")->size(), 2048u);
  EXPECT_TRUE(server.state().client(peer)->open());
}

TEST_F(SignalingClientTest, CloseFrameAndDropReachTheOwnerAsLoss) {
  auto c = connect(server.ws_url());
  auto peer = register_host(c);
  // Codes from 4000 to 4999 are left to applications by the WebSocket standard. The code and text
  // must both survive into the reason string.
  ASSERT_TRUE(server.close(peer, 4000, "bye"));
  EXPECT_EQ(disconnect_reason(c), "close code=4000 reason=bye");
  auto closed = logs->with_message("signaling bağlantısı kapandı");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].field("reason"), "close code=4000 reason=bye");

  auto c2 = connect(server.ws_url());
  // A different host id keeps wait_for_registration from matching the first client's registration.
  auto peer2 = register_host(c2, "1111111111");
  ASSERT_TRUE(server.drop(peer2));
  auto reason = disconnect_reason(c2);
  // A drop without a close frame can surface as an end of stream or as a read error, depending on
  // how the socket reports it, so both texts are accepted.
  EXPECT_TRUE(reason == "WS stream sonlandı" || reason.starts_with("WS stream hatası: ")) << reason;
}

TEST_F(SignalingClientTest, FullEventQueueStopsReadingWithoutLosingFrames) {
  auto c = connect(server.ws_url());
  auto peer = register_host(c);
  // Must stay above kSignalingEventCapacity, or the queue never fills and the test no longer
  // exercises a paused reader.
  constexpr int kFrames = 200;
  for (int i = 0; i < kFrames; ++i)
    ASSERT_TRUE(server.send_text(peer, test::signaling_error_json("rate_limited", std::to_string(i))));
  // Gives the reader time to run as far as it can while nobody drains the queue. The size check
  // has to come before the first next_event, which would free a slot.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(c.signaling_event_rx.size(), kSignalingEventCapacity);
  for (int i = 0; i < kFrames; ++i) {
    auto ev = next_event(c);
    ASSERT_TRUE(ev) << i;
    auto& msg = std::get<signaling_event::Message>(*ev).message;
    // Each message carries its own index, so a lost, repeated or reordered frame shows up at the
    // first i that differs.
    ASSERT_EQ(std::get<server_msg::Error>(msg).message, std::to_string(i));
  }
}

TEST_F(SignalingClientTest, FloodOfGarbageIsDroppedAndTheNextMessageArrives) {
  auto c = connect(server.ws_url());
  auto peer = register_host(c);
  ASSERT_TRUE(server.flood(peer, 20000, "not json"));
  ASSERT_TRUE(server.send_text(peer, test::signaling_error_json("idle_timeout", "after the flood")));
  // Needs more than the default 10 s because the client reads and logs 20000 bad frames before it
  // reaches this message. None of them may produce an event, or this would return the wrong one.
  auto ev = next_event(c, 60s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<server_msg::Error>(std::get<signaling_event::Message>(*ev).message).message, "after the flood");
  EXPECT_EQ(logs->count("signaling JSON parse hatası"), 20000u);
}

TEST_F(SignalingClientTest, PingIsAnsweredWithoutAnEvent) {
  auto c = connect(server.ws_url());
  auto peer = register_host(c);
  ASSERT_TRUE(server.send_ping(peer, "are-you-there"));
  ASSERT_TRUE(server.wait_until(
      [&](const test::ServerState& s) {
        auto* cl = s.client(peer);
        return cl && !cl->pongs.empty();
      },
      kWait));
  EXPECT_EQ(server.state().client(peer)->pongs[0], "are-you-there");
  // Checked after the pong has arrived, so the ping is known to have been handled. The 200 ms wait
  // then shows that it queued nothing for the owner.
  EXPECT_FALSE(next_event(c, 200ms));
}

TEST_F(SignalingClientTest, ReleasingTheLastReferenceStopsBothTasksSilently) {
  auto c = connect(server.ws_url());
  auto peer = register_host(c);
  // Releases only the client handle. The receiver in c stays alive, which lets the test look for
  // events after shutdown.
  c.client.reset();
  auto kind = server.wait_for_close(peer, kWait);
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, test::CloseKind::ClientDropped);
  EXPECT_EQ(logs->count("signaling task normal sonlandı"), 0u);
  EXPECT_EQ(logs->count("signaling task PANIC"), 0u);
  // No Disconnected: the receiver sees the channel end once both tasks are gone.
  auto ev = next_event(c, 2s);
  EXPECT_FALSE(ev.has_value());
}

TEST_F(SignalingClientTest, FaultInTheReaderIsLoggedAndReported) {
  // The hook is set through a free function and so lives outside the fixture. It is installed
  // before connecting, throws only for this exact text including its quotes, and is cleared below
  // so it does not reach later tests.
  set_signaling_frame_hook([](std::string_view text) {
    if (text == "\"boom\"") throw std::runtime_error("reader exploded");
  });
  auto c = connect(server.ws_url());
  auto peer = register_host(c);
  ASSERT_TRUE(server.send_text(peer, "\"boom\""));
  EXPECT_EQ(disconnect_reason(c), "signaling stream task panic: reader exploded");
  set_signaling_frame_hook(nullptr);
  auto panics = logs->with_message("signaling task PANIC");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].field("task"), "signaling stream");
  EXPECT_EQ(panics[0].field("panic"), "reader exploded");
  // The writer keeps running: a send is still queued and written.
  EXPECT_TRUE(send(c, client_msg::RegisterHost{"1234567890", std::nullopt}));
}

TEST_F(SignalingClientTest, WriteFailureEndsTheSinkAndLaterSendsFail) {
  auto c = connect(server.ws_url());
  auto peer = register_host(c);
  ASSERT_TRUE(server.drop(peer));
  std::string sink_reason;
  bool send_failed = false;
  // Sends may still succeed for a while after the drop, because the local socket can accept data
  // before the loss is noticed. The loop retries up to 500 times with 5 ms pauses, about 2.5 s of
  // sleeping, until the closed channel refuses one.
  for (int i = 0; i < 500 && !send_failed; ++i) {
    auto st = send(c, client_msg::IceCandidate{PeerId{}, std::string(4096, 'c'), std::nullopt, std::nullopt});
    if (!st) {
      send_failed = true;
      EXPECT_EQ(st.error().display(), "signaling outbound kanalı kapalı: channel closed");
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(send_failed);
  EXPECT_EQ(logs->count("signaling sink yazma hatası"), 1u);
  bool saw_sink_reason = false;
  // Drains until a second passes without an event. The reader may report the loss too, so the
  // sink's reason is searched for among all the events instead of being expected first.
  while (auto ev = next_event(c, 1s))
    if (auto* d = std::get_if<signaling_event::Disconnected>(&*ev))
      saw_sink_reason |= d->reason.starts_with("WS sink hatası: ");
  EXPECT_TRUE(saw_sink_reason);
}

// The server is not a member here because its options need certificate files that the test first
// creates in dir.
class SecureSignalingTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  platform::log::ScopedCapture logs{"info"};
  rt::Runtime rt{2, 1};
};

TEST_F(SecureSignalingTest, WssConnectsOnlyWhenTheCaIsTrusted) {
  auto certs = test::make_test_cert_files(dir.path());
  ASSERT_TRUE(certs) << certs.error().chain();
  TestSignalingServer::Options opts;
  opts.tls_cert = certs->server_cert;
  opts.tls_key = certs->server_key;
  TestSignalingServer server(opts);
  ASSERT_TRUE(server.start());
  std::string url = "wss://localhost:" + std::to_string(server.port()) + "/ws";

  // Clears any value inherited from the environment, so the first attempt cannot already know the
  // test CA.
  unsetenv("VORLAN_TLS_CA_FILE");
  auto untrusted = rt::block_on(rt.executor(), connect_signaling(url), kWait);
  ASSERT_TRUE(untrusted);
  ASSERT_FALSE(untrusted->has_value());
  // A failed TLS handshake gives the same top-level text as a refused TCP connection; the details
  // are in the error chain.
  EXPECT_EQ(untrusted->error().display(), "WS connect başarısız: " + url);

  setenv("VORLAN_TLS_CA_FILE", certs->ca_cert.c_str(), 1);
  auto trusted = rt::block_on(rt.executor(), connect_signaling(url), kWait);
  // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("VORLAN_TLS_CA_FILE");
  ASSERT_TRUE(trusted);
  ASSERT_TRUE(trusted->has_value()) << trusted->error().chain();
  auto& c = **trusted;
  auto sent = rt::block_on(rt.executor(), send_signaling(*c.client, client_msg::RegisterHost{"5555555555", std::nullopt}));
  ASSERT_TRUE(sent && *sent);
  EXPECT_TRUE(server.wait_for_registration("5555555555", kWait));
}

}  // namespace
}  // namespace vorlan
