// The demo estate carries planted conditions so that every view, finding and
// overview figure has something to show. These tests build the demo report
// and check that each of them reaches the cells, the findings and the
// Overview the user sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "demo/demo.hpp"
#include "report/build.hpp"
#include "report/findings.hpp"
#include "report/overview.hpp"

namespace km::report {
namespace {

// 2024-11-20T09:30:00Z, away from any daylight-saving change.
const base::Time kNow = base::Time::unix(1732095000);

// The report is built on the first call and then shared by all tests, which only read it. The demo
// inventory and the report use the same kNow, so every age and expiry date in the expected values
// stays fixed.
const Report& demoReport() {
  static const Report r = Build(demo::Inventory(kNow), kNow);
  return r;
}

// Host rows show names with the demo domain, while VM, cluster and datastore rows are looked up by
// their short names. Host keys in the tables below therefore go through this helper.
std::string fq(std::string_view shortName) { return std::string(shortName) + demo::kDomain; }

// The first row of a view whose leading cells read `key`, or nullptr.
const Row* findRow(const View& v, const std::vector<std::string>& key) {
  for (const Row& r : v.Rows) {
    // The size check comes first so that a row with fewer cells than the key is skipped and never
    // read past its end.
    bool match = r.Cells.size() >= key.size();
    for (size_t i = 0; match && i < key.size(); ++i) match = r.Cells[i].text() == key[i];
    // Rows are tried in view order and the first match wins, so a key must be long enough to be
    // unique where it matters. The pointer refers into the view and stays valid as long as the
    // report does.
    if (match) return &r;
  }
  return nullptr;
}

TEST(DemoReport, StoriesShowInTheViews) {
  const Report& r = demoReport();
  // One expected cell: the key finds the row, the column heading finds the cell, and both text and
  // tone are compared.
  struct Case {
    std::string view;
    std::vector<std::string> key;  // leading cells that pick the row
    // Matched against the headings of the view, so moving a column does not break a case but
    // renaming it does.
    std::string column;
    std::string text;
    // Tone::None is checked like the others: it states that the cell must not be highlighted.
    Tone tone;
  };
  // Values follow from kNow, 2024-11-20. The licence that ends on 2025-01-19, for example, has 10
  // + 31 + 19 = 60 days left, inside the 90 days that raise a finding. Some keys need two cells
  // because one VM has several rows, such as the two snapshots of app-erp-01. Changing the demo
  // estate or a threshold means updating the matching entries here and in the attention list
  // below.
  const std::vector<Case> cases = {
      // Snapshots: old and large, aging, fresh.
      {"snapshots", {"file-01", "backup-temp"}, "Age", "34 days", Tone::Crit},
      {"snapshots", {"file-01", "backup-temp"}, "Size", "1.1 TiB", Tone::None},
      {"snapshots", {"sql-prod-01", "Before CU14 patch"}, "Age", "79 days", Tone::Crit},
      {"snapshots", {"app-erp-01", "pre-upgrade"}, "Age", "40 days", Tone::Crit},
      {"snapshots", {"app-erp-01", "post-upgrade-check"}, "Age", "12 days", Tone::Warn},
      {"snapshots", {"web-prod-02", "test"}, "Age", "2 days", Tone::Ok},
      // VMware Tools: not running, needing an upgrade, outdated, missing.
      {"tools", {"file-01"}, "Status", "Not running", Tone::Crit},
      {"tools", {"sql-prod-01"}, "Status", "Upgrade available", Tone::Warn},
      {"tools", {"old-crm-01"}, "Status", "Outdated", Tone::Warn},
      {"tools", {"build-agent-07"}, "Status", "Not installed", Tone::Muted},
      {"tools", {"vdi-gold"}, "Status", "Current", Tone::Ok},
      // Connected media and the USB passthrough device.
      {"media", {"web-prod-02"}, "Connected", "Yes", Tone::Warn},
      {"media", {"app-erp-01"}, "Connected", "Yes", Tone::Warn},
      {"media", {"old-crm-01", "USB 1"}, "Type", "Passthrough", Tone::None},
      {"media", {"old-crm-01", "USB 1"}, "Connected", "No", Tone::Muted},
      // Reservations and limits.
      {"cpu", {"sql-prod-01"}, "Reservation", "4000 MHz", Tone::None},
      {"cpu", {"build-agent-07"}, "Limit", "2000 MHz", Tone::Warn},
      {"memory", {"sql-prod-01"}, "Reservation", "128 GiB", Tone::None},
      {"pools", {"Dev/Dev-Sandbox"}, "CPU limit", "20 GHz", Tone::Warn},
      {"pools", {"Prod-A/Production-High"}, "Mem reservation", "64 GiB", Tone::None},
      // Ballooning and swapping.
      {"memory", {"app-erp-01"}, "Ballooned", "6 GiB", Tone::Warn},
      {"memory", {"file-01"}, "Swapped", "1.2 GiB", Tone::Crit},
      // Old hardware version on a 7.0.3 host, legacy adapter.
      {"hwversion", {"old-crm-01"}, "Host max", "vmx-19", Tone::None},
      {"hwversion", {"old-crm-01"}, "Upgrade", "8 versions behind", Tone::Warn},
      {"hwversion", {"sql-prod-01"}, "Upgrade", "Available", Tone::Muted},
      {"nics", {"old-crm-01"}, "Type", "E1000", Tone::Warn},
      // Full guest drives.
      {"partitions", {"sql-prod-01", "L:\\"}, "Free %", "4.2%", Tone::Crit},
      {"partitions", {"file-01", "D:\\"}, "Free %", "7.5%", Tone::Warn},
      // Forgotten powered-off VMs.
      {"poweredoff", {"old-crm-01"}, "Last config change", "2023-03-26", Tone::Warn},
      {"poweredoff", {"vdi-gold"}, "Annotation", "Golden image \u2014 convert to template?", Tone::None},
      {"poweredoff", {"build-agent-07"}, "Power", "Off", Tone::Muted},
      // Hosts: the old, long-running one with a slow NIC, maintenance,
      // unsupported releases.
      {"hosts", {fq("esx07")}, "Uptime", "418 days", Tone::Warn},
      {"hosts", {fq("esx18")}, "State", "Maintenance", Tone::Warn},
      {"builds", {fq("esx07")}, "Build", "21495797", Tone::None},
      {"builds", {fq("esx14")}, "Status", "Out of support", Tone::Crit},
      {"builds", {fq("esx15")}, "Status", "Out of support", Tone::Crit},
      {"builds", {fq("esx13")}, "Status", "Supported", Tone::Ok},
      {"hostnics", {fq("esx07"), "vmnic1"}, "Speed", "1 Gb/s", Tone::Warn},
      {"hostnics", {fq("esx07"), "vmnic1"}, "Driver", "ntg3", Tone::None},
      {"hostnics", {fq("esx01"), "vmnic0"}, "Speed", "25 Gb/s", Tone::None},
      {"vmk", {fq("esx07"), "vmk1"}, "MTU", "1500", Tone::None},
      // Storage paths: dead, and a single active path under MRU.
      {"multipath", {fq("esx08"), "ds-prod-ssd-02"}, "State", "2 dead paths", Tone::Crit},
      {"multipath", {fq("esx07"), "ds-prod-ssd-01"}, "State", "1 of 4 active", Tone::Ok},
      {"multipath", {fq("esx07"), "ds-prod-ssd-01"}, "Policy", "VMW_PSP_MRU", Tone::None},
      // Network: promiscuous mode and a VLAN that differs on one host.
      {"vswitch", {fq("esx15"), "vSwitch0"}, "Promiscuous", "Accept", Tone::Warn},
      {"vswitch", {fq("esx14"), "vSwitch0"}, "Promiscuous", "Reject", Tone::Ok},
      {"portgroups", {fq("esx15"), "VM Network"}, "VLAN", "11 (differs across hosts)", Tone::Warn},
      {"portgroups", {fq("esx13"), "VM Network"}, "VLAN", "10 (differs across hosts)", Tone::Warn},
      {"portgroups", {fq("esx13"), "Storage"}, "VLAN", "300", Tone::None},
      {"dvport", {"PG-Trunk-Lab"}, "VLAN", "1000-1099", Tone::None},
      // Datastores: under 10 % free and overprovisioned, under 15 % free.
      {"datastores", {"ds-prod-ssd-01"}, "Free %", "7.9%", Tone::Crit},
      {"datastores", {"ds-prod-ssd-01"}, "Provisioned", "24 TiB", Tone::Warn},
      {"datastores", {"ds-prod-ssd-01"}, "VMs", "20", Tone::None},
      {"datastores", {"ds-prod-ssd-02"}, "Free %", "13.5%", Tone::Warn},
      {"datastores", {"ds-dev-01"}, "VMs", "16", Tone::None},
      // Clusters: manual DRS, Dev without HA and EVC.
      {"clusters", {"Prod-B"}, "DRS", "Manual", Tone::Warn},
      {"clusters", {"Prod-A"}, "DRS", "Fully automated", Tone::Ok},
      {"clusters", {"Dev"}, "HA", "Disabled", Tone::Muted},
      {"clusters", {"Dev"}, "EVC mode", "Disabled", Tone::None},
      {"clusters", {"Prod-A"}, "VMs", "20", Tone::None},
      // Licences: one expiring in 60 calendar days.
      {"licenses", {"vSAN 8 Enterprise"}, "Expires", "2025-01-19", Tone::Warn},
      {"licenses", {"vSphere 8 Enterprise Plus"}, "Expires", "Never", Tone::None},
      {"licenses", {"vSphere 8 Enterprise Plus"}, "Used", "36 CPUs", Tone::None},
      // Orphaned files.
      {"orphans",
       {"ds-dev-01", "lab/web-old-000001.vmdk"},
       "Reason",
       "Snapshot delta without a parent VM",
       Tone::None},
      {"files", {"ds-prod-nl-01", "file-01/file-01-000001.vmdk"}, "Type", "Snapshot delta", Tone::Warn},
      // The template is listed but never counted.
      {"vms", {"tpl-ubuntu-24.04"}, "Power", "Template", Tone::Muted},
      {"source", {"VMs / hosts / datastores"}, "Value", "45 / 18 / 5", Tone::None},
      {"source", {"Collection time"}, "Value", "38s", Tone::None},
  };
  for (const Case& c : cases) {
    // Every failure in this loop is reported at the same source line, so the trace is what tells
    // the cases apart.
    SCOPED_TRACE(c.view + " " + c.key.front() + " " + c.column);
    const View* v = r.view(c.view);
    // The ASSERT forms leave the test at once, which keeps the code below from using a null view,
    // a missing column or a null row. The cases after a failed one are then not run.
    ASSERT_NE(v, nullptr);
    // An unknown heading gives the end iterator, which must be ruled out before it is turned into
    // an index.
    auto col = std::find(v->Columns.begin(), v->Columns.end(), c.column);
    ASSERT_NE(col, v->Columns.end());
    const Row* row = findRow(*v, c.key);
    ASSERT_NE(row, nullptr);
    // Cells run parallel to Columns, so the distance from the first heading is also the index of
    // the cell in the row.
    const Cell& cell = row->Cells[static_cast<size_t>(col - v->Columns.begin())];
    EXPECT_EQ(cell.text(), c.text);
    EXPECT_EQ(cell.tone(), c.tone);
  }
}

TEST(DemoReport, RowCountsOfEveryView) {
  const Report& r = demoReport();
  // The order matters, since entry i is compared with view i. The figures depend on each other: 46
  // VMs are 45 plus the template, which the cpu, memory, tools and hwversion views leave out; 18
  // hosts with 2 storage adapters, 3 VMkernel adapters and 4 physical NICs each would give the 36,
  // 54 and 72 rows. The 29 health rows equal the number of findings in the overview.
  const std::vector<std::pair<std::string, size_t>> counts = {
      {"vms", 46},       {"cpu", 45},       {"memory", 45},     {"hosts", 18},     {"clusters", 3},
      {"pools", 4},      {"disks", 60},     {"partitions", 58}, {"datastores", 5}, {"hba", 36},
      {"multipath", 24}, {"files", 118},    {"nics", 45},       {"vswitch", 12},   {"portgroups", 18},
      {"dvswitch", 2},   {"dvport", 7},     {"vmk", 54},        {"hostnics", 72},  {"snapshots", 5},
      {"tools", 45},     {"orphans", 4},    {"health", 29},     {"media", 46},     {"hwversion", 45},
      {"overcommit", 3}, {"poweredoff", 3}, {"licenses", 3},    {"builds", 18},    {"source", 12},
  };
  // Checked first because viewAt is then called for every index in the table. A new view fails
  // here until it gets an entry.
  ASSERT_EQ(r.viewCount(), counts.size());
  for (size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(r.viewAt(i).ID, counts[i].first);
    EXPECT_EQ(r.viewAt(i).Rows.size(), counts[i].second) << counts[i].first;
    // Every view of the demo counts as collected and carries no note about partial data; the row
    // count alone would not show either.
    EXPECT_TRUE(r.viewAt(i).Collected) << counts[i].first;
    EXPECT_EQ(r.viewAt(i).Partial, "") << counts[i].first;
  }
}

// Every row of the demo opens a detail; the section about the row's subject
// comes first.
TEST(DemoReport, DetailsLeadWithTheRowsSubject) {
  const Report& r = demoReport();
  // Views about the same subject share one set of sections in a different order. VM rows have 10
  // and host rows 8; snapshots and vmk have one more, 11 and 9, because a section on the single
  // item is placed before the usual ones.
  struct Case {
    std::string view;
    size_t sections;
    std::vector<std::string> lead;  // titles of the first sections
  };
  const std::vector<Case> cases = {
      {"vms", 10, {"General", "Configuration"}},
      {"cpu", 10, {"CPU", "General"}},
      {"memory", 10, {"Memory", "General"}},
      {"hosts", 8, {"General", "Hardware"}},
      {"clusters", 4, {"Configuration", "Capacity", "Hosts", "Datastores"}},
      {"pools", 3, {"CPU", "Memory", "Virtual machines"}},
      {"disks", 10, {"Virtual disks", "General"}},
      {"partitions", 10, {"Guest partitions", "General"}},
      {"datastores", 5, {"General", "Space", "Mounted on hosts", "Virtual machines", "Largest files"}},
      {"hba", 8, {"Storage adapters", "General"}},
      {"multipath", 8, {"Storage paths", "General"}},
      {"files", 1, {"File"}},
      {"nics", 10, {"Network adapters", "General"}},
      {"vswitch", 2, {"Switch", "Port groups"}},
      {"portgroups", 2, {"Port group", "Connected VMs"}},
      {"dvswitch", 2, {"Switch", "Port groups"}},
      {"dvport", 2, {"Port group", "Connected VMs"}},
      {"vmk", 9, {"VMkernel adapter", "VMkernel adapters", "General"}},
      {"hostnics", 8, {"Physical NICs", "General"}},
      {"snapshots", 11, {"Snapshot", "Snapshots", "General"}},
      {"tools", 10, {"VMware Tools", "General"}},
      {"orphans", 1, {"File"}},
      {"health", 1, {"Finding"}},
      {"media", 10, {"CD/DVD & USB", "General"}},
      {"hwversion", 10, {"Configuration", "General"}},
      {"overcommit", 2, {"How this is calculated", "Hosts"}},
      {"poweredoff", 10, {"General", "Configuration"}},
      {"licenses", 1, {"License"}},
      {"builds", 8, {"General", "Hardware"}},
      {"source", 1, {"Server"}},
  };
  // Together with the lookup by name below, this makes sure that no view is left out of the table.
  ASSERT_EQ(cases.size(), r.viewCount());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    const View* v = r.view(c.view);
    ASSERT_NE(v, nullptr);
    // Without this check a view with no rows would pass, as the loop below would not run at all.
    ASSERT_FALSE(v->Rows.empty());
    for (size_t i = 0; i < v->Rows.size(); ++i) {
      auto d = r.RowDetail(c.view, static_cast<int64_t>(i));
      // RowDetail returns an optional, which must hold a value before it is dereferenced on the
      // next lines.
      ASSERT_TRUE(d.has_value());
      ASSERT_EQ(d->size(), c.sections) << "row " << i;
      // The number of sections is checked for every row, but the titles only for the first one.
      if (i > 0) continue;
      // Reading the leading titles is in range only because the section count has been asserted
      // above; a lead must not be longer than that count.
      for (size_t k = 0; k < c.lead.size(); ++k) EXPECT_EQ((*d)[k].Title, c.lead[k]);
    }
  }
}

TEST(DemoReport, AttentionListAndFigures) {
  const Overview& o = *demoReport().Overview;
  // One line of the attention list: its severity, the sentence shown, the names of the objects
  // concerned and the ID of the view that it leads to.
  struct Entry {
    Tone severity;
    std::string title, sub, view;
  };
  // Order is part of the test: 7 critical lines, then 11 warnings, then 3 muted ones. Bands do not
  // overlap, so the datastore with 7.9% free appears below 10% and not again below 15%, and the
  // 4.2% partition is missing from the 10% line. One object can still appear under several
  // subjects, as file-01 does for its snapshot, Tools and swapping.
  const std::vector<Entry> want = {
      {Tone::Crit, "3 snapshots older than 30 days", "sql-prod-01, app-erp-01, file-01", "snapshots"},
      {Tone::Crit, "1 guest partition below 5% free", "sql-prod-01", "partitions"},
      {Tone::Crit, "1 running VM without VMware Tools running", "file-01", "tools"},
      {Tone::Crit, "1 VM is swapping to disk", "file-01", "memory"},
      {Tone::Crit, "1 storage connection with dead paths", fq("esx08"), "multipath"},
      {Tone::Crit, "2 hosts on an unsupported ESXi version", fq("esx14") + ", " + fq("esx15"), "builds"},
      {Tone::Crit, "1 datastore below 10% free", "ds-prod-ssd-01", "datastores"},
      {Tone::Warn, "2 VMs with connected CD/DVD or USB", "web-prod-02, app-erp-01", "media"},
      {Tone::Warn, "2 VMs need a VMware Tools upgrade", "sql-prod-01, old-crm-01", "tools"},
      {Tone::Warn, "1 snapshot 8\u201330 days old", "app-erp-01", "snapshots"},
      {Tone::Warn, "1 VM has ballooned memory", "app-erp-01", "memory"},
      {Tone::Warn, "1 guest partition below 10% free", "file-01", "partitions"},
      {Tone::Warn, "1 host up for more than a year", fq("esx07"), "hosts"},
      {Tone::Warn, "1 standard switch with promiscuous mode allowed", fq("esx15"), "vswitch"},
      {Tone::Warn, "1 host disconnected or in maintenance", fq("esx18"), "hosts"},
      {Tone::Warn, "1 datastore overprovisioned", "ds-prod-ssd-01", "datastores"},
      {Tone::Warn, "1 datastore below 15% free", "ds-prod-ssd-02", "datastores"},
      {Tone::Warn, "1 license expires within 90 days", "vSAN 8 Enterprise", "licenses"},
      {Tone::Muted, "1 VM uses legacy E1000 adapters", "old-crm-01", "nics"},
      {Tone::Muted, "1 VM is 4+ hardware versions behind", "old-crm-01", "hwversion"},
      {Tone::Muted, "4 orphaned files on datastores", "ds-prod-nl-01, ds-dev-01, ds-prod-ssd-02", "orphans"},
  };
  // The sizes must agree before the loop uses one index for both lists.
  ASSERT_EQ(o.attention.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].title);
    EXPECT_EQ(o.attention[i].severity, want[i].severity);
    EXPECT_EQ(o.attention[i].title, want[i].title);
    EXPECT_EQ(o.attention[i].sub, want[i].sub);
    EXPECT_EQ(o.attention[i].view, want[i].view);
  }

  // Counts single findings and not lines of the list. The numbers in the titles add up to 10
  // critical, 13 warning and 6 muted, which makes 29.
  EXPECT_EQ(o.findings, 29);
  ASSERT_EQ(o.kpis.size(), 5u);
  // Value and small print of the five figures, in display order. Here the datastores under 15%
  // free number 2, because this figure includes the one under 10% that the attention list shows on
  // its own line.
  const std::vector<std::pair<std::string, std::string>> figures = {
      {"45", "42 on \u00b7 3 off or suspended"}, {"18", "3 clusters \u00b7 2 out of support"},
      {"5", "69% used \u00b7 2 under 15% free"}, {"5", "3 older than 30 days"},
      {"29", "10 critical \u00b7 13 warning"},
  };
  for (size_t i = 0; i < figures.size(); ++i) {
    EXPECT_EQ(o.kpis[i].value, figures[i].first) << o.kpis[i].label;
    EXPECT_EQ(o.kpis[i].sub, figures[i].second) << o.kpis[i].label;
  }
  // The collection time is cut to the minute and carries its zone; it is the same moment as kNow.
  EXPECT_EQ(o.collectedAt, "2024-11-20 09:30 UTC");
  EXPECT_EQ(o.duration, "38s");
  // The cluster list is optional, so its presence is asserted before it is read.
  ASSERT_TRUE(o.clusters.has_value());
  ASSERT_EQ(o.clusters->size(), 3u);
  // The three clusters hold 20, 9 and 16 VMs, together the 45 of the first figure, so the template
  // is not counted here either. Their hosts add up to 18.
  EXPECT_EQ((*o.clusters)[0].meta, "6 hosts \u00b7 20 VMs");
  EXPECT_EQ((*o.clusters)[1].meta, "6 hosts \u00b7 9 VMs");
  EXPECT_EQ((*o.clusters)[2].meta, "6 hosts \u00b7 16 VMs");

  // Snapshot ages: one fresh, one aging, three between a month and a quarter.
  ASSERT_EQ(o.dashboard.snapshotAge.size(), 4u);
  // The bars run from the newest to the oldest snapshots: 2 days in the first, 12 days in the
  // second, and 34, 40 and 79 days in the third. The last one stays at zero but must still be
  // present.
  EXPECT_EQ(o.dashboard.snapshotAge[0].value, 1);
  EXPECT_EQ(o.dashboard.snapshotAge[1].value, 1);
  EXPECT_EQ(o.dashboard.snapshotAge[2].value, 3);
  EXPECT_EQ(o.dashboard.snapshotAge[3].value, 0);
  // The fullest datastore leads the chart with its warning tone.
  ASSERT_FALSE(o.dashboard.datastores.empty());
  // The label, note and tone of this bar match the row of the same datastore in the datastores
  // view, so the chart and the table cannot drift apart unnoticed.
  EXPECT_EQ(o.dashboard.datastores[0].label, "ds-prod-ssd-01");
  EXPECT_EQ(o.dashboard.datastores[0].note, "7.9% free");
  EXPECT_EQ(o.dashboard.datastores[0].tone, Tone::Crit);
}

}  // namespace
}  // namespace km::report
