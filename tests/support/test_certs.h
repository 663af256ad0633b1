#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost,
// made at test time, for wss and https on loopback. Clients are told to trust `ca_cert`.

#include <filesystem>

#include "platform/runtime/error.h"

namespace vorlan::test {

struct TestCertFiles {
  std::filesystem::path ca_cert;      // PEM, the test CA's certificate
  std::filesystem::path server_cert;  // PEM, the server certificate (signed by the CA)
  std::filesystem::path server_key;   // PEM, the server's private key (mode 0600)
};

// Writes ca.pem, server.pem and server-key.pem into `dir` (which must exist). The server
// certificate names DNS:localhost and IP:127.0.0.1 and is valid from an hour ago for 30 days.
platform::Result<TestCertFiles> make_test_cert_files(const std::filesystem::path& dir);

}  // namespace vorlan::test
