#include "report/query.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "base/pool.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace km::report {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool jsSpace(char32_t r) { return r == 0xFEFF || (r != 0x85 && base::utf8::isSpace(r)); }

std::u32string runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    out.push_back(base::utf8::decode(s, i, len));
    i += len;
  }
  return out;
}

std::string utf8Of(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : s) base::utf8::append(out, r);
  return out;
}

// The text with every Unicode space removed.
std::string withoutSpace(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = base::utf8::decode(s, i, len);
    if (!jsSpace(r)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// "Free %" → "free", "Memory (MB)" → "memory": a trailing parenthesis and
// then a trailing percent sign go.
std::string_view unitFree(std::string_view k) {
  if (!k.empty() && k.back() == ')') {
    size_t close = k.size() - 1;
    size_t prev = k.rfind(')', close == 0 ? 0 : close - 1);
    size_t from = prev == std::string_view::npos || prev >= close ? 0 : prev + 1;
    size_t open = k.find('(', from);
    if (open != std::string_view::npos && open < close) k = k.substr(0, open);
  }
  if (!k.empty() && k.back() == '%') k.remove_suffix(1);
  return k;
}

struct UnitFactor {
  std::string_view word;
  double factor;
};

constexpr double kKiB = 1024;
constexpr std::array<UnitFactor, 16> kSize{{
    {"b", 1},
    {"k", kKiB},
    {"kb", kKiB},
    {"kib", kKiB},
    {"m", kKiB* kKiB},
    {"mb", kKiB* kKiB},
    {"mib", kKiB* kKiB},
    {"g", kKiB* kKiB* kKiB},
    {"gb", kKiB* kKiB* kKiB},
    {"gib", kKiB* kKiB* kKiB},
    {"t", kKiB* kKiB* kKiB* kKiB},
    {"tb", kKiB* kKiB* kKiB* kKiB},
    {"tib", kKiB* kKiB* kKiB* kKiB},
    {"p", kKiB* kKiB* kKiB* kKiB* kKiB},
    {"pb", kKiB* kKiB* kKiB* kKiB* kKiB},
    {"pib", kKiB* kKiB* kKiB* kKiB* kKiB},
}};
constexpr std::array<UnitFactor, 2> kMHz{{{"mhz", 1}, {"ghz", 1000}}};
constexpr std::array<UnitFactor, 4> kMbps{{{"mbps", 1}, {"gbps", 1000}, {"mb/s", 1}, {"gb/s", 1000}}};
constexpr std::array<UnitFactor, 1> kPercent{{{"%", 1}}};
constexpr std::array<UnitFactor, 8> kDays{
    {{"d", 1}, {"day", 1}, {"days", 1}, {"w", 7}, {"wk", 7}, {"y", 365}, {"yr", 365}, {"h", 1.0 / 24}}};

// The factor of a typed unit word in a column's unit; NaN when the column's
// unit has no such word.
double factorOf(std::string_view unit, std::string_view word) {
  auto find = [&](auto& table, double scale) {
    for (const auto& u : table)
      if (u.word == word) return u.factor * scale;
    return kNaN;
  };
  if (unit == "bytes") return find(kSize, 1);
  if (unit == "mb") return find(kSize, 1.0 / (kKiB * kKiB));
  if (unit == "mhz") return find(kMHz, 1);
  if (unit == "mbps") return find(kMbps, 1);
  if (unit == "percent") return find(kPercent, 1);
  if (unit == "days") return find(kDays, 1);
  return kNaN;
}

// A bare number counts in the unit the cells show: sizes in GiB, speeds in Gb/s.
double bareFactor(std::string_view unit) {
  if (unit == "bytes") return kKiB * kKiB * kKiB;
  if (unit == "mb") return kKiB;
  if (unit == "mbps") return 1000;
  return 1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// ---- Collation -----------------------------------------------------------

// Punctuation in its collation order, then digits, then letters without case.
constexpr std::string_view kSymbols = " _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$";

constexpr std::array<int, 128> makeWeights() {
  std::array<int, 128> w{};
  for (int& x : w) x = -1;
  for (size_t k = 0; k < kSymbols.size(); ++k)
    w[static_cast<unsigned char>(kSymbols[k])] = static_cast<int>(k) + 1;
  for (int k = '0'; k <= '9'; ++k) w[k] = 64;
  for (int k = 'a'; k <= 'z'; ++k) w[k] = w[k - 32] = 100 + k;
  return w;
}
constexpr std::array<int, 128> kWeight = makeWeights();
constexpr int kDigitWeight = 64;

// The base letters of U+00E0..U+00FF and U+0100..U+017F.
constexpr std::string_view kLatin1Base("aaaaaaaceeeeiiiidnooooo/ouuuuyty", 32);
constexpr std::string_view kLatinABase =
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiiiiijjkkkllllllllllnnnnnnnnnoooooooorrrrrrsssssssstttttt"
    "uuuuuu"
    "uuuuuuwwyyyzzzzzzs";

// The weight of a code point after lower-casing and dropping accents; 0
// for what the collation ignores (controls, combining marks).
int runeWeight(char32_t r) {
  r = base::utf8::lowerRune(r);
  if (r < 0x80) return kWeight[r] < 0 ? 0 : kWeight[r];
  if (r >= 0x300 && r <= 0x36F) return 0;
  if (r < 0xA0) return 0;
  if (base::utf8::isSpace(r)) return kWeight[' '];
  if (r >= 0xE0 && r <= 0xFF && r != 0xF7 && r != 0xFE)
    return kWeight[static_cast<unsigned char>(kLatin1Base[r - 0xE0])];
  if (r >= 0x100 && r <= 0x17F) return kWeight[static_cast<unsigned char>(kLatinABase[r - 0x100])];
  if (r == 0xDF) return kWeight['s'];
  return 1000 + static_cast<int>(r);
}

// Printable ASCII with digit runs of at most 127 significant digits.
bool plainAscii(std::string_view s) {
  size_t run = 0;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || kWeight[u] < 0) return false;
    run = isDigit(c) ? run + 1 : 0;
    if (run > 127) return false;
  }
  return true;
}

// A plain text as a key whose byte order is asciiCompare's: each character
// its weight, each digit run a marker between punctuation and letters, its
// length without leading zeros and its digits.
std::string asciiSortKey(std::string_view t) {
  std::string key;
  key.reserve(t.size() + 4);
  for (size_t i = 0; i < t.size();) {
    if (isDigit(t[i])) {
      size_t i0 = i;
      while (i0 < t.size() && t[i0] == '0') ++i0;
      size_t i1 = i0;
      while (i1 < t.size() && isDigit(t[i1])) ++i1;
      key.push_back(static_cast<char>(0x20 + kDigitWeight));
      key.push_back(static_cast<char>(0x80 + (i1 - i0)));
      key.append(t.substr(i0, i1 - i0));
      i = i1;
    } else {
      key.push_back(static_cast<char>(0x20 + kWeight[static_cast<unsigned char>(t[i])]));
      ++i;
    }
  }
  return key;
}

// Two texts of printable ASCII: weights, digit runs by value.
int asciiCompare(std::string_view a, std::string_view b) {
  size_t n = a.size(), m = b.size(), i = 0, j = 0;
  while (i < n && j < m) {
    char x = a[i], y = b[j];
    if (isDigit(x) && isDigit(y)) {
      size_t i0 = i, j0 = j;
      while (i0 < n && a[i0] == '0') ++i0;
      while (j0 < m && b[j0] == '0') ++j0;
      size_t i1 = i0, j1 = j0;
      while (i1 < n && isDigit(a[i1])) ++i1;
      while (j1 < m && isDigit(b[j1])) ++j1;
      if (i1 - i0 != j1 - j0) return i1 - i0 < j1 - j0 ? -1 : 1;
      for (size_t p = 0; p < i1 - i0; ++p)
        if (a[i0 + p] != b[j0 + p]) return a[i0 + p] < b[j0 + p] ? -1 : 1;
      i = i1;
      j = j1;
      continue;
    }
    int wx = kWeight[static_cast<unsigned char>(x)], wy = kWeight[static_cast<unsigned char>(y)];
    if (wx != wy) return wx < wy ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < n) return 1;
  if (j < m) return -1;
  return 0;
}

// A text as collation elements: a weight each, a digit run as the weight of
// a digit followed by its significant digits.
struct Element {
  int weight;
  std::string_view digits;  // for digit runs
};

std::vector<Element> elements(std::string_view s) {
  std::vector<Element> out;
  for (size_t i = 0; i < s.size();) {
    if (isDigit(s[i])) {
      size_t i0 = i;
      while (i0 < s.size() && s[i0] == '0') ++i0;
      size_t i1 = i0;
      while (i1 < s.size() && isDigit(s[i1])) ++i1;
      out.push_back({kDigitWeight, s.substr(i0, i1 - i0)});
      i = i1;
      continue;
    }
    size_t len = 1;
    int w = runeWeight(base::utf8::decode(s, i, len));
    if (w) out.push_back({w, {}});
    i += len;
  }
  return out;
}

int compareElements(const std::vector<Element>& a, const std::vector<Element>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    const Element& x = a[k];
    const Element& y = b[k];
    if (x.weight != y.weight) return x.weight < y.weight ? -1 : 1;
    if (x.weight == kDigitWeight) {
      if (x.digits.size() != y.digits.size()) return x.digits.size() < y.digits.size() ? -1 : 1;
      if (int c = x.digits.compare(y.digits)) return c < 0 ? -1 : 1;
    }
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// ---- Filtering -----------------------------------------------------------

enum class TestKind { Search, ColumnText, ColumnNumber };

struct Test {
  bool neg = false;
  TestKind kind = TestKind::Search;
  std::string word;  // lower case, for Search and ColumnText
  std::vector<size_t> cols;
  std::vector<double> limits;
  std::string op;
};

bool compare(std::string_view op, double a, double b) {
  if (op == ">") return a > b;
  if (op == "<") return a < b;
  if (op == ">=") return a >= b;
  return a <= b;
}

bool hasNumber(const Cell& c) { return c.hasNum() && !std::isnan(c.num()); }

class RowFilter {
 public:
  RowFilter(const View& v, std::string_view query) : view_(v) {
    const std::vector<std::string> header = v.Header();
    std::vector<std::string_view> units;
    for (Unit u : v.ColumnUnits()) units.push_back(unitWord(u));
    for (const FilterTerm& t : filterTerms(query)) {
      Test test;
      test.neg = t.neg;
      if (t.hasKey && !t.key.empty()) test.cols = columnsFor(t.key, header);
      if (test.cols.empty() || (t.op == ":" && t.value.empty())) {
        test.kind = TestKind::Search;
        test.word = base::utf8::lower(t.hasKey ? t.raw : t.value);
        needSearch_ = true;
      } else if (t.op == ":") {
        test.kind = TestKind::ColumnText;
        test.word = base::utf8::lower(t.value);
      } else {
        test.kind = TestKind::ColumnNumber;
        test.op = t.op;
        for (size_t j : test.cols) test.limits.push_back(numberIn(t.value, j < units.size() ? units[j] : ""));
      }
      tests_.push_back(std::move(test));
    }
    hidden_ = !v.Hidden.empty() && v.Hidden.size() == v.Rows.size();
  }

  bool empty() const { return tests_.empty(); }

  bool matches(size_t i) const {
    thread_local std::vector<Cell> buffer;
    thread_local std::string search;
    std::span<const Cell> cells = view_.RowCells(i, buffer);
    if (needSearch_) {
      search.clear();
      for (size_t j = 0; j < cells.size(); ++j) {
        if (j) search.push_back('\x01');
        search.append(cells[j].text());
      }
      if (hidden_ && !view_.Hidden[i].empty()) {
        search.push_back('\x01');
        search.append(view_.Hidden[i]);
      }
      search = base::utf8::lower(search);
    }
    for (const Test& t : tests_)
      if (holds(t, cells, search) == t.neg) return false;
    return true;
  }

 private:
  static bool holds(const Test& t, std::span<const Cell> cells, const std::string& search) {
    switch (t.kind) {
      case TestKind::Search:
        return search.find(t.word) != std::string::npos;
      case TestKind::ColumnText:
        for (size_t j : t.cols)
          if (j < cells.size() && base::utf8::lower(cells[j].text()).find(t.word) != std::string::npos)
            return true;
        return false;
      case TestKind::ColumnNumber:
        for (size_t k = 0; k < t.cols.size(); ++k) {
          size_t j = t.cols[k];
          if (j < cells.size() && hasNumber(cells[j]) && !std::isnan(t.limits[k]) &&
              compare(t.op, cells[j].num(), t.limits[k]))
            return true;
        }
        return false;
    }
    return false;
  }

  const View& view_;
  std::vector<Test> tests_;
  bool needSearch_ = false;
  bool hidden_ = false;
};

// ---- Sorting -------------------------------------------------------------

// One sort column as ranks: numbers first (by value), then texts (collated);
// equal values share a rank.
struct ColumnOrder {
  std::vector<uint8_t> isNum;
  std::vector<double> value;
  std::vector<uint32_t> rank;
};

// Sorts on the shared pool: ranges sorted at once, then merged pairwise.
// `less` must be a strict total order, so the result is the one-thread one.
template <class Less>
void parallelSort(std::vector<uint32_t>& rows, const Less& less) {
  base::Pool& pool = base::Pool::shared();
  size_t parts = std::min(pool.parallelism(), rows.size() / 16384);
  if (parts <= 1) {
    std::sort(rows.begin(), rows.end(), less);
    return;
  }
  std::vector<size_t> at(parts + 1);
  for (size_t p = 0; p <= parts; ++p) at[p] = rows.size() * p / parts;
  auto it = [&](size_t k) { return rows.begin() + static_cast<ptrdiff_t>(k); };
  {
    base::TaskGroup tasks(pool);
    for (size_t p = 0; p < parts; ++p) tasks.run([&, p] { std::sort(it(at[p]), it(at[p + 1]), less); });
    tasks.wait();
  }
  for (size_t width = 1; width < parts; width *= 2) {
    base::TaskGroup tasks(pool);
    for (size_t p = 0; p + width < parts; p += 2 * width) {
      size_t lo = at[p], mid = at[p + width], hi = at[std::min(p + 2 * width, parts)];
      tasks.run([&, lo, mid, hi] { std::inplace_merge(it(lo), it(mid), it(hi), less); });
    }
    tasks.wait();
  }
}

ColumnOrder columnOrder(const View& v, size_t col, std::span<const uint32_t> rows) {
  const size_t n = v.Rows.size();
  ColumnOrder o;
  o.isNum.assign(n, 0);
  o.value.assign(n, 0);
  o.rank.assign(n, 0);
  static const Cell kEmpty;
  const bool lead = v.Lead && col == 0;
  // The cell itself, never a copy: inline texts live in the cell.
  auto cellOf = [&](uint32_t i) -> const Cell& {
    if (lead) {
      const auto& starts = v.Lead->Starts;
      auto it = std::upper_bound(starts.begin(), starts.end(), static_cast<int64_t>(i));
      size_t k = static_cast<size_t>(it - starts.begin());
      return k > 0 && k - 1 < v.Lead->Values.size() ? v.Lead->Values[k - 1] : kEmpty;
    }
    const size_t j = col - (v.Lead ? 1 : 0);
    const auto& cells = v.Rows[i].Cells;
    return j < cells.size() ? cells[j] : kEmpty;
  };
  base::parallelFor(rows.size(), 16384, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      const Cell& c = cellOf(rows[p]);
      if (hasNumber(c)) {
        o.isNum[rows[p]] = 1;
        o.value[rows[p]] = c.num();
      }
    }
  });
  // The text rows, in the view's order (rows are), then ranked by collating
  // their texts: plain ones through keys whose byte order is the collation.
  std::vector<uint32_t> texts;
  for (uint32_t i : rows)
    if (!o.isNum[i]) texts.push_back(i);
  const size_t m = texts.size();
  std::atomic<bool> ascii{true};
  base::parallelFor(m, 16384, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end && ascii.load(std::memory_order_relaxed); ++p)
      if (!plainAscii(cellOf(texts[p]).text())) ascii = false;
  });
  std::vector<uint32_t> order(m);
  for (uint32_t p = 0; p < m; ++p) order[p] = p;
  auto rank = [&](const auto& keys, auto compare) {
    // Ties by position keep the order total, as the merge needs.
    parallelSort(order, [&](uint32_t a, uint32_t b) {
      int c = compare(keys[a], keys[b]);
      return c != 0 ? c < 0 : a < b;
    });
    uint32_t r = 0;
    for (size_t k = 0; k < m; ++k) {
      if (k && compare(keys[order[k - 1]], keys[order[k]]) != 0) ++r;
      o.rank[texts[order[k]]] = r;
    }
  };
  if (ascii) {
    // The first 16 bytes of each key as two numbers decide most comparisons
    // without touching the strings.
    struct Key {
      uint64_t hi = 0, lo = 0;
      std::string rest;
    };
    std::vector<Key> keys(m);
    base::parallelFor(m, 4096, [&](size_t begin, size_t end) {
      for (size_t p = begin; p < end; ++p) {
        std::string k = asciiSortKey(cellOf(texts[p]).text());
        for (size_t b = 0; b < 16; ++b) {
          uint64_t byte = b < k.size() ? static_cast<unsigned char>(k[b]) : 0;
          (b < 8 ? keys[p].hi : keys[p].lo) |= byte << (8 * (7 - b % 8));
        }
        // Key bytes are never 0, so a shorter key sorts first as it should.
        keys[p].rest = k.size() > 16 ? k.substr(16) : std::string();
      }
    });
    rank(keys, [](const Key& a, const Key& b) {
      if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
      if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
      return a.rest.compare(b.rest);
    });
  } else {
    std::vector<std::vector<Element>> elems(m);
    base::parallelFor(m, 4096, [&](size_t begin, size_t end) {
      for (size_t p = begin; p < end; ++p) elems[p] = elements(cellOf(texts[p]).text());
    });
    rank(elems, compareElements);
  }
  return o;
}

void sortRows(std::vector<uint32_t>& rows, const std::vector<ColumnOrder>& cols,
              std::span<const SortKey> keys) {
  auto less = [&](uint32_t a, uint32_t b) {
    for (size_t k = 0; k < cols.size(); ++k) {
      const ColumnOrder& c = cols[k];
      if (c.isNum[a] != c.isNum[b]) return c.isNum[a] > c.isNum[b];
      if (c.isNum[a]) {
        if (c.value[a] != c.value[b])
          return keys[k].dir > 0 ? c.value[a] < c.value[b] : c.value[a] > c.value[b];
      } else if (c.rank[a] != c.rank[b]) {
        return keys[k].dir > 0 ? c.rank[a] < c.rank[b] : c.rank[a] > c.rank[b];
      }
    }
    return a < b;
  };
  parallelSort(rows, less);
}

// decodeURIComponent: %XX escapes that must spell valid UTF-8.
std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  if (!base::utf8::valid(out)) return std::nullopt;
  return out;
}

}  // namespace

std::vector<FilterTerm> filterTerms(std::string_view query) {
  const std::u32string q = runes(query);
  const size_t n = q.size();
  std::vector<FilterTerm> out;
  size_t i = 0;
  struct Part {
    std::u32string text;
    bool quoted;
  };
  auto isOpChar = [](char32_t c) { return c == ':' || c == '<' || c == '>' || c == '"'; };
  auto part = [&](bool stopAtOp) -> Part {
    if (q[i] == '"') {
      size_t end = q.find(U'"', i + 1);
      std::u32string text = end == std::u32string::npos ? q.substr(i + 1) : q.substr(i + 1, end - i - 1);
      i = end == std::u32string::npos ? n : end + 1;
      return {std::move(text), true};
    }
    size_t start = i;
    while (i < n && !jsSpace(q[i]) && !(stopAtOp && isOpChar(q[i]))) ++i;
    return {q.substr(start, i - start), false};
  };
  static constexpr std::array<std::u32string_view, 5> kOps{U">=", U"<=", U">", U"<", U":"};
  while (i < n) {
    while (i < n && jsSpace(q[i])) ++i;
    if (i >= n) break;
    const size_t begin = i;
    bool neg = false;
    if (q[i] == '-' && i + 1 < n && !jsSpace(q[i + 1])) {
      neg = true;
      ++i;
    }
    Part first = part(true);
    std::u32string_view op;
    for (auto o : kOps)
      if (std::u32string_view(q).substr(i).starts_with(o)) {
        op = o;
        break;
      }
    if (!op.empty() && i < n) {
      i += op.size();
      Part second = i < n && !jsSpace(q[i]) ? part(false) : Part{{}, false};
      while (i < n && !jsSpace(q[i])) second.text.push_back(q[i++]);
      std::u32string raw = q.substr(begin + (neg ? 1 : 0), i - begin - (neg ? 1 : 0));
      if (first.quoted || second.quoted) std::erase(raw, U'"');
      FilterTerm t;
      t.neg = neg;
      t.hasKey = true;
      t.key = utf8Of(first.text);
      t.op = utf8Of(op);
      t.value = utf8Of(second.text);
      t.raw = utf8Of(raw);
      out.push_back(std::move(t));
      continue;
    }
    std::u32string text = first.text;
    while (i < n && !jsSpace(q[i])) text.push_back(q[i++]);
    if (!text.empty()) {
      FilterTerm t;
      t.neg = neg;
      t.value = utf8Of(text);
      t.raw = t.value;
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::string filterKey(std::string_view name) { return withoutSpace(base::utf8::lower(name)); }

std::vector<size_t> columnsFor(std::string_view key, std::span<const std::string> columns) {
  const std::string k = filterKey(key);
  if (k.empty()) return {};
  std::vector<std::string> keys;
  keys.reserve(columns.size());
  for (const auto& c : columns) keys.push_back(filterKey(c));
  auto pick = [&](auto same) {
    std::vector<size_t> hit;
    for (size_t j = 0; j < keys.size(); ++j)
      if (same(keys[j])) hit.push_back(j);
    return hit;
  };
  if (auto hit = pick([&](const std::string& c) { return c == k; }); !hit.empty()) return hit;
  if (auto hit = pick([&](const std::string& c) {
        auto u = unitFree(c);
        return u == k && !u.empty();
      });
      !hit.empty())
    return hit;
  return pick([&](const std::string& c) { return c.starts_with(k); });
}

double numberIn(std::string_view text, std::string_view unit) {
  std::string t = base::asciiLower(base::trimUnicodeSpace(text));
  std::erase_if(t, [](char c) { return c == ',' || c == '_'; });
  if (unit == "date") {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return kNaN;
    for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9})
      if (!isDigit(t[k])) return kNaN;
    int64_t y = std::stoi(t.substr(0, 4)), m = std::stoi(t.substr(5, 2)), d = std::stoi(t.substr(8, 2));
    if (y <= 99) y += 1900;  // as the browser's Date.UTC reads two-digit years
    int64_t months = y * 12 + (m - 1);
    int64_t yy = months >= 0 ? months / 12 : (months - 11) / 12;
    int64_t mm = months - yy * 12;
    return static_cast<double>((daysFromCivil(yy, mm + 1, 1) + d - 1) * 86400);
  }
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  const size_t numStart = i;
  size_t intDigits = 0;
  while (i < n && isDigit(t[i])) ++i, ++intDigits;
  if (intDigits) {
    if (i < n && t[i] == '.') {
      ++i;
      while (i < n && isDigit(t[i])) ++i;
    }
  } else {
    if (i >= n || t[i] != '.' || i + 1 >= n || !isDigit(t[i + 1])) return kNaN;
    ++i;
    while (i < n && isDigit(t[i])) ++i;
  }
  if (i < n && t[i] == 'e') {
    size_t e = i + 1;
    if (e < n && (t[e] == '+' || t[e] == '-')) ++e;
    if (e < n && isDigit(t[e])) {
      while (e < n && isDigit(t[e])) ++e;
      i = e;
    }
  }
  std::string number(t.substr(numStart, i - numStart));
  if (!number.empty() && number.back() == '.') number.pop_back();
  if (!number.empty() && number.front() == '.') number.insert(number.begin(), '0');
  double v = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) {
    v = std::strtod(number.c_str(), nullptr);
  } else if (ec != std::errc() || p != number.data() + number.size()) {
    return kNaN;
  }
  if (t[0] == '-') v = -v;
  // White space, then the unit word to the end.
  std::string_view rest = std::string_view(t).substr(i);
  while (!rest.empty()) {
    size_t len = 1;
    if (!jsSpace(base::utf8::decode(rest, 0, len))) break;
    rest.remove_prefix(len);
  }
  for (char c : rest)
    if (!((c >= 'a' && c <= 'z') || c == '%' || c == '/')) return kNaN;
  if (rest.empty()) return v * bareFactor(unit);
  return v * factorOf(unit, rest);
}

std::expected<std::vector<SortKey>, std::string> parseSort(std::string_view text,
                                                           std::span<const std::string> header) {
  std::vector<SortKey> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const bool desc = item.front() == '-';
    auto name = percentDecoded(desc ? item.substr(1) : item);
    if (!name)
      return std::unexpected("sort: \"" + std::string(item) + "\" is not a percent-encoded column name");
    std::optional<size_t> col;
    const std::string k = filterKey(*name);
    for (size_t j = 0; j < header.size() && !col; ++j)
      if (filterKey(header[j]) == k) col = j;
    if (!col) {
      auto hit = columnsFor(*name, header);
      if (!hit.empty()) col = hit.front();
    }
    if (!col) return std::unexpected("sort: this view has no column \"" + *name + "\"");
    if (std::any_of(out.begin(), out.end(), [&](const SortKey& s) { return s.col == *col; })) continue;
    out.push_back({*col, desc ? -1 : 1});
  }
  return out;
}

int collate(std::string_view a, std::string_view b) {
  if (plainAscii(a) && plainAscii(b)) return asciiCompare(a, b);
  return compareElements(elements(a), elements(b));
}

std::vector<uint32_t> queryRows(const View& v, std::string_view query, std::span<const SortKey> sort) {
  const size_t n = v.Rows.size();
  const RowFilter filter(v, query);
  std::vector<uint32_t> rows;
  if (filter.empty()) {
    rows.resize(n);
    for (size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
  } else {
    rows =
        base::collectInRanges<uint32_t>(n, 4096, [&](size_t begin, size_t end, std::vector<uint32_t>& out) {
          for (size_t i = begin; i < end; ++i)
            if (filter.matches(i)) out.push_back(static_cast<uint32_t>(i));
        });
  }
  if (sort.empty() || rows.empty()) return rows;
  const size_t width = v.Header().size();
  std::vector<SortKey> keys;
  for (const SortKey& k : sort)
    if (k.col < width) keys.push_back(k);
  if (keys.empty()) return rows;
  std::vector<ColumnOrder> cols(keys.size());
  {
    base::TaskGroup tasks;
    for (size_t k = 0; k < keys.size(); ++k)
      tasks.run([&, k] { cols[k] = columnOrder(v, keys[k].col, rows); });
    tasks.wait();
  }
  sortRows(rows, cols, keys);
  return rows;
}

}  // namespace km::report
