#pragma once
// Client TLS settings shared by the WebSocket and HTTPS clients.

#include <boost/asio/ssl/context.hpp>

#include "platform/runtime/error.h"

namespace vorlan::platform::net {

// A client context that verifies peers against the system's trusted roots and, when the
// environment variable VORLAN_TLS_CA_FILE names a PEM file, that file's certificates too.
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context();

}  // namespace vorlan::platform::net
