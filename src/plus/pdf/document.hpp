#pragma once
// The print report as plain data: an ordered list of blocks (headings,
// paragraphs, key figures, tables, bars) that the page writer lays out.
// Everything that reads the report and the inventory happens here, once,
// so that laying the pages out (twice, to know the page count) is cheap and
// the content can be checked without a PDF.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "report/findings.hpp"
#include "report/model.hpp"
#include "report/overview.hpp"

namespace km::plus::pdf {

// A piece of text with the tone it is coloured by.
struct Span {
  std::string text;
  report::Tone tone = report::Tone::None;
};

struct Heading {
  int level = 1;  // 1: a part of the report (starts a page), 2: a subsection
  std::string text;
};

struct Paragraph {
  std::string text;
  bool muted = false;
};

// The five key figures of the Overview.
struct Figures {
  std::vector<report::KPI> kpis;
};

// A table; `widths` are the columns' shares of the line (summing to 1).
// `more` is the "and N more" line under a cut list (empty when nothing was cut).
struct Table {
  std::vector<std::string> columns;
  std::vector<double> widths;
  std::vector<std::vector<Span>> rows;
  std::string more;
};

// Lays a Table out so that every row has one cell under every header:
// columns are declared with their header and share of the line, a report of
// several vCenters gets a leading "vCenter" column, and each row gives its
// vCenter apart from its cells. A row of fewer cells is filled with "—", one
// of more is cut, so no figure can stand under another column's header.
class TableLayout {
 public:
  struct Column {
    std::string header;
    double share = 1;
  };
  TableLayout(std::vector<Column> columns, bool vcenter);
  // The layout of a view's table: its columns (with these shares, when
  // given one per column, else even ones) behind its lead column.
  static TableLayout ofView(const report::View& v, std::vector<double> shares = {});

  bool vcenter() const { return vcenter_; }
  size_t rows() const { return table_.rows.size(); }
  void add(std::string_view vcenter, std::vector<Span> cells);
  // Row i of `v` with its lead cell as its vCenter.
  void addViewRow(const report::View& v, size_t i);
  // The table, with "and N more" when `total` rows were there to show.
  Table take(size_t total);

 private:
  bool vcenter_;
  size_t width_;
  Table table_;
};

// Horizontal bars, each with its value on a scale of `scale`, the shown
// value text and an optional note.
struct Bars {
  struct Bar {
    std::string label;
    double value = 0;
    std::string valueText;
    std::string note;
    report::Tone tone = report::Tone::None;
  };
  std::vector<Bar> bars;
  double scale = 100;
  std::string more;
};

// Per cluster: CPU, memory and storage use as bars with the 75% and 90% marks.
struct Meters {
  std::vector<report::Capacity> rows;
  std::string more;
};

// One kind of finding: its headline, how many objects, the first objects
// with what was found, and the suggested fix.
struct Risk {
  report::Tone severity = report::Tone::None;
  std::string title;
  std::string count;
  std::vector<std::string> objects;
  std::string more;
  std::string fix;
};

using Block = std::variant<Heading, Paragraph, Figures, Table, Bars, Meters, Risk>;

// What the "Changes since <time>" section shows while a comparison is
// active: the earlier scan's time as shown, a line of counts, and the views
// of changed objects and findings (either may be absent). The views must
// outlive the call that writes the report.
struct Changes {
  std::string since;
  std::string counts;
  const report::View* objects = nullptr;
  const report::View* findings = nullptr;
};

struct Document {
  std::string title;
  std::string subject;
  std::string estate;       // the footer's name of the estate
  std::string collectedAt;  // the footer's collection time
  base::Time created;       // the scan's time (zero when unknown)
  std::vector<Block> blocks;
};

// Lists longer than this are cut with "and N more".
inline constexpr size_t kListLimit = 10;

// The report's content, in order: summary, changes (when given), risks,
// capacity, compliance and appendix.
Document buildDocument(const report::Report& report, const Changes* changes = nullptr);

// The name of the estate: its server, or the servers of a combined scan
// ("a, b and 2 more"); "—" when none is known.
std::string estateName(const inventory::Inventory& inv);

// The one-paragraph verdict: what needs action now, what to plan for, and
// whether data is missing.
std::string verdict(std::span<const report::Finding> findings, const inventory::Inventory& inv);

// "and N more" for a list cut after `shown` of `total` entries; empty when
// nothing was cut.
std::string andMore(size_t total, size_t shown);

}  // namespace km::plus::pdf
