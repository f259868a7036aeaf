#include "export/xlsx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "base/deflate.hpp"
#include "base/ordered.hpp"
#include "base/pool.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "export/zip.hpp"

namespace km::exporter {

using report::Cell;
using report::Unit;

namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// The fastest Deflate level: a workbook of a million rows compresses about
// four times faster than at the default level, for a file some 15% larger.
constexpr int kLevel = 1;

// How a column of one unit is written. The style is a position in the cellXfs list of styles(),
// the suffix is added to the header text, and a unit that is not numeric leaves the column as
// text.
struct UnitFormat {
  bool numeric;
  int style;
  std::string_view suffix;
};

// The style numbers follow the order of cellXfs in styles(): 2 is a grouped whole number, 3 has
// two decimals, 4 is a percentage, 5 a date and 6 has one decimal. Reordering that list means
// changing these too. Bytes and megabytes both end up in GiB, matching converted().
UnitFormat unitFormat(Unit u) {
  switch (u) {
    case report::UnitCount:
      return {true, 2, ""};
    case report::UnitBytes:
      return {true, 3, " (GiB)"};
    case report::UnitMB:
      return {true, 3, " (GiB)"};
    case report::UnitMHz:
      return {true, 2, " (MHz)"};
    case report::UnitMbps:
      return {true, 2, " (Mb/s)"};
    case report::UnitPercent:
      return {true, 4, ""};
    case report::UnitRatio:
      return {true, 6, ""};
    case report::UnitDays:
      return {true, 2, " (days)"};
    case report::UnitDate:
      return {true, 5, ""};
    default:
      return {false, 0, ""};
  }
}

// Brings a cell's number to the scale its format expects. 2048 MB gives 2 GiB, and 42.5 percent
// gives 0.425 because Excel's percent format multiplies by 100. A date goes from Unix seconds,
// shifted by the cell's zone offset, to Excel's day count, in which 1970-01-01 is 25569; 86400
// with no offset gives 25570.
double converted(const Cell& c) {
  double n = c.num();
  switch (c.unit()) {
    case report::UnitBytes:
      return n / 1073741824.0;
    case report::UnitMB:
      return n / 1024.0;
    case report::UnitPercent:
      return n / 100.0;
    case report::UnitDate:
      return (n + c.offset()) / 86400.0 + 25569.0;
    default:
      return n;
  }
}

// Characters, cut at `cap` (counting stops there).
size_t runesUpTo(std::string_view s, size_t cap) {
  size_t n = 0;
  for (size_t i = 0; i < s.size() && n < cap; ++n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    base::utf8::decode(s, i, len);
    i += len;
  }
  return n;
}

// The first n characters of s.
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    base::utf8::decode(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

// The text sits in the cell itself rather than in a shared string table, so a row can be written
// without knowing the other texts. xml:space keeps leading and trailing blanks. Style 0 is the
// default and is left out.
void inlineString(std::string& out, std::string_view ref, std::string_view text, int style) {
  out.append("<c r=\"").append(ref).append("\" t=\"inlineStr\"");
  if (style != 0) fmt::format_to(std::back_inserter(out), " s=\"{}\"", style);
  out.append("><is><t xml:space=\"preserve\">");
  bool cut = false;
  appendEscaped(out, clip(text, cut));
  // clip leaves one UTF-16 unit free, which this ellipsis fills: 32,766 + 1 is the limit of
  // 32,767.
  if (cut) out.append("\xE2\x80\xA6");
  out.append("</t></is></c>");
}

}  // namespace

// Base 26 without a zero digit, hence the "- 1" in both steps. For 28, (28 - 1) % 26 = 1 gives
// "B", then 27 / 26 = 1 gives "A", so the result is "AB"; 26 gives "Z". Columns count from 1, and
// zero or less gives an empty text.
std::string columnLetters(int64_t col) {
  std::string s;
  while (col > 0) {
    int64_t r = (col - 1) % 26;
    s.insert(s.begin(), static_cast<char>('A' + r));
    col = (col - 1) / 26;
  }
  return s;
}

std::string cellRef(int64_t col, int64_t row) { return columnLetters(col) + std::to_string(row); }

// Copies unchanged stretches in one append each: `start` marks the first byte not yet copied, and
// moves past a character only when that character is replaced. The result fits both element text
// and attribute values.
void appendEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  auto plain = [&](size_t i) {
    if (i > start) out.append(s.data() + start, i - start);
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* rep = nullptr;
    size_t len = 1;
    if (c < 0x80) {
      switch (c) {
        case '&':
          rep = "&amp;";
          break;
        case '<':
          rep = "&lt;";
          break;
        case '>':
          rep = "&gt;";
          break;
        case '"':
          rep = "&#34;";
          break;
        case '\'':
          rep = "&#39;";
          break;
        // Tab and line breaks go out as references because an XML parser turns the raw characters
        // into spaces inside attributes, and a raw carriage return into a line feed.
        case '\t':
          rep = "&#x9;";
          break;
        case '\n':
          rep = "&#xA;";
          break;
        case '\r':
          rep = "&#xD;";
          break;
        default:
          // The other control characters are not allowed in XML 1.0, not even as references, so
          // U+FFFD takes their place.
          if (c < 0x20) rep = "\xEF\xBF\xBD";
      }
    } else {
      char32_t r = base::utf8::decode(s, i, len);
      // A replacement character decoded from a single byte means malformed input; a genuine U+FFFD
      // takes three bytes and is copied as it stands. U+FFFE and U+FFFF are not XML characters.
      if ((r == base::utf8::kReplacement && len == 1) || r == 0xFFFE || r == 0xFFFF) rep = "\xEF\xBF\xBD";
    }
    if (rep) {
      plain(i);
      out.append(rep);
      start = i + len;
    }
    i += len;
  }
  plain(s.size());
}

std::string esc(std::string_view s) {
  std::string out;
  appendEscaped(out, s);
  return out;
}

// The limit counts UTF-16 units, as Excel does, so a character outside the basic plane counts as
// two. The result points into `s`, which must outlive it.
std::string_view clip(std::string_view s, bool& cut) {
  cut = false;
  // Cheap exits: a text of at most 32,767 bytes cannot exceed the limit.
  if (s.size() <= 32767 || base::utf8::utf16Length(s) <= 32767) return s;
  cut = true;
  return base::utf8::truncateUTF16(s, 32766);
}

// Fixed notation with the fewest digits that read back as the same double, independent of the
// locale. The buffer holds any finite double: the largest has 309 digits before the point.
std::string numberText(double v) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  std::string s(buf, r.ptr);
  if (s == "-0") s = "0";
  return s;
}

// Excel allows at most 31 characters in a sheet name, forbids the characters replaced here, and
// compares names without regard to case. Names handed out are remembered, so the result depends on
// the order of calls.
std::string SheetNames::next(std::string_view label) {
  std::string name(label);
  for (char& c : name)
    if (c == '[' || c == ']' || c == ':' || c == '*' || c == '?' || c == '/' || c == '\\') c = ' ';
  // Trim white space at both ends.
  std::string_view v = name;
  while (!v.empty()) {
    size_t len;
    if (!base::utf8::isSpace(base::utf8::decode(v, 0, len))) break;
    v.remove_prefix(len);
  }
  while (!v.empty()) {
    // Step back over one character.
    size_t k = v.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(v[k]) & 0xC0) == 0x80) --k;
    size_t len;
    // The length test stops the trimming when the character found does not reach the end of the
    // text, as with stray continuation bytes.
    if (!base::utf8::isSpace(base::utf8::decode(v, k, len)) || k + len != v.size()) break;
    v.remove_suffix(v.size() - k);
  }
  std::string base(v);
  // Counting up to 32 is enough to tell that a name is too long.
  if (runesUpTo(base, 32) >= 32) base = std::string(firstRunes(base, 31));
  auto taken = [&](const std::string& n) {
    std::string l = base::asciiLower(n);
    for (const auto& t : taken_)
      if (t == l) return true;
    return false;
  };
  // Each try starts again from `base`, so suffixes do not pile up. A second "Hosts" becomes "Hosts
  // (2)"; for a name of 31 characters the four of " (2)" leave room for the first 27.
  std::string chosen = base;
  for (int k = 2; taken(chosen); ++k) {
    std::string suffix = fmt::format(" ({})", k);
    size_t keep = 31 > suffix.size() ? 31 - suffix.size() : 0;
    chosen = std::string(firstRunes(base, keep)) + suffix;
  }
  taken_.push_back(base::asciiLower(chosen));
  return chosen;
}

// Decides how many data rows fit together with the header row and the notes below them. Rows are
// dropped from the end, and a note saying how many is put before the view's own.
FittedView fitSheet(const report::View& view, int64_t maxRows) {
  FittedView f;
  if (!view.Partial.empty()) f.notes.push_back(view.Partial);
  int64_t rows = static_cast<int64_t>(view.Rows.size());
  int64_t notes = static_cast<int64_t>(f.notes.size());
  if (1 + rows + notes > maxRows) {
    // The 2 stands for the header and the note about to be added. With maxRows 10, 12 rows and no
    // other note, 8 rows stay and the note says 4 more: 1 + 8 + 1 = 10.
    int64_t keep = maxRows - 2 - notes;
    f.notes.insert(
        f.notes.begin(),
        fmt::format("{} more rows not shown: Excel allows {} rows per sheet. Export this view as CSV "
                    "to get every row.",
                    rows - keep, kMaxSheetRows));
    f.rows = keep;
  } else {
    f.rows = rows;
  }
  return f;
}

// A column gets a unit only if its numeric cells with a unit all share it and unitFormat can show
// it as a number. Cells without a number or unit do not count against it. The whole view is read,
// including rows that fitSheet dropped.
std::vector<Unit> columnUnits(const report::View& view) {
  size_t ncol = view.Columns.size() + (view.Lead ? 1 : 0);
  std::vector<Unit> units(ncol, report::UnitNone);
  // A separate flag is needed: were the unit just set back to none, a column of bytes, percent,
  // bytes would take up bytes again at the third cell.
  std::vector<bool> mixed(ncol, false);
  std::vector<Cell> buffer;
  for (size_t i = 0; i < view.Rows.size(); ++i) {
    auto cells = view.RowCells(i, buffer);
    for (size_t c = 0; c < cells.size() && c < ncol; ++c) {
      const Cell& cell = cells[c];
      if (!cell.hasNum() || cell.unit() == report::UnitNone || mixed[c]) continue;
      if (units[c] == report::UnitNone)
        units[c] = cell.unit();
      else if (units[c] != cell.unit())
        mixed[c] = true;
    }
  }
  for (size_t c = 0; c < ncol; ++c)
    if (mixed[c] || !unitFormat(units[c]).numeric) units[c] = report::UnitNone;
  return units;
}

namespace {

// What a worksheet needs to know before its first row is written: the header
// texts, each column's unit and its fitted width.
struct SheetPlan {
  std::vector<std::string> header;
  std::vector<Unit> units;
  std::vector<size_t> width;
  // The sheet row of the last note or data row, counting the header as row 1; the autofilter ends
  // here.
  int64_t lastRow = 1;
};

// Widths start from the header with its unit suffix, counted in bytes, and grow to the longest
// cell text, counted in characters up to 60. It is the view's text that is measured, not the
// converted number. Notes widen the first column, where they are written.
SheetPlan planSheet(const report::View& view, const FittedView& fit) {
  SheetPlan p;
  p.header = view.Header();
  size_t ncol = p.header.size();
  p.units = columnUnits(view);
  p.width.assign(ncol, 0);
  for (size_t c = 0; c < ncol; ++c) {
    p.header[c] += unitFormat(p.units[c]).suffix;
    p.width[c] = p.header[c].size();
  }
  auto track = [&](size_t c, std::string_view text) {
    size_t n = runesUpTo(text, 60);
    if (n > p.width[c]) p.width[c] = n;
  };
  std::vector<Cell> buffer;
  for (int64_t i = 0; i < fit.rows; ++i) {
    auto cells = view.RowCells(static_cast<size_t>(i), buffer);
    for (size_t c = 0; c < cells.size() && c < ncol; ++c) track(c, cells[c].text());
  }
  if (ncol > 0)
    for (const std::string& note : fit.notes) track(0, note);
  p.lastRow = fit.rows + static_cast<int64_t>(fit.notes.size()) + 1;
  return p;
}

// A stretch of a worksheet's XML: data rows [begin, end), after the head
// (declaration, columns, header row) when `head` and followed by the tail
// (notes, autofilter) when `tail`. Stretches written one after the other make
// the whole sheet. Spilled to `spill` in pieces of about 1 MiB, so that a
// sheet of a million rows is never held whole.
base::Status writeSheet(const report::View& view, const FittedView& fit, const SheetPlan& plan, int64_t begin,
                        int64_t end, bool head, bool tail,
                        const std::function<base::Status(std::string_view)>& spill) {
  constexpr size_t kPiece = 1 << 20;
  size_t ncol = plan.header.size();
  std::string b;
  b.reserve(kPiece + 64 * 1024);
  // Called after each whole row, so a piece may pass 1 MiB by the length of one row; the extra 64
  // KiB reserved usually spares a reallocation.
  auto maybeSpill = [&]() -> base::Status {
    if (b.size() < kPiece) return {};
    auto st = spill(b);
    b.clear();
    return st;
  };
  if (head) {
    b.append(kDecl);
    b.append("<worksheet xmlns=\"").append(kMain).append("\">");
    // Freezes the header row. The format fixes the order of a worksheet's parts: views, columns,
    // rows, then the autofilter.
    b.append(
        "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
        "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews>");
    if (ncol > 0) {
      b.append("<cols>");
      for (size_t c = 0; c < ncol; ++c)
        fmt::format_to(std::back_inserter(b),
                       "<col min=\"{0}\" max=\"{0}\" width=\"{1}\" customWidth=\"1\"/>", c + 1,
                       plan.width[c] + 2);
      b.append("</cols>");
    }
    b.append("<sheetData><row r=\"1\">");
    for (size_t c = 0; c < ncol; ++c)
      inlineString(b, cellRef(static_cast<int64_t>(c) + 1, 1), plan.header[c], 1);
    b.append("</row>");
  }
  std::vector<Cell> buffer;
  std::string ref;
  // Data rows count from 0 and sheet rows from 1, with the header in row 1: data row 0 is sheet
  // row 2, and a stretch beginning at 32768 starts at row 32770.
  int64_t r = begin + 2;
  for (int64_t i = begin; i < end; ++i, ++r) {
    fmt::format_to(std::back_inserter(b), "<row r=\"{}\">", r);
    auto cells = view.RowCells(static_cast<size_t>(i), buffer);
    for (size_t c = 0; c < cells.size() && c < ncol; ++c) {
      const Cell& cell = cells[c];
      ref = cellRef(static_cast<int64_t>(c) + 1, r);
      // The column has one number format and one header suffix, so a cell without a number or with
      // no unit of its own is written as its text instead.
      if (plan.units[c] != report::UnitNone && cell.hasNum() && cell.unit() == plan.units[c]) {
        double v = converted(cell);
        // A number cell cannot hold infinity or NaN; such a value falls through to the text below.
        if (std::isfinite(v)) {
          fmt::format_to(std::back_inserter(b), "<c r=\"{}\" s=\"{}\"><v>{}</v></c>", ref,
                         unitFormat(plan.units[c]).style, numberText(v));
          continue;
        }
      }
      inlineString(b, ref, cell.text(), 0);
    }
    b.append("</row>");
    if (auto st = maybeSpill(); !st) return st;
  }
  if (tail) {
    // The first row below the data, whichever stretch writes the tail: after 8 data rows the first
    // note is in row 10.
    r = fit.rows + 2;
    for (const std::string& note : fit.notes) {
      fmt::format_to(std::back_inserter(b), "<row r=\"{}\">", r);
      // At least one cell is written, so a note appears even in a sheet without columns. The cells
      // beside it are empty texts.
      for (size_t c = 0; c < std::max<size_t>(ncol, 1); ++c)
        inlineString(b, cellRef(static_cast<int64_t>(c) + 1, r),
                     c == 0 ? std::string_view(note) : std::string_view(), 0);
      b.append("</row>");
      ++r;
    }
    b.append("</sheetData>");
    // The same range, notes included, is given for this sheet in the workbook's defined names;
    // both count header, rows and notes.
    if (ncol > 0)
      fmt::format_to(std::back_inserter(b), "<autoFilter ref=\"A1:{}{}\"/>",
                     columnLetters(static_cast<int64_t>(ncol)), plan.lastRow);
    b.append("</worksheet>");
  }
  // Hands over what is left since the last full piece.
  return spill(b);
}

// Declares the content type of each part. The sheet numbers run from 1 and must match the entry
// names XLSX uses.
std::string contentTypes(size_t sheets) {
  std::string s(kDecl);
  s.append(
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>");
  for (size_t i = 1; i <= sheets; ++i)
    fmt::format_to(
        std::back_inserter(s),
        "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
        i);
  s.append("</Types>");
  return s;
}

// The package's starting point: it leads a reader to the workbook part.
std::string rootRels() {
  std::string s(kDecl);
  s.append(
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"xl/workbook.xml\"/></Relationships>");
  return s;
}

// Lists the sheets in order; names and ranges run in parallel, one of each per sheet. The ids
// rId1, rId2 and so on are resolved by workbookRels, which must number them the same way.
std::string workbook(const std::vector<std::string>& names, const std::vector<std::string>& ranges) {
  std::string s(kDecl);
  s.append("<workbook xmlns=\"").append(kMain).append("\" xmlns:r=\"").append(kRelNS).append("\"><sheets>");
  for (size_t i = 0; i < names.size(); ++i)
    fmt::format_to(std::back_inserter(s), "<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", esc(names[i]),
                   i + 1, i + 1);
  s.append("</sheets>");
  if (!names.empty()) {
    // Excel keeps a hidden _FilterDatabase name for each sheet with an autofilter. localSheetId
    // counts from 0, unlike sheetId.
    s.append("<definedNames>");
    for (size_t i = 0; i < names.size(); ++i) {
      std::string quoted;
      // Within a quoted sheet name an apostrophe is doubled: "Bob's" gives 'Bob''s'!$A$1:$C$9. XML
      // escaping comes after that, on the whole reference.
      for (char c : names[i]) {
        if (c == '\'') quoted.push_back('\'');
        quoted.push_back(c);
      }
      fmt::format_to(
          std::back_inserter(s),
          "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"{}\" hidden=\"1\">{}</definedName>", i,
          esc("'" + quoted + "'!" + ranges[i]));
    }
    s.append("</definedNames>");
  }
  s.append("</workbook>");
  return s;
}

// The styles part takes the id after the last sheet, so that sheet i keeps rId i.
std::string workbookRels(size_t sheets) {
  std::string s(kDecl);
  s.append("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">");
  for (size_t i = 1; i <= sheets; ++i)
    fmt::format_to(std::back_inserter(s),
                   "<Relationship Id=\"rId{0}\" "
                   "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                   "Target=\"worksheets/sheet{0}.xml\"/>",
                   i);
  fmt::format_to(std::back_inserter(s),
                 "<Relationship Id=\"rId{}\" "
                 "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                 "Target=\"styles.xml\"/></Relationships>",
                 sheets + 1);
  return s;
}

// Cells refer to cellXfs by position, from 0: 0 is plain, 1 the bold, shaded header, and 2 to 6
// the formats chosen in unitFormat. Custom number formats start at 164 because lower ids are kept
// for built-in ones. Excel reserves the first two fills, so the header's shade has to be the
// third.
std::string styles() {
  std::string s(kDecl);
  s.append("<styleSheet xmlns=\"").append(kMain).append("\">");
  s.append(
      "<numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"0.0\"/><numFmt numFmtId=\"166\" formatCode=\"0.0%\"/></numFmts>"
      "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
      "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
      "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill>"
      "<fill><patternFill patternType=\"gray125\"/></fill>"
      "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFE8ECE9\"/><bgColor "
      "indexed=\"64\"/></patternFill>"
      "</fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"7\">"
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" "
      "applyFill=\"1\"/>"
      "<xf numFmtId=\"3\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"4\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"166\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "</cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
      "</styleSheet>");
  return s;
}

}  // namespace

// The whole sheet as one string, in a single stretch with head and tail. The status can be dropped
// because this spill function does not fail.
std::string worksheetXML(const report::View& view, const FittedView& fit) {
  std::string xml;
  // The sink appends to a string and never fails, so neither can the sheet.
  (void)writeSheet(view, fit, planSheet(view, fit), 0, fit.rows, true, true,
                   [&](std::string_view b) -> base::Status {
                     xml.append(b);
                     return {};
                   });
  return xml;
}

namespace {

// Data rows per piece of a worksheet: a piece's XML is built and compressed
// as one task (about 10 MB of XML for the widest sheets).
constexpr int64_t kPieceRows = 32768;

// One compressed stretch of a worksheet; the pieces of a sheet, joined in
// order, are its entry.
struct Piece {
  // The checksum and size are those of the XML before compression, as the zip entry records them.
  size_t sheet = 0;
  bool first = false, last = false;
  std::string deflated;
  uint32_t crc = 0;
  uint64_t size = 0;
  base::Status status;
};

}  // namespace

report::View withOptional(const report::View& view, std::span<const std::string> shown) {
  report::View v;
  v.ID = view.ID;
  v.Group = view.Group;
  v.Label = view.Label;
  v.Tab = view.Tab;
  v.Description = view.Description;
  v.Collected = view.Collected;
  v.Note = view.Note;
  v.Partial = view.Partial;
  v.Lead = view.Lead;
  v.TitleColumn = view.TitleColumn;
  const size_t own = view.Columns.size() - std::min(view.Optional, view.Columns.size());
  std::vector<size_t> keep;
  for (size_t j = 0; j < view.Columns.size(); ++j)
    if (j < own || std::find(shown.begin(), shown.end(), view.Columns[j]) != shown.end()) keep.push_back(j);
  for (size_t j : keep) v.Columns.push_back(view.Columns[j]);
  v.Rows.reserve(view.Rows.size());
  for (const report::Row& r : view.Rows) {
    report::Row out;
    out.Cells.reserve(keep.size());
    for (size_t j : keep)
      if (j < r.Cells.size()) out.Cells.push_back(r.Cells[j]);
    v.Rows.push_back(std::move(out));
  }
  return v;
}

base::Status XLSX(Sink out, const report::Report& report, const OptionalShown& shown) {
  auto buffered = std::make_shared<BufferedSink>(std::move(out), 4096);
  ZipWriter zip([buffered](std::string_view b) { return buffered->write(b); });
  auto whole = [&](std::string_view name, const std::string& data) -> base::Status {
    Deflater d(kLevel);
    auto st = d.write(data);
    if (st) st = d.finish();
    if (st) st = zip.addDeflated(name, d);
    if (!st) return base::fail(base::Error::wrap(name, st.error()));
    return {};
  };

  // Every sheet is needed: the views not built yet are made together.
  report.buildAll();
  std::vector<const report::View*> views;
  // Views with columns shown only when asked for: a copy with those named.
  std::vector<std::unique_ptr<report::View>> trimmed;
  for (size_t i = 0; i < report.viewCount(); ++i) {
    const report::View& v = report.viewAt(i);
    if (v.Optional == 0) {
      views.push_back(&v);
      continue;
    }
    auto it = shown.find(v.ID);
    std::span<const std::string> names;
    if (it != shown.end()) names = it->second;
    trimmed.push_back(std::make_unique<report::View>(withOptional(v, names)));
    views.push_back(trimmed.back().get());
  }
  SheetNames namer;
  std::vector<std::string> names;
  std::vector<FittedView> fits;
  std::vector<std::string> ranges;
  for (const report::View* view : views) {
    const report::View& v = *view;
    names.push_back(namer.next(v.Label));
    fits.push_back(fitSheet(v));
    size_t ncol = v.Header().size();
    int64_t lastRow = fits.back().rows + static_cast<int64_t>(fits.back().notes.size()) + 1;
    ranges.push_back(
        fmt::format("$A$1:${}${}", columnLetters(static_cast<int64_t>(std::max<size_t>(ncol, 1))), lastRow));
  }
  // Each sheet's plan reads all its rows once: on the pool, one per sheet.
  std::vector<SheetPlan> plans(views.size());
  {
    base::TaskGroup tasks;
    for (size_t i = 0; i < views.size(); ++i) tasks.run([&, i] { plans[i] = planSheet(*views[i], fits[i]); });
    tasks.wait();
  }
  if (auto st = whole("[Content_Types].xml", contentTypes(names.size())); !st) return st;
  if (auto st = whole("_rels/.rels", rootRels()); !st) return st;
  if (auto st = whole("xl/workbook.xml", workbook(names, ranges)); !st) return st;
  if (auto st = whole("xl/_rels/workbook.xml.rels", workbookRels(names.size())); !st) return st;
  if (auto st = whole("xl/styles.xml", styles()); !st) return st;

  // The sheets in pieces, built and compressed on the pool and taken in
  // order; a sheet's compressed bytes are held until its entry is written.
  // The pieces depend only on the rows, so the bytes are the same on any
  // number of threads.
  std::string entry;
  uint32_t crc = 0;
  uint64_t size = 0;
  base::Status status;
  auto take = [&](Piece&& p) {
    std::string name = fmt::format("xl/worksheets/sheet{}.xml", p.sheet + 1);
    if (!p.status) {
      status = base::fail(base::Error::wrap(name, p.status.error()));
      return false;
    }
    if (p.first) entry.clear(), crc = 0, size = 0;
    entry.append(p.deflated);
    crc = base::crcCombine(crc, p.crc, p.size);
    size += p.size;
    if (!p.last) return true;
    status = zip.addCompressed(name, entry, crc, size);
    if (!status) status = base::fail(base::Error::wrap(name, status.error()));
    std::string().swap(entry);
    return static_cast<bool>(status);
  };
  base::Ordered<Piece> pieces;
  bool going = true;
  for (size_t i = 0; i < views.size() && going; ++i) {
    int64_t rows = fits[i].rows;
    for (int64_t begin = 0; begin == 0 || begin < rows; begin += kPieceRows) {
      int64_t end = std::min(rows, begin + kPieceRows);
      bool first = begin == 0, last = end >= rows;
      auto build = [&, i, begin, end, first, last] {
        Piece p{i, first, last, {}, 0, 0, {}};
        std::string xml;
        p.status = writeSheet(*views[i], fits[i], plans[i], begin, end, first, last, [&](std::string_view b) {
          xml.append(b);
          return base::Status{};
        });
        p.crc = base::crcUpdate(0, xml);
        p.size = xml.size();
        p.deflated = base::deflateBlock(xml, {}, kLevel, last);
        return p;
      };
      if (!(going = pieces.push(build, take))) break;
    }
  }
  if (going) going = pieces.drain(take);
  if (!status) return status;
  if (!going) return base::fail("xlsx: a worksheet could not be compressed");
  if (auto st = zip.close(); !st) return st;
  return buffered->flush();
}

}  // namespace km::exporter
