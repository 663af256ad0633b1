/*
 * Creates a throwaway CA and a server certificate signed by it and writes them as PEM files, so
 * that a test server can speak TLS to a client trusting that CA. make_test_cert_files() makes two
 * EC keys, then the CA certificate, then the server's, which needs the CA's name, key identifier
 * and private key. The files are written last, once both certificates exist. A failing step
 * returns an error and the steps after it are skipped.
 */
#include "tests/support/test_certs.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vorlan::test {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// The free function is fixed at compile time, so a unique_ptr using this needs no stored function
// pointer.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Takes the oldest queued error and clears the rest, so that a later failure does not report them.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

KeyPtr make_key() { return KeyPtr(EVP_EC_gen("P-256")); }

// For the key identifiers, OpenSSL hashes the public key of `cert` and copies the identifier of
// `issuer`, so the key must be set before this is called.
Status add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return fail("extension {}: {}", value, openssl_error());
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original is freed whether or not that worked.
  X509_EXTENSION_free(ext);
  if (!ok) return fail("add extension {}: {}", value, openssl_error());
  return {};
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when `issuer` is null).
Result<CertPtr> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr cert(X509_new());
  if (!cert) return fail("X509_new: {}", openssl_error());
  // Versions count from 0: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("RAND_bytes: {}", openssl_error());
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back keeps a slightly slow clock from seeing the certificate as not yet
  // valid. It ends 30 days, or 2592000 s, from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vorlan tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must already be filled in
  // here.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  Status st = add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  // keyid:always fails when the issuer has no key identifier; the CA received its own from the
  // step above when it was made.
  if (st && issuer) st = add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    if (st) st = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    if (st) st = add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    if (st) st = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    if (st) st = add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (st) st = add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (st) st = add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  if (!st) return fail(st.error());
  // Comes last because the signature covers the fields set above. The result is the signature's
  // length, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return fail("X509_sign: {}", openssl_error());
  return cert;
}

// The mode is set while the file is still empty, before `write` puts a key in it. `write` returns
// false on failure.
Status write_pem(const std::filesystem::path& path, auto write, mode_t mode) {
  FilePtr f(std::fopen(path.c_str(), "wb"));
  if (!f) return fail("cannot write {}", path.string());
  ::chmod(path.c_str(), mode);
  if (!write(f.get())) return fail("PEM write {}: {}", path.string(), openssl_error());
  return {};
}

}  // namespace

// `dir` must already exist. The CA's private key is not written out and is freed on return, so no
// further certificates can be issued under this CA.
Result<TestCertFiles> make_test_cert_files(const std::filesystem::path& dir) {
  KeyPtr ca_key = make_key();
  KeyPtr server_key = make_key();
  if (!ca_key || !server_key) return fail("EC key generation: {}", openssl_error());
  auto ca = make_cert(ca_key.get(), "Vorlan test CA", nullptr, ca_key.get(), true);
  if (!ca) return fail(ca.error().context("test CA certificate"));
  auto server = make_cert(server_key.get(), "localhost", ca->get(), ca_key.get(), false);
  if (!server) return fail(server.error().context("test server certificate"));

  TestCertFiles out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  X509* ca_cert = ca->get();
  X509* server_cert = server->get();
  EVP_PKEY* key = server_key.get();
  Status st = write_pem(out.ca_cert, [&](FILE* f) { return PEM_write_X509(f, ca_cert) == 1; }, 0644);
  if (st) st = write_pem(out.server_cert, [&](FILE* f) { return PEM_write_X509(f, server_cert) == 1; }, 0644);
  if (st) {
    // No cipher and no passphrase are given, so the key is stored unencrypted and a server can
    // load it without a prompt.
    st = write_pem(
        out.server_key,
        [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; }, 0600);
  }
  if (!st) return fail(st.error());
  return out;
}

}  // namespace vorlan::test
