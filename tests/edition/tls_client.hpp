#pragma once
// A test certificate made on the spot, and a small HTTPS client that speaks
// to a server on 127.0.0.1 over a real socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <vector>

#include "api/harness.hpp"

namespace km::editiontest {

struct TestCertificate {
  std::string certificatePem;
  std::string keyPem;
};

// A self-signed P-256 certificate for localhost and 127.0.0.1, valid a day.
inline TestCertificate makeTestCertificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  TestCertificate c;
  c.certificatePem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// One request over a fresh TLS connection (the certificate is not checked:
// it is the test's own).
inline apitest::Response httpsCall(uint16_t port, const std::string& request) {
  apitest::Response r;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect failed";
  } else {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) != 1) {
      ADD_FAILURE() << "TLS handshake failed";
    } else {
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      boost::beast::http::response_parser<boost::beast::http::string_body> p;
      p.body_limit(boost::none);
      std::string pending;
      boost::beast::error_code ec;
      char buf[16384];
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          p.put_eof(ec);
          break;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t used = p.put(boost::asio::buffer(pending), ec);
        if (ec == boost::beast::http::error::need_more) ec = {};
        pending.erase(0, used);
        if (ec || p.is_done()) break;
      }
      if (p.is_header_done()) {
        auto msg = p.release();
        r.status = static_cast<int>(msg.result_int());
        r.headers = apitest::Fields(msg.base());
        r.body = std::move(msg.body());
      }
    }
  }
  if (ssl) SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return r;
}

}  // namespace km::editiontest
