/*
 * Serves fixed replies over loopback HTTP or HTTPS from one background thread, and makes the
 * throw-away certificates that the HTTPS case needs. The constructor builds the TLS context if
 * asked, binds and listens, then starts the thread. There an accept loop spawns one coroutine per
 * connection, which reads a single request, records it and sends the reply set for its path.
 * Replies and recorded requests are shared with the test's thread under one mutex. The destructor
 * stops the loop and joins the thread.
 */
#include "tests/support/test_http_server.h"

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/support/paths.h"

namespace vorlan::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The text is copied into the string before the BIO is freed, because the BIO owns the bytes that
// data points to.
std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

// With no cipher and no passphrase the key is written unencrypted, so it can be loaded without a
// password callback.
std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

// Builds the extension from OpenSSL's textual form and appends it (-1). X509_add_ext stores a
// copy, so ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA; otherwise issuer and issuer_key sign a server certificate.
// The caller owns the result and frees it.
X509* make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until 24 hours from now, a window of 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (!issuer) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "CA:FALSE");
    // A client that connects by address matches the IP entry, one that uses the name the DNS
    // entry.
    add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last since the signature covers the fields and extensions set above.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

}  // namespace

TestCertificates TestCertificates::generate() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* srv_key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, "Vorlan Test CA", 1, nullptr, nullptr);
  X509* srv = make_cert(srv_key, "127.0.0.1", 2, ca, ca_key);
  TestCertificates out{to_pem(ca), to_pem(srv), key_pem(srv_key)};
  X509_free(srv);
  X509_free(ca);
  EVP_PKEY_free(srv_key);
  EVP_PKEY_free(ca_key);
  return out;
}

struct TestHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::unique_ptr<TempDir> dir;
  std::filesystem::path ca_path;
  std::thread thread;

  // Guards replies and requests, which the server thread and the test's thread both use.
  mutable std::mutex mu;
  std::map<std::string, Reply> replies;
  std::vector<Request> requests;

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    co_await bhttp::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string target(req.target());
    Reply reply{404, "not found", "text/plain"};
    {
      std::lock_guard lk(mu);
      Request r{std::string(req.method_string()), target, std::string(req[bhttp::field::user_agent])};
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      requests.push_back(std::move(r));
      // "/a?x=1" looks up "/a"; the recorded target keeps its query. The reply is copied, so a
      // later set_reply cannot change it midway.
      auto path = target.substr(0, target.find('?'));
      if (auto it = replies.find(path); it != replies.end()) reply = it->second;
    }
    // The stream stays alive in the waiting coroutine, so the connection stays open; stopping the
    // io_context ends the wait early.
    if (reply.never_answer) {
      asio::steady_timer forever(stream.get_executor(), std::chrono::hours(1));
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
    res.set(bhttp::field::content_type, reply.content_type);
    res.body() = reply.body;
    res.prepare_payload();
    if (reply.cut_body_at) {
      // The whole message as text, cut after the headers and the first bytes of the body; the
      // connection then closes without more (for TLS, without a close_notify).
      std::ostringstream whole;
      whole << res;
      std::string wire = whole.str();
      // With a 150-byte head, a 100-byte body and a cut at 10, wire shrinks from 250 to 160 bytes,
      // while Content-Length still says 100. A cut of 0 sends the head alone.
      const std::size_t body_at = wire.size() - reply.body.size();
      wire.resize(body_at + std::min(*reply.cut_body_at, reply.body.size()));
      co_await asio::async_write(stream, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, ec));
      beast::get_lowest_layer(stream).close();
      co_return;
    }
    co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve(stream);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(s)), asio::detached);
    }
  }
};

TestHttpServer::TestHttpServer(bool tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    auto certs = TestCertificates::generate();
    impl_->dir = std::make_unique<TempDir>();
    impl_->ca_path = impl_->dir->path() / "ca.pem";
    std::ofstream(impl_->ca_path) << certs.ca_cert_pem;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certs.server_cert_pem));
    impl_->tls->use_private_key(asio::buffer(certs.server_key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port. Binding and listening happen here, so port() is valid
  // and clients can connect as soon as the constructor returns.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Spawned before run(), which would return at once with no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void TestHttpServer::set_reply(const std::string& path, Reply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->replies[path] = std::move(reply);
}

std::vector<TestHttpServer::Request> TestHttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::filesystem::path TestHttpServer::ca_file() const { return impl_->ca_path; }

}  // namespace vorlan::test
