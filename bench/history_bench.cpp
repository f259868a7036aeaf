// Keeping a scan of the large estate (200,000 VMs, 20,000 hosts, its file
// listing) in the history: packing it (scan file, gzip, digest), storing it
// in one transaction, listing the history and opening the scan again. Goal:
// keeping a scan takes less time than building its report, so that the
// keeper, which runs on its own task after every load, is done before the
// next load comes.
#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "base/json.hpp"
#include "bench/estate.hpp"
#include "bench/measure.hpp"
#include "inventory/scan_writer.hpp"
#include "plus/history/store.hpp"
#include "report/build.hpp"

using namespace km;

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
  double write = bench::median(bench::timed(3, [&] {
    base::JsonWriter w([](std::string_view) {});
    inventory::WriteScanFile(*inv, w);
  }));
  plus::history::PackedScan packed;
  plus::history::ScanInfo info;
  double pack = bench::median(bench::timed(3, [&] {
    packed = *plus::history::packScan(*inv);
    info = plus::history::describeScan(*built.index, packed.plainBytes);
  }));
  int run = 0;
  double keep = bench::median(bench::timed(3, [&] {
    plus::history::PackedScan again = packed;
    again.digest += std::to_string(run++);  // three scans, not one kept three times
    bench::must((*store)->keep(info, again, base::Time::now()), "keep");
  }));
  double list = bench::median(bench::timed(3, [&] { bench::must((*store)->list(), "list"); }));
  double open = bench::median(bench::timed(1, [&] {
    auto file = (*store)->file(1);
    bench::must(file, "file");
    bench::must(plus::history::unpackScan(base::Context::background(), **file), "unpack");
  }));
  const double fileMB = static_cast<double>(packed.plainBytes) / 1e6;
  const double gzipMB = static_cast<double>(packed.gzip.size()) / 1e6;
  fmt::print("history of {} VMs, {} hosts: scan file {:.0f} MB, kept as {:.0f} MB ({:.1f}%)\n",
             inv->VMs.size(), inv->Hosts.size(), fileMB, gzipMB, 100 * gzipMB / fileMB);
  fmt::print("  report build of the scan  {:8.3f} s\n", build);
  fmt::print("  scan-file writer alone    {:8.3f} s\n", write);
  fmt::print("  pack (file, gzip, digest) {:8.3f} s\n", pack);
  fmt::print("  store (one transaction)   {:8.3f} s\n", keep);
  fmt::print("  keep in all               {:8.3f} s   ratio {:.2f} (goal below 1)\n", pack + keep,
             (pack + keep) / build);
  fmt::print("  list of 3 kept scans      {:8.3f} s\n", list);
  fmt::print("  open a kept scan again    {:8.3f} s\n", open);
  std::filesystem::remove_all(dir);
}
