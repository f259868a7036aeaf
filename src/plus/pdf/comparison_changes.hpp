#pragma once
// The "Changes since <time>" section of the print report, from a comparison
// whose views ("Changes", "Findings changes") were added to the report.
#include "plus/compare/comparison.hpp"
#include "plus/pdf/document.hpp"
#include "report/model.hpp"

namespace km::plus::pdf {

// The views are looked up in `report`, which must outlive the result.
Changes changesOf(const compare::Comparison& comparison, const report::Report& report);

}  // namespace km::plus::pdf
