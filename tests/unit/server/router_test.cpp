#include "server/router.hpp"

#include <gtest/gtest.h>

namespace km::server {
namespace {

// Matches and runs the handler, then returns what it wrote, or "none" without a match. With id
// given, it also receives the path values id and n joined by a bar, read after the match.
std::string route(const Router& r, std::string method, std::string target, std::string* id = nullptr) {
  auto req = http::Request::make(method, target);
  const http::Handler* h = r.match(req);
  if (!h) return "none";
  http::Recorder w;
  (*h)(w, req);
  if (id) *id = std::string(req.pathValue("id")) + "|" + std::string(req.pathValue("n"));
  return w.body();
}

TEST(Router, MostSpecificWins) {
  Router r;
  auto named = [](std::string name) {
    // A failed write shows in what the test's client reads.
    return [name](http::ResponseWriter& w, http::Request&) { (void)w.write(name); };
  };
  const Endpoint doc{.summary = "a route", .answers = {{200, "its answer"}}};
  r.handle("GET /api/state", doc, named("state"));
  r.handle("GET /api/views/{id}", doc, named("view"));
  r.handle("GET /api/views/{id}/rows/{n}", doc, named("row"));
  r.handle("GET /api/views/special", doc, named("special"));
  r.handleOther("/api/", named("catchall"));
  r.handleOther("GET /{$}", named("index"));
  r.handleOther("/", named("files"));
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"GET", "/api/state", "state"},
      {"HEAD", "/api/state", "state"},
      {"POST", "/api/state", "catchall"},
      {"GET", "/api/state/", "catchall"},
      {"GET", "/api/views/vms", "view"},
      {"GET", "/api/views/special", "special"},
      {"GET", "/api/views/vms/rows/3?rev=1", "row"},
      {"GET", "/api/views/", "catchall"},
      {"GET", "/api/views/vms/rows", "catchall"},
      {"GET", "/api", "files"},
      {"GET", "/", "index"},
      {"POST", "/", "files"},
      {"GET", "/app.js", "files"},
      {"GET", "/api/a/b/c", "catchall"},
  };
  for (const auto& c : cases) EXPECT_EQ(route(r, c.method, c.target), c.want) << c.method << " " << c.target;
  std::string values;
  route(r, "GET", "/api/views/a%2Fb/rows/12", &values);
  EXPECT_EQ(values, "a/b|12");
}

TEST(Router, NothingMatches) {
  Router r;
  r.handle("POST /api/session", {.summary = "a route", .answers = {{204, "done"}}},
           [](http::ResponseWriter&, http::Request&) {});
  auto req = http::Request::make("GET", "/api/session");
  EXPECT_EQ(r.match(req), nullptr);
  http::Recorder w;
  r.serve(w, req);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST(Http, Unescape) {
  // The flag turns a plus into a space, and %20 is decoded either way.
  EXPECT_EQ(http::unescape("a%20b+c", true), "a b c");
  EXPECT_EQ(http::unescape("a%20b+c", false), "a b+c");
  // Broken escapes stay as they are: "zz" is not hexadecimal and "%4" is too short.
  EXPECT_EQ(http::unescape("%zz%4", false), "%zz%4");
}

TEST(Http, QueryParameters) {
  auto r = http::Request::make("GET", "/x?rev=1&rev=2&after=%31&flag&empty=");
  // The first of several equal names wins.
  EXPECT_EQ(r.query("rev"), "1");
  EXPECT_EQ(r.query("after"), "1");
  // A name counts as present with or without an equals sign or a value.
  EXPECT_TRUE(r.hasQuery("flag"));
  EXPECT_TRUE(r.hasQuery("empty"));
  EXPECT_FALSE(r.hasQuery("missing"));
  EXPECT_EQ(r.path(), "/x");
}

TEST(Http, BodyLimit) {
  auto r = http::Request::make("POST", "/x", {}, "12345");
  r.limitBody(5);
  char buf[16];
  auto n = r.read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  auto end = r.read(buf, sizeof buf);  // exactly at the limit: the end, not an error
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  auto over = http::Request::make("POST", "/x", {}, "123456");
  over.limitBody(5);
  EXPECT_FALSE(over.read(buf, sizeof buf));  // the sixth byte is read at once, past the limit
  auto err = over.read(buf, sizeof buf);
  ASSERT_FALSE(err);
  EXPECT_TRUE(base::is(err.error(), http::errBodyTooLarge));
}

}  // namespace
}  // namespace km::server
