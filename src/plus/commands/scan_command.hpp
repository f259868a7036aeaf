#pragma once
// The `scan` command: a whole scan without a browser, for scripts and
// schedulers. Connects through the program's tools, collects, lists the
// datastore files, logs out and writes OUT.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "edition/command.hpp"
#include "plus/commands/exported.hpp"
#include "report/index.hpp"
#include "stores/pins.hpp"

namespace km::plus::commands {

inline constexpr const char* kScanSummary =
    "scan a vCenter or ESXi host and write a workbook, CSV files or a scan file";
inline constexpr const char* kPasswordVariable = "KESTRELMARK_PASSWORD";
// Why a scan taken with -no-files has no file views.
inline constexpr std::string_view kFilesSkipped =
    "The datastore file listing was skipped on request (-no-files).";

// Keeps a finished scan in the scan history, when there is one.
using KeepScan = std::function<void(const report::Index&, const log::Logger&)>;

struct ScanInput {
  std::FILE* in;  // the password's last source
  std::shared_ptr<stores::pins::Store> pins;
  KeepScan keep;  // empty: not kept
};

int runScan(const base::Context& ctx, edition::Tools& tools, const std::vector<std::string>& args,
            const ScanInput& input, const Augment& augment, std::FILE* out, std::FILE* err);

}  // namespace km::plus::commands
