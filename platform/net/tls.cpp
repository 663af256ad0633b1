#include "platform/net/tls.h"

#include <cstdlib>

namespace vorlan::platform::net {

Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return fail("trusted root certificates could not be loaded: {}", ec.message());
  if (const char* extra = std::getenv("VORLAN_TLS_CA_FILE"); extra && *extra) {
    ctx->load_verify_file(extra, ec);
    if (ec) return fail("CA file {} could not be loaded: {}", extra, ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace vorlan::platform::net
