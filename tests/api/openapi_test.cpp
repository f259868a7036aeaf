// The API document of the Base program: every route the routers hold, the
// link mode's security scheme, open routes marked open, and a description
// that cannot name a schema it lacks.
#include "server/openapi.hpp"

#include <gtest/gtest.h>

#include "api/harness.hpp"
#include "api/openapi_walk.hpp"

namespace km::apitest {
namespace {

TEST(OpenApi, TheDocumentDescribesEveryRoute) {
  Harness h;
  auto doc = expectEveryRouteDescribed(h);
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  EXPECT_EQ(doc.at("info").at("title"), "Kestrelmark Base API");
  EXPECT_EQ(boost::json::serialize(doc.at("security")), R"([{"privateToken":[]}])");
  const auto& schemes = doc.at("components").at("securitySchemes").as_object();
  EXPECT_TRUE(schemes.contains("privateToken"));
  EXPECT_FALSE(schemes.contains("signIn")) << "Base has no network mode";
  const auto& paths = doc.at("paths").as_object();
  EXPECT_FALSE(paths.contains("/api/login"));
  EXPECT_EQ(boost::json::serialize(paths.at("/api/session").at("post").at("security")), "[]");
  EXPECT_FALSE(paths.at("/api/state").at("get").as_object().contains("security"));

  // Needs the token like every other API route.
  EXPECT_EQ(h.call("GET", "/api/openapi.json", {"Authorization: Bearer wrong"}).status, 401);
}

TEST(OpenApi, ADescriptionThatCannotBeReadIsRefused) {
  auto made = [](const std::string& schema, const std::string& component = R"({"type":"string"})") {
    server::Router r;
    r.schema("Thing", component);
    r.handle("GET /api/thing/{id}", {.summary = "a thing", .answers = {{200, "it", schema}}},
             [](server::http::ResponseWriter&, server::http::Request&) {});
    return server::openApiDocument({"T", "v1", "d"}, {&r});
  };
  EXPECT_TRUE(made(server::schemaRef("Thing")));
  struct Case {
    std::string schema, component, says;
  } cases[] = {
      {"{\"type\":", R"({"type":"string"})", "is not a JSON object"},
      {server::schemaRef("Other"), R"({"type":"string"})", "no schema Other"},
      {server::schemaRef("Thing"), R"({"$ref":"#/components/schemas/Gone"})", "no schema Gone"},
      {"[1]", R"({"type":"string"})", "is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto doc = made(c.schema, c.component);
    ASSERT_FALSE(doc) << c.schema;
    EXPECT_NE(doc.error().message().find(c.says), std::string::npos) << doc.error().message();
  }
  server::Router twice;
  server::Endpoint e{.summary = "x", .answers = {{200, "x"}, {200, "y"}}};
  twice.handle("GET /api/x", e, [](server::http::ResponseWriter&, server::http::Request&) {});
  EXPECT_FALSE(server::openApiDocument({"T", "v1", "d"}, {&twice}));
  server::Router stray;
  stray.handle("GET /api/x", {.summary = "x", .params = {{"id", "not in the path"}}, .answers = {{200, "x"}}},
               [](server::http::ResponseWriter&, server::http::Request&) {});
  EXPECT_FALSE(server::openApiDocument({"T", "v1", "d"}, {&stray}));
}

TEST(OpenApiDeathTest, ARouteOfTheApiCannotGoUndescribed) {
  server::Router r;
  auto none = [](server::http::ResponseWriter&, server::http::Request&) {};
  EXPECT_DEATH(r.handleOther("GET /api/secret", none), "needs its description");
  EXPECT_DEATH(r.handle("/api/", {.summary = "x", .answers = {{200, "x"}}}, none), "needs a method");
}

}  // namespace
}  // namespace km::apitest
