#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plus/compare/active.hpp"
#include "plus/compare/comparison.hpp"
#include "plus/compare/fixture.hpp"
#include "plus/compare/pairing.hpp"
#include "plus/compare/views.hpp"
#include "report/build.hpp"

namespace km::plus::compare {
namespace {

using testing::fixture;

// An Identity is written as origin, reference and name. References are matched over all records
// before names are tried. In the last case the later "a" could take the earlier "a" by name, but
// vm-1 has already claimed that record for the later "b". So the later "a" is added, partner {kNo,
// 0}, and the earlier "b" is left over as removed.
TEST(Pairing, ByReferenceThenByName) {
  // The partner and removed lists both hold indexes into the before list, and partner has one
  // entry for each after record. With two earlier and three later records of one reference,
  // partner is {0, 1, kNo}: the third finds nothing left to pair with.
  struct Case {
    const char* what;
    std::vector<Identity> before, after;
    std::vector<size_t> partner;  // per later record; kNone when added
    std::vector<size_t> removed;
  };
  constexpr size_t kNo = Pairing::kNone;
  const Case cases[] = {
      {"renamed: same reference", {{"vc", "vm-1", "a"}}, {{"vc", "vm-1", "b"}}, {0}, {}},
      {"same name, another reference: removed and added",
       {{"vc", "vm-1", "a"}},
       {{"vc", "vm-2", "a"}},
       {kNo},
       {0}},
      {"no reference: by name",
       {{"vc", "", "a"}, {"vc", "", "b"}},
       {{"vc", "", "b"}, {"vc", "", "a"}},
       {1, 0},
       {}},
      {"reference on one side only: by name", {{"vc", "", "a"}}, {{"vc", "vm-9", "a"}}, {0}, {}},
      {"another origin never pairs", {{"vc1", "vm-1", "a"}}, {{"vc2", "vm-1", "a"}}, {kNo}, {0}},
      {"duplicates pair in order",
       {{"vc", "vm-1", "a"}, {"vc", "vm-1", "b"}},
       {{"vc", "vm-1", "c"}, {"vc", "vm-1", "d"}, {"vc", "vm-1", "e"}},
       {0, 1, kNo},
       {}},
      {"a reference match wins over a name match",
       {{"vc", "vm-1", "a"}, {"vc", "", "b"}},
       {{"vc", "", "a"}, {"vc", "vm-1", "b"}},
       {kNo, 0},
       {1}},
  };
  for (const Case& c : cases) {
    Pairing p = pairUp(c.before, c.after);
    EXPECT_EQ(p.partner, c.partner) << c.what;
    EXPECT_EQ(p.removed, c.removed) << c.what;
  }
}

TEST(Compare, FixtureListsExactlyItsChanges) {
  Comparison c = compareScans(fixture("before.json"), fixture("after.json"));
  const std::vector<Change> want = {
      {"VM", "ci01", "changed", "Name", "build01", "ci01"},
      {"VM", "big01", "changed", "vCPU", "2", "4"},
      {"VM", "big01", "changed", "Memory", "4 GiB", "8 GiB"},
      {"VM", "new01", "added", "", "", ""},
      {"VM", "db01", "removed", "", "", ""},
      {"Host", "esx01.lab", "changed", "Version", "7.0.3", "8.0.2"},
      {"Host", "esx01.lab", "changed", "Build", "20036589", "22380479"},
      {"Datastore", "ds01", "changed", "Capacity", "1 TiB", "2 TiB"},
  };
  EXPECT_EQ(c.changes, want);
  const std::vector<FindingChange> findings = {
      {"resolved", report::Tone::Crit, "Runs ESXi 7.0.3, which is out of general support", "esx01.lab", ""},
  };
  EXPECT_EQ(c.findings, findings);
  Counts n = c.counts();
  EXPECT_EQ(n.added, 1);
  EXPECT_EQ(n.removed, 1);
  EXPECT_EQ(n.changed, 4);  // ci01, big01, esx01.lab, ds01
  EXPECT_EQ(n.newFindings, 0);
  EXPECT_EQ(n.resolvedFindings, 1);
  EXPECT_EQ(c.since.rfc3339(), "2026-03-01T08:00:00Z");
}

// Each side is loaded by its own call, so equality has to come from the contents.
TEST(Compare, AScanWithItselfHasNoChanges) {
  for (const char* name : {"before.json", "after.json"}) {
    Comparison c = compareScans(fixture(name), fixture(name));
    EXPECT_TRUE(c.changes.empty()) << name;
    EXPECT_TRUE(c.findings.empty()) << name;
  }
}

// Edits of one copy of the fixture and the changes they give.
TEST(Compare, FieldsAndKinds) {
  using Edit = void (*)(inventory::Inventory&);
  // Edit is a plain function pointer, so the lambdas in the table cannot capture anything and work
  // only on the inventory they are given.
  struct Case {
    const char* what;
    Edit edit;
    std::vector<Change> want;
  };
  // Memory usually reads in GiB, as in the fixture's "4 GiB" to "8 GiB". 4096 and 4097 MiB would
  // look the same that way, so the first case expects both in MiB.
  const Case cases[] = {
      {"values that read alike show exactly",
       [](inventory::Inventory& i) { i.VMs[0].MemoryMB = 4097; },
       {{"VM", "web01", "changed", "Memory", "4096 MiB", "4097 MiB"}}},
      {"usage figures are not compared",
       [](inventory::Inventory& i) {
         // None of these five fields may give a change, among them the VM's current host and
         // address.
         i.VMs[0].CPUUsageMHz = 4000;
         i.VMs[0].PrimaryIP = "10.0.0.9";
         i.VMs[0].Host = "esx02.lab";
         i.Datastores[0].FreeBytes = 1;
         i.Hosts[0].MemUsageMB = 1;
       },
       {}},
      {"a limit set",
       [](inventory::Inventory& i) { i.VMs[0].CPULimitMHz = 2000; },
       {{"VM", "web01", "changed", "CPU limit", "Unlimited", "2000 MHz"}}},
      {"an empty value reads as a dash",
       [](inventory::Inventory& i) { i.Clusters[0].EVCMode = "intel-icelake"; },
       {{"Cluster", "Prod", "changed", "EVC mode", "\u2014", "intel-icelake"}}},
      {"a port group's VLAN",
       [](inventory::Inventory& i) { i.Hosts[0].PortGroups[0].VLAN = 20; },
       {{"Port group", "VM Network on esx01.lab", "changed", "VLAN", "10", "20"}}},
      {"a snapshot taken",
       [](inventory::Inventory& i) {
         // A snapshot is listed as an object of its own, named after itself and its VM, and not as
         // a changed field of web01.
         i.VMs[0].Snapshots.push_back({"before patch", "", base::Time::fromCivil(2026, 3, 1, 7, 0, 0), 0,
                                       false, "poweredOn", true, "", std::nullopt});
       },
       {{"Snapshot", "before patch on web01", "added", "", "", ""}}},
      {"a licence's use",
       [](inventory::Inventory& i) { i.Licenses[0].Used = 4; },
       {{"License", "VMware vSphere 8 Enterprise Plus (\u2022\u2022\u2022\u2022\u2022-4ZK2M)", "changed",
         "Used", "2", "4"}}},
  };
  auto before = fixture("before.json");
  for (const Case& c : cases) {
    // Every case edits its own copy, so edits do not add up and the shared before stays as loaded.
    inventory::Inventory after = *before;
    c.edit(after);
    EXPECT_EQ(compareInventories(*before, after), c.want) << c.what;
  }
}

TEST(Compare, ScansOfAnotherVCenterShareNoObjects) {
  auto before = fixture("before.json");
  inventory::Inventory other = *before;
  // The instance ID alone separates the two scans; the server name and every object reference stay
  // equal.
  other.Source.InstanceID = "another-vcenter";
  auto changes = compareInventories(*before, other);
  for (const Change& c : changes) EXPECT_NE(c.change, "changed") << c.kind << " " << c.name;
  // With no pairs, each object is listed once as removed and once as added, hence the factor of
  // two. The fixture's port group is counted by hand because port groups sit inside hosts and have
  // no list of their own.
  EXPECT_EQ(changes.size(), 2 * (before->VMs.size() + before->Hosts.size() + before->Clusters.size() +
                                 before->Datastores.size() + 1 /* port group */ + before->Licenses.size()));
}

TEST(Compare, FindingsFollowRenamesAndIgnoreMovedNumbers) {
  auto before = std::make_shared<inventory::Inventory>(*fixture("before.json"));
  // ds01 at 12% free (ds-low), build01 with connected media.
  before->Datastores[0].FreeBytes = before->Datastores[0].CapacityBytes / 100 * 12;
  // Connected media gives build01 a finding. It is added before the copy below, so both scans
  // start with it.
  before->VMs[2].Media.push_back({"CD/DVD drive 1", "CD/DVD", "ISO", "[ds01] iso/x.iso", true});
  // Copied after the edits above, so both sides hold the low datastore and the connected media,
  // and only the later edits can make a difference.
  auto after = std::make_shared<inventory::Inventory>(*before);
  // Free space falls from 12% to 11%, so the finding stays although its number moves. It must not
  // be listed as one resolved and one new, and free space is not a compared field either.
  after->Datastores[0].FreeBytes = after->Datastores[0].CapacityBytes / 100 * 11;
  // The rename moves the media finding to another object name. It still has to match the old one,
  // which leaves the Name change as the only difference.
  after->VMs[2].Name = "ci01";
  Comparison c = compareScans(before, after);
  EXPECT_TRUE(c.findings.empty());
  ASSERT_EQ(c.changes.size(), 1u);
  EXPECT_EQ(c.changes[0].field, "Name");

  // The media disconnected: resolved, under the new name.
  after->VMs[2].Media[0].Connected = false;
  c = compareScans(before, after);
  ASSERT_EQ(c.findings.size(), 1u);
  EXPECT_EQ(c.findings[0].change, "resolved");
  // The finding existed only in the earlier scan, so it carries the name the VM had there, not
  // ci01.
  EXPECT_EQ(c.findings[0].object, "build01");
}

TEST(Compare, CombinedScanMatchesTheSingleScanItHolds) {
  auto single = fixture("before.json");
  inventory::Inventory combined = *single;
  // A combined scan names the source on each record, whereas a single scan has it once in Source.
  // Both have to lead to the same origin, or every object would be listed as removed and added.
  const std::string key = combined.Source.OriginKey();
  combined.Sources.push_back(combined.Source);
  for (auto& v : combined.VMs) v.Origin = key;
  for (auto& h : combined.Hosts) h.Origin = key;
  for (auto& c : combined.Clusters) c.Origin = key;
  for (auto& d : combined.Datastores) d.Origin = key;
  for (auto& l : combined.Licenses) l.Origin = key;
  EXPECT_TRUE(compareInventories(*single, combined).empty());
}

TEST(Compare, ViewsJoinTheReport) {
  auto after = fixture("after.json");
  Comparison c = compareScans(fixture("before.json"), after);
  report::Report r = report::Build(after, after->AsOf(base::Time()));
  // Read before the views are added, so the test expects two more whatever number the report
  // starts with.
  size_t builtIn = r.viewCount();
  addViews(r, c);
  ASSERT_EQ(r.viewCount(), builtIn + 2);
  const report::View* changes = r.view("changes");
  ASSERT_NE(changes, nullptr);
  EXPECT_EQ(changes->Label, "Changes");
  EXPECT_EQ(changes->Columns,
            (std::vector<std::string>{"Kind", "Name", "Change", "Field", "Before", "After"}));
  // Rows follow the order of the changes, so row 3 is the added VM new01. The size is asserted
  // first because the checks below index into the rows.
  ASSERT_EQ(changes->Rows.size(), c.changes.size());
  EXPECT_EQ(changes->Rows[3].Cells[2].text(), "added");
  EXPECT_EQ(changes->Rows[3].Cells[2].tone(), report::Tone::Ok);
  // An added object has no field, and the empty value is shown as a dash.
  EXPECT_EQ(changes->Rows[3].Cells[3].text(), "\u2014");
  EXPECT_TRUE(r.RowDetail("changes", 0).has_value());

  const report::View* findings = r.view("findingchanges");
  ASSERT_NE(findings, nullptr);
  EXPECT_EQ(findings->Label, "Findings changes");
  ASSERT_EQ(findings->Rows.size(), 1u);
  std::vector<std::string> cells;
  for (const auto& cell : findings->Rows[0].Cells) cells.emplace_back(cell.text());
  // The tone is spelled out as a severity word in the second column, and the same cell keeps it as
  // its tone.
  EXPECT_EQ(cells, (std::vector<std::string>{"resolved", "Critical", "esx01.lab",
                                             "Runs ESXi 7.0.3, which is out of general support"}));
  EXPECT_EQ(findings->Rows[0].Cells[1].tone(), report::Tone::Crit);
}

TEST(ActiveComparison, AddsTheViewsUntilEnded) {
  auto after = fixture("after.json");
  // Builds a new report for each step, because augment changes the one it is given and views from
  // an earlier step would remain.
  auto build = [&] { return report::Build(after, after->AsOf(base::Time())); };
  auto state = [](const ActiveComparison& a) {
    std::string s;
    base::JsonWriter w(s);
    a.writeState(w);
    return s;
  };
  ActiveComparison active;
  report::Report r = build();
  size_t builtIn = r.viewCount();
  // Without a baseline, augment has to leave the report as it is.
  active.augment(r, *after);
  EXPECT_EQ(r.viewCount(), builtIn);
  EXPECT_EQ(state(active), R"({"active":false})");

  // Only the baseline and its label are given here. The later scan arrives with augment, so the
  // counts in the state are read after that call.
  active.start(std::make_shared<const Baseline>(fixture("before.json")), "before.json");
  r = build();
  active.augment(r, *after);
  EXPECT_NE(r.view("changes"), nullptr);
  EXPECT_NE(r.view("findingchanges"), nullptr);
  EXPECT_EQ(state(active),
            R"({"active":true,"label":"before.json","since":"2026-03-01 08:00 UTC","server":"vc.lab",)"
            R"("added":1,"removed":1,"changed":4,"newFindings":0,"resolvedFindings":1})");

  // The result tells whether a comparison was running, so a second call gives false and does no
  // harm.
  EXPECT_TRUE(active.end());
  EXPECT_FALSE(active.end());
  r = build();
  active.augment(r, *after);
  // Ending affects reports built from now on: the new one passes through augment without gaining
  // the views.
  EXPECT_EQ(r.view("changes"), nullptr);
  EXPECT_EQ(state(active), R"({"active":false})");
}

}  // namespace
}  // namespace km::plus::compare
