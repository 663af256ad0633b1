#pragma once
// The one client TLS set-up of this program, for the WebSocket and the HTTPS client alike.
//
// - Trusted roots: the system's, plus the PEM file that the environment variable
//   VORLAN_TLS_CA_FILE names (a private certificate authority). Read when a context is made.
// - TLS 1.2 at least; the server's certificate chain is always verified.
// - Server name: a host name is sent as SNI and must be on the certificate; an IP literal is
//   never sent as SNI and must be one of the certificate's IP addresses.
//
// A context is made per connection and may be shared by the streams made from it; it must
// outlive them. Either call may be made from any thread.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "platform/runtime/error.h"

namespace vorlan::platform::net {

Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context();

// Sets a client connection's server name (SNI) and the name its certificate must carry.
// Call before the handshake, with `host` as parsed from the URL (IPv6 without brackets).
Status set_tls_peer(SSL* ssl, const std::string& host);

}  // namespace vorlan::platform::net
