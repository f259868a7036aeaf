#pragma once
// The `scan` command: a whole scan without a browser, for scripts and
// schedulers. Connects through the program's tools, collects, lists the
// datastore files, logs out and writes OUT.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "edition/command.hpp"
#include "plus/commands/exported.hpp"
#include "stores/pins.hpp"

namespace km::plus::commands {

inline constexpr const char* kScanSummary =
    "scan a vCenter or ESXi host and write a workbook, CSV files or a scan file";
inline constexpr const char* kPasswordVariable = "KESTRELMARK_PASSWORD";

struct ScanInput {
  std::FILE* in;  // the password's last source
  std::shared_ptr<stores::pins::Store> pins;
};

int runScan(const base::Context& ctx, edition::Tools& tools, const std::vector<std::string>& args,
            const ScanInput& input, const Augment& augment, std::FILE* out, std::FILE* err);

}  // namespace km::plus::commands
