// Several vCenters in one report: two estates that share every host,
// cluster and datastore name must stay apart, view by view and detail by
// detail, and a combined scan file must open again as the same report.
#include "plus/sources/combine.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "demo/demo.hpp"
#include "inventory/decode.hpp"
#include "inventory/scan_writer.hpp"
#include "report/build.hpp"
#include "report/overview.hpp"

namespace km::plus::sources {
namespace {

const base::Time kNow = base::Time::unix(1732095000);

// The demo estate as another vCenter: same names throughout, its own
// server and instance.
Part estate(const std::string& server, const std::string& instance) {
  auto inv = std::make_shared<inventory::Inventory>(demo::Inventory(kNow));
  inv->Source.Server = server;
  inv->Source.InstanceID = instance;
  return split(*inv).front();
}

std::string text(const std::vector<report::Section>& detail) {
  std::string out;
  base::JsonWriter w(out);
  report::writeJSON(w, detail);
  return out;
}

std::vector<std::string> cells(const report::Row& r) {
  std::vector<std::string> out;
  for (const report::Cell& c : r.Cells) out.emplace_back(c.text());
  return out;
}

TEST(Sources, CombinedViewsAreEachScanAloneUnderTheirVCenter) {
  std::vector<Part> parts{estate("vc-a", "uuid-a"), estate("vc-b", "uuid-b")};
  auto combined = std::make_shared<const inventory::Inventory>(*combine(parts));
  ASSERT_TRUE(combined->checkOrigins());
  ASSERT_EQ(combined->Sources.size(), 2u);
  EXPECT_EQ(combined->Source.Server, "vc-a, vc-b");

  const report::Report alone = report::Build(demo::Inventory(kNow), kNow);
  const report::Report both = combinedReport(parts, combined, kNow);
  ASSERT_EQ(both.viewCount(), alone.viewCount());
  for (size_t j = 0; j < alone.viewCount(); ++j) {
    const report::View& a = alone.viewAt(j);
    const report::View& v = both.viewAt(j);
    SCOPED_TRACE(a.ID);
    ASSERT_EQ(v.Rows.size(), 2 * a.Rows.size());
    ASSERT_TRUE(v.Lead);
    EXPECT_EQ(v.Header().front(), "vCenter");
    const size_t n = a.Rows.size();
    for (size_t i = 0; i < v.Rows.size(); ++i) {
      const report::Row& want = a.Rows[i % n];
      if (a.ID != "source") {
        EXPECT_EQ(cells(v.Rows[i]), cells(want)) << "row " << i;
        EXPECT_EQ(text(v.Rows[i].Detail()), text(want.Detail())) << "row " << i;
      }
      EXPECT_EQ(v.Lead->at(static_cast<int64_t>(i)).text(), i < n ? "vc-a" : "vc-b");
    }
    // Texts a filter finds but the table does not show (the VMs' addresses)
    // come along with their rows.
    if (a.Hidden.empty()) {
      EXPECT_TRUE(v.Hidden.empty());
    } else {
      ASSERT_EQ(v.Hidden.size(), v.Rows.size());
      for (size_t i = 0; i < v.Hidden.size(); ++i) EXPECT_EQ(v.Hidden[i], a.Hidden[i % n]) << "row " << i;
    }
  }
  // The source view lists each vCenter with its own facts and counts.
  const report::View* src = both.view("source");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->Rows[0].Cells[1].text(), "vc-a");
  EXPECT_EQ(src->Rows[12].Cells[1].text(), "vc-b");
  EXPECT_EQ(src->Rows[7].Cells[1].text(), "uuid-a");
  EXPECT_EQ(src->Rows[11].Cells[1].text(), alone.view("source")->Rows[11].Cells[1].text());

  // The Overview counts both estates, never one host's VMs twice.
  const report::Overview& o = *both.Overview;
  const report::Overview& one = *alone.Overview;
  EXPECT_EQ(o.server, "vc-a, vc-b");
  EXPECT_EQ(o.findings, 2 * one.findings);
  ASSERT_TRUE(o.clusters && one.clusters);
  EXPECT_EQ(o.clusters->size(), 2 * one.clusters->size());
  EXPECT_EQ(o.dashboard.hostLoad.size(), 2 * one.dashboard.hostLoad.size());
}

TEST(Sources, TheCoreReportOfACombinedInventoryKeepsHostsApart) {
  // The Base edition opens a combined scan file with its own build: a host
  // name in both vCenters still counts only its own VMs.
  std::vector<Part> parts{estate("vc-a", "uuid-a"), estate("vc-b", "uuid-b")};
  const report::Report alone = report::Build(demo::Inventory(kNow), kNow);
  const report::Report base = report::Build(*combine(parts), kNow);
  for (const char* id : {"hosts", "datastores", "clusters", "hwversion", "portgroups"}) {
    SCOPED_TRACE(id);
    const report::View* a = alone.view(id);
    const report::View* b = base.view(id);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b->Rows.size(), 2 * a->Rows.size());
    std::multiset<std::vector<std::string>> want, got;
    for (const auto& r : a->Rows) want.insert(cells(r)), want.insert(cells(r));
    for (const auto& r : b->Rows) got.insert(cells(r));
    EXPECT_EQ(got, want);
  }
}

TEST(Sources, RefusesTheSameVCenterTwiceAndMoreThanTen) {
  std::vector<Part> same{estate("vc-a", "uuid-a"), estate("vc-a2", "uuid-a")};
  auto twice = combine(same);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "vc-a2 has the instance UUID of vc-a, already in this report: it is the same vCenter, or a copy "
            "of it.");

  // Without an instance UUID the server name is the key.
  std::vector<Part> byName{estate("vc-a", ""), estate("vc-a", "")};
  EXPECT_FALSE(combine(byName));

  std::vector<Part> many;
  for (int i = 0; i < 11; ++i) many.push_back(estate("vc-" + std::to_string(i), "u" + std::to_string(i)));
  auto eleven = combine(many);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), "Up to 10 vCenters fit in one report; remove one first.");
  many.pop_back();
  EXPECT_TRUE(combine(many));
}

TEST(Sources, ACombinedScanFileSplitsBackIntoTheSameReport) {
  auto a = std::make_shared<inventory::Inventory>(*estate("vc-a", "uuid-a"));
  a->NotCollected = {"dvswitch"};
  a->NotCollectedReasons["dvswitch"] = "No permission.";
  std::vector<Part> parts{a, estate("vc-b", "")};
  const inventory::Inventory combined = *combine(parts);
  EXPECT_EQ(combined.NotCollectedReasons.at("dvswitch"), "vc-a: No permission.");

  const std::string file = inventory::EncodeScanFile(combined);
  auto read = inventory::Decode(file);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->Check());
  std::vector<Part> again = split(*read);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]->NotCollected.size(), 1u);
  EXPECT_EQ(again[0]->NotCollectedReasons.at("dvswitch"), "No permission.");
  EXPECT_TRUE(again[1]->NotCollected.empty());
  EXPECT_EQ(again[1]->Source.OriginKey(), "vc-b");
  EXPECT_EQ(inventory::EncodeScanFile(*combine(again)), file);

  // Scan files combine the same way, whether combined already or not.
  std::vector<inventory::Inventory> files{*read, *estate("vc-c", "uuid-c")};
  auto all = combineAll(files);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Sources.size(), 3u);
  EXPECT_EQ(combineAll(std::span(files).first(1))->Sources.size(), 2u);

  // A combined inventory plus one more source flattens into three.
  std::vector<Part> three = again;
  three.push_back(estate("vc-c", "uuid-c"));
  auto more = combine(three);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->Sources.size(), 3u);
  EXPECT_EQ(more->VMs.size(), 3 * a->VMs.size());
  EXPECT_TRUE(more->checkOrigins());
}

}  // namespace
}  // namespace km::plus::sources
