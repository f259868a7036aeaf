#pragma once
// One view as a CSV file: the byte-order mark, the header, one record per row
// (lead cell first), LF line ends. Texts a spreadsheet would run as a formula
// are made inert with a leading apostrophe.
#include <span>
#include <string>
#include <string_view>

#include "export/sink.hpp"
#include "report/model.hpp"

namespace km::exporter {

base::Status CSV(Sink out, const report::View& view);

// The rows and columns a reader has on screen: row numbers in the order
// shown, and the positions (in the view's header, lead column first) of the
// columns shown. Both must be in range; the caller checks.
struct Shown {
  std::span<const size_t> rows;
  std::span<const size_t> columns;
};
// The same file for just those rows and columns.
base::Status CSV(Sink out, const report::View& view, const Shown& shown);
// The field text of one cell, before quoting.
std::string csvText(const report::Cell& cell);
// The formula guard.
std::string neutralize(std::string_view text);
// True when the whole text reads as a floating-point number (decimal with
// optional sign, fraction and exponent; hexadecimal with a p exponent; Inf,
// Infinity and NaN in any case). Values out of the double range do not count.
bool readsAsFloat(std::string_view text);
// Appends `field` to `out`, quoted where CSV needs it.
void appendField(std::string& out, std::string_view field);

}  // namespace km::exporter
