#pragma once
// A comparison written as a file: the Changes view as CSV (byte for byte the
// view's own CSV export), the JSON form of writeJSON, or a workbook with one
// sheet for each of the two views.
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "export/sink.hpp"
#include "plus/compare/comparison.hpp"

namespace km::plus::compare {

enum class OutputForm { Csv, Json, Xlsx };

// The form named by a file name's ending (".csv", ".json", ".xlsx", in any
// letter case), or nullopt.
std::optional<OutputForm> outputForm(std::string_view path);

base::Status writeOutput(exporter::Sink out, OutputForm form, const Comparison& c);

}  // namespace km::plus::compare
