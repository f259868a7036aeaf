#pragma once
// The "Changes since <time>" section of the print report, read from the
// views that an active comparison added to the report ("Changes",
// "Findings changes").
#include <optional>

#include "base/time.hpp"
#include "plus/pdf/document.hpp"
#include "report/model.hpp"

namespace km::plus::pdf {

// None when the report carries no comparison. `since` is when the earlier
// scan was taken (zero when unknown). The views stay in `report`, which must
// outlive the result.
std::optional<Changes> changesIn(const report::Report& report, const base::Time& since);

}  // namespace km::plus::pdf
