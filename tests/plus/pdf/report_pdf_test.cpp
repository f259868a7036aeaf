// The print report, read back with poppler-utils (pdfinfo, pdffonts,
// pdftotext) and rendered with pdftoppm; the pages stay in
// build/<preset>/artefacts/pdf (the demo's pages in demo-pages/) for a look.
#include "plus/pdf/report_pdf.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "demo/demo.hpp"
#include "plus/compare/views.hpp"
#include "plus/pdf/comparison_changes.hpp"
#include "plus/pdf/poppler.hpp"
#include "report/build.hpp"
#include "report/findings.hpp"
#include "report/overview.hpp"

namespace km::plus::pdf {
namespace {

using plus::testing::poppler;
namespace fs = std::filesystem;

// Builds reports from demo, empty and hand-made inventories, turns them into PDFs and checks what
// poppler reads back from the files. Most tests take the same path: report::Build makes the
// report, writePdf renders it into the shared artefacts folder, readBack collects properties,
// fonts and text, and expectText looks for phrases without regard to line breaks. The last tests
// call verdict, setProducer and parsePaper directly, with no file in between. This fixed time
// serves as the present throughout, so ages and dates in the expected texts do not depend on the
// day of the run.
const base::Time kNow = base::Time::fromCivil(2026, 3, 1, 14, 5, 0, 0, 3600, "CET");

// Creating a folder that already exists is no error, so tests can call this in whatever order they
// run.
fs::path artefacts() {
  fs::path dir = fs::path(KM_BUILD_DIR) / "artefacts" / "pdf";
  fs::create_directories(dir);
  return dir;
}

// Writes the report's PDF under `name` and returns its path.
fs::path writePdf(const report::Report& r, const std::string& name, ReportOptions o = {}) {
  // A failed rendering is recorded without stopping the test; an empty file is then written, and
  // the poppler calls on it report failures of their own.
  auto pdf = reportPdf(r, o);
  EXPECT_TRUE(pdf.has_value()) << (pdf ? "" : pdf.error().message());
  fs::path path = artefacts() / (name + ".pdf");
  // The stream is a temporary that closes at the end of this statement, so the data is flushed
  // before a reader opens the path.
  std::ofstream(path, std::ios::binary) << (pdf ? *pdf : std::string());
  return path;
}

// The page count stays 0 when pdfinfo prints none, which fails a check for a minimum number of
// pages.
struct Read {
  std::string info, fonts, text;
  int pages = 0;
};

// Three separate poppler runs on one file. The -isodates flag gives the creation date a fixed form
// that a test can compare as text.
Read readBack(const fs::path& pdf) {
  Read r;
  r.info = poppler("pdfinfo -isodates '" + pdf.string() + "'");
  r.fonts = poppler("pdffonts '" + pdf.string() + "'");
  r.text = poppler("pdftotext '" + pdf.string() + "' -");
  std::smatch m;
  if (std::regex_search(r.info, m, std::regex("Pages:\\s+(\\d+)"))) r.pages = std::stoi(m[1]);
  return r;
}

// Wrapped lines and table cells come out with line breaks in between; a
// phrase is searched with every run of white space read as one space.
std::string squeezed(std::string s) { return std::regex_replace(s, std::regex("\\s+"), " "); }

// Both sides are squeezed, so pdfinfo's padded columns match too: "Producer:" followed by several
// spaces and the value is found as "Producer:", one space and the value.
void expectText(const std::string& text, const std::string& want) {
  EXPECT_NE(squeezed(text).find(squeezed(want)), std::string::npos) << "missing: " << want;
}

// The demo inventory and the report are made for the same moment, which keeps the ages of its
// objects the same on every run.
report::Report demoReport() {
  auto inv = std::make_shared<inventory::Inventory>(demo::Inventory(kNow));
  return report::Build(inv, kNow);
}

TEST(PdfReport, DemoReadsBackWithEveryFigureFindingAndBaseline) {
  report::Report r = demoReport();
  fs::path path = writePdf(r, "demo");
  Read got = readBack(path);

  EXPECT_GE(got.pages, 4);
  EXPECT_LT(got.pages, 20);
  expectText(got.info, "Producer: Kestrelmark Plus v1.0.0");
  expectText(got.info, "Title: Kestrelmark report: " + r.Overview->server);
  expectText(got.info, "Subject: Summary, risks, capacity and compliance of " + r.Overview->server);
  // The 14:05 of kNow with its offset of 3600 seconds reads back as 14:05 at +01, so the zone
  // survives as well as the clock time.
  expectText(got.info, "CreationDate: 2026-03-01T14:05:00+01");
  expectText(got.info, "Page size: 595.28 x 841.89 pts (A4)");

  // Every font is embedded: the "emb" column says "yes" on every font line.
  std::istringstream fonts(got.fonts);
  std::string line;
  int fontLines = 0;
  while (std::getline(fonts, line)) {
    // The table's heading and ruler lines carry no font name and are skipped; without the count
    // below, a listing with no matching font would pass unnoticed.
    if (line.find("DejaVu") == std::string::npos) continue;
    ++fontLines;
    EXPECT_NE(line.find(" yes "), std::string::npos) << line;
  }
  EXPECT_GE(fontLines, 2) << got.fonts;  // regular and bold
  EXPECT_EQ(got.fonts.find("Type 3"), std::string::npos) << got.fonts;

  const report::Overview& ov = *r.Overview;
  // The expected figures come from the report's own overview, so a change in the demo data needs
  // no change here.
  for (const report::KPI& k : ov.kpis) {
    expectText(got.text, k.label);
    expectText(got.text, k.value);
    expectText(got.text, k.sub);
  }
  for (const report::Attention& a : ov.attention)
    if (a.view != "files") expectText(got.text, a.title);
  expectText(
      got.text,
      "Support baseline: ESXi 8 and later is supported; ESXi 7 and earlier is out of general support.");
  for (const char* part : {"Summary", "Risks", "Capacity", "Compliance", "Appendix", "Verdict"})
    expectText(got.text, part);
  // Every page's footer: the estate, the collection time and the page number.
  for (int page = 1; page <= got.pages; ++page) {
    // The same number as first and last page extracts a single page, so a footer missing there
    // cannot be hidden by the footer of another page.
    std::string text = poppler(fmt::format("pdftotext -f {0} -l {0} '{1}' -", page, path.string()));
    expectText(text, ov.server + " · Collected " + ov.collectedAt);
    expectText(text, fmt::format("Page {} of {}", page, got.pages));
  }

  // The parts come in order.
  std::string t = squeezed(got.text);
  // Each marker joins a part's title to the words that follow it, because a bare word such as
  // "Risks" or "Capacity" may also occur elsewhere. Squeezing has turned the line break between
  // them into one space.
  size_t summary = t.find("Summary Collected"), risks = t.find("Risks Critical"),
         capacity = t.find("Capacity Clusters"), compliance = t.find("Compliance ESXi versions"),
         appendix = t.find("Appendix Inventory counts");
  EXPECT_NE(summary, std::string::npos);
  EXPECT_LT(summary, risks);
  EXPECT_LT(risks, capacity);
  EXPECT_LT(capacity, compliance);
  EXPECT_LT(compliance, appendix);
  // npos is the largest size_t. A missing part in the middle fails the comparison with its
  // successor, but a missing appendix would pass as "later than compliance", so it needs this
  // check.
  EXPECT_NE(appendix, std::string::npos);

  // Rendered pages to look at, in a folder of their own (other tests write
  // their PDFs next to it at the same time).
  fs::path pages = artefacts() / "demo-pages";
  // Pages left from an earlier, longer run would be counted with the new ones and break the
  // comparison with the page count.
  fs::remove_all(pages);
  fs::create_directories(pages);
  poppler("pdftoppm -png -r 60 '" + path.string() + "' '" + (pages / "page").string() + "'");
  int pngs = 0;
  for (const auto& e : fs::directory_iterator(pages))
    if (e.path().extension() == ".png") ++pngs;
  EXPECT_EQ(pngs, got.pages);
}

TEST(PdfReport, LetterPaper) {
  report::Report r = demoReport();
  // The paper is the one option set here; the others keep their defaults.
  Read got = readBack(writePdf(r, "demo-letter", {.paper = Paper::Letter}));
  expectText(got.info, "Page size: 612 x 792 pts (letter)");
}

// Source.CollectedAt is left unset, so the footer is expected to show a dash where the collection
// time would be.
TEST(PdfReport, EmptyScanGivesAShortCorrectReport) {
  inventory::Inventory inv;
  inv.SchemaVersion = 1;
  inv.Source.Kind = "imported";
  inv.Source.Server = "vc-empty";
  report::Report r = report::Build(inv, kNow);
  Read got = readBack(writePdf(r, "empty"));
  // The demo is written again under a name of its own, because tests running at the same time
  // share the folder and could overwrite each other's demo.pdf.
  Read demo = readBack(writePdf(demoReport(), "demo-for-empty"));
  EXPECT_LT(got.pages, demo.pages);
  for (const char* s : {"No findings: every health check passed.", "No clusters in this scan.",
                        "No datastores with a known capacity.", "No snapshots in this scan.",
                        "No hosts in this scan.", "No VMs in this scan.", "No licenses in this scan.",
                        "Every section was collected.", "vc-empty · Collected —"})
    expectText(got.text, s);
  expectText(got.info, "Producer: Kestrelmark Plus v1.0.0");
}

TEST(PdfReport, SectionsNotCollectedAreNamedWithTheirReasons) {
  auto inv = std::make_shared<inventory::Inventory>(demo::Inventory(kNow));
  inv->Licenses.clear();
  inv->NotCollected = {"licenses", "dvswitch"};
  inv->NotCollectedReasons = {{"licenses", "Requires the privilege Global.Licenses"},
                              {"dvswitch", "Permission to read distributed switches was denied"}};
  inv->FilesUnlisted = {{"", "ds-archive", "The datastore browser timed out"}};
  // A scan file may name views this program does not have; the list is cut.
  for (int i = 0; i < 25; ++i) inv->NotCollected.push_back(fmt::format("extra-{:02}", i));
  report::Report r = report::Build(inv, kNow);
  Read got = readBack(writePdf(r, "not-collected"));
  // The list holds 2 real names and 25 invented ones, 27 in all. Twenty are shown: the 2 real ones
  // and extra-00 to extra-17. That leaves extra-18 to extra-24, the 7 in the closing line.
  expectText(got.text, "extra-17");
  EXPECT_EQ(got.text.find("extra-18"), std::string::npos);
  expectText(got.text, "and 7 more");
  expectText(got.text, "Not collected: Requires the privilege Global.Licenses");
  expectText(got.text, "Permission to read distributed switches was denied");
  expectText(got.text, "Datastores whose files could not be listed");
  expectText(got.text, "ds-archive");
  expectText(got.text, "Some data could not be collected; the appendix lists what is missing and why.");
  // Squeezed before the search, since a line break inside the sentence would otherwise hide it and
  // let this check pass wrongly.
  EXPECT_EQ(squeezed(got.text).find("Every section was collected."), std::string::npos);
}

// Many objects in one finding: the first ten are listed, then "and N more".
TEST(PdfReport, LongListsAreCut) {
  inventory::Inventory inv;
  inv.SchemaVersion = 1;
  inv.Source.Server = "vc-many";
  inv.Source.CollectedAt = kNow;
  for (int i = 0; i < 25; ++i) {
    inventory::VM vm;
    vm.Name = fmt::format("vm-{:02}", i);
    vm.PowerState = "poweredOn";
    inventory::Snapshot s;
    s.Name = "before-upgrade";
    // 40 days before the report's time, which is past the 30-day limit, so all 25 snapshots fall
    // into one finding.
    s.Created = kNow.add(-40 * 24 * base::kHour);
    vm.Snapshots = {s};
    inv.VMs.push_back(vm);
  }
  report::Report r = report::Build(inv, kNow);
  Read got = readBack(writePdf(r, "long-lists"));
  expectText(got.text, "25 snapshots older than 30 days");
  expectText(got.text, "25 objects");
  expectText(got.text, "vm-09: Snapshot “before-upgrade” is 40 days old");
  // Numbering starts at 00, so vm-09 is the tenth and last object listed, and 25 - 10 leaves the
  // 15 of the closing line. The colon ties the search to the finding's own lines.
  EXPECT_EQ(got.text.find("vm-10:"), std::string::npos);
  expectText(got.text, "and 15 more");
}

TEST(PdfReport, ChangesFollowTheSummary) {
  report::Report r = demoReport();
  // Changes stores the address of this view, and the options store the address of the Changes, so
  // both must live until writePdf returns.
  report::View changed;
  changed.ID = "changes";
  changed.Label = "Changes";
  changed.Columns = {"Kind", "Name", "Change"};
  for (int i = 0; i < 30; ++i) {
    changed.Rows.push_back(report::makeRow(report::DetailFn(), report::Cell::copy("VM"),
                                           report::Cell::copy(fmt::format("app-{:02}", i)),
                                           report::Cell::copy("added")));
  }
  // The counts are a ready-made text: it mentions 2 removed although the rows hold 30 additions,
  // so finding it shows that it is printed as given.
  Changes c{"2026-02-01 09:00 CET", "30 added · 2 removed", &changed, nullptr};
  Read got = readBack(writePdf(r, "changes", {.changes = &c}));
  std::string t = squeezed(got.text);
  size_t at = t.find("Changes since 2026-02-01 09:00 CET");
  // Stops the test here, as the order checks below mean nothing without a position.
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(t.find("Verdict"), at);
  EXPECT_LT(at, t.find("Risks Critical"));
  expectText(t, "30 added · 2 removed");
  // Twenty of the 30 rows are printed, app-00 to app-19, which leaves 10 for the closing line.
  expectText(t, "app-19");
  EXPECT_EQ(t.find("app-20"), std::string::npos);
  expectText(t, "and 10 more");
}

// The report of `after` with the views of its comparison.
report::Report comparedReport(std::shared_ptr<const inventory::Inventory> after,
                              const compare::Comparison& cmp) {
  // The comparison's views are added after the build; changesIn finds nothing in a report that
  // skipped this step.
  report::Report r = report::Build(std::move(after), kNow);
  compare::addViews(r, cmp);
  return r;
}

// A comparison with an earlier scan: one VM added and one removed.
TEST(PdfReport, ChangesOfAComparison) {
  auto before = std::make_shared<inventory::Inventory>(demo::Inventory(kNow));
  before->Source.CollectedAt = base::Time::fromCivil(2026, 2, 22, 9, 30, 0, 0, 3600, "CET");
  // A copy of the earlier scan, so the two differ just in the collection time and the last VM.
  auto after = std::make_shared<inventory::Inventory>(*before);
  after->Source.CollectedAt = kNow;
  // Saved before the next line overwrites it; the old name must still appear in the PDF as the
  // removed VM.
  std::string gone = after->VMs.back().Name;
  after->VMs.back().Name = "reporting-new-01";
  // Name and reference both change, so the entry cannot be taken for a renamed or altered VM and
  // counts as one removed and one added.
  after->VMs.back().MoRef = "vm-9999";
  compare::Comparison cmp = compare::compareScans(before, after);
  report::Report r = comparedReport(after, cmp);

  auto c = changesIn(r, cmp.since);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->since, "2026-02-22 09:30 CET");
  ASSERT_NE(c->objects, nullptr);
  ASSERT_NE(c->findings, nullptr);
  // The same inventory without addViews gives no changes, even though a valid earlier time is
  // passed.
  EXPECT_FALSE(changesIn(report::Build(after, kNow), cmp.since)) << "no comparison in the report";
  Read got = readBack(writePdf(r, "comparison", {.changes = &*c}));
  expectText(got.text, "Changes since 2026-02-22 09:30 CET");
  expectText(got.text, "1 added · 1 removed");
  expectText(got.text, "reporting-new-01");
  expectText(got.text, gone);
}

// VM names need not be unique: objects that share a name are counted one by
// one, as the Overview's panel counts them.
TEST(PdfReport, ChangesCountObjectsThatShareAName) {
  auto vm = [](std::string name, std::string ref, int64_t vcpu) {
    inventory::VM v;
    v.Name = std::move(name);
    v.MoRef = std::move(ref);
    v.VCPU = vcpu;
    v.PowerState = "poweredOn";
    return v;
  };
  auto before = std::make_shared<inventory::Inventory>();
  before->SchemaVersion = 1;
  before->Source.Server = "vc-names";
  before->Source.CollectedAt = base::Time::fromCivil(2026, 2, 22, 9, 30, 0, 0, 3600, "CET");
  // Two VMs share the name web01 and differ in their references, vm-1 and vm-3.
  before->VMs = {vm("web01", "vm-1", 2), vm("db01", "vm-2", 2), vm("web01", "vm-3", 2)};
  auto after = std::make_shared<inventory::Inventory>(*before);
  after->Source.CollectedAt = kNow;
  // Both web01 VMs get more vCPUs, 2 to 4 and 2 to 8, db01 stays as it was, and two VMs named app
  // are new. Counting by name would give 1 added and 1 changed instead of 2 and 2.
  after->VMs = {vm("web01", "vm-1", 4), vm("db01", "vm-2", 2), vm("web01", "vm-3", 8), vm("app", "vm-4", 2),
                vm("app", "vm-5", 2)};
  compare::Comparison cmp = compare::compareScans(before, after);
  report::Report r = comparedReport(after, cmp);

  auto c = changesIn(r, cmp.since);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->counts, "2 added · 2 changed");
  // The comparison's own totals must agree with the text that changesIn made for the PDF.
  compare::Counts n = cmp.counts();
  EXPECT_EQ(n.added, 2);
  EXPECT_EQ(n.changed, 2);
}

TEST(PdfReport, VerdictNamesWhatNeedsActionFirst) {
  report::Report r = demoReport();
  std::string v = verdict(report::findings(*r.index), r.index->inventory());
  EXPECT_TRUE(v.find("critical findings need action: ") != std::string::npos) << v;
  // The demo has findings of both kinds, so the sentence must carry the critical part and the part
  // to plan for.
  EXPECT_NE(v.find(" to plan for: "), std::string::npos) << v;

  inventory::Inventory empty;
  EXPECT_EQ(verdict({}, empty), "No findings: every health check passed.");
}

TEST(PdfReport, ProducerIsReplacedInPlace) {
  // The first value has nested parentheses and the second an escaped one, so stopping at the first
  // closing parenthesis would end the literal too early. The third is too short for the 23
  // characters of the new text, and the fourth has no Producer entry.
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"<< /Producer (cairo 1.16.0 (https://cairographics.org)) /Title (t) >>", true},
      {"<< /Producer (a\\) b c d e f g h i j k l m n o p q r s t u v) >>", true},
      {"<< /Producer (short) >>", false},
      {"<< /Creator (x) >>", false},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(setProducer(s, "Kestrelmark Plus v1.0.0"), c.ok) << c.in;
    // A PDF's cross-reference table locates objects by byte offset, so a longer or shorter string
    // would make the entries after it point to the wrong place.
    EXPECT_EQ(s.size(), c.in.size()) << "byte offsets must not move";
    if (!c.ok) {
      EXPECT_EQ(s, c.in);
      continue;
    }
    // The new literal, then spaces up to where the old one ended.
    std::string head = "<< /Producer (Kestrelmark Plus v1.0.0)";
    EXPECT_EQ(s.substr(0, head.size()), head);
    // Finds where the padding ends. From there on the result must equal the input at the same
    // position, which shows that the following entries neither moved nor changed.
    size_t rest = s.find_first_not_of(' ', head.size());
    EXPECT_EQ(s.substr(rest), c.in.substr(rest)) << s;
  }
}

TEST(PdfReport, PaperNames) {
  // Starting from A4 makes the first check meaningful: Letter can be there only if parsePaper
  // wrote it. The capital L also shows that case is ignored for this name.
  Paper p = Paper::A4;
  EXPECT_TRUE(parsePaper("Letter", p));
  EXPECT_EQ(p, Paper::Letter);
  EXPECT_TRUE(parsePaper("a4", p));
  EXPECT_EQ(p, Paper::A4);
  EXPECT_FALSE(parsePaper("legal", p));
}

}  // namespace
}  // namespace km::plus::pdf
