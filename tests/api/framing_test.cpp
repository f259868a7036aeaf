// Request framing over a real socket: transfer codings, headers that may come
// only once, and absolute-form targets. Every refused request closes the
// connection, so a body can never be read as a request of its own.
#include <fmt/format.h>

#include "harness.hpp"

namespace km::apitest {
namespace {

struct Probe {
  std::string name;
  std::string request;  // sent as is, followed by a second request on the same connection
  int status;
  std::string body;  // the answer's body, or empty to leave it unchecked
  bool closes;       // the connection ends after the answer, the second request unanswered
};

TEST(Framing, ProbesOverARealSocket) {
  Harness h;
  const std::string host = "Host: " + h.host() + "\r\n";
  const std::string auth = "Authorization: Bearer " + h.token + "\r\n";
  const std::string evilAuth = "Authorization: Bearer not-the-token\r\n";
  const std::string next = "GET /api/state HTTP/1.1\r\n" + host + auth + "\r\n";
  // A POST whose body is itself a request: with a coding the parser ignores,
  // that request would be answered on its own.
  auto coded = [&](std::string_view te, std::string_view version = "1.1") {
    return fmt::format(
        "POST /api/ping HTTP/{}\r\n{}{}Content-Type: text/plain\r\nTransfer-Encoding: {}\r\n\r\n{}", version,
        host, auth, te, next);
  };
  auto get = [&](std::string_view target, std::string_view headers) {
    return fmt::format("GET {} HTTP/1.1\r\n{}\r\n", target, headers);
  };
  const std::string self = "http://" + h.host();
  const std::string origin = "Origin: http://" + h.host() + "\r\n";
  const std::string evilOrigin = "Origin: http://evil.example\r\n";
  const std::string sameSite = "Sec-Fetch-Site: same-origin\r\n";
  const std::string crossSite = "Sec-Fetch-Site: cross-site\r\n";
  const std::string evilHost = "Host: evil.example\r\n";
  const Probe probes[] = {
      // Transfer codings: only a final chunked frames a body.
      {"te gzip", coded("gzip"), 400, "400 Bad Request", true},
      {"te identity", coded("identity"), 400, "400 Bad Request", true},
      {"te xchunked", coded("xchunked"), 400, "400 Bad Request", true},
      {"te chunked, gzip", coded("chunked, gzip"), 400, "400 Bad Request", true},
      {"te chunked then gzip on two lines", coded("chunked\r\nTransfer-Encoding: gzip"), 400,
       "400 Bad Request", true},
      {"te chunked, chunked", coded("chunked, chunked"), 400, "400 Bad Request", true},
      {"te empty", coded(""), 400, "400 Bad Request", true},
      {"te gzip, chunked", coded("gzip, chunked"), 501, "501 Not Implemented", true},
      {"te chunked in HTTP/1.0", coded("chunked", "1.0"), 400, "400 Bad Request", true},
      {"te chunked and a length",
       "POST /api/ping HTTP/1.1\r\n" + host + auth +
           "Content-Type: application/json\r\nContent-Length: 5\r\nTransfer-Encoding: "
           "chunked\r\n\r\n0\r\n\r\n",
       400, "", true},
      // A well-framed chunked body of the wrong type is still checked.
      {"te Chunked", coded("Chunked").substr(0, coded("Chunked").size() - next.size()) + "0\r\n\r\n", 415, "",
       false},
      // Guard headers that come twice, in both orders.
      {"host good then evil", get("/api/state", host + evilHost + auth), 400, "400 Bad Request", true},
      {"host evil then good", get("/api/state", evilHost + host + auth), 400, "400 Bad Request", true},
      {"origin good then evil", get("/api/state", host + auth + origin + evilOrigin), 400, "400 Bad Request",
       true},
      {"origin evil then good", get("/api/state", host + auth + evilOrigin + origin), 400, "400 Bad Request",
       true},
      {"fetch site same then cross", get("/api/state", host + auth + sameSite + crossSite), 400,
       "400 Bad Request", true},
      {"fetch site cross then same", get("/api/state", host + auth + crossSite + sameSite), 400,
       "400 Bad Request", true},
      {"token good then bad", get("/api/state", host + auth + evilAuth), 400, "400 Bad Request", true},
      {"token bad then good", get("/api/state", host + evilAuth + auth), 400, "400 Bad Request", true},
      {"each once", get("/api/state", host + auth + origin + sameSite), 200, "", false},
      // Absolute-form targets: the authority must be this server, and the Host too.
      {"absolute foreign", get("http://evil.example/api/state", host + auth), 400,
       "unexpected request target\n", false},
      {"absolute foreign with user", get(self + "@evil.example/api/state", host + auth), 400,
       "unexpected request target\n", false},
      {"absolute self", get(self + "/api/state", host + auth), 200, "", false},
      {"absolute self, upper-case scheme", get("HTTP://" + h.host() + "/api/state", host + auth), 200, "",
       false},
      {"absolute self, foreign Host", get(self + "/api/state", evilHost + auth), 421,
       "unexpected Host header\n", false},
      {"absolute other port", get("http://127.0.0.1:1/api/state", host + auth), 400,
       "unexpected request target\n", false},
      {"absolute other scheme", get("ftp://" + h.host() + "/api/state", host + auth), 400, "400 Bad Request",
       true},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 400, "400 Bad Request", true},
      // Lengths that disagree, and a field name with white space before its colon.
      {"two lengths",
       "POST /api/ping HTTP/1.1\r\n" + host + auth +
           "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 0\r\n\r\n{}",
       400, "400 Bad Request", true},
      {"te with a space before the colon",
       "POST /api/ping HTTP/1.1\r\n" + host + auth + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400,
       "400 Bad Request", true},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.name);
    Conn c(h.port);
    c.send(p.request + next);
    auto r = c.read();
    EXPECT_EQ(r.status, p.status) << r.body;
    if (!p.body.empty()) {
      EXPECT_EQ(r.body, p.body);
    }
    if (p.closes) {
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_TRUE(closedWithin(c, 2000)) << "a second answer came";
    } else {
      EXPECT_EQ(c.read().status, 200) << "the next request on the connection";
    }
  }
}

}  // namespace
}  // namespace km::apitest
