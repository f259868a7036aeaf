#include "export/xlsx.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/pool.hpp"
#include "demo/demo.hpp"
#include "report/build.hpp"

namespace km::exporter {
namespace {

using report::Cell;
using report::Row;
using report::View;

TEST(XLSX, SheetNames) {
  // The object remembers the names it has given, so the order of these calls matters.
  SheetNames n;
  EXPECT_EQ(n.next("Hosts"), "Hosts");
  // Excel compares sheet names without regard to case, so a name differing only in case needs a
  // number.
  EXPECT_EQ(n.next("hosts"), "hosts (2)");
  EXPECT_EQ(n.next("HOSTS"), "HOSTS (3)");
  // The slash and the colon are not allowed in a sheet name and each becomes a space, which leaves
  // two spaces after DVD.
  EXPECT_EQ(n.next("CD/DVD: media"), "CD DVD  media");
  std::string forty(40, 'x');
  EXPECT_EQ(n.next(forty), std::string(31, 'x'));
  // Names are limited to 31 characters. The suffix takes 4 of them, so the name is cut to 27 to
  // make room.
  EXPECT_EQ(n.next(forty), std::string(27, 'x') + " (2)");
  EXPECT_EQ(n.next("  [a]  "), "a");
}

TEST(XLSX, RowLimit) {
  View v;
  v.Columns = {"A"};
  // 1,048,576 rows less the heading: the largest view that fits without a note.
  v.Rows.resize(1048575);
  FittedView f = fitSheet(v);
  EXPECT_EQ(f.rows, 1048575);
  EXPECT_TRUE(f.notes.empty());
  v.Rows.resize(1048576);
  f = fitSheet(v);
  // With one row too many, the note needs a row as well. That leaves 1,048,576 - 2 rows of data,
  // so two are hidden and not one.
  EXPECT_EQ(f.rows, 1048574);
  ASSERT_EQ(f.notes.size(), 1u);
  EXPECT_EQ(f.notes[0],
            "2 more rows not shown: Excel allows 1048576 rows per sheet. Export this view as CSV to get "
            "every row.");
  v.Partial = "Some datastores could not be listed.";
  f = fitSheet(v);
  // The second note takes one more row, which raises the number hidden to 3.
  EXPECT_EQ(f.rows, 1048573);
  ASSERT_EQ(f.notes.size(), 2u);
  EXPECT_EQ(f.notes[0].substr(0, 2), "3 ");
  EXPECT_EQ(f.notes[1], v.Partial);
}

TEST(XLSX, CellForms) {
  // Column letters count in base 26 without a zero: Z is 26, AA is 27, ZZ is 26 * 26 + 26 = 702,
  // and AAA follows.
  EXPECT_EQ(cellRef(1, 1), "A1");
  EXPECT_EQ(cellRef(26, 9), "Z9");
  EXPECT_EQ(cellRef(27, 10), "AA10");
  EXPECT_EQ(cellRef(702, 1), "ZZ1");
  EXPECT_EQ(cellRef(703, 1), "AAA1");
  // Neither the control character nor the byte that is not UTF-8 may stand in XML 1.0, so each
  // becomes U+FFFD.
  EXPECT_EQ(esc("a&b<c>\"d'\t\n\r\x01\xFF"),
            "a&amp;b&lt;c&gt;&#34;d&#39;&#x9;&#xA;&#xD;\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(numberText(25569), "25569");
  EXPECT_EQ(numberText(0.1), "0.1");
  // Large numbers are written out in full, without an exponent.
  EXPECT_EQ(numberText(1e21), "1000000000000000000000");
  // Dates are counted in days, so an hour is 1/24 of a day and needs this many digits to survive.
  EXPECT_EQ(numberText(25569 + 3600.0 / 86400), "25569.041666666668");
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "\xC3\xA9";
  bool cut;
  // Excel's limit of 32,767 counts UTF-16 units, not bytes. Both cuts leave 32,766 units: an é is
  // one unit in two bytes, an emoji two units in four bytes, so no pair is split.
  std::string_view c = clip(big, cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(c.size(), 32766u * 2);
  std::string astral;
  for (int i = 0; i < 16384; ++i) astral += "\xF0\x9F\x98\x80";  // 32,768 UTF-16 units
  c = clip(astral, cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(c.size(), 16383u * 4);
}

TEST(XLSX, ColumnUnitsAndNumberCells) {
  View v;
  v.Columns = {"Size", "Mixed", "When", "Name"};
  auto row = [](std::vector<Cell> cells) {
    Row r;
    r.Cells = std::move(cells);
    return r;
  };
  // "Size" has one unit, as the dash in its second row has no number and does not count. "Mixed"
  // has bytes in one row and megabytes in the next, so the column gets no unit.
  v.Rows.push_back(row({Cell::copy("1 GiB").setNum(1073741824, report::UnitBytes),
                        Cell::copy("1 GiB").setNum(1073741824, report::UnitBytes),
                        Cell::copy("1970-01-01").setNum(0, report::UnitDate), Cell::copy("a\nb")}));
  v.Rows.push_back(
      row({Cell::copy("—"), Cell::copy("2 GiB").setNum(2048, report::UnitMB),
           Cell::copy("1970-01-01").setNum(0, report::UnitDate).setOffset(3600), Cell::copy("x")}));
  auto units = columnUnits(v);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0], report::UnitBytes);
  EXPECT_EQ(units[1], report::UnitNone);
  EXPECT_EQ(units[2], report::UnitDate);
  std::string xml = worksheetXML(v, fitSheet(v));
  // The unit moves into the heading and the number is divided by it: 1,073,741,824 bytes become 1
  // in A2. A column without a common unit keeps its texts, as B2 shows.
  EXPECT_NE(xml.find("<t xml:space=\"preserve\">Size (GiB)</t>"), std::string::npos);
  EXPECT_NE(xml.find("<t xml:space=\"preserve\">Mixed</t>"), std::string::npos);
  EXPECT_NE(xml.find("<c r=\"A2\" s=\"3\"><v>1</v></c>"), std::string::npos);
  EXPECT_NE(xml.find("<c r=\"B2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">1 GiB</t></is></c>"),
            std::string::npos);
  EXPECT_NE(xml.find("<c r=\"C2\" s=\"5\"><v>25569</v></c>"), std::string::npos);
  // The offset of 3,600 seconds is added to the date, so the cell shows local time: 25569 is 1
  // January 1970, and one hour is 0.041666 of a day.
  EXPECT_NE(xml.find("<c r=\"C3\" s=\"5\"><v>25569.041666666668</v></c>"), std::string::npos);
  EXPECT_NE(xml.find("a&#xA;b"), std::string::npos);
  EXPECT_NE(xml.find("<autoFilter ref=\"A1:D3\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"),
            std::string::npos);
}

TEST(XLSX, WriteErrorNamesThePart) {
  base::Time now = base::Time::fromCivil(2025, 12, 18, 9, 57, 0);
  report::Report rep = report::Build(demo::Inventory(now), now);
  size_t seen = 0;
  auto st = XLSX(
      [&](std::string_view b) -> base::Status {
        seen += b.size();
        // The first 20,000 bytes are accepted, which carries the writing past the earlier parts
        // and lets the error fall within a sheet.
        if (seen > 20000) return base::fail("broken pipe");
        return {};
      },
      rep);
  ASSERT_FALSE(st);
  const std::string& m = st.error().message();
  // rfind from position 0 matches only at the start, so the message must begin with the part's
  // name and end with the sink's own text.
  EXPECT_EQ(m.rfind("xl/worksheets/sheet", 0), 0u) << m;
  EXPECT_EQ(m.substr(m.size() - 13), ": broken pipe") << m;
}

// The demo report's workbook, read back by an independent spreadsheet reader.
TEST(XLSX, DemoWorkbookOpensInOpenpyxl) {
  // The system's Python comes first, since a distribution's openpyxl package is installed for that
  // one; otherwise the search path decides.
  const char* py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::string probe = std::string(py) + " -c 'import openpyxl' 2>/dev/null";
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "python3-openpyxl is not installed";

  base::Time now = base::Time::fromCivil(2025, 12, 18, 9, 57, 0, 0, 3600, "CET");
  auto inv = std::make_shared<const inventory::Inventory>(demo::Inventory(now));
  report::Report rep = report::Build(inv, now);
  std::string data;
  ASSERT_TRUE(XLSX(stringSink(data), rep));
  char path[] = "/tmp/km_xlsx_XXXXXX.xlsx";
  // The 5 is the length of ".xlsx", which mkstemps leaves alone while it replaces the X characters
  // before it in the array.
  int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  std::string script = std::string(path) + ".py";
  // The stream is a temporary, so the script is written out and closed at the end of this
  // statement, before Python starts.
  std::ofstream(script) << R"(import sys, datetime, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print(len(wb.sheetnames))
ws = wb.worksheets[0]
print(ws.title, ws.freeze_panes, ws.auto_filter.ref is not None)
heads = [c.value for c in ws[1]]
print(any(h.endswith(' (GiB)') for h in heads))
nums = dates = texts = 0
for w in wb.worksheets:
    for row in w.iter_rows(min_row=2):
        for c in row:
            if isinstance(c.value, datetime.datetime): dates += 1
            elif isinstance(c.value, (int, float)): nums += 1
            elif isinstance(c.value, str): texts += 1
print(nums > 0, dates > 0, texts > 0)
)";
  std::string cmd = std::string(py) + " " + script + " " + path;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // pclose gives the exit status, so an exception in the script fails the test even if some
    // lines were printed.
    EXPECT_EQ(pclose(p), 0);
  }
  unlink(path);
  unlink(script.c_str());
  // The script's first line is the number of sheets, one for each view of the report.
  EXPECT_EQ(out.substr(0, out.find('\n')), std::to_string(rep.viewCount()));
  // The heading row is frozen when the first cell that scrolls is A2; True stands for the filter.
  EXPECT_NE(out.find(" A2 True\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nTrue\nTrue True True\n"), std::string::npos) << out;
}

// The VMs' columns shown only when asked for stay out of the workbook
// unless named, and then come in the view's order behind its own.
TEST(XLSX, OptionalColumnsOnlyWhenShown) {
  base::Time now = base::Time::fromCivil(2025, 12, 18, 9, 57, 0, 0, 3600, "CET");
  auto inv = std::make_shared<const inventory::Inventory>(demo::Inventory(now));
  report::Report rep = report::Build(inv, now);
  const report::View* vms = rep.view("vms");
  ASSERT_NE(vms, nullptr);
  ASSERT_EQ(vms->Optional, 6u);
  const std::vector<std::string> shown = {"Instance UUID", "IP addresses"};
  report::View some = withOptional(*vms, shown);
  ASSERT_EQ(some.Columns.size(), 12u);
  EXPECT_EQ(some.Columns[10], "IP addresses");
  EXPECT_EQ(some.Columns[11], "Instance UUID");
  ASSERT_EQ(some.Rows.size(), vms->Rows.size());
  for (size_t i = 0; i < some.Rows.size(); ++i) {
    ASSERT_EQ(some.Rows[i].Cells.size(), 12u);
    EXPECT_EQ(some.Rows[i].Cells[11], vms->Rows[i].Cells[15]);
  }
  EXPECT_EQ(withOptional(*vms, {}).Columns.size(), 10u);

  // The sheets of both workbooks, read back by Python's zipfile.
  auto sheetHeads = [&](const OptionalShown& picks) {
    std::string data;
    EXPECT_TRUE(XLSX(stringSink(data), rep, picks));
    char path[] = "/tmp/km_xlsx_XXXXXX.xlsx";
    int fd = mkstemps(path, 5);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    std::string cmd = std::string("python3 -c 'import sys,zipfile; x=zipfile.ZipFile(sys.argv[1]).read(") +
                      "\"xl/worksheets/sheet1.xml\").decode(); print(\"IP addresses\" in x, " +
                      "\"Instance UUID\" in x, \"DNS name\" in x)' " + path;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, p)) out += buf;
      EXPECT_EQ(pclose(p), 0);
    }
    unlink(path);
    return out;
  };
  EXPECT_EQ(sheetHeads({}), "False False False\n");
  EXPECT_EQ(sheetHeads({{"vms", shown}}), "True True False\n");
}

// A sheet longer than one piece is built and compressed in pieces on the
// pool: the same bytes on one thread and on all, its entry inflates to the
// sheet's whole XML, and openpyxl reads every row, across the joins too.
TEST(XLSX, SheetInPiecesSameOnAnyThreadCount) {
  // The joins lie after every 32,768 rows, so 70,000 rows make two full pieces and a shorter one.
  constexpr int64_t kRows = 70000;  // three pieces
  report::Report rep;
  report::View v;
  v.ID = "long";
  v.Label = "Long";
  v.Columns = {"Name", "Size"};
  for (int64_t i = 0; i < kRows; ++i) {
    report::Row row;
    row.Cells.push_back(report::Cell::copy("row-" + std::to_string(i)));
    row.Cells.push_back(
        report::Cell::copy(std::to_string(i)).setNum(static_cast<double>(i), report::UnitCount));
    v.Rows.push_back(std::move(row));
  }
  rep.add(std::move(v));

  base::Pool& pool = base::Pool::shared();
  pool.setParallelism(1);
  std::string one;
  ASSERT_TRUE(XLSX(stringSink(one), rep));
  // The pool is shared by the process, so this also leaves it with all its threads for the tests
  // that follow.
  pool.setParallelism(pool.size());
  std::string all;
  ASSERT_TRUE(XLSX(stringSink(all), rep));
  EXPECT_TRUE(one == all) << "the workbook differs with the thread count";

  const char* py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::string probe = std::string(py) + " -c 'import openpyxl' 2>/dev/null";
  // Comes after the comparison of bytes above, so that check runs even without openpyxl.
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "python3-openpyxl is not installed";
  char path[] = "/tmp/km_xlsx_XXXXXX.xlsx";
  int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  close(fd);
  std::string sheet = std::string(path) + ".sheet", script = std::string(path) + ".py";
  // testzip reads every entry and returns None if all checksums match. The raw sheet is written to
  // a second file, so the test can compare it byte for byte.
  std::ofstream(script) << R"(import sys, zipfile, openpyxl
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
open(sys.argv[2], 'wb').write(z.read('xl/worksheets/sheet1.xml'))
ws = openpyxl.load_workbook(sys.argv[1], read_only=True).worksheets[0]
rows = list(ws.iter_rows(values_only=True))
print(len(rows), rows[1], rows[32768], rows[32769], rows[-1])
)";
  std::string out;
  if (FILE* p = popen((std::string(py) + " " + script + " " + path + " " + sheet).c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0);
  }
  std::ifstream in(sheet, std::ios::binary);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  unlink(sheet.c_str());
  unlink(script.c_str());
  // The view was moved into the report, so it has to be read from there.
  const report::View& lv = rep.viewAt(0);
  // worksheetXML builds the sheet as one text, so equality shows that the joins neither drop nor
  // repeat anything.
  EXPECT_TRUE(xml == worksheetXML(lv, fitSheet(lv))) << "the joined pieces differ from the sheet";
  // The heading is row 0 of the list, so data row i stands at i + 1. The two middle rows lie on
  // either side of the first join.
  EXPECT_EQ(out, "70001 ('row-0', 0) ('row-32767', 32767) ('row-32768', 32768) ('row-69999', 69999)\n");
}

// Where LibreOffice is installed, it must convert the workbook without complaint.
TEST(XLSX, DemoWorkbookConvertsInLibreOffice) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "LibreOffice is not installed";
  base::Time now = base::Time::fromCivil(2025, 12, 18, 9, 57, 0, 0, 3600, "CET");
  auto inv = std::make_shared<const inventory::Inventory>(demo::Inventory(now));
  report::Report rep = report::Build(inv, now);
  std::string data;
  ASSERT_TRUE(XLSX(stringSink(data), rep));
  char dir[] = "/tmp/km_lo_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  std::ofstream(d + "/demo.xlsx", std::ios::binary) << data;
  // Home and profile both lie in the temporary directory, so a LibreOffice already running under
  // the user's own profile does not take over the job.
  std::string cmd = "cd " + d + " && HOME=" + d + " soffice -env:UserInstallation=file://" + d +
                    "/profile --headless --convert-to csv --outdir " + d + "/out " + d + "/demo.xlsx > " + d +
                    "/log 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream log(d + "/log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // soffice can report success although the conversion failed, so its messages are searched as
  // well.
  EXPECT_EQ(text.find("Error"), std::string::npos) << text;
  std::ifstream csv(d + "/out/demo.csv");
  std::string first;
  // The CSV filter exports only the first sheet by default; a line with text in it shows that the
  // sheet was read.
  std::getline(csv, first);
  EXPECT_FALSE(first.empty()) << text;
  std::system(("rm -rf " + d).c_str());
}

}  // namespace
}  // namespace km::exporter
