// Comparing two scans of the large estate (200,000 VMs, 20,000 hosts): the
// later one with 1% of the VMs removed, 1% added, 1% renamed and 1% resized,
// as between two weekly audits. Goal: the comparison, views included, takes
// less time than building the report of one scan (it runs after every build
// while a comparison is active).
#include <fmt/format.h>

#include <memory>

#include "bench/estate.hpp"
#include "bench/measure.hpp"
#include "plus/compare/comparison.hpp"
#include "plus/compare/views.hpp"
#include "report/build.hpp"
#include "report/findings.hpp"

using namespace km;

int main() {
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
}
