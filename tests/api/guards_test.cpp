// The guard chain, outermost first: security headers, Host, access log,
// service-worker removal, origin guard, token guard.
#include "harness.hpp"

namespace km::apitest {
namespace {

// Sends requests that each guard should accept or refuse and checks the status, the body and the
// headers of the answer. Where a request breaks two rules at once, the status shows which guard
// ran first. Calls whose last argument is true go out without the token, which is how the tests
// tell what is reachable before sign-in. The header check is shared by the tests and is applied to
// refusals with 421 and 401 as well as to the page, so the headers must be set outside the guards
// that refuse.
void expectSecurityHeaders(const Response& r) {
  EXPECT_EQ(
      r.header("Content-Security-Policy"),
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
      "font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(r.header("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(r.header("Cross-Origin-Embedder-Policy"), "require-corp");
  EXPECT_EQ(r.header("Permissions-Policy"), "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The server is spoken to over plain HTTP here, so it must not tell browsers to insist on HTTPS.
  EXPECT_FALSE(r.has("Strict-Transport-Security"));
}

TEST(Guards, HostMustNameTheServerItself) {
  Harness h;
  // A valid port that is not the server's; 65535 falls back to 1 because 65536 is no port.
  std::string other = "127.0.0.1:" + std::to_string(h.port == 65535 ? 1 : h.port + 1);
  // Right address with the wrong port, right port with the wrong name, and the address with no
  // port, which in HTTP means port 80. The port has to match as well as the name.
  for (const std::string& host : {other, "example:" + std::to_string(h.port), std::string("127.0.0.1")}) {
    // An API route, the page and a style sheet, since the Host guard covers the client's files
    // too.
    for (const char* path : {"/api/state", "/", "/app.css"}) {
      auto r = h.get(path, {"Host: " + host});
      EXPECT_EQ(r.status, 421) << host << path;
      EXPECT_EQ(r.body, "unexpected Host header\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      expectSecurityHeaders(r);
    }
  }
  for (const std::string& host : {"localhost:" + std::to_string(h.port), "[::1]:" + std::to_string(h.port)})
    EXPECT_EQ(h.get("/api/state", {"Host: " + host}).status, 200) << host;
}

TEST(Guards, FetchMetadataAndOrigin) {
  Harness h;
  // "none" is what a browser sends when the user opens the address directly, so it passes, while
  // same-site is refused like cross-site. With neither header the request passes, as programs
  // other than browsers need not send them. An Origin with another port is another origin, even on
  // the same address.
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{"Sec-Fetch-Site: cross-site"}, 403},
      {{"Sec-Fetch-Site: same-site"}, 403},
      {{"Sec-Fetch-Site: same-origin"}, 200},
      {{"Sec-Fetch-Site: none"}, 200},
      {{}, 200},
      {{"Origin: http://evil.example"}, 403},
      {{"Origin: http://127.0.0.1:1"}, 403},
      {{"Origin: http://localhost:" + std::to_string(h.port)}, 200},
      {{"Origin: http://[::1]:" + std::to_string(h.port)}, 200},
  };
  for (const auto& c : cases) {
    auto r = h.get("/api/state", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
    if (c.status == 403) {
      EXPECT_EQ(errorText(r), "cross-origin request refused");
    }
  }
}

TEST(Guards, JsonContentTypeForBodies) {
  Harness h;
  auto r = h.post("/api/connect", "{}", {"Content-Type: text/plain"});
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(errorText(r), "request body must be application/json");
  // No body: the content type does not matter.
  r = h.call("POST", "/api/demo", {"Content-Type: text/plain", "Content-Length: 0"});
  EXPECT_EQ(r.status, 200);
  // A chunked body has an unknown length and counts as a body.
  r = h.call("POST", "/api/ping", {"Content-Type: text/plain", "Transfer-Encoding: chunked"},
             "2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 415);
  // Parameters after the media type are allowed; only the type itself has to match.
  r = h.post("/api/ping", "{}", {"Content-Type: application/json; charset=utf-8"});
  EXPECT_EQ(r.status, 204);
}

TEST(Guards, TokenInLinkMode) {
  Harness h;
  const std::string refused = "not signed in: open Kestrelmark with the link printed in its terminal window";
  // The header must match exactly: a lower-case scheme, a second space, another scheme or one
  // extra character is refused even with the right token in it. The empty string stands for a
  // request with no Authorization header.
  std::vector<std::string> values = {std::string(),
                                     "Authorization: bearer " + h.token,
                                     "Authorization: Bearer  " + h.token,
                                     "Authorization: Bearer wrong",
                                     "Authorization: Basic " + h.token,
                                     "Authorization: Bearer " + h.token + "x"};
  for (const std::string& authz : values) {
    std::vector<std::string> hdrs;
    if (!authz.empty()) hdrs.push_back(authz);
    auto r = h.call("GET", "/api/state", hdrs, std::nullopt, authz.empty());
    EXPECT_EQ(r.status, 401) << authz;
    EXPECT_EQ(errorText(r), refused);
    expectSecurityHeaders(r);
  }
}

// The second and third requests break two rules each, and the status names the guard that came
// first. The last one breaks the same two as the second, yet gets 200.
TEST(Guards, ChecksRunInChainOrder) {
  Harness h;
  // A foreign Host gets 421 even with the right token.
  EXPECT_EQ(h.get("/api/state", {"Host: evil.example:" + std::to_string(h.port)}).status, 421);
  // Cross-site gets 403 before the token is looked at.
  EXPECT_EQ(h.call("GET", "/api/state", {"Sec-Fetch-Site: cross-site"}, std::nullopt, true).status, 403);
  // A wrong content type gets 415 before the token is looked at.
  EXPECT_EQ(h.call("POST", "/api/import", {"Content-Type: text/plain"}, "x", true).status, 415);
  // The routes before sign-in pass neither guard.
  EXPECT_EQ(h.call("GET", "/api/auth", {"Sec-Fetch-Site: cross-site"}, std::nullopt, true).status, 200);
}

TEST(Guards, UnknownEndpointsAndMethods) {
  Harness h;
  // A known path with the wrong method gets 404 and not 405, and a trailing slash makes another
  // path. The first pair is spelled out so that the type of the list can be deduced; the bare
  // braces after it take that type.
  for (auto [method, path] : {std::pair{"POST", "/api/state"},
                              {"GET", "/api/nothing"},
                              {"DELETE", "/api/views"},
                              {"GET", "/api/"},
                              {"GET", "/api/views/"},
                              {"PUT", "/api/session"}}) {
    auto r = h.call(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(errorText(r), "no such endpoint");
  }
  // The catch-all is behind the token guard.
  EXPECT_EQ(h.call("GET", "/api/nothing", {}, std::nullopt, true).status, 401);
  // HEAD works on a route that answers GET, with the same status but no body.
  auto head = h.call("HEAD", "/api/state");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST(Guards, ClientFiles) {
  Harness h;
  // The page has to load without a token, because signing in starts from it.
  auto page = h.call("GET", "/", {}, std::nullopt, true);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html lang=\"en\">"), std::string::npos);  // no preferences store: unchanged
  expectSecurityHeaders(page);
  // Unlike the API, the client's files answer a wrong method with 405, in plain text.
  auto post = h.call("POST", "/", {}, std::nullopt, true);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
  EXPECT_EQ(h.call("POST", "/app.css", {}, std::nullopt, true).status, 405);
  auto missing = h.call("GET", "/nope.js", {}, std::nullopt, true);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  auto head = h.call("HEAD", "/", {}, std::nullopt, true);
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the length GET would send, though it sends no body itself.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(page.body.size()));
}

TEST(Guards, ServiceWorkerScriptIsReplaced) {
  Harness h;
  // Browsers add this header when they fetch a worker script. It alone decides the answer: even
  // /api/state without a token gets the script, so this step runs before the token guard.
  for (const char* path : {"/sw.js", "/api/state", "/"}) {
    auto r = h.call("GET", path, {"Service-Worker: script"}, std::nullopt, true);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
    // By default a worker controls only paths below its script's own folder, so one served at
    // /api/state would be limited to /api/. This header widens the limit to the whole origin.
    EXPECT_EQ(r.header("Service-Worker-Allowed"), "/");
    EXPECT_EQ(r.header("Clear-Site-Data"), "\"cache\"");
    EXPECT_EQ(r.body.rfind("// Kestrelmark has no service worker: this one removes the one found here.\n", 0),
              0u);
    EXPECT_NE(r.body.find("unregister"), std::string::npos);
  }
  EXPECT_TRUE(h.capture->hasMessage("removing a service worker that another program left on this port"));
}

TEST(Guards, GzipFollowsAcceptEncoding) {
  Harness h;
  h.post("/api/demo");
  auto plain = h.get("/api/views");
  ASSERT_EQ(plain.status, 200);
  // Present on the uncompressed answer too, so that a cache does not hand it to clients that asked
  // for another coding.
  EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
  EXPECT_FALSE(plain.has("Content-Encoding"));
  // A quality of 0 refuses gzip, and one that is no number counts as a refusal as well. Names
  // ignore case, spaces around the semicolon and equals sign are allowed, and two header lines
  // count as one list. The wildcard does not select gzip, nor does x-gzip.
  struct Case {
    std::vector<std::string> headers;
    bool gzip;
  } cases[] = {
      {{"Accept-Encoding: gzip;q=0"}, false},
      {{"Accept-Encoding: GZIP"}, true},
      {{"Accept-Encoding: deflate, gzip;q=0.5"}, true},
      {{"Accept-Encoding: deflate", "Accept-Encoding: gzip"}, true},
      {{"Accept-Encoding: *"}, false},
      {{"Accept-Encoding: x-gzip"}, false},
      {{"Accept-Encoding: gzip;q=abc"}, false},
      {{"Accept-Encoding: gzip ; q = 1"}, true},
  };
  for (const auto& c : cases) {
    auto r = h.get("/api/views", c.headers);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    if (c.gzip) {
      EXPECT_EQ(r.header("Content-Encoding"), "gzip") << c.headers.back();
      // The length of the plain body would be wrong for the compressed bytes, so no length is
      // given.
      EXPECT_FALSE(r.has("Content-Length"));
      EXPECT_EQ(gunzip(r.body), plain.body);
    } else {
      EXPECT_FALSE(r.has("Content-Encoding")) << c.headers.back();
      EXPECT_EQ(r.body, plain.body);
    }
  }
  // The state answer is never compressed.
  EXPECT_FALSE(h.get("/api/state", {"Accept-Encoding: gzip"}).has("Content-Encoding"));
}

TEST(Guards, AccessLogSkipsQuietSuccesses) {
  Harness h([](server::Config&) {});
  // Counts the access log entries for one path: records whose message is "http" and whose path
  // attribute equals it.
  auto count = [&](std::string_view path) {
    int n = 0;
    for (auto& r : h.capture->all()) {
      if (r.message != "http") continue;
      for (auto& a : r.attrs)
        if (a.key == "path" && std::get<std::string>(a.value) == path) ++n;
    }
    return n;
  };
  // The same path is quiet when it succeeds and logged when it is refused. A successful state
  // request is logged, so success alone does not silence an entry.
  EXPECT_EQ(h.post("/api/ping").status, 204);
  EXPECT_EQ(count("/api/ping"), 0);
  EXPECT_EQ(h.call("POST", "/api/ping", {}, std::nullopt, true).status, 401);
  EXPECT_EQ(count("/api/ping"), 1);
  h.get("/api/state");
  EXPECT_EQ(count("/api/state"), 1);
  // Nothing secret in the log: not the token, not the launch code.
  for (auto& r : h.capture->all())
    for (auto& a : r.attrs)
      if (auto* s = std::get_if<std::string>(&a.value)) {
        EXPECT_EQ(s->find(h.token), std::string::npos);
        EXPECT_EQ(s->find(h.srv->bootCode()), std::string::npos);
      }
}

TEST(Guards, KeepAliveServesSeveralRequests) {
  Harness h;
  // All three requests share this connection, each sent after the previous answer was read. A
  // server that closed early, or left stray bytes behind an answer, would fail the next round.
  Conn c(h.port);
  for (int i = 0; i < 3; ++i) {
    c.send("GET /api/state HTTP/1.1\r\nHost: " + h.host() + "\r\nAuthorization: Bearer " + h.token +
           "\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json().as_object().at("loaded"), false);
  }
}

}  // namespace
}  // namespace km::apitest
