#pragma once
// The table's filter and sort, on the server: the same grammar and the same
// comparisons as the browser's table (words that must all match, a column
// named by its name or the start of it, numbers compared in the column's
// unit, quoted phrases, "-" to leave out, the hidden search texts; sorts on
// several columns, numbers first, texts collated with digit runs by value),
// so that a view served in windows shows the rows the browser would show.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/model.hpp"

namespace km::report {

// One sort key: a header column (lead first) and 1 (ascending) or -1.
struct SortKey {
  size_t col = 0;
  int dir = 1;
  friend bool operator==(const SortKey&, const SortKey&) = default;
};

// One term of a filter, as the browser's tokenizer reads it.
struct FilterTerm {
  bool neg = false;
  bool hasKey = false;  // false for a plain word or phrase
  std::string key;
  std::string op;  // ">=", "<=", ">", "<", ":" or empty
  std::string value;
  std::string raw;
  friend bool operator==(const FilterTerm&, const FilterTerm&) = default;
};

std::vector<FilterTerm> filterTerms(std::string_view query);

// A column name as a filter names it: lower case, no white space.
std::string filterKey(std::string_view name);
// The columns a key names: its exact name, else its name without a unit,
// else the columns whose name begins with it.
std::vector<size_t> columnsFor(std::string_view key, std::span<const std::string> columns);
// A typed value in a column's unit word ("bytes", "mb", "days", "date", ...);
// a bare number counts in the unit the cells show. NaN when unreadable.
double numberIn(std::string_view text, std::string_view unit);

// The sort in the address's form: column names (percent-encoded) joined by
// ",", each "-" first when descending, matched as the filter matches them;
// a repeated column counts once. An error text for a name that is not a
// column of the view or a broken escape.
std::expected<std::vector<SortKey>, std::string> parseSort(std::string_view text,
                                                           std::span<const std::string> header);

// The order texts are sorted in: the locale collation of the browser in
// English (case and accents ignored, digit runs by value). <0, 0, >0.
int collate(std::string_view a, std::string_view b);

// The row numbers of `v` that match `query`, in the order of `sort` (rows
// with equal keys in the view's order), computed on the shared pool.
std::vector<uint32_t> queryRows(const View& v, std::string_view query, std::span<const SortKey> sort);

}  // namespace km::report
