#pragma once
// The `report` command: saved scan files into the print-ready PDF report,
// without a browser. Several files combine into one report as in `export`.
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "log/logger.hpp"
#include "plus/commands/exported.hpp"

namespace km::plus::pdf {

inline constexpr const char* kReportSummary = "write the print-ready PDF report of saved scan files";

int runReport(const base::Context& ctx, const std::vector<std::string>& args,
              const commands::Augment& augment, const log::Logger& log, std::FILE* out, std::FILE* err);

}  // namespace km::plus::pdf
