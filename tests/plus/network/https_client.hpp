#pragma once
// A small HTTPS client for the service under test: one request per TLS
// connection on 127.0.0.1, no certificate check (the test compares the
// served certificate's fingerprint itself), the answer parsed by Beast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <map>
#include <string>

#include "base/text.hpp"
#include "vsphere/trust.hpp"

namespace km::plus::testing {

struct Answer {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string fingerprint;  // of the certificate served
  // The lookup is exact, so the name must be given in lower case. An absent header and an empty
  // one both give "".
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // A missing key or a value that is not a string gives "", but a body that is not a JSON object
  // throws, and so does the empty body of an unanswered request.
  std::string json(const std::string& key) const {
    auto v = boost::json::parse(body);
    auto* p = v.as_object().if_contains(key);
    return p && p->is_string() ? std::string(p->as_string()) : "";
  }
};

// A free TCP port on 127.0.0.1 (free a moment ago).
inline uint16_t freePort() {
  // The zeroed address asks for port 0, which makes bind pick a port; getsockname then reads it
  // back. The socket is closed before the return, so another process could still take the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Request {
  std::string method = "GET";
  std::string path = "/api/state";
  std::string host;  // default: 127.0.0.1:port
  std::string token;
  std::string body;
  std::map<std::string, std::string> headers;
};

inline Answer send(uint16_t port, const Request& rq) {
  Answer ans;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return ans;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      ans.fingerprint = vsphere::fingerprintOf(cert);
      X509_free(cert);
    }
    std::string host = rq.host.empty() ? "127.0.0.1:" + std::to_string(port) : rq.host;
    std::string text = rq.method + " " + rq.path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!rq.token.empty()) text += "Authorization: Bearer " + rq.token + "\r\n";
    if (!rq.body.empty() || rq.method == "POST")
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(rq.body.size()) + "\r\n";
    for (const auto& [k, v] : rq.headers) text += k + ": " + v + "\r\n";
    text += "\r\n" + rq.body;
    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    std::string raw;
    char buf[16384];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.eager(true);
    parser.body_limit(64 << 20);
    boost::system::error_code ec;
    std::string_view rest(raw);
    while (!rest.empty() && !ec && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      if (used == 0) break;
      rest.remove_prefix(used);
    }
    // Only a started answer can end at the close (nothing at all is no answer).
    if (!parser.is_done() && parser.got_some()) parser.put_eof(ec);
    if (parser.is_header_done()) {
      auto& res = parser.get();
      ans.status = static_cast<int>(res.result_int());
      for (const auto& f : res) {
        ans.headers[base::asciiLower(f.name_string())] = std::string(f.value());
      }
      ans.body = res.body();
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ans;
}

// Serializing escapes quotes and backslashes, so any such password arrives intact.
inline std::string loginBody(const std::string& user, const std::string& password) {
  boost::json::object o{{"username", user}, {"password", password}};
  return boost::json::serialize(o);
}

}  // namespace km::plus::testing
