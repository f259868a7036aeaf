// Several vCenters in one report: ten sources of 20,000 VMs (2,000 hosts)
// each, added one by one as the sources list does, and ten of 100,000 (a
// million VMs). Each size runs in a process of its own: the time of the last
// add (the combined inventory and its report, every view built), the memory
// the report then holds, its peak, and the sum of what each source's report
// holds alone. Goals: the 10th add of 20,000 VMs in at most 1 s, holding at
// most 1.2x the parts; a million VMs in 10 sources in at most 8 GB.
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/estate.hpp"
#include "bench/measure.hpp"
#include "plus/sources/source_set.hpp"
#include "report/build.hpp"

using namespace km;

namespace {

constexpr int kSources = 10;

// What the system could still give, MB (MemAvailable).
double availableMB() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  double kb = 0;
  std::string unit;
  while (f >> key >> kb >> unit)
    if (key == "MemAvailable:") return kb / 1024;
  return 0;
}

inventory::Inventory source(int64_t vms, int k) {
  inventory::Inventory inv = bench::largeEstate({.vms = vms, .hosts = vms / 10, .files = false});
  inv.Source.Server = fmt::format("vc{:02}.bench.example", k);
  inv.Source.InstanceID = fmt::format("00000000-0000-0000-0000-{:012}", k);
  return inv;
}

// One source's report alone, every view built: what it holds.
int aloneChild(int64_t vms) {
  const double before = bench::rssMB();
  auto inv = std::make_shared<const inventory::Inventory>(source(vms, 0));
  report::Report r = report::Build(inv, inv->AsOf(base::Time::now()), report::LargeViews::Now);
  fmt::print("held={:.0f}\n", bench::rssMB() - before);
  return 0;
}

int combinedChild(int64_t vms) {
  const double before = bench::rssMB();
  plus::sources::SourceSet set;
  auto loaded = std::make_shared<const inventory::Inventory>(source(vms, 0));
  std::shared_ptr<report::Report> shown;
  edition::InventoryPtr shownInv;
  double last = 0;
  for (int k = 1; k < kSources; ++k) {
    inventory::Inventory next = source(vms, k);
    auto t0 = std::chrono::steady_clock::now();
    if (auto st = set.addScan(loaded, next); !st) {
      fmt::print(stderr, "{}\n", st.error().message());
      return 1;
    }
    auto inv = set.combine(loaded);
    auto r = set.combinedReport(inv, inv->AsOf(base::Time::now()));
    shown.reset();  // the server lets the report it replaces go
    shownInv.reset();
    shown = std::move(r);
    shownInv = std::move(inv);
    last = bench::seconds(t0);
  }
  fmt::print("last={:.3f} held={:.0f} peak={:.0f}\n", last, bench::rssMB() - before, bench::peakMB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--alone") == 0) return aloneChild(std::stoll(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "--combined") == 0) return combinedChild(std::stoll(argv[2]));
  for (int64_t vms : {int64_t{20'000}, int64_t{100'000}}) {
    // A million VMs needs 8 GB or more: on a machine short of it the run would
    // only call the out-of-memory killer.
    if (vms == 100'000 && availableMB() < 12'000) {
      fmt::print("{} sources of {} VMs: not run, {:.0f} MB available (12000 needed)\n", kSources, vms,
                 availableMB());
      continue;
    }
    const double alone = bench::field(bench::runSelf(fmt::format("--alone {}", vms)), "held");
    const std::string out = bench::runSelf(fmt::format("--combined {}", vms));
    const double last = bench::field(out, "last"), held = bench::field(out, "held"),
                 peak = bench::field(out, "peak");
    fmt::print("{} sources of {} VMs ({} in all)\n", kSources, vms, kSources * vms);
    if (last < 0) {
      fmt::print("  did not finish (its process was ended, out of memory?)\n");
      continue;
    }
    fmt::print("  last add                  {:8.3f} s{}\n", last, vms == 20'000 ? "   goal <= 1 s" : "");
    fmt::print("  held by the report        {:8.0f} MB  {:.2f}x the {} parts alone ({:.0f} MB each){}\n",
               held, held / (kSources * alone), kSources, alone, vms == 20'000 ? ", goal <= 1.2x" : "");
    fmt::print("  peak                      {:8.0f} MB{}\n", peak, vms == 100'000 ? "  goal <= 8000 MB" : "");
  }
}
