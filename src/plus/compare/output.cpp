#include "plus/compare/output.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"
#include "export/csv.hpp"
#include "export/xlsx.hpp"
#include "plus/compare/views.hpp"

namespace km::plus::compare {

namespace {

// The length test comes first because the subtraction would wrap around for a name shorter than
// the ending.
bool endsWithNoCase(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && base::equalFold(s.substr(s.size() - end.size()), end);
}

}  // namespace

std::optional<OutputForm> outputForm(std::string_view path) {
  if (endsWithNoCase(path, ".csv")) return OutputForm::Csv;
  if (endsWithNoCase(path, ".json")) return OutputForm::Json;
  if (endsWithNoCase(path, ".xlsx")) return OutputForm::Xlsx;
  return std::nullopt;
}

base::Status writeOutput(exporter::Sink out, OutputForm form, const Comparison& c) {
  switch (form) {
    case OutputForm::Csv:
      return exporter::CSV(std::move(out), changesView(c));
    case OutputForm::Json: {
      // Streamed: a comparison of two large estates can hold millions of rows.
      base::Status st;
      {
        base::JsonWriter w([&](std::string_view b) {
          if (st) st = out(b);
        });
        writeJSON(w, c);
        w.finish();
      }
      return st;
    }
    case OutputForm::Xlsx: {
      report::Report r;
      addViews(r, c);
      return exporter::XLSX(std::move(out), r);
    }
  }
  return {};
}

}  // namespace km::plus::compare
