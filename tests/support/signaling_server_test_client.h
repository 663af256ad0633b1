#pragma once
// A small WebSocket client and an HTTP GET for tests that play a viewer (or a host) against a
// signaling server on loopback. Plain or TLS (trusting one CA file). Every call is bounded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "platform/runtime/error.h"

namespace vorlan::test {

struct WsFrame {
  bool binary = false;
  std::string data;
};

class TestWsClient {
 public:
  struct Options {
    std::string path = "/ws";
    // Set: wss, trusting only this CA (the server name checked is 127.0.0.1).
    std::filesystem::path ca_file;
    std::chrono::milliseconds timeout{5000};  // for the connect and for each send
  };

  static platform::Result<std::unique_ptr<TestWsClient>> connect(std::uint16_t port, Options options);
  static platform::Result<std::unique_ptr<TestWsClient>> connect(std::uint16_t port) {
    return connect(port, Options{});
  }
  ~TestWsClient();
  TestWsClient(const TestWsClient&) = delete;
  TestWsClient& operator=(const TestWsClient&) = delete;

  platform::Status send_text(std::string text);
  platform::Status send_binary(std::string data);
  // Sends a JSON value as compact text.
  platform::Status send_json(const platform::json::Json& j);

  // The next frame from the server, waiting at most `timeout`.
  std::optional<WsFrame> next_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next frame's text (none when it is binary or nothing came).
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next frame read as JSON (none when it is no JSON or nothing came).
  std::optional<platform::json::Json> next_json(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Skips frames until one of "type" `type` arrives; returns it.
  std::optional<platform::json::Json> next_of_type(std::string_view type,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when no frame arrives within `quiet`.
  bool nothing_within(std::chrono::milliseconds quiet);

  // Starts the closing handshake and waits (bounded) for its end.
  platform::Status close(std::uint16_t code = 1000, std::string reason = {});
  // Closes the TCP connection without a close frame.
  void drop();

  // Waits until the connection has ended (after the frames before it were taken or not).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // After the end: the server's close code (0 when it ended without a close frame) and reason.
  std::uint16_t close_code() const;
  std::string close_reason() const;
  // The read error that ended the connection, if any ("" for a close frame).
  std::string end_error() const;

  struct Impl;

 private:
  explicit TestWsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string access_control_allow_origin;
};

// GET http(s)://127.0.0.1:<port><target>; https when `ca_file` is set (trusting only it).
platform::Result<HttpReply> http_get(std::uint16_t port, const std::string& target,
                                     const std::filesystem::path& ca_file = {},
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vorlan::test
