#pragma once
// kestrelmark-plus diff OLD NEW -o OUT: compares two saved scan files (plain
// or gzip-compressed JSON) and writes the changes as CSV, JSON or a workbook,
// by OUT's ending. Exit codes: 0 done, 1 a failure (one "kestrelmark-plus: "
// line), 2 a usage error. OUT is written under a temporary name and renamed
// once complete, so a failed run leaves nothing under that name.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "edition/command.hpp"

namespace km::plus::compare {

inline constexpr std::string_view kDiffSummary =
    "compare two saved scans: what was added, removed or changed";

int runDiff(const base::Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

edition::Command diffCommand();

}  // namespace km::plus::compare
