#include "server/http/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>

namespace km::server::http {

namespace {

std::string opensslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace

base::Result<TlsContext> tlsServerContext(std::string_view certificatePem, std::string_view keyPem) {
  TlsContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return base::fail("tls: " + opensslReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // TLS 1.2 only with forward secrecy and authenticated encryption: no static
  // RSA key exchange, no CBC, no SHA-1. TLS 1.3's suites are all of that kind.
  if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1) return base::fail("tls: " + opensslReason());
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A client asking to renegotiate could make the server repeat handshakes at will.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // Writes may take part of a buffer and come back with the rest elsewhere.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  std::unique_ptr<BIO, decltype(&BIO_free)> certs(
      BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1)
    return base::fail("tls certificate: " + opensslReason());
  // The rest of the chain, if any.
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return base::fail("tls certificate chain: " + opensslReason());
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error

  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
    return base::fail("tls key: " + opensslReason());
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return base::fail("tls key does not match the certificate: " + opensslReason());
  return ctx;
}

}  // namespace km::server::http
