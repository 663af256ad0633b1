#pragma once
// The loopback signaling server that integration and end-to-end tests talk to.
//
// One TCP port on 127.0.0.1 serves both the WebSocket signaling endpoint (any path ending in
// "/ws" or "/ws/") and the ICE-server endpoint (any path ending in "/ice-servers"), plain or
// over TLS. It speaks the signaling protocol of the real service: hosts register with their
// host ID, viewers connect to a host, sdp and ice_candidate messages are relayed with "from",
// and a closing connection is announced to the other side with peer_disconnected.
//
// Tests can also make it misbehave (raw frames, close codes, dropped sockets, swallowed or
// delayed answers, refused registrations, restarts, floods) and inspect what each client sent.
//
// The server runs on its own thread. Every public member may be called from any thread but
// the server's own (do not call them from `Options::on_event`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"

namespace vorlan::test {

using platform::Result;
using platform::Status;

// How a client connection ended, as the server saw it.
enum class CloseKind {
  Open,              // still connected
  ClientCloseFrame,  // the client started the WebSocket closing handshake
  ClientDropped,     // the client's TCP connection ended without a close frame
  ServerCloseFrame,  // the server sent a close frame (close(), restart with close frames)
  ServerDropped,     // the server dropped the TCP connection (drop(), restart, stop())
  Error,             // a protocol or read error ended it (for example a message over 16 MiB)
};
std::string_view to_string(CloseKind kind);

struct ClientRecord {
  std::size_t index = 0;  // order of acceptance, from 0
  std::string peer_id;    // lower-case hyphenated UUID, given at the WebSocket handshake
  std::string path;       // request target of the handshake
  std::string role;       // "", "host" or "viewer"
  std::string host_id;    // host: its registered ID; viewer: the host it last connected to
  std::optional<std::string> device_id;  // from register_host
  std::vector<std::string> received;     // text frames from the client, raw, in order
  std::size_t binary_frames = 0;         // binary frames from the client
  std::vector<std::string> sent;         // text frames the server wrote to it, in order
  std::vector<std::string> pongs;        // payloads of pongs from the client
  CloseKind close_kind = CloseKind::Open;
  std::uint16_t close_code = 0;  // code of the client's close frame, if it sent one
  std::string close_reason;      // reason of the client's close frame
  std::string error;             // the read error for CloseKind::Error

  bool open() const { return close_kind == CloseKind::Open; }
  // The received text frames whose "type" member is `type` (frames that are no JSON object
  // are skipped).
  std::vector<std::string> received_of_type(std::string_view type) const;
};

struct IceServersRequest {
  std::string method;
  std::string target;
  std::string user_agent;
};

// What tests can observe. A copy is handed out by state(); wait_until() shows the live one.
struct ServerState {
  std::vector<ClientRecord> clients;  // every WebSocket client ever accepted, by index
  std::vector<IceServersRequest> ice_servers_requests;
  std::size_t tcp_connections = 0;  // TCP connections accepted (HTTP and WebSocket)
  std::size_t http_requests = 0;    // HTTP requests that were not WebSocket handshakes

  std::size_t open_clients() const;
  const ClientRecord* client(std::string_view peer_id) const;
  // The open client registered as host `host_id` (normalized digits), if any.
  const ClientRecord* host(std::string_view host_id) const;
};

// Rules for the answers the server writes by itself (not for raw frames a test injects).
struct OutgoingRule {
  bool swallow = false;                 // never write messages of this type
  std::chrono::milliseconds delay{0};  // write them this much later
};

class TestSignalingServer {
 public:
  struct Options {
    // Server certificate chain and key (PEM). Both set: the port speaks TLS (wss, https).
    std::filesystem::path tls_cert;
    std::filesystem::path tls_key;
    // Body of the ICE-server answer.
    std::string ice_servers_body = R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]}],"ttlSeconds":600})";
    // Called on the server's thread with a one-line description of each event (connections,
    // registrations, closes). For logs only.
    std::function<void(std::string_view)> on_event;
  };

  TestSignalingServer();
  explicit TestSignalingServer(Options options);
  ~TestSignalingServer();
  TestSignalingServer(const TestSignalingServer&) = delete;
  TestSignalingServer& operator=(const TestSignalingServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port) and starts the server's thread.
  Status start(std::uint16_t port = 0);
  // Closes every connection without close frames and ends the thread. Idempotent.
  void stop();
  bool running() const;

  std::uint16_t port() const;
  bool tls() const;
  // "ws://127.0.0.1:<port>/ws" ("wss://" with TLS).
  std::string ws_url() const;
  // "http://127.0.0.1:<port>/ice-servers" ("https://" with TLS).
  std::string ice_servers_url() const;

  // --- Restarts ------------------------------------------------------------------------------
  enum class Goodbye { Drop, CloseFrame };  // how open connections are ended
  // Ends every connection and stops listening; registrations are forgotten. With CloseFrame
  // WebSocket clients get a close frame (1001 "restart"), otherwise their sockets are dropped.
  Status go_offline(Goodbye how = Goodbye::Drop);
  // Listens again on the same port.
  Status go_online();
  // go_offline then go_online.
  Status restart(Goodbye how = Goodbye::Drop);

  // --- Faults on one client, by peer ID; each fails when no such open client exists. Frames
  // are written in the order of the calls, after the messages queued before them. -------------
  Status send_text(std::string_view peer_id, std::string text);
  Status send_binary(std::string_view peer_id, std::string data);
  Status send_ping(std::string_view peer_id, std::string payload = {});
  // `count` copies of `text`, written back to back as fast as the socket takes them.
  Status flood(std::string_view peer_id, std::size_t count, std::string text);
  // Starts the closing handshake with this code and reason.
  Status close(std::string_view peer_id, std::uint16_t code, std::string reason = {});
  // Closes the TCP connection without a close frame.
  Status drop(std::string_view peer_id);

  // --- Faults of the protocol ----------------------------------------------------------------
  // The next `times` register_host messages (negative: all) get no answer and register nothing.
  void ignore_register_host(int times = -1);
  // The next `times` register_host messages (negative: all) get {"type":"error","code":code,...}
  // and register nothing.
  void fail_register_host(std::string code, std::string message = "refused by the test server",
                          int times = -1);
  void clear_register_fault();
  // Applies to every message of "type" `type` the server writes from now on.
  void set_outgoing_rule(std::string type, OutgoingRule rule);
  void clear_outgoing_rules();

  // --- ICE-server endpoint -------------------------------------------------------------------
  void set_ice_servers_response(unsigned status, std::string body);
  // Answers only after this delay (a long one: never, in practice).
  void set_ice_servers_delay(std::chrono::milliseconds delay);

  // --- Observations --------------------------------------------------------------------------
  ServerState state() const;
  // Waits until `pred` holds for the live state (checked under the state's lock at each change).
  bool wait_until(const std::function<bool(const ServerState&)>& pred,
                  std::chrono::milliseconds timeout) const;
  // The peer ID of the client registered as host `host_id` (normalized digits), once it is.
  std::optional<std::string> wait_for_registration(std::string_view host_id,
                                                   std::chrono::milliseconds timeout) const;
  // The peer ID of the `index`-th WebSocket client (from 0), once it has connected.
  std::optional<std::string> wait_for_client(std::size_t index,
                                             std::chrono::milliseconds timeout) const;
  // The raw text of the `nth` (from 0) frame of "type" `type` received from `peer_id`.
  std::optional<std::string> wait_for_message(std::string_view peer_id, std::string_view type,
                                              std::chrono::milliseconds timeout,
                                              std::size_t nth = 0) const;
  // Waits until the client's connection has ended; returns how.
  std::optional<CloseKind> wait_for_close(std::string_view peer_id,
                                          std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Text helpers for fault tests.
// {"type":"error","code":<code>,"message":<message>}
std::string signaling_error_json(std::string_view code, std::string_view message);
// `depth` nested JSON arrays: "[[[...]]]".
std::string deeply_nested_json(std::size_t depth);

}  // namespace vorlan::test
