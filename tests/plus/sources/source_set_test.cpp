// The report's added sources: what is refused, what a removal takes away,
// and that a failed refresh marks only its own vCenter.
#include "plus/sources/source_set.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "demo/demo.hpp"
#include "inventory/scan_writer.hpp"

namespace km::plus::sources {
namespace {

const base::Time kNow = base::Time::unix(1732095000);

edition::InventoryPtr estate(const std::string& server, const std::string& instance, size_t vms = 0) {
  auto inv = std::make_shared<inventory::Inventory>(demo::Inventory(kNow));
  inv->Source.Server = server;
  inv->Source.InstanceID = instance;
  if (vms) inv->VMs.resize(vms);
  return inv;
}

// A vCenter whose next scans are given by the test.
class ScriptedSession final : public edition::Session {
 public:
  explicit ScriptedSession(std::string server) : server_(std::move(server)) {}
  std::vector<base::Result<edition::InventoryPtr>> next;
  int logouts = 0;

  base::Status logout(const base::Context&) override {
    ++logouts;
    return {};
  }
  base::Result<edition::ScanResult> scan(const base::Context&) override {
    auto r = next.front();
    next.erase(next.begin());
    if (!r) return base::fail(r.error());
    return edition::ScanResult{*r, nullptr};
  }
  std::string server() const override { return server_; }

 private:
  std::string server_;
};

std::vector<std::string> servers(const SourceSet& set, const edition::InventoryPtr& loaded) {
  std::vector<std::string> out;
  for (const SourceInfo& s : set.list(loaded))
    out.push_back(s.server + (s.note.empty() ? "" : " (" + s.note + ")"));
  return out;
}

TEST(SourceSet, AddsRefusesAndRemoves) {
  SourceSet set{log::Logger()};
  const auto loaded = estate("vc-a", "uuid-a");
  EXPECT_EQ(set.combine(loaded), nullptr);  // nothing added: the core's own report

  auto b = std::make_shared<ScriptedSession>("vc-b");
  ASSERT_TRUE(set.add(loaded, split(*estate("vc-b", "uuid-b")).front(), b));
  // The same instance under another name, and the loaded vCenter itself.
  auto again = set.add(loaded, split(*estate("vc-b.example", "uuid-b")).front(), nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "vc-b.example has the instance UUID of vc-b, already in this report: it is the same vCenter, or "
            "a copy of it.");
  EXPECT_FALSE(set.add(loaded, split(*estate("vc-a", "uuid-a")).front(), nullptr));
  EXPECT_TRUE(set.hasServer(loaded, " VC-B "));

  auto shown = set.combine(loaded);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->Sources.size(), 2u);
  auto rep = set.combinedReport(shown, kNow);
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->view("source")->Rows.size(), 24u);
  EXPECT_EQ(set.combinedReport(loaded, kNow), nullptr);  // not what combine gave

  // Removing the loaded vCenter hides it; the last one cannot go.
  ASSERT_TRUE(set.remove(loaded, "uuid-a"));
  EXPECT_EQ(servers(set, loaded), std::vector<std::string>{"vc-b"});
  auto last = set.remove(loaded, "uuid-b");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "The report needs at least one source.");
  EXPECT_FALSE(set.remove(loaded, "uuid-x"));

  // A saved scan file brings all its sources, or none of them.
  SourceSet files{log::Logger()};
  std::vector<Part> two{split(*estate("vc-c", "uuid-c")).front(), split(*estate("vc-d", "uuid-d")).front()};
  // A combined scan file loaded alone is shown as it was exported.
  auto pair = std::make_shared<const inventory::Inventory>(*combine(two));
  auto reopened = files.combine(pair);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(inventory::EncodeScanFile(*reopened), inventory::EncodeScanFile(*pair));
  EXPECT_EQ(files.combinedReport(reopened, kNow)->view("source")->Lead->Values.size(), 2u);
  ASSERT_TRUE(files.addScan(loaded, *combine(two)));
  EXPECT_EQ(servers(files, loaded), (std::vector<std::string>{"vc-a", "vc-c", "vc-d"}));
  EXPECT_FALSE(files.addScan(loaded, *combine(two)));
  EXPECT_EQ(files.list(loaded).size(), 3u);

  set.clear(base::Context::background());
  EXPECT_EQ(b->logouts, 1);
}

TEST(SourceSet, ALoadedVCenterRemovedAndAddedAgainShowsItsNewScan) {
  SourceSet set{log::Logger()};
  const auto loaded = estate("vc-a", "uuid-a");
  ASSERT_TRUE(set.add(loaded, split(*estate("vc-b", "uuid-b")).front(), nullptr));
  ASSERT_TRUE(set.remove(loaded, "uuid-a"));
  // Added again through the connect form: its new scan, with its session.
  auto a = std::make_shared<ScriptedSession>("vc-a");
  ASSERT_TRUE(set.add(loaded, split(*estate("vc-a", "uuid-a", 4)).front(), a));
  EXPECT_FALSE(set.add(loaded, split(*estate("vc-a", "uuid-a", 5)).front(), nullptr));
  auto list = set.list(loaded);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].server, "vc-a");
  EXPECT_EQ(list[1].vms, 4);
  EXPECT_TRUE(list[1].live);
  EXPECT_FALSE(list[1].primary);
  EXPECT_EQ(set.combine(loaded)->VMs.size(), 4 + estate("vc-b", "uuid-b")->VMs.size());
  // A refresh rescans it.
  a->next.push_back(estate("vc-a", "uuid-a", 6));
  set.rescan(base::Context::background());
  EXPECT_EQ(set.list(loaded)[1].vms, 6);
  // Removed once more, it goes with its session, and the old scan stays hidden.
  ASSERT_TRUE(set.remove(loaded, "uuid-a"));
  EXPECT_EQ(a->logouts, 1);
  EXPECT_EQ(servers(set, loaded), std::vector<std::string>{"vc-b"});
}

// Hours and minutes as the notes give them, in this machine's zone.
std::string clock(const base::Time& t) {
  base::Civil c = t.local().civil();
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

TEST(SourceSet, AFailedRefreshMarksOnlyItsOwnVCenter) {
  SourceSet set{log::Logger()};
  const base::Time failedAt = kNow.add(14 * base::kMinute);
  set.useClock([&] { return failedAt; });
  set.useReason([](const base::Error& e) { return "in plain words: " + e.message(); });
  const auto loaded = estate("vc-a", "uuid-a");
  auto b = std::make_shared<ScriptedSession>("vc-b");
  auto c = std::make_shared<ScriptedSession>("vc-c");
  ASSERT_TRUE(set.add(loaded, split(*estate("vc-b", "uuid-b")).front(), b));
  ASSERT_TRUE(set.add(loaded, split(*estate("vc-c", "uuid-c")).front(), c));
  b->next.push_back(base::fail("the vCenter session has expired"));
  c->next.push_back(estate("vc-c", "uuid-c", 3));
  set.rescan(base::Context::background());
  const std::string note = "Could not be reached at " + clock(failedAt) +
                           ": in plain words: the vCenter session has expired. Showing the scan of " +
                           clock(kNow) + ".";
  EXPECT_EQ(servers(set, loaded), (std::vector<std::string>{"vc-a", "vc-b (" + note + ")", "vc-c"}));
  const auto list = set.list(loaded);
  ASSERT_TRUE(list[1].failure);
  EXPECT_EQ(list[1].failedAt, failedAt);
  EXPECT_FALSE(list[2].failure);
  EXPECT_EQ(list[2].vms, 3);
  EXPECT_GT(list[1].vms, 3);  // keeps its last data
  EXPECT_TRUE(list[1].live);
  EXPECT_FALSE(list[0].live);

  // Another instance behind the same name is not slipped in under the old key.
  b->next.push_back(estate("vc-b", "uuid-b", 2));
  c->next.push_back(estate("vc-c", "uuid-other"));
  set.rescan(base::Context::background());
  EXPECT_EQ(set.list(loaded)[1].note, "");  // back to good
  EXPECT_EQ(set.list(loaded)[1].vms, 2);
  EXPECT_EQ(set.list(loaded)[2].note, "Refresh failed: the server now reports another vCenter instance.");

  // The loaded vCenter's own failure marks it while that scan stays loaded.
  set.markLoaded(loaded, base::Error("Connection refused"));
  EXPECT_EQ(set.list(loaded)[0].note, "Could not be reached at " + clock(failedAt) +
                                          ": in plain words: Connection refused. Showing the scan of " +
                                          clock(kNow) + ".");
  EXPECT_EQ(set.list(estate("vc-a", "uuid-a"))[0].note, "");  // another scan of it loaded since
  set.markLoaded(loaded, std::nullopt);
  EXPECT_EQ(set.list(loaded)[0].note, "");
}

}  // namespace
}  // namespace km::plus::sources
