// The API document of the Plus program with every feature of the edition:
// every route of its routers, its own routes among them, and both security
// schemes, the link mode's in use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "api/harness.hpp"
#include "api/openapi_walk.hpp"
#include "base/flags.hpp"
#include "plus/extension.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus {
namespace {

TEST(PlusOpenApi, TheDocumentDescribesEveryRouteOfTheEdition) {
  stores::testing::TempDir home;
  // The history goes into the test's own folders.
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  auto ext = std::make_shared<Extension>();
  base::FlagSet flags;
  ext->flags(flags);
  ASSERT_TRUE(flags.parse({}));
  {
    apitest::Harness h([ext](server::Config& c) { c.edition = edition::Edition{"Plus", ext}; });
    auto doc = apitest::expectEveryRouteDescribed(h);
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(doc.at("info").at("title"), "Kestrelmark Plus API");
    const auto& paths = doc.at("paths").as_object();
    for (const char* path :
         {"/api/plus/history", "/api/plus/history/{id}/file", "/api/plus/compare", "/api/plus/sources",
          "/api/plus/schedules/{id}/run", "/api/plus/report/pdf", "/api/plus/history/{id}/pdf"})
      EXPECT_TRUE(paths.contains(path)) << path;
    EXPECT_EQ(paths.at("/api/plus/history/{id}").at("delete").at("tags").at(0), "history");
    const auto& schemes = doc.at("components").at("securitySchemes").as_object();
    EXPECT_TRUE(schemes.contains("privateToken"));
    EXPECT_TRUE(schemes.contains("signIn"));
    EXPECT_EQ(boost::json::serialize(doc.at("security")), R"([{"privateToken":[]}])");
    h.srv->shutdown(base::Context::background());
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace km::plus
