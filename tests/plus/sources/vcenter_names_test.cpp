// Two vCenters built from one template: every host, cluster, datastore and
// VM name exists in both. Each view, export, Overview list and comparison
// entry of their combined report must name its vCenter and count objects
// one by one, never merging two of one name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "export/csv.hpp"
#include "plus/compare/comparison.hpp"
#include "plus/compare/fixture.hpp"
#include "plus/compare/output.hpp"
#include "plus/compare/views.hpp"
#include "plus/pdf/comparison_changes.hpp"
#include "plus/pdf/poppler.hpp"
#include "plus/pdf/report_pdf.hpp"
#include "plus/sources/combine.hpp"
#include "report/findings.hpp"
#include "report/overview.hpp"

namespace km::plus::sources {
namespace {

using compare::testing::fixture;

// The comparison fixture as vCenter `server` with `hosts` hosts (esx01.lab,
// esx02.lab, …, all on ESXi 7, so each is a finding of its own).
Part estate(const std::string& server, int hosts) {
  auto inv = std::make_shared<inventory::Inventory>(*fixture("before.json"));
  inv->Source.Server = server;
  inv->Source.InstanceID = "uuid-" + server;
  const inventory::Host first = inv->Hosts.front();
  for (int i = 2; i <= hosts; ++i) {
    inventory::Host h = first;
    h.Name = "esx0" + std::to_string(i) + ".lab";
    h.MoRef = "host-" + std::to_string(100 + i);
    inv->Hosts.push_back(std::move(h));
  }
  return split(*inv).front();
}

struct Estates {
  std::vector<Part> parts;
  std::shared_ptr<const inventory::Inventory> combined;
  report::Report report;
};

Estates twoEstates(int hostsA = 3, int hostsB = 4) {
  Estates e;
  e.parts = {estate("vc-a", hostsA), estate("vc-b", hostsB)};
  e.combined = std::make_shared<const inventory::Inventory>(*combine(e.parts));
  const base::Time now = e.combined->AsOf(base::Time());
  e.report = combinedReport(e.parts, e.combined, now);
  return e;
}

// The header line of a CSV, after its byte-order mark.
std::string firstLine(std::string s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.erase(0, 3);
  return s.substr(0, s.find_first_of("\r\n"));
}

TEST(VCenterNames, EveryViewAndItsCsvLeadWithTheVCenter) {
  Estates e = twoEstates();
  std::vector<report::Cell> buf;
  for (size_t j = 0; j < e.report.viewCount(); ++j) {
    const report::View& v = e.report.viewAt(j);
    SCOPED_TRACE(v.ID);
    ASSERT_TRUE(v.Lead);
    EXPECT_EQ(v.Header().front(), "vCenter");
    for (size_t i = 0; i < v.Rows.size(); ++i) {
      std::string_view vc = v.RowCells(i, buf).front().text();
      EXPECT_TRUE(vc == "vc-a" || vc == "vc-b") << "row " << i << ": " << vc;
    }
    std::string csv;
    ASSERT_TRUE(exporter::CSV(exporter::stringSink(csv), v));
    EXPECT_TRUE(firstLine(csv).starts_with("vCenter,")) << firstLine(csv);
  }
  const report::View* hosts = e.report.view("hosts");
  ASSERT_NE(hosts, nullptr);
  EXPECT_EQ(hosts->Rows.size(), 7u);
}

TEST(VCenterNames, OverviewCountsAndNamesObjectsOneByOne) {
  Estates e = twoEstates();
  const report::Overview& o = *e.report.Overview;

  const report::Attention* eos = nullptr;
  for (const auto& a : o.attention)
    if (a.view == "builds") eos = &a;
  ASSERT_NE(eos, nullptr);
  // Seven hosts, of which the list names three and counts the other four.
  EXPECT_EQ(eos->title, "7 hosts on an unsupported ESXi version");
  EXPECT_EQ(eos->sub, "esx01.lab (vc-a), esx02.lab (vc-a), esx03.lab (vc-a) and 4 more");

  ASSERT_TRUE(o.clusters);
  std::vector<std::string> clusters;
  for (const auto& c : *o.clusters) clusters.push_back(c.name);
  EXPECT_EQ(clusters, (std::vector<std::string>{"Prod (vc-a)", "Prod (vc-b)"}));

  std::set<std::string> loads;
  for (const auto& h : o.dashboard.hostLoad) {
    loads.insert(h.name);
    EXPECT_TRUE(h.cluster == "Prod (vc-a)" || h.cluster == "Prod (vc-b)") << h.cluster;
  }
  EXPECT_EQ(loads.size(), 7u);
  EXPECT_EQ(o.dashboard.hostLoad.size(), 7u);

  std::set<std::string> stores;
  for (const auto& b : o.dashboard.datastores) stores.insert(b.label);
  EXPECT_EQ(stores, (std::set<std::string>{"ds01 (vc-a)", "ds01 (vc-b)"}));
  // Each vCenter's datastore counts in the estate's capacity.
  EXPECT_EQ(o.kpis[2].value, "2");
}

TEST(VCenterNames, OneVCenterLooksAsAlways) {
  auto single = fixture("before.json");
  report::Index ix(single, single->AsOf(base::Time()));
  report::Overview o = report::buildOverview(ix, report::findings(ix));
  ASSERT_TRUE(o.clusters);
  EXPECT_EQ(o.clusters->front().name, "Prod");
  EXPECT_EQ(o.dashboard.hostLoad.front().name, "esx01.lab");
  EXPECT_EQ(o.dashboard.datastores.front().label, "ds01");
  for (const auto& a : o.attention) EXPECT_EQ(a.sub.find(" ("), std::string::npos) << a.sub;

  compare::Comparison c = compare::compareScans(single, single);
  std::string json;
  base::JsonWriter w(json);
  compare::writeJSON(w, c);
  EXPECT_EQ(json.find("vcenter"), std::string::npos);
  std::string csv;
  ASSERT_TRUE(exporter::CSV(exporter::stringSink(csv), compare::changesView(c)));
  EXPECT_EQ(firstLine(csv), "Kind,Name,Change,Field,Before,After");
}

std::string fieldsText(const std::vector<report::Section>& detail) {
  std::string out;
  base::JsonWriter w(out);
  report::writeJSON(w, detail);
  return out;
}

TEST(VCenterNames, ChangesOfCombinedScansNameTheirVCenterAndOpenTheObject) {
  Estates before = twoEstates(3, 3);
  Estates after = twoEstates(2, 3);  // vc-a's esx03.lab is gone
  auto changed = std::make_shared<inventory::Inventory>(*after.combined);
  for (auto& vm : changed->VMs)
    if (vm.Name == "web01" && vm.Origin == "uuid-vc-b") vm.MemoryMB = 8192;
  std::shared_ptr<const inventory::Inventory> later = changed;

  compare::Comparison c = compare::compareScans(before.combined, later);
  ASSERT_EQ(c.changes.size(), 3u);
  EXPECT_EQ(c.changes[0], compare::Change("VM", "web01", "changed", "Memory", "4 GiB", "8 GiB", "vc-b"));
  EXPECT_EQ(c.changes[1], compare::Change("Host", "esx03.lab", "removed", "", "", "", "vc-a"));
  EXPECT_EQ(c.changes[2],
            compare::Change("Port group", "VM Network on esx03.lab", "removed", "", "", "", "vc-a"));
  compare::Counts n = c.counts();
  EXPECT_EQ(n.changed, 1);
  EXPECT_EQ(n.removed, 2);
  // The host's support finding went with it, in its own vCenter.
  ASSERT_EQ(c.findings.size(), 1u);
  EXPECT_EQ(c.findings[0].object, "esx03.lab");
  EXPECT_EQ(c.findings[0].vcenter, "vc-a");

  std::string csv;
  ASSERT_TRUE(exporter::CSV(exporter::stringSink(csv), compare::changesView(c)));
  EXPECT_EQ(firstLine(csv), "vCenter,Kind,Name,Change,Field,Before,After");
  EXPECT_NE(csv.find("vc-b,VM,web01,changed,Memory"), std::string::npos) << csv;
  std::string fcsv;
  ASSERT_TRUE(exporter::CSV(exporter::stringSink(fcsv), compare::findingChangesView(c)));
  EXPECT_EQ(firstLine(fcsv), "vCenter,Change,Severity,Object,Finding");
  std::string json;
  base::JsonWriter w(json);
  compare::writeJSON(w, c);
  EXPECT_NE(json.find(R"({"vcenter":"vc-b","kind":"VM","name":"web01")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"({"vcenter":"vc-a","change":"resolved")"), std::string::npos) << json;

  // A row's detail: the changed fields first, then the object as it is now;
  // a removed object as it was.
  report::Report r = combinedReport(split(*later), later, later->AsOf(base::Time()));
  auto beforeIx = std::make_shared<const report::Index>(before.combined, before.combined->AsOf(base::Time()));
  compare::ScanIndices scans{beforeIx, r.index};
  compare::addViews(r, c, &scans);
  auto vm = r.RowDetail("changes", 0);
  ASSERT_TRUE(vm && vm->size() > 2);
  EXPECT_EQ((*vm)[0].Title, "Changed fields");
  ASSERT_EQ((*vm)[0].Rows.size(), 1u);
  EXPECT_EQ((*vm)[0].Rows[0][0].text(), "Memory");
  EXPECT_EQ((*vm)[1].Title, "General");
  EXPECT_NE(fieldsText(*vm).find("8 GiB"), std::string::npos);
  auto finding = r.RowDetail("findingchanges", 0);
  ASSERT_TRUE(finding && finding->size() == 1u);
  EXPECT_NE(fieldsText(*finding).find(R"({"k":"vCenter","v":"vc-a"})"), std::string::npos)
      << fieldsText(*finding);
  auto host = r.RowDetail("changes", 1);
  ASSERT_TRUE(host && host->size() > 1);
  EXPECT_EQ((*host)[0].Title, "Change");
  EXPECT_EQ(host->size(), 9u);  // the change, then the host's eight sections
  EXPECT_NE(fieldsText(*host).find("7.0.3"), std::string::npos);
}

// The cells of a line of `pdftotext -layout` output: texts separated by two
// or more spaces, each with the column it starts at.
struct LaidCell {
  size_t at;
  std::string text;
};
std::vector<LaidCell> laidCells(const std::string& line) {
  std::vector<LaidCell> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t end = line.find("  ", i);
    if (end == std::string::npos) end = line.size();
    std::string t = line.substr(i, end - i);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    out.push_back({i, t});
    i = end;
  }
  return out;
}

// Checks the table whose header line reads `headers` (after `after`): each
// row below it, up to the first line of another shape, has one cell under
// each header, starting where its header starts. Gives the rows' cells.
std::vector<std::vector<std::string>> tableUnder(const std::string& text, const std::string& after,
                                                 const std::vector<std::string>& headers) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  size_t k = 0;
  while (k < lines.size() && lines[k].find(after) == std::string::npos) ++k;
  std::vector<LaidCell> head;
  for (; k < lines.size(); ++k) {
    head = laidCells(lines[k]);
    std::vector<std::string> texts;
    for (const auto& c : head) texts.push_back(c.text);
    if (texts == headers) break;
  }
  std::vector<std::vector<std::string>> rows;
  EXPECT_LT(k, lines.size()) << "no table headed " << headers.front() << " after " << after;
  for (++k; k < lines.size(); ++k) {
    std::vector<LaidCell> cells = laidCells(lines[k]);
    if (cells.size() != head.size()) break;
    std::vector<std::string> row;
    for (size_t i = 0; i < cells.size(); ++i) {
      // Under its own header: nearer to it than to either neighbour.
      const size_t at = cells[i].at;
      for (size_t j = 0; j < head.size(); ++j)
        if (j != i) {
          auto dist = [&](size_t h) { return at > h ? at - h : h - at; };
          EXPECT_LT(dist(head[i].at), dist(head[j].at))
              << cells[i].text << " is not under " << head[i].text << ":\n"
              << lines[k];
        }
      row.push_back(cells[i].text);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(VCenterNames, EveryPdfTableHasItsFiguresUnderTheirHeaders) {
  Estates e = twoEstates();
  auto pdf = pdf::reportPdf(e.report);
  ASSERT_TRUE(pdf) << pdf.error().message();
  namespace fs = std::filesystem;
  fs::path dir = fs::path(KM_BUILD_DIR) / "artefacts" / "pdf";
  fs::create_directories(dir);
  fs::path path = dir / "two-vcenters.pdf";
  std::ofstream(path, std::ios::binary) << *pdf;
  const std::string text = testing::poppler("pdftotext -layout '" + path.string() + "' -");

  auto over =
      tableUnder(text, "Overcommitment",
                 {"vCenter", "Cluster", "vCPU : pCore", "vRAM : pRAM", "Provisioned : capacity", "Status"});
  ASSERT_EQ(over.size(), 2u) << text;
  EXPECT_EQ(over[0][0], "vc-a");
  EXPECT_EQ(over[0][1], "Prod");
  EXPECT_EQ(over[1][0], "vc-b");

  auto builds =
      tableUnder(text, "ESXi versions against", {"vCenter", "ESXi version", "Build", "Hosts", "Status"});
  // One line per release of each vCenter, the most hosts first.
  ASSERT_EQ(builds.size(), 2u) << text;
  EXPECT_EQ(builds[0][0], "vc-b");
  EXPECT_EQ(builds[0][3], "4");
  EXPECT_EQ(builds[1][0], "vc-a");
  EXPECT_EQ(builds[1][3], "3");

  auto hw = tableUnder(text, "VM hardware versions", {"vCenter", "Hardware version", "VMs", "Share"});
  ASSERT_FALSE(hw.empty()) << text;
  for (const auto& row : hw) EXPECT_TRUE(row[0] == "vc-a" || row[0] == "vc-b") << row[0];

  auto lic = tableUnder(text, "Licenses", {"vCenter", "Product", "Used", "Total", "Expires"});
  ASSERT_EQ(lic.size(), 2 * e.parts.front()->Licenses.size()) << text;

  // The risks name each host with its vCenter: seven objects, seven lines.
  const std::string flat = std::regex_replace(text, std::regex("\\s+"), " ");
  EXPECT_NE(flat.find("7 hosts on an unsupported ESXi version 7 objects"), std::string::npos) << flat;
  for (const char* host : {"esx01.lab (vc-a)", "esx03.lab (vc-a)", "esx01.lab (vc-b)", "esx04.lab (vc-b)"})
    EXPECT_NE(flat.find(std::string(host) + ": Runs ESXi 7.0.3"), std::string::npos) << host;
  EXPECT_NE(flat.find("Prod (vc-a)"), std::string::npos);
  EXPECT_NE(flat.find("ds01 (vc-b)"), std::string::npos);
}

TEST(VCenterNames, ThePdfChangesTableLeadsWithTheVCenter) {
  Estates before = twoEstates(3, 3);
  Estates after = twoEstates(2, 3);
  compare::Comparison c = compare::compareScans(before.combined, after.combined);
  compare::addViews(after.report, c);
  auto changes = pdf::changesIn(after.report, c.since);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->counts, "2 removed · 1 resolved finding");
  pdf::ReportOptions o;
  o.changes = &*changes;
  auto pdf = pdf::reportPdf(after.report, o);
  ASSERT_TRUE(pdf);
  namespace fs = std::filesystem;
  fs::path path = fs::path(KM_BUILD_DIR) / "artefacts" / "pdf" / "two-vcenters-changes.pdf";
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << *pdf;
  const std::string text = testing::poppler("pdftotext -layout '" + path.string() + "' -");
  auto rows =
      tableUnder(text, "Changes since", {"vCenter", "Kind", "Name", "Change", "Field", "Before", "After"});
  ASSERT_EQ(rows.size(), 2u) << text;
  EXPECT_EQ(rows[0][0], "vc-a");
  EXPECT_EQ(rows[0][2], "esx03.lab");
}

}  // namespace
}  // namespace km::plus::sources
