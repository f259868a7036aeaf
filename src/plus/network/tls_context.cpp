/*
 * Builds the OpenSSL server context from a Certificate's PEM texts. The leaf is loaded first, then
 * the rest of the chain from the same BIO, then the key, which is checked against the leaf at the
 * end. A failure at any of these steps returns the OpenSSL error text with the step's name, and
 * the context is freed by its shared_ptr.
 */
#include "plus/network/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

namespace km::plus::network {
namespace {

std::string sslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  // The queue can be empty after a failure; the buffer's initial text then stands in.
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

base::Result<SslContext> serverContext(const Certificate& cert) {
  SslContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return base::fail(sslError("TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The BIO borrows the PEM text, which `cert` keeps alive for the length of the call.
  std::unique_ptr<BIO, decltype(&BIO_free)> chain(
      BIO_new_mem_buf(cert.chainPem.data(), static_cast<int>(cert.chainPem.size())), BIO_free);
  X509* leaf = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
  if (!leaf) return base::fail(sslError("TLS certificate"));
  int ok = SSL_CTX_use_certificate(ctx.get(), leaf);
  // The context holds its own reference, so this one is released whether or not the call worked.
  X509_free(leaf);
  if (ok != 1) return base::fail(sslError("TLS certificate"));
  while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr))
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      // On success the context takes over `extra`, so it is freed here only when adding it failed;
      // freeing it in both cases would be a double free.
      X509_free(extra);
      return base::fail(sslError("TLS certificate chain"));
    }
  ERR_clear_error();  // the end of the chain reads as an error
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  if (!key) return base::fail(sslError("TLS key"));
  ok = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  // The check needs both parts loaded, so it comes after the leaf and the key.
  if (ok != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) return base::fail(sslError("TLS key"));
  return ctx;
}

}  // namespace km::plus::network
