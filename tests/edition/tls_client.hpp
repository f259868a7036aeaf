#pragma once
// A small HTTPS client that speaks to a server on 127.0.0.1 over a real
// socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <vector>

#include "api/harness.hpp"
#include "test_certificate.hpp"

namespace km::editiontest {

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
