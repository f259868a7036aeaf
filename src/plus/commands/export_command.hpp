#pragma once
// The `export` command: saved scan files into a scan file, a workbook or a
// folder of CSV files, without a browser.
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "log/logger.hpp"
#include "plus/commands/exported.hpp"

namespace km::plus::commands {

inline constexpr const char* kExportSummary =
    "turn saved scan files into a workbook, CSV files or one scan file";

int runExport(const base::Context& ctx, const std::vector<std::string>& args, const Augment& augment,
              const log::Logger& log, std::FILE* out, std::FILE* err);

}  // namespace km::plus::commands
