#include "export/csv.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace km::exporter {

namespace {

// An empty field stays bare. A lone "\." is quoted because PostgreSQL's COPY reads it as the end
// of the data, and leading white space because some readers trim it.
bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  size_t len;
  return base::utf8::isSpace(base::utf8::decode(f, 0, len));
}

}  // namespace

bool readsAsFloat(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  if (base::equalFold(s, "inf") || base::equalFold(s, "infinity") || base::equalFold(s, "nan")) return true;
  double v;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::string_view h = s.substr(2);
    // A hexadecimal mantissa needs its binary exponent.
    if (h.find_first_of("pP") == std::string_view::npos || h[0] == '+' || h[0] == '-') return false;
    auto r = std::from_chars(h.data(), h.data() + h.size(), v, std::chars_format::hex);
    return r.ec == std::errc() && r.ptr == h.data() + h.size();
  }
  // from_chars would also take "inf"/"nan" forms handled above; anything
  // else must be digits, a point and an exponent.
  if (!(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) return false;
  // Checking that the parse stopped at the very end rejects "12 GB" and "1,234", which merely
  // begin with a number.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string neutralize(std::string_view text) {
  if (!text.empty()) {
    switch (text[0]) {
      case '=':
      case '+':
      case '-':
      case '@':
      case '\t':
      case '\r': {
        std::string out;
        out.reserve(text.size() + 1);
        out.push_back('\'');
        out.append(text);
        return out;
      }
      default:
        break;
    }
  }
  return std::string(text);
}

// A numeric cell showing "-5" keeps its minus sign, while the same text in a cell without a number
// becomes "'-5". Grouped text such as "-1,234" does not read as a float, so it takes the guard
// too.
std::string csvText(const report::Cell& cell) {
  if (cell.hasNum() && readsAsFloat(cell.text())) return std::string(cell.text());
  return neutralize(cell.text());
}

void appendField(std::string& out, std::string_view f) {
  if (!needsQuotes(f)) {
    out.append(f);
    return;
  }
  out.push_back('"');
  for (char c : f) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

namespace {

// Writes the header and then each of `count` rows, row k being view row
// rowAt(k); `pick` maps the fields written to header positions (empty: all).
template <class RowAt>
base::Status writeCSV(Sink out, const report::View& view, size_t count, RowAt rowAt,
                      std::span<const size_t> pick) {
  BufferedSink w(std::move(out), 4096);
  // The byte-order mark starts the first line only; the row loop clears the line before filling
  // it.
  std::string line = "\xEF\xBB\xBF";
  auto fields = [&](auto&& list, auto&& text) {
    bool first = true;
    auto one = [&](const auto& item) {
      if (!first) line.push_back(',');
      first = false;
      appendField(line, text(item));
    };
    if (pick.empty()) {
      for (const auto& item : list) one(item);
    } else {
      for (size_t j : pick) one(list[j]);
    }
    line.push_back('\n');
  };
  fields(view.Header(), [](const std::string& name) -> std::string_view { return name; });
  if (auto st = w.write(line); !st) return st;
  std::vector<report::Cell> buffer;
  for (size_t k = 0; k < count; ++k) {
    line.clear();
    fields(view.RowCells(rowAt(k), buffer), [](const report::Cell& c) { return csvText(c); });
    if (auto st = w.write(line); !st) return st;
  }
  return w.flush();
}

}  // namespace

base::Status CSV(Sink out, const report::View& view) {
  // Every row with the view's own columns; those shown only when asked for
  // come through the shown form.
  std::vector<size_t> columns;
  if (view.Optional > 0) {
    const size_t n = view.Header().size() - std::min(view.Optional, view.Columns.size());
    for (size_t j = 0; j < n; ++j) columns.push_back(j);
  }
  return writeCSV(
      std::move(out), view, view.Rows.size(), [](size_t k) { return k; }, columns);
}

base::Status CSV(Sink out, const report::View& view, const Shown& shown) {
  return writeCSV(
      std::move(out), view, shown.rows.size(), [&](size_t k) { return shown.rows[k]; }, shown.columns);
}

}  // namespace km::exporter
