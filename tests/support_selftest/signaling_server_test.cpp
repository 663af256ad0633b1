/*
 * Tests the signaling server from outside, through real WebSocket and HTTP clients on loopback,
 * and then the same kind of server as a separate program. The fixture starts a new server for each
 * test; its helpers connect clients and bring them to the registered host or connected viewer
 * state, reading the server's replies on the way. Tests send a message, read the reply at the
 * client and compare the server's own record in state(). That record may lag behind the client, so
 * tests that depend on the order wait for it. The last part drives the program by lines on its
 * stdin and stdout.
 */
#include "tests/support/signaling_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/paths.h"
#include "tests/support/signaling_server_test_client.h"
#include "tests/support/test_certs.h"

namespace vorlan::test {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

// Bound of every wait on the server or a client; generous for loaded machines, never slept.
constexpr auto kWait = 10s;

// Accepts lower-case hex only, a 4 at the start of the third group (version) and 8, 9, a or b at
// the start of the fourth (variant).
bool is_uuid_v4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// Doubled braces stand for single ones in a format string. host_id goes in unescaped, so it must
// need no JSON escaping.
std::string register_text(std::string_view host_id) {
  return fmt::format(R"({{"type":"register_host","host_id":"{}"}})", host_id);
}

class SignalingServerTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp makes gtest skip the test body when the server does not start.
  void SetUp() override { ASSERT_TRUE(server.start()); }

  std::unique_ptr<TestWsClient> connect(TestWsClient::Options options = {}) {
    auto c = TestWsClient::connect(server.port(), std::move(options));
    // EXPECT, because ASSERT needs a function that returns void. On failure the caller gets null
    // and has to check it; the error is read for the message in that case alone.
    EXPECT_TRUE(c) << c.error().chain();
    return c ? std::move(*c) : nullptr;
  }

  struct Peer {
    std::unique_ptr<TestWsClient> ws;
    std::string id;
  };

  // A client registered as host `host_id`.
  Peer host(std::string_view host_id) {
    Peer p{connect(), {}};
    if (!p.ws) return p;
    EXPECT_TRUE(p.ws->send_text(register_text(host_id)));
    auto reply = p.ws->next_json(kWait);
    EXPECT_TRUE(reply && (*reply)["type"] == "host_registered") << (reply ? reply->dump() : "nothing");
    // On any failure id stays empty, which tests can check as a sign of failed registration.
    if (reply && reply->contains("peer_id")) p.id = (*reply)["peer_id"].get<std::string>();
    return p;
  }

  // A client connected as viewer to `host_id`; the host's viewer_connected is taken from `h`.
  Peer viewer(Peer& h, std::string_view host_id) {
    Peer v{connect(), {}};
    if (!v.ws) return v;
    EXPECT_TRUE(v.ws->send_text(fmt::format(R"({{"type":"connect_to_host","host_id":"{}"}})", host_id)));
    auto ready = v.ws->next_json(kWait);
    EXPECT_TRUE(ready && (*ready)["type"] == "host_ready");
    // Takes this notice off the host's queue, so a test's next read from h sees what follows. The
    // viewer's own peer ID comes from here, since host_ready carries the host's.
    auto note = h.ws->next_json(kWait);
    EXPECT_TRUE(note && (*note)["type"] == "viewer_connected");
    if (note && note->contains("viewer_peer_id")) v.id = (*note)["viewer_peer_id"].get<std::string>();
    return v;
  }

  TestSignalingServer server;
};

// --- Registration -------------------------------------------------------------------------------

TEST_F(SignalingServerTest, RegistersHostWithNormalizedIdAndRefusesConflicts) {
  auto a = connect();
  ASSERT_TRUE(a);
  // Display form with a space and a no-break space: normalized to the ten digits.
  ASSERT_TRUE(a->send_text(R"({"device_id":"dev-1","type":"register_host","host_id":" 123-456\u00a07890\n"})"));
  auto reply = a->next_text(kWait);
  ASSERT_TRUE(reply);
  // The server's record is awaited, and its peer ID then checks the one in the reply.
  auto peer = server.wait_for_registration("1234567890", kWait);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(is_uuid_v4(*peer)) << *peer;
  // Compact, "type" first.
  EXPECT_EQ(*reply, fmt::format(R"({{"type":"host_registered","peer_id":"{}"}})", *peer));
  // A copy of the record: pointers from client() stay valid as long as st lives, and later events
  // do not show in it.
  auto st = server.state();
  ASSERT_NE(st.client(*peer), nullptr);
  EXPECT_EQ(st.client(*peer)->device_id, "dev-1");
  EXPECT_EQ(st.client(*peer)->role, "host");

  // The same connection again.
  ASSERT_TRUE(a->send_text(register_text("1234567890")));
  auto again = a->next_json(kWait);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["type"], "error");
  EXPECT_EQ((*again)["code"], "already_registered");

  // Another connection with the same ID while the first is alive.
  auto b = connect();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->send_text(register_text("123 456 7890")));
  auto in_use = b->next_json(kWait);
  ASSERT_TRUE(in_use);
  EXPECT_EQ((*in_use)["code"], "host_id_in_use");
  EXPECT_TRUE((*in_use)["message"].is_string());

  // Once the first is gone the ID is free again.
  ASSERT_TRUE(a->close());
  // Without this wait b could register before the server has noticed the close and get
  // host_id_in_use again.
  ASSERT_EQ(server.wait_for_close(*peer, kWait), CloseKind::ClientCloseFrame);
  ASSERT_TRUE(b->send_text(register_text("1234567890")));
  auto ok = b->next_json(kWait);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["type"], "host_registered");
  EXPECT_NE((*ok)["peer_id"], *peer);
}

// Each case breaks one rule: too few digits, letters, non-ASCII digits or dashes, a number in
// place of a string, a missing or mistyped member. The same client sends them in turn, so a
// refusal must also leave the connection usable.
TEST_F(SignalingServerTest, RefusesMalformedHostIds) {
  const char* cases[] = {
      R"({"type":"register_host","host_id":"12345"})",
      R"({"type":"register_host","host_id":"12345abcde"})",
      R"({"type":"register_host","host_id":"１２３４５６７８９０"})",  // full-width digits
      R"({"type":"register_host","host_id":"123–456–7890"})",          // en dashes are kept
      R"({"type":"register_host","host_id":1234567890})",
      R"({"type":"register_host"})",
      R"({"type":"register_host","host_id":"1234567890","device_id":7})",
      R"({"type":"connect_to_host","host_id":"12-34"})",
  };
  auto c = connect();
  ASSERT_TRUE(c);
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(c->send_text(text));
    auto reply = c->next_json(kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "error");
    EXPECT_EQ((*reply)["code"], "invalid_message");
  }
  // Several cases contain the ten digits of this ID in some form; none of them may have registered
  // it.
  EXPECT_EQ(server.state().host("1234567890"), nullptr);
}

// --- Viewers and relay --------------------------------------------------------------------------

TEST_F(SignalingServerTest, ConnectsViewerAndRelaysWithFrom) {
  auto h = host("5550001111");
  ASSERT_TRUE(h.ws);
  auto v = connect();
  ASSERT_TRUE(v);

  // Grouping dashes are stripped, so this is a well-formed ID without a host: host_not_found
  // rather than invalid_message.
  ASSERT_TRUE(v->send_text(R"({"type":"connect_to_host","host_id":"999-999-9999"})"));
  auto missing = v->next_json(kWait);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["code"], "host_not_found");

  ASSERT_TRUE(v->send_text(R"({"type":"connect_to_host","host_id":"555-000-1111","password_proof":"$argon2id$x"})"));
  auto note = h.ws->next_text(kWait);
  auto ready = v->next_text(kWait);
  ASSERT_TRUE(note && ready);
  // Clients are listed in the order they connected: the host is 0, this viewer 1.
  auto vid = server.state().clients.at(1).peer_id;
  // Comparing whole texts also checks member order, compact form and that nothing else is sent.
  EXPECT_EQ(*note, fmt::format(R"({{"type":"viewer_connected","viewer_peer_id":"{}","password_proof":"$argon2id$x"}})", vid));
  EXPECT_EQ(*ready, fmt::format(R"({{"type":"host_ready","host_peer_id":"{}"}})", h.id));

  // A null proof is no proof.
  auto v2 = connect();
  ASSERT_TRUE(v2);
  ASSERT_TRUE(v2->send_text(R"({"type":"connect_to_host","host_id":"5550001111","password_proof":null})"));
  auto note2 = h.ws->next_json(kWait);
  ASSERT_TRUE(note2);
  EXPECT_FALSE(note2->contains("password_proof"));
  // The two members are type and viewer_peer_id.
  EXPECT_EQ(note2->size(), 2u);

  // Host -> viewer, target in upper case: normalized; the SDP text passes unchanged.
  std::string upper = vid;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Json offer = Json::object();
  offer["type"] = "sdp";
  offer["target"] = upper;
  offer["sdp"] = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n\"é\"";
  offer["kind"] = "offer";
  ASSERT_TRUE(h.ws->send_json(offer));
  auto got = v->next_text(kWait);
  ASSERT_TRUE(got);
  // target has become from with the sender's ID; the other members keep their order and text.
  EXPECT_EQ(*got, fmt::format(R"({{"type":"sdp","from":"{}","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n\"é\"","kind":"offer"}})", h.id));

  // Viewer -> host, with and without the optional members.
  ASSERT_TRUE(v->send_text(fmt::format(
      R"({{"type":"ice_candidate","target":"{}","candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdp_mid":"0","sdp_m_line_index":0}})",
      h.id)));
  auto cand = h.ws->next_text(kWait);
  ASSERT_TRUE(cand);
  EXPECT_EQ(*cand, fmt::format(
      R"({{"type":"ice_candidate","from":"{}","candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdp_mid":"0","sdp_m_line_index":0}})",
      vid));
  ASSERT_TRUE(v->send_text(fmt::format(
      R"({{"type":"ice_candidate","target":"{}","candidate":"c","sdp_mid":null}})", h.id)));
  auto bare = h.ws->next_text(kWait);
  ASSERT_TRUE(bare);
  // The null sdp_mid and the absent line index are both left out of the relayed message.
  EXPECT_EQ(*bare, fmt::format(R"({{"type":"ice_candidate","from":"{}","candidate":"c"}})", vid));

  // Errors of the relay.
  struct Case {
    std::string text;
    const char* code;
  } cases[] = {
      {R"({"type":"sdp","target":"00000000-0000-4000-8000-000000000000","sdp":"x","kind":"answer"})", "peer_not_found"},
      {R"({"type":"sdp","target":"not-a-uuid","sdp":"x","kind":"answer"})", "invalid_message"},
      {fmt::format(R"({{"type":"sdp","target":"{}","sdp":"x","kind":"pranswer"}})", h.id), "invalid_message"},
      {fmt::format(R"({{"type":"sdp","target":"{}","sdp":"x"}})", h.id), "invalid_message"},
      {fmt::format(R"({{"type":"ice_candidate","target":"{}","candidate":"c","sdp_m_line_index":4294967296}})", h.id),
       "invalid_message"},
  };
  // Each faulty message comes from a connected viewer, so the code returned is due to the message.
  // The line index 4294967296 is 2^32, one more than an unsigned 32-bit value can hold.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(v->send_text(c.text));
    auto reply = v->next_json(kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["code"], c.code);
  }

  // A connection that is neither host nor viewer cannot relay.
  auto stranger = connect();
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(stranger->send_text(fmt::format(R"({{"type":"sdp","target":"{}","sdp":"x","kind":"offer"}})", h.id)));
  auto refused = stranger->next_json(kWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], "not_registered");
  // Shows that none of the refused messages above reached the host either.
  EXPECT_TRUE(h.ws->nothing_within(100ms));
}

// Two viewers share one host, so that one can leave and the other still be there when the host
// goes.
TEST_F(SignalingServerTest, AnnouncesPeerDisconnectedBothWays) {
  auto h = host("1112223334");
  ASSERT_TRUE(h.ws);
  auto v1 = viewer(h, "1112223334");
  auto v2 = viewer(h, "1112223334");
  ASSERT_TRUE(v1.ws && v2.ws);

  // A viewer that leaves with a close frame: its host hears of it.
  ASSERT_TRUE(v1.ws->close(1000, "bye"));
  auto gone = h.ws->next_text(kWait);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, fmt::format(R"({{"type":"peer_disconnected","peer_id":"{}"}})", v1.id));
  ASSERT_EQ(server.wait_for_close(v1.id, kWait), CloseKind::ClientCloseFrame);
  EXPECT_EQ(server.state().client(v1.id)->close_code, 1000);
  EXPECT_EQ(server.state().client(v1.id)->close_reason, "bye");

  // A host whose TCP connection just ends: its remaining viewer hears of it, and the ID is free.
  h.ws->drop();
  // This being v2's first message since it connected also shows that v1's departure was announced
  // to the host, not to the other viewer.
  auto host_gone = v2.ws->next_text(kWait);
  ASSERT_TRUE(host_gone);
  EXPECT_EQ(*host_gone, fmt::format(R"({{"type":"peer_disconnected","peer_id":"{}"}})", h.id));
  EXPECT_EQ(server.wait_for_close(h.id, kWait), CloseKind::ClientDropped);
  // Waits for the registration itself to disappear, so that registering again cannot meet
  // host_id_in_use.
  EXPECT_TRUE(server.wait_until([](const ServerState& s) { return s.host("1112223334") == nullptr; }, kWait));
  auto h2 = host("1112223334");
  EXPECT_FALSE(h2.id.empty());
}

// --- Bad clients --------------------------------------------------------------------------------

TEST_F(SignalingServerTest, AnswersUnreadableFramesAndKeepsTheConnection) {
  auto c = connect();
  ASSERT_TRUE(c);
  // Among them: a type in the wrong case (types are case-sensitive), a repeated member, data after
  // the object, and 10000 nested levels, which must be refused without ending the connection.
  const std::string cases[] = {
      "garbage",
      "",
      "[\"register_host\",\"1234567890\"]",
      "{}",
      R"({"type":"Register_Host","host_id":"1234567890"})",
      R"({"type":"register_host","type":"register_host","host_id":"1234567890"})",
      R"({"type":"register_host","host_id":"1234567890"} {})",
      "{\"type\":\"register_host\",\"x\":" + deeply_nested_json(10000) + "}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    ASSERT_TRUE(c->send_text(text));
    auto reply = c->next_json(kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "error");
    EXPECT_EQ((*reply)["code"], "invalid_message");
  }
  // The content is a valid registration; the binary frame alone makes it invalid.
  ASSERT_TRUE(c->send_binary(register_text("1234567890")));
  auto bin = c->next_json(kWait);
  ASSERT_TRUE(bin);
  EXPECT_EQ((*bin)["code"], "invalid_message");

  // Still usable.
  ASSERT_TRUE(c->send_text(register_text("1234567890")));
  auto ok = c->next_json(kWait);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["type"], "host_registered");
  auto st = server.state();
  // Eight cases plus the final registration make nine text frames. The binary frame is counted
  // apart.
  EXPECT_EQ(st.clients.at(0).received.size(), std::size(cases) + 1);
  EXPECT_EQ(st.clients.at(0).binary_frames, 1u);
}

TEST_F(SignalingServerTest, EndsAConnectionWhoseMessageIsOver16MiB) {
  auto big = connect();
  ASSERT_TRUE(big);
  // This client never registers, so its peer ID has to come from the order of connecting: 0 is the
  // first.
  auto peer = server.wait_for_client(0, kWait);
  ASSERT_TRUE(peer);
  (void)big->send_text(std::string(16 * 1024 * 1024 + 1, 'x'));
  // The message was 16777217 bytes, one over the limit. The send's result is ignored because the
  // server may end the connection while it is still being written.
  EXPECT_EQ(server.wait_for_close(*peer, kWait), CloseKind::Error);
  EXPECT_TRUE(big->wait_closed(kWait));
  EXPECT_EQ(big->close_code(), 1009);  // message too big

  // The server goes on.
  auto h = host("1234567890");
  EXPECT_FALSE(h.id.empty());
}

// --- ICE-server endpoint ------------------------------------------------------------------------

TEST_F(SignalingServerTest, ServesIceServersBesideAnyWsPath) {
  // Covers the plain path, one below a prefix, and one with a query string.
  for (const char* target : {"/ice-servers", "/signal/ice-servers", "/ice-servers?x=1"}) {
    SCOPED_TRACE(target);
    auto r = http_get(server.port(), target);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]}],"ttlSeconds":600})");
    EXPECT_EQ(r->content_type, "application/json");
    EXPECT_EQ(r->access_control_allow_origin, "*");
  }
  auto other = http_get(server.port(), "/somewhere");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404u);

  server.set_ice_servers_response(503, "{}");
  auto down = http_get(server.port(), "/ice-servers");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503u);

  // An endpoint that does not answer in time; the server still stops promptly afterwards.
  server.set_ice_servers_delay(1h);
  // The client's own timeout of 200 ms ends the call; the server would answer after an hour.
  auto slow = http_get(server.port(), "/ice-servers", {}, 200ms);
  EXPECT_FALSE(slow);

  auto st = server.state();
  // Three good requests, the 503 and the timed-out one; the 404 for /somewhere is not recorded
  // here.
  ASSERT_EQ(st.ice_servers_requests.size(), 5u);
  EXPECT_EQ(st.ice_servers_requests[0].user_agent, "vorlan-test-client");
  EXPECT_EQ(st.ice_servers_requests[1].target, "/signal/ice-servers");

  // WebSocket on a nested path ending in /ws.
  auto nested = connect({.path = "/signal/ws"});
  ASSERT_TRUE(nested);
  // The client's handshake is done before the server's record of it may be.
  ASSERT_TRUE(server.wait_until([](const ServerState& s) { return !s.clients.empty(); }, kWait));
  EXPECT_EQ(server.state().clients.at(0).path, "/signal/ws");
}

// --- Faults -------------------------------------------------------------------------------------

TEST_F(SignalingServerTest, InjectsFramesClosesAndDrops) {
  auto h = host("2223334445");
  ASSERT_TRUE(h.ws);
  // Everything is sent before the client is read, so the reads below check that frames arrive in
  // the order sent: text, binary, the large text, then the flood.
  ASSERT_TRUE(server.send_text(h.id, "{}"));
  // The explicit length is needed because the data starts with a zero byte.
  ASSERT_TRUE(server.send_binary(h.id, std::string("\x00\x01", 2)));
  ASSERT_TRUE(server.send_text(h.id, std::string(10 * 1024 * 1024, 'a')));
  ASSERT_TRUE(server.flood(h.id, 500, signaling_error_json("rate_limited", "slow down")));
  ASSERT_TRUE(server.send_ping(h.id, "p1"));
  // The client answers the ping while it reads; the pong must be in before the close frame.
  EXPECT_TRUE(server.wait_until([&](const ServerState& s) { return !s.client(h.id)->pongs.empty(); }, kWait));
  EXPECT_EQ(server.state().client(h.id)->pongs, std::vector<std::string>{"p1"});
  ASSERT_TRUE(server.close(h.id, 4000, "bye"));

  EXPECT_EQ(h.ws->next_text(kWait), "{}");
  auto bin = h.ws->next_frame(kWait);
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->binary);
  EXPECT_EQ(bin->data, std::string("\x00\x01", 2));
  auto big = h.ws->next_text(kWait);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 10u * 1024 * 1024);
  for (int i = 0; i < 500; ++i) {
    auto f = h.ws->next_text(kWait);
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(*f, R"({"type":"error","code":"rate_limited","message":"slow down"})");
  }
  ASSERT_TRUE(h.ws->wait_closed(kWait));
  EXPECT_EQ(h.ws->close_code(), 4000);
  EXPECT_EQ(h.ws->close_reason(), "bye");
  EXPECT_EQ(server.wait_for_close(h.id, kWait), CloseKind::ServerCloseFrame);

  // A drop gives the client no close frame; a close without code gives an empty one.
  auto d = host("2223334446");
  ASSERT_TRUE(server.drop(d.id));
  ASSERT_TRUE(d.ws->wait_closed(kWait));
  // close_code() is 0 both here and for the empty close frame below; end_error() tells them apart:
  // set after a drop, empty after a proper close.
  EXPECT_EQ(d.ws->close_code(), 0);
  EXPECT_FALSE(d.ws->end_error().empty());
  EXPECT_EQ(server.wait_for_close(d.id, kWait), CloseKind::ServerDropped);

  auto e = host("2223334447");
  ASSERT_TRUE(server.close(e.id, 0));
  ASSERT_TRUE(e.ws->wait_closed(kWait));
  EXPECT_EQ(e.ws->close_code(), 0);
  EXPECT_TRUE(e.ws->end_error().empty());

  // A peer ID that no client has makes the call return false.
  EXPECT_FALSE(server.send_text("00000000-0000-4000-8000-000000000000", "x"));
}

TEST_F(SignalingServerTest, RegisterFaultsAndOutgoingRules) {
  auto c = connect();
  ASSERT_TRUE(c);
  // The count of 1 limits the fault to the next registration; the following one meets the next
  // fault, and the third succeeds.
  server.ignore_register_host(1);
  ASSERT_TRUE(c->send_text(register_text("3334445556")));
  EXPECT_TRUE(c->nothing_within(200ms));
  EXPECT_EQ(server.state().host("3334445556"), nullptr);

  server.fail_register_host("idle_timeout", "go away", 1);
  ASSERT_TRUE(c->send_text(register_text("3334445556")));
  EXPECT_EQ(c->next_text(kWait), R"({"type":"error","code":"idle_timeout","message":"go away"})");

  server.set_outgoing_rule("host_registered", {.delay = 300ms});
  // Taken before the send, so the 300 ms delay of the reply is a lower bound for the time
  // measured; a slow machine only lengthens it.
  auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->send_text(register_text("3334445556")));
  EXPECT_TRUE(server.wait_for_registration("3334445556", kWait));
  auto reply = c->next_json(kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "host_registered");
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, 300ms);

  // A viewer whose host_ready is swallowed: the host still hears of it.
  server.set_outgoing_rule("host_ready", {.swallow = true});
  auto v = connect();
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->send_text(R"({"type":"connect_to_host","host_id":"3334445556"})"));
  auto note = c->next_json(kWait);
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["type"], "viewer_connected");
  EXPECT_TRUE(v->nothing_within(100ms));
  server.clear_outgoing_rules();
  // The same viewer connection may ask again after its first reply was swallowed.
  ASSERT_TRUE(v->send_text(R"({"type":"connect_to_host","host_id":"3334445556"})"));
  auto ready = v->next_json(kWait);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["type"], "host_ready");
}

// Clients cut off by a restart stay in the record, so the old peer ID can be looked up afterwards.
// Registrations do not survive: the same host ID is free again and gets a new peer ID.
TEST_F(SignalingServerTest, RestartsOnTheSamePort) {
  auto port = server.port();
  auto h = host("4445556667");
  ASSERT_TRUE(h.ws);
  ASSERT_TRUE(server.restart());
  ASSERT_TRUE(h.ws->wait_closed(kWait));
  EXPECT_EQ(h.ws->close_code(), 0);  // dropped, no close frame
  EXPECT_EQ(server.state().client(h.id)->close_kind, CloseKind::ServerDropped);
  EXPECT_EQ(server.port(), port);

  auto again = host("4445556667");
  ASSERT_FALSE(again.id.empty());
  EXPECT_NE(again.id, h.id);

  // Goodbye::CloseFrame ends clients with code 1001 (going away), unlike restart() above, which
  // dropped them without a frame.
  ASSERT_TRUE(server.go_offline(TestSignalingServer::Goodbye::CloseFrame));
  ASSERT_TRUE(again.ws->wait_closed(kWait));
  EXPECT_EQ(again.ws->close_code(), 1001);
  // While offline the port takes no connections; the short timeout bounds the attempt.
  EXPECT_FALSE(TestWsClient::connect(port, {.timeout = 1s}));
  ASSERT_TRUE(server.go_online());
  EXPECT_FALSE(host("4445556667").id.empty());
}

// --- TLS ----------------------------------------------------------------------------------------

TEST(SignalingServerTls, ServesWssAndHttpsWithATestCa) {
  TempDir dir;
  auto certs = make_test_cert_files(dir.path());
  ASSERT_TRUE(certs) << certs.error().chain();
  // The fixture's server is plain, so this test starts its own with a certificate.
  TestSignalingServer server({.tls_cert = certs->server_cert, .tls_key = certs->server_key});
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.ws_url(), fmt::format("wss://127.0.0.1:{}/ws", server.port()));

  auto c = TestWsClient::connect(server.port(), {.ca_file = certs->ca_cert});
  ASSERT_TRUE(c) << c.error().chain();
  ASSERT_TRUE((*c)->send_text(register_text("5556667778")));
  auto reply = (*c)->next_json(kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "host_registered");

  auto ice = http_get(server.port(), "/ice-servers", certs->ca_cert);
  ASSERT_TRUE(ice) << ice.error().chain();
  EXPECT_EQ(ice->status, 200u);

  // A client that trusts another CA refuses the server.
  TempDir other_dir;
  auto other = make_test_cert_files(other_dir.path());
  ASSERT_TRUE(other);
  auto refused = TestWsClient::connect(server.port(), {.ca_file = other->ca_cert});
  ASSERT_FALSE(refused);
  // The error text is checked so that a failure for some other reason, such as a refused
  // connection, does not pass.
  EXPECT_NE(refused.error().chain().find("TLS handshake"), std::string::npos) << refused.error().chain();
  // A plain client gets nowhere either, and the server keeps serving.
  EXPECT_FALSE(TestWsClient::connect(server.port(), {.timeout = 1s}));
  EXPECT_TRUE(TestWsClient::connect(server.port(), {.ca_file = certs->ca_cert}));
}

// --- The program --------------------------------------------------------------------------------

class Program {
 public:
  // Starts the program with its stdin and stdout on pipes. The copies made by dup2 lack the
  // close-on-exec flag, so the child keeps 0 and 1 but no other pipe end. If it inherited the
  // write end of its own stdin, close_stdin() would not give it an end of file.
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::string exe = built_program("tests/support/vorlan-test-signaling").string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv{exe.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      // Reached only if execv failed. _exit skips the parent's exit handlers and buffers copied by
      // fork.
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // Kills and reaps a child that wait_exit() has not reaped, so that a failed test leaves no
  // process behind. After reaping, the process ID may belong to another process, hence exited_.
  ~Program() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The next line on its stdout, waiting at most `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = kWait) {
    // One read may bring several lines or part of one: from "ok", a newline and "err" the call
    // returns "ok" and keeps "err" in buf_ for the next. The deadline is fixed once, so many small
    // reads cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      // End of file or a read error; an unfinished last line stays in buf_.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void command(const std::string& c) { ASSERT_EQ(write(stdin_, (c + "\n").data(), c.size() + 1), ssize_t(c.size() + 1)); }
  void close_stdin() {
    ::close(stdin_);
    // Marks it closed, so the destructor does not close a number that may have been reused.
    stdin_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }
  // The exit status, once it has exited within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // The raw wait status, to be read with WIFEXITED and WEXITSTATUS.
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  std::string buf_;
};

std::uint16_t listening_port(const std::optional<std::string>& line) {
  if (!line || !line->starts_with("listening ")) return 0;
  // "listening " is ten characters long, so "listening 40123" gives 40123. A result of 0 means no
  // such line came.
  return static_cast<std::uint16_t>(std::stoi(line->substr(10)));
}

TEST(SignalingServerProgram, TakesCommandsAndExitsWhenStdinCloses) {
  Program p({"--port", "0", "--exit-on-stdin-eof", "--ice-servers", R"({"iceServers":[{"urls":["stun:127.0.0.1:1"]}]})"});
  auto port = listening_port(p.line());
  ASSERT_NE(port, 0);

  auto ice = http_get(port, "/ice-servers");
  ASSERT_TRUE(ice);
  EXPECT_EQ(ice->body, R"({"iceServers":[{"urls":["stun:127.0.0.1:1"]}]})");

  auto c = TestWsClient::connect(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->send_text(register_text("6667778889")));
  ASSERT_TRUE((*c)->next_json(kWait));
  p.command("wait-registered 6667778889 5000");
  auto reg = p.line();
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->starts_with("ok ")) << *reg;
  p.command("send host:6667778889 {\"type\":\"hello\"}");
  EXPECT_EQ(p.line(), "ok");
  EXPECT_EQ((*c)->next_text(kWait), R"({"type":"hello"})");
  // #0 names the first client by order; what follows the code is the reason, spaces included.
  p.command("close #0 4000 bye now");
  EXPECT_EQ(p.line(), "ok");
  ASSERT_TRUE((*c)->wait_closed(kWait));
  EXPECT_EQ((*c)->close_code(), 4000);
  EXPECT_EQ((*c)->close_reason(), "bye now");
  p.command("drop host:0000000000");
  EXPECT_EQ(p.line(), "error no such client: host:0000000000");

  p.close_stdin();
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(SignalingServerProgram, ServesTlsWithItsOwnTestCaAndExitsOnSigterm) {
  TempDir dir;
  Program p({"--port", "0", "--tls-test-ca", dir.path().string()});
  auto port = listening_port(p.line());
  ASSERT_NE(port, 0);
  auto c = TestWsClient::connect(port, {.ca_file = dir.path() / "ca.pem"});
  ASSERT_TRUE(c) << c.error().chain();
  ASSERT_TRUE((*c)->send_text(register_text("7778889990")));
  auto reply = (*c)->next_json(kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "host_registered");
  ASSERT_TRUE(c);
  p.signal(SIGTERM);
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  // WIFEXITED shows that the program ended by itself with 0 and was not killed by the signal.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE((*c)->wait_closed(kWait));
}

}  // namespace
}  // namespace vorlan::test
