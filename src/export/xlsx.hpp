#pragma once
// The whole report as an Office Open XML workbook: one worksheet per view in
// registry order, measures as real numbers with a number format and a unit in
// the header, a frozen bold header, an autofilter and fitted column widths.
// Streamed: only one worksheet's XML is held in memory at a time.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/sink.hpp"
#include "report/model.hpp"

namespace km::exporter {

// Per view id, the columns shown only when asked for that the workbook
// holds (a view's other such columns are left out).
using OptionalShown = std::map<std::string, std::vector<std::string>, std::less<>>;

base::Status XLSX(Sink out, const report::Report& report, const OptionalShown& shown = {});

// The view with only the optional columns named in `shown` (in the view's
// order) of its optional ones; its rows without details.
report::View withOptional(const report::View& view, std::span<const std::string> shown);

// The most rows a sheet holds, header included.
inline constexpr int64_t kMaxSheetRows = 1048576;

// Sheet names from labels, unique without regard to case.
class SheetNames {
 public:
  std::string next(std::string_view label);

 private:
  std::vector<std::string> taken_;  // lower-cased
};

// The rows a sheet shows of a view: at most kMaxSheetRows with the header,
// and the notes (the partial text, and the count of rows left out) after them.
struct FittedView {
  int64_t rows = 0;  // data rows kept
  std::vector<std::string> notes;
};
FittedView fitSheet(const report::View& view, int64_t maxRows = kMaxSheetRows);

// The unit of each column (lead column first), UnitNone when mixed or none.
std::vector<report::Unit> columnUnits(const report::View& view);

std::string cellRef(int64_t col, int64_t row);  // 1-based: (1, 1) = "A1"
std::string columnLetters(int64_t col);         // 1 = A, 27 = AA
// XML text escaping; characters XML cannot hold become U+FFFD.
void appendEscaped(std::string& out, std::string_view s);
std::string esc(std::string_view s);
// Cut to the cell limit of 32,767 UTF-16 units ("…" marks a cut).
std::string_view clip(std::string_view s, bool& cut);
// The plain decimal text of a number cell's value after unit conversion.
std::string numberText(double v);

// One worksheet's XML (exposed for tests); `view` fitted by `fit`.
std::string worksheetXML(const report::View& view, const FittedView& fit);

}  // namespace km::exporter
