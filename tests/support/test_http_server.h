#pragma once
// A loopback HTTP/HTTPS server for client tests: fixed replies per path, optionally one that
// never answers or one whose body is cut short, and a test certificate authority for HTTPS.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vorlan::test {

// A throw-away CA and a server certificate it signed for 127.0.0.1 and localhost (PEM texts).
struct TestCertificates {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  static TestCertificates generate();
};

class TestHttpServer {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool never_answer = false;  // read the request, then keep the connection open silently
    // Send the headers for the whole body (its Content-Length), then only this many bytes of
    // it, then close the connection: a download cut short.
    std::optional<std::size_t> cut_body_at;
  };
  struct Request {
    std::string method;
    std::string target;
    std::string user_agent;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
          return v;
      return std::nullopt;
    }
  };

  // Listens on 127.0.0.1 on a free port; with `tls`, HTTPS with a fresh test CA.
  explicit TestHttpServer(bool tls = false);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  // Paths without a reply get 404.
  void set_reply(const std::string& path, Reply reply);
  std::vector<Request> requests() const;
  // The CA certificate's PEM file (HTTPS only).
  std::filesystem::path ca_file() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlan::test
