/*
 * Builds a client TLS context and ties a single connection to the host it must reach. The context
 * carries the roots and the verify mode; set_tls_peer then adds the per-connection check, which
 * OpenSSL applies during the handshake.
 */
#include "platform/net/tls.h"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <openssl/x509v3.h>

namespace vorlan::platform::net {

Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
    return fail("the lowest TLS version could not be set");
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return fail("trusted root certificates could not be loaded: {}", ec.message());
  // An unset or empty variable is skipped, but a named file that cannot be loaded fails the whole
  // set-up.
  if (const char* extra = std::getenv("VORLAN_TLS_CA_FILE"); extra && *extra) {
    ctx->load_verify_file(extra, ec);
    if (ec) return fail("CA file {} could not be loaded: {}", extra, ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

Status set_tls_peer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  // The parsed address is not used; success only tells an IP literal from a name.
  boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return fail("TLS peer address could not be set");
    return {};
  }
  // "*.example.com" may still match, "www*.example.com" may not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return fail("TLS peer name could not be set");
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail("TLS server name could not be set");
  return {};
}

}  // namespace vorlan::platform::net
