/*
 * Checks the CSV export from the single field up to whole views. csvText first decides whether a
 * cell needs a guarding apostrophe, appendField then adds quotes where the format needs them, and
 * CSV joins the fields into lines and passes them to a sink. The sink's status decides whether
 * writing goes on.
 */
#include "export/csv.hpp"

#include <gtest/gtest.h>

namespace km::exporter {
namespace {

using report::Cell;
using report::Row;
using report::View;

Row row(std::vector<Cell> cells) {
  Row r;
  r.Cells = std::move(cells);
  return r;
}

// A spreadsheet may run a text that starts with =, +, -, @, a tab or a carriage return as a
// formula, so it gets an apostrophe. A cell escapes this only if it has a number and its text
// reads as a plain one: "-3" with a number passes, "-1,000" does not.
TEST(CSV, FieldTexts) {
  struct Case {
    Cell cell;
    const char* want;
  } cases[] = {
      {Cell::copy("=HYPERLINK(\"x\")"), "'=HYPERLINK(\"x\")"},
      {Cell::copy("@sum"), "'@sum"},
      {Cell::copy("-rf"), "'-rf"},
      {Cell::copy("+1"), "'+1"},
      {Cell::copy("\tx"), "'\tx"},
      {Cell::copy("\rx"), "'\rx"},
      {Cell::copy("-3"), "'-3"},                               // a text reading -3 is still guarded
      {Cell::copy("-3").setNum(-3, report::UnitCount), "-3"},  // a number cell is left alone
      {Cell::copy("-1.5e3").setNum(-1500, report::UnitNone), "-1.5e3"},
      {Cell::copy("-Inf").setNum(-1, report::UnitNone), "-Inf"},
      {Cell::copy("-1.5 GiB").setNum(-1, report::UnitBytes), "'-1.5 GiB"},  // units and separators are text
      {Cell::copy("-1,000").setNum(-1000, report::UnitCount), "'-1,000"},
      {Cell::copy("plain"), "plain"},
      {Cell::copy(""), ""},
  };
  for (auto& c : cases) EXPECT_EQ(csvText(c.cell), c.want) << c.cell.text();
}

// A leading space forces quotes, a no-break space included, but a trailing one does not. A field
// that is just \. is quoted because PostgreSQL's COPY takes it as the end of the data.
TEST(CSV, Quoting) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a,b", "\"a,b\""},
      {" lead", "\" lead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"trail ", "trail "},
      {"", ""},
  };
  for (auto& c : cases) {
    // appendField adds to the string it is given, so each case starts with an empty one.
    std::string out;
    appendField(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(CSV, WholeViewWithLeadColumn) {
  View v;
  v.Columns = {"Name", "Notes"};
  // The numbers are the rows where each lead text begins. Row 0 comes before the first, so its
  // lead field is empty; row 1 gets "Prod" and row 2 "Lab, west".
  v.Lead = report::Lead{"Cluster", {Cell::copy("Prod"), Cell::copy("Lab, west")}, {1, 2}};
  v.Rows.push_back(row({Cell::copy("lone"), Cell::copy("")}));
  v.Rows.push_back(row({Cell::copy("web01"), Cell::copy("line one\nline two")}));
  v.Rows.push_back(row({Cell::copy("=cmd"), Cell::copy("x")}));
  std::string out;
  ASSERT_TRUE(CSV(stringSink(out), v));
  // The output begins with the UTF-8 byte order mark, which lets Excel recognise the encoding.
  EXPECT_EQ(out,
            "\xEF\xBB\xBF"
            "Cluster,Name,Notes\n"
            ",lone,\n"
            "Prod,web01,\"line one\nline two\"\n"
            "\"Lab, west\",'=cmd,x\n");
}

TEST(CSV, EveryRowAndTheFirstErrorStops) {
  View v;
  v.Columns = {"N"};
  for (int i = 0; i < 20000; ++i)
    v.Rows.push_back(row({Cell::copy(std::to_string(i)).setNum(i, report::UnitCount)}));
  size_t lines = 0, writes = 0;
  ASSERT_TRUE(CSV(
      [&](std::string_view b) -> base::Status {
        ++writes;
        for (char c : b) lines += c == '\n';
        return {};
      },
      v));
  // The heading and 20,000 rows. Newlines are counted across writes, so it does not matter where a
  // write is split.
  EXPECT_EQ(lines, 20001u);
  // The output is about 109,000 bytes, so this limit means more than 1,800 bytes per write on
  // average.
  EXPECT_LT(writes, 60u);  // buffered, not a write per line
  int calls = 0;
  auto st = CSV(
      [&](std::string_view) -> base::Status {
        ++calls;
        return base::fail("connection reset");
      },
      v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection reset");
  // The failed write must be the last one, so nothing follows it into a broken connection.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace km::exporter
