// Which loaded scans the real server keeps in its history: an opened scan
// file always (once), the demo only when asked, a live scan of the simulator
// once its datastore file listing has finished; a kept scan opened again is
// the same scan; the retention flags; and the answers for missing scans.
#include <gtest/gtest.h>

#include "demo/demo.hpp"
#include "inventory/scan_writer.hpp"
#include "plus/plus_server.hpp"
#include "unit/stores/temp_dir.hpp"
#include "vsphere/files.hpp"

#ifdef KMSIM_PATH
#include "sim/harness.hpp"
#endif

namespace km::plus {
namespace {

using plus::testing::eventually;
using plus::testing::PlusServer;
using stores::testing::TempDir;
namespace json = boost::json;

json::array keptScans(PlusServer& s) {
  s.history().keeper()->drain();
  return s.json("/api/plus/history").at("scans").as_array();
}

std::string scanFile(const std::string& server, int64_t daysAgo) {
  inventory::Inventory inv = demo::Inventory(base::Time::now().add(-daysAgo * 86400 * base::kSecond));
  inv.Source.Server = server;
  return inventory::EncodeScanFile(inv);
}

TEST(HistoryRoutes, ScanFilesAreKeptOnceAndTheDemoOnlyWhenAsked) {
  TempDir dir;
  PlusServer s(dir / "history.db");
  ASSERT_EQ(s.call("POST", "/api/demo").status, 200);
  EXPECT_TRUE(keptScans(s).empty());
  ASSERT_EQ(s.call("POST", "/api/plus/history/keep").status, 204);
  auto kept = keptScans(s);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("kind"), "demo");

  // The same file twice (made once: its collection time comes from the clock).
  const std::string file = scanFile("vc-a.example", 3);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(s.call("POST", "/api/import", file).status, 200);
  kept = keptScans(s);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].at("server"), "vc-a.example");  // collected three days before the demo
  EXPECT_EQ(kept[1].at("kind"), "imported");

  // Opened again, a kept scan is shown and not kept a second time.
  const std::string demoId = std::to_string(kept[0].at("id").as_int64());
  auto opened = s.call("POST", "/api/plus/history/" + demoId + "/open");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json().at("source").at("kind"), "imported");
  EXPECT_EQ(keptScans(s).size(), 2u);

  ASSERT_EQ(s.call("DELETE", "/api/plus/history/" + demoId).status, 204);
  EXPECT_EQ(keptScans(s).size(), 1u);
  for (auto [method, target] : {std::pair{"DELETE", "/api/plus/history/" + demoId},
                                std::pair{"POST", "/api/plus/history/" + demoId + "/open"},
                                std::pair{"GET", "/api/plus/history/" + demoId + "/file"},
                                std::pair{"GET", "/api/plus/history/" + demoId + "/pdf"},
                                std::pair{"GET", std::string("/api/plus/history/0/file")},
                                std::pair{"DELETE", std::string("/api/plus/history/x1")}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto r = s.call(method, target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(apitest::errorText(r), "No such scan in the history.");
  }
}

TEST(HistoryRoutes, TheRetentionFlagsTakeWholeNumbersOfOneOrMore) {
  TempDir dir;
  {
    PlusServer s(dir / "history.db");
    auto l = s.json("/api/plus/history");
    EXPECT_EQ(l.at("keep"), 100);
    EXPECT_EQ(l.at("keepDays"), 400);
  }
  {
    PlusServer s(dir / "history.db", {}, {"-keep", "2", "-keep-days", "30"});
    for (int64_t daysAgo : {40, 3, 2, 1})
      ASSERT_EQ(s.call("POST", "/api/import", scanFile("vc.example", daysAgo)).status, 200);
    auto kept = keptScans(s);
    ASSERT_EQ(kept.size(), 2u);  // the newest two; the one of 40 days ago not at all
    auto l = s.json("/api/plus/history");
    EXPECT_EQ(l.at("keep"), 2);
    EXPECT_EQ(l.at("keepDays"), 30);
  }
  for (std::string bad : {"-keep=0", "-keep=ten", "-keep-days=-1", "-keep-days=1.5"}) {
    SCOPED_TRACE(bad);
    history::HistoryFeature f;
    base::FlagSet set;
    f.flags(set);
    auto parsed = set.parse({bad});
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message().find("must be a whole number of 1 or more"), std::string::npos)
        << parsed.error().message();
  }
}

TEST(HistoryRoutes, ALiveScanWaitsOnlyForAListingStillToCome) {
  struct Case {
    const char* name;
    std::function<void(inventory::Inventory&)> make;
    bool pending;
  };
  auto notListed = [](inventory::Inventory& inv, std::string_view reason) {
    inv.Files.setAbsent();
    inv.NotCollected.push_back("files");
    inv.NotCollectedReasons["files"] = std::string(reason);
  };
  const std::vector<Case> cases = {
      {"still being listed", [&](auto& inv) { notListed(inv, vsphere::kFilesStillListed); }, true},
      {"listed", [](auto&) {}, false},
      {"not allowed to list", [&](auto& inv) { notListed(inv, "Needs the privilege to browse."); }, false},
      {"nothing to list", [](auto& inv) { inv.Files.setAbsent(); }, false},
      {"saved while listing, opened",
       [&](auto& inv) {
         notListed(inv, vsphere::kFilesStillListed);
         inv.MarkImported();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inventory::Inventory inv = demo::Inventory(base::Time::now());
    inv.Source.Kind = inventory::kSourceLive;
    inv.Files.markFilled();
    c.make(inv);
    EXPECT_EQ(history::listingPending(inv), c.pending);
  }
}

#ifdef KMSIM_PATH
TEST(HistoryRoutes, ALiveScanIsKeptOnceItsFileListingHasFinished) {
  kmtest::Sim sim({"-model", "vpx"});
  ASSERT_TRUE(sim.ready());
  TempDir dir;
  PlusServer s(dir / "history.db");
  json::object form{{"server", sim.server()}, {"username", "admin"}, {"password", "pw"}};
  // The certificate offered, then trusted by its fingerprint.
  ASSERT_EQ(s.call("POST", "/api/connect", json::serialize(form)).status, 502);
  form["fingerprint"] = sim.fingerprint();
  auto connect = s.call("POST", "/api/connect", json::serialize(form));
  ASSERT_TRUE(connect.status == 200 || connect.status == 202) << connect.body;
  ASSERT_TRUE(eventually([&] {
    auto st = s.json("/api/state");
    return st.at("loaded").as_bool() && !st.at("busy").as_bool() && !st.as_object().contains("pending");
  }));
  // One scan: the report before the listing (the same scan without its
  // files) was not kept.
  auto kept = keptScans(s);
  ASSERT_EQ(kept.size(), 1u) << json::serialize(kept);
  EXPECT_EQ(kept[0].at("kind"), "live");
  EXPECT_EQ(kept[0].at("server"), json::value(sim.server()));
  auto file = s.call("GET", "/api/plus/history/" + std::to_string(kept[0].at("id").as_int64()) + "/file");
  ASSERT_EQ(file.status, 200);
  auto scan = json::parse(file.body);
  ASSERT_TRUE(scan.at("files").is_array());
  EXPECT_FALSE(scan.at("files").as_array().empty());
  EXPECT_EQ(s.json("/api/state").at("ext").at("history").at("lastAdded"), kept[0].at("id"));
}
#endif

}  // namespace
}  // namespace km::plus
