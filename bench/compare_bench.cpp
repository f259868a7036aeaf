// Comparing two scans of the large estate (200,000 VMs, 20,000 hosts): the
// later one with 1% of the VMs removed, 1% added, 1% renamed and 1% resized,
// as between two weekly audits. Goals: the comparison, views included, takes
// less time than building the report of one scan (it runs after every build
// while a comparison is active); `diff` of the two scan files, run in a
// process of its own, takes at most 3 s and holds at most 1.2 GB.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/context.hpp"
#include "base/json.hpp"
#include "bench/estate.hpp"
#include "bench/measure.hpp"
#include "inventory/scan_writer.hpp"
#include "plus/compare/comparison.hpp"
#include "plus/compare/diff_command.hpp"
#include "plus/compare/views.hpp"
#include "report/build.hpp"
#include "report/findings.hpp"

using namespace km;

namespace {

void writeScan(const inventory::Inventory& inv, const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  base::JsonWriter w([&](std::string_view c) { f.write(c.data(), static_cast<std::streamsize>(c.size())); });
  inventory::WriteScanFile(inv, w);
}

// The child: `diff OLD NEW -o OUT`, its time and its peak memory.
int runDiffChild(int argc, char** argv) {
  std::vector<std::string> args(argv + 2, argv + argc);
  std::FILE* quiet = std::fopen("/dev/null", "w");
  auto t0 = std::chrono::steady_clock::now();
  int rc = plus::compare::runDiff(base::Context::background(), args, quiet, quiet);
  double wall = bench::seconds(t0);
  std::fclose(quiet);
  fmt::print("wall={:.3f} peak={:.0f} rc={}\n", wall, bench::peakMB(), rc);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--diff") == 0) return runDiffChild(argc, argv);
  const base::Time now = base::Time::fromCivil(2026, 3, 1, 12, 0, 0);
  auto before = std::make_shared<const inventory::Inventory>(bench::largeEstate({.files = false}));
  auto edited = std::make_shared<inventory::Inventory>(*before);
  auto& vms = edited->VMs;
  size_t n = vms.size();
  for (size_t i = 0; i < n; i += 100) {
    vms[i].Name += "-renamed";
    vms[i + 1].VCPU *= 2;
    vms[i + 1].MemoryMB *= 2;
    vms[i + 2].MoRef = "vm-new-" + std::to_string(i);  // one removed, one added
  }
  std::shared_ptr<const inventory::Inventory> after = edited;

  report::Report built;
  double build = bench::median(bench::timed(3, [&] { built = report::Build(after, now); }));
  plus::compare::Baseline baseline(before);
  plus::compare::Comparison c;
  double cmp = bench::median(bench::timed(3, [&] {
    c = plus::compare::compare(baseline, *after, report::findings(*built.index));
    report::Report r;
    plus::compare::addViews(r, c);
  }));
  double base = bench::median(bench::timed(1, [&] { plus::compare::Baseline b(before); }));
  plus::compare::Counts k = c.counts();
  fmt::print("compare {} VMs: {} added, {} removed, {} changed, {} rows\n", n, k.added, k.removed, k.changed,
             c.changes.size());
  fmt::print("  report build of one scan  {:8.3f} s\n", build);
  fmt::print("  comparison with views     {:8.3f} s   ratio {:.2f} (goal below 1)\n", cmp, cmp / build);
  fmt::print("  baseline (index, findings){:8.3f} s   once per comparison\n", base);

  // The same two scans as files (with their file listings), compared by `diff`.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("km-compare-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto withFiles = std::make_shared<inventory::Inventory>(bench::largeEstate());
  const std::string oldPath = (dir / "old.json").string(), newPath = (dir / "new.json").string();
  writeScan(*withFiles, oldPath);
  auto& fvms = withFiles->VMs;
  for (size_t i = 0; i + 2 < fvms.size(); i += 100) {
    fvms[i].Name += "-renamed";
    fvms[i + 1].VCPU *= 2;
    fvms[i + 2].MoRef = "vm-new-" + std::to_string(i);
  }
  writeScan(*withFiles, newPath);
  const auto fileMB = static_cast<double>(std::filesystem::file_size(newPath)) / 1e6;
  withFiles.reset();
  std::vector<double> walls, peaks;
  for (int run = 0; run < 3; ++run) {
    std::string got = bench::runSelf(
        fmt::format("--diff '{}' '{}' -o '{}'", oldPath, newPath, (dir / "changes.csv").string()));
    walls.push_back(bench::field(got, "wall"));
    peaks.push_back(bench::field(got, "peak"));
  }
  std::sort(walls.begin(), walls.end());
  std::sort(peaks.begin(), peaks.end());
  fmt::print("  diff of two {:.0f} MB files {:8.3f} s   goal <= 3 s\n", fileMB, bench::median(walls));
  fmt::print("  diff peak memory          {:8.0f} MB  goal <= 1200 MB\n", bench::median(peaks));
  std::filesystem::remove_all(dir);
}
