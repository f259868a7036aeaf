// Report build time and memory on the large estate (200,000 VMs, 20,000
// hosts, 1.3 million datastore files), plus the JSON answer of the largest
// views and a row detail.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>

#include "bench/estate.hpp"
#include "report/build.hpp"
#include "report/index.hpp"
#include "report/model.hpp"

namespace {

using namespace km;

// The kernel keeps ru_maxrss as a high-water mark that does not fall when memory is freed, so two
// readings tell how far the peak rose between them, not what is in use now.
double peakRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

struct Fixture {
  std::shared_ptr<const inventory::Inventory> inv;
  double rssBefore = 0, rssInventory = 0;
};

// Generates the estate on the first call and hands the same one to later callers. The first
// reading must come before largeEstate(), or the estate's own memory would be missing from the
// difference that BM_Build reports.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    x.rssBefore = peakRssMB();
    x.inv = std::make_shared<const inventory::Inventory>(bench::largeEstate());
    x.rssInventory = peakRssMB();
    return x;
  }();
  return f;
}

const base::Time kNow = base::Time::fromCivil(2026, 3, 1, 12, 0, 0);

void BM_Build(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t rows = 0, cells = 0;
  for (auto _ : state) {
    report::Report r = report::Build(f.inv, kNow, report::LargeViews::Now);
    // Reset on each pass, so the counters describe one report rather than the sum of three. This
    // counting walk runs inside the timed loop and is part of the measured time.
    rows = cells = 0;
    for (size_t i = 0; i < r.viewCount(); ++i) {
      const report::View& v = r.viewAt(i);
      rows += v.Rows.size();
      for (const auto& row : v.Rows) cells += row.Cells.size();
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["vms"] = static_cast<double>(f.inv->VMs.size());
  state.counters["files"] = static_cast<double>(f.inv->Files.size());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["rss_inventory_MB"] = f.rssInventory - f.rssBefore;
  state.counters["peak_rss_MB"] = peakRssMB();
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->Iterations(3);

// Callers fetch this before their timing loop, so the one build it does on first use stays out of
// their figures.
const report::Report& builtReport() {
  static const report::Report r = report::Build(fixture().inv, kNow, report::LargeViews::Now);
  return r;
}

void BM_ViewJSON(benchmark::State& state, const char* id) {
  const report::View* v = builtReport().view(id);
  size_t bytes = 0;
  for (auto _ : state) {
    // Streamed in 64 KiB chunks, as the server answers.
    bytes = 0;
    {
      // The callback only adds up chunk lengths and keeps no text, so the figure covers
      // serialising without the cost of storing the answer.
      base::JsonWriter w([&](std::string_view chunk) { bytes += chunk.size(); });
      report::writeJSON(w, *v);
      w.finish();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rows"] = static_cast<double>(v->Rows.size());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  // bytes holds the size of the last pass alone, hence the multiplication by the number of passes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(BM_ViewJSON, vms, "vms")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ViewJSON, files, "files")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RowDetail(benchmark::State& state, const char* id) {
  const report::Report& r = builtReport();
  int64_t n = static_cast<int64_t>(r.view(id)->Rows.size());
  int64_t i = 0;
  for (auto _ : state) {
    auto d = r.RowDetail(id, i);
    benchmark::DoNotOptimize(d);
    // Strides through the view instead of asking for neighbouring rows. With n = 200,000, i goes
    // 0, 7919, 15838 and on to 197975, then wraps to 5894. The view needs at least one row, as n
    // is the divisor.
    i = (i + 7919) % n;
  }
}
BENCHMARK_CAPTURE(BM_RowDetail, vm, "vms")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RowDetail, datastore, "datastores")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RowDetail, cluster, "clusters")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
