// Keeping a scan of the large estate (200,000 VMs, 20,000 hosts, its file
// listing) in the history: telling a scan already kept (its digest alone),
// packing a new one (scan file, zstd on every core, digest), storing it in
// one transaction, listing the history and opening the scan again; gzip at
// its former level beside it. Goals: keeping a scan takes at most 0.5 s of
// CPU and 30 MB of disk.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/gzip.hpp"
#include "base/json.hpp"
#include "bench/estate.hpp"
#include "bench/measure.hpp"
#include "inventory/scan_writer.hpp"
#include "plus/history/store.hpp"
#include "report/build.hpp"

using namespace km;

namespace {

// CPU seconds of the whole process (every thread) so far.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU seconds of one run of fn, the median of `runs`.
template <class Fn>
std::pair<double, double> wallAndCpu(int runs, Fn&& fn) {
  std::vector<double> cpu;
  auto wall = bench::timed(runs, [&] {
    const double at = cpuSeconds();
    fn();
    cpu.push_back(cpuSeconds() - at);
  });
  std::sort(cpu.begin(), cpu.end());
  return {bench::median(wall), bench::median(cpu)};
}

}  // namespace

int main() {
  auto inv = std::make_shared<const inventory::Inventory>(bench::largeEstate());
  const base::Time now = inv->AsOf(base::Time::now());
  report::Report built;
  double build = bench::median(bench::timed(3, [&] { built = report::Build(inv, now); }));

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("km-history-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto store = plus::history::Store::open((dir / "history.db").string(), {});
  if (!store) {
    fmt::print(stderr, "{}\n", store.error().message());
    return 1;
  }
  auto [write, writeCpu] = wallAndCpu(3, [&] {
    base::JsonWriter w([](std::string_view) {});
    inventory::WriteScanFile(*inv, w);
  });
  plus::history::PackedScan packed;
  plus::history::ScanInfo info;
  auto [pack, packCpu] = wallAndCpu(3, [&] {
    packed = *plus::history::packScan(*inv);
    info = plus::history::describeScan(*built.index, packed.plainBytes);
  });
  // The former packed form, for comparison: gzip level 6 on the shared pool.
  uint64_t gzipBytes = 0;
  auto [gzip, gzipCpu] = wallAndCpu(1, [&] {
    gzipBytes = 0;
    base::GzipStream gz(
        [&](std::string_view b) -> base::Status {
          gzipBytes += b.size();
          return {};
        },
        6);
    {
      base::JsonWriter w([&](std::string_view chunk) { bench::must(gz.write(chunk), "gzip"); });
      inventory::WriteScanFile(*inv, w);
    }
    bench::must(gz.finish(), "gzip");
  });
  int run = 0;
  auto [keep, keepCpu] = wallAndCpu(3, [&] {
    plus::history::PackedScan again = packed;
    again.digest += std::to_string(run++);  // three scans, not one kept three times
    bench::must((*store)->keep(info, again, base::Time::now()), "keep");
  });
  // A scan already kept: its digest, and the look-up that finds it.
  bench::must((*store)->keep(info, packed, base::Time::now()), "keep");
  auto [known, knownCpu] = wallAndCpu(3, [&] {
    auto again = plus::history::packUnlessKept(**store, *inv);
    if (!again || again->scan) fmt::print(stderr, "the kept scan was not told\n");
  });
  double list = bench::median(bench::timed(3, [&] { bench::must((*store)->list(), "list"); }));
  double open = bench::median(bench::timed(1, [&] {
    auto file = (*store)->file(1);
    bench::must(file, "file");
    bench::must(plus::history::unpackScan(base::Context::background(), **file), "unpack");
  }));
  const double fileMB = static_cast<double>(packed.plainBytes) / 1e6;
  const double keptMB = static_cast<double>(packed.data.size()) / 1e6;
  fmt::print(
      "history of {} VMs, {} hosts: scan file {:.0f} MB, kept as {:.1f} MB {} ({:.1f}%), goal <= 30 MB\n",
      inv->VMs.size(), inv->Hosts.size(), fileMB, keptMB, packed.encoding, 100 * keptMB / fileMB);
  fmt::print("                                  wall        CPU\n");
  fmt::print("  report build of the scan  {:8.3f} s\n", build);
  fmt::print("  scan-file writer alone    {:8.3f} s {:8.3f} s\n", write, writeCpu);
  fmt::print("  already kept (digest)     {:8.3f} s {:8.3f} s   goal <= 0.5 s CPU\n", known, knownCpu);
  fmt::print("  pack (file, zstd, digest) {:8.3f} s {:8.3f} s\n", pack, packCpu);
  fmt::print("  former gzip pack          {:8.3f} s {:8.3f} s   {:.1f} MB\n", gzip, gzipCpu,
             static_cast<double>(gzipBytes) / 1e6);
  fmt::print("  store (one transaction)   {:8.3f} s {:8.3f} s\n", keep, keepCpu);
  fmt::print("  keep a new scan in all    {:8.3f} s {:8.3f} s   goal <= 0.5 s CPU\n", pack + keep,
             packCpu + keepCpu);
  fmt::print("  list of 3 kept scans      {:8.3f} s\n", list);
  fmt::print("  open a kept scan again    {:8.3f} s\n", open);
  std::filesystem::remove_all(dir);
}
