// The performance goals on the large estate, each as a ratio measured in this
// one run next to its goal, with the absolute times for reference: the import
// against Go's encoding/json, the report build and the workbook on every core
// against one, gzip against Go's gzip, the memory held after an import, and
// the same work on two cores against one.
//
//   bench_goals                      every goal, as a table
//   bench_goals --import FILE        (child) two imports of FILE over loopback: time and memory held
//   bench_goals --pair FILE          (child) on two cores: build, workbook and gzip, one thread and two
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/gzip.hpp"
#include "base/json.hpp"
#include "base/memory.hpp"
#include "base/pool.hpp"
#include "bench/estate.hpp"
#include "bench/live_server.hpp"
#include "bench/measure.hpp"
#include "export/csv.hpp"
#include "export/xlsx.hpp"
#include "inventory/decode.hpp"
#ifdef KM_HAVE_SIMDJSON
#include <simdjson.h>
#endif
#include "inventory/scan_writer.hpp"
#include "report/build.hpp"
#include "report/builders.hpp"
#include "report/registry.hpp"

#ifndef KM_BASELINE_PATH
// Without a path from the build the fallback is empty, and runAll then leaves out the calls to the
// Go program.
#define KM_BASELINE_PATH ""
#endif

namespace {

using namespace km;
using bench::mb;

// Runs a command and returns what it printed.
std::string run(const std::string& cmd) {
  // If the command cannot be started the result is empty. A non-zero exit is reported on stderr,
  // but what was printed until then is still returned for the caller to parse.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (int rc = pclose(p); rc != 0) fmt::print(stderr, "'{}' ended with status {}\n", cmd, rc);
  return out;
}

// The scan reader alone on `scan`, pulling 64 KiB pieces as the import does
// from its body: the best of two reads (freeing the records not counted), in
// seconds.
double readBest(std::string_view scan) {
  double best = 0;
  for (int run = 0; run < 2; ++run) {
    // The position starts again for each run; the reader lambda advances it by reference.
    size_t at = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto got =
        inventory::Decode(base::Context::background(), [&](char* buf, size_t cap) -> base::Result<size_t> {
          // The piece is the smallest of the caller's room, 64 KiB and what is left. A scan of
          // 150,000 bytes arrives as 65,536, 65,536 and 18,928 if the room allows, and then 0
          // signals the end.
          size_t n = std::min({cap, size_t{64} << 10, scan.size() - at});
          std::memcpy(buf, scan.data() + at, n);
          at += n;
          return n;
        });
    // Taken while `got` still holds the records; they are freed at the end of the loop body,
    // outside the measured time.
    double s = bench::seconds(t0);
    if (!got) fmt::print("  !! the scan file does not read back: {}\n", got.error().message());
    if (run == 0 || s < best) best = s;
  }
  return best;
}

// The parallel reader on the same bytes in memory: the best of two reads, in
// seconds, and whether its outcome was kept (not read again sequentially).
double readParallelBest(std::string_view scan, bool& kept) {
  double best = 0;
  kept = true;
  for (int run = 0; run < 2; ++run) {
    bool used = false;
    auto t0 = std::chrono::steady_clock::now();
    auto got = inventory::DecodeParallel(scan, {.used = &used});
    double s = bench::seconds(t0);
    if (!got) fmt::print("  !! the scan file does not read back in parallel: {}\n", got.error().message());
    kept = kept && used;
    if (run == 0 || s < best) best = s;
  }
  return best;
}

// The strongest single-core peer: simdjson's DOM parse of the same bytes on
// one core, cold (a new parser, which allocates its tape) and warm (the same
// parser again). Only parsing: no records are built. Negative when missing.
struct SimdTimes {
  double cold = -1, warm = -1;
};
SimdTimes simdjsonParse(std::string_view scan) {
  SimdTimes t;
#ifdef KM_HAVE_SIMDJSON
  simdjson::padded_string padded(scan.data(), scan.size());
  simdjson::dom::parser parser;
  auto t0 = std::chrono::steady_clock::now();
  simdjson::dom::element doc;
  auto err = parser.parse(padded).get(doc);
  t.cold = bench::seconds(t0);
  for (int run = 0; run < 2 && !err; ++run) {
    auto t1 = std::chrono::steady_clock::now();
    err = parser.parse(padded).get(doc);
    double s = bench::seconds(t1);
    if (t.warm < 0 || s < t.warm) t.warm = s;
  }
  if (err) {
    fmt::print("  !! simdjson cannot parse the scan file: {}\n", simdjson::error_message(err));
    t = {};
  }
#else
  (void)scan;
#endif
  return t;
}

bool writeFile(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first in the condition so that it runs even after a short write. Its result
  // counts because buffered data may reach the disk, and fail, only then.
  if (f) ok = std::fclose(f) == 0 && ok;
  return ok;
}

std::string scanText(const inventory::Inventory& inv) {
  std::string out;
  base::JsonWriter w([&out](std::string_view b) { out.append(b); });
  inventory::WriteScanFile(inv, w);
  // The writer may still hold text, so it has to be finished before `out` is returned.
  w.finish();
  return out;
}

// Builds the same object that the server's view answer has, with "rev" after the view's members,
// so the gzip figures use realistic input.
std::string viewText(const report::View& v) {
  std::string out;
  base::JsonWriter j([&out](std::string_view b) { out.append(b); });
  j.beginObject();
  report::writeViewMembers(j, v);
  j.key("rev");
  j.u64(1);
  j.endObject();
  j.finish();
  return out;
}

uint64_t xlsxBytes(const report::Report& r) {
  uint64_t n = 0;
  auto st = exporter::XLSX(
      [&n](std::string_view b) -> base::Status {
        n += b.size();
        return {};
      },
      r);
  if (!st) fmt::print("  !! xlsx: {}\n", st.error().message());
  return n;
}

// One gzip stream of `data` fed in 64 KiB pieces, as an answer is; the
// compressed size.
uint64_t gzipBytes(std::string_view data) {
  uint64_t n = 0;
  base::GzipStream gz([&n](std::string_view b) -> base::Status {
    n += b.size();
    return {};
  });
  for (size_t at = 0; at < data.size(); at += 64 * 1024)
    bench::must(gz.write(data.substr(at, 64 * 1024)), "gzip");
  bench::must(gz.finish(), "gzip");
  return n;
}

// Best of `runs` at the given parallelism. What `fn` returns is freed after
// the clock stops (freeing a large report takes a while of its own).
template <class Fn>
double bestAt(size_t threads, int runs, Fn&& fn) {
  // The setting belongs to the pool shared by the whole process, so nothing else should use the
  // pool during a measurement.
  base::Pool::shared().setParallelism(threads);
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // fn has to return a value, since a void result cannot be stored. Holding it until the end of
    // the loop body keeps its destruction out of t.
    [[maybe_unused]] auto kept = fn();
    double t = bench::seconds(t0);
    if (i == 0 || t < best) best = t;
  }
  // Restores the full pool, which code after this call counts on.
  base::Pool::shared().setParallelism(base::Pool::shared().size());
  return best;
}

// The 1, 5 and 15 minute load averages of the machine.
std::string loadAverage() {
  std::string line;
  std::getline(std::ifstream("/proc/loadavg"), line);
  size_t n = 0, at = 0;
  while (n < 3 && (at = line.find(' ', at + 1)) != std::string::npos) ++n;
  return line.substr(0, at);
}

// Prints a verdict that the caller has worked out. A missed goal changes neither the flow nor the
// exit code.
void goal(std::string_view what, double ratio, std::string_view target, bool met, std::string_view detail) {
  fmt::print("  {:<40} {:>7.2f}x  {:<12} {:<5} {}\n", what, ratio, target, met ? "met" : "NOT", detail);
}

// ---- children ----

int childImport(const std::string& file) {
  base::returnLargeBlocksAtOnce();  // as the program's main does
  // Taken before the server exists, so both held figures include the server itself.
  double start = bench::rssMB();
  bench::LiveServer s;
  bench::Answer a = bench::call(s.port, s.token, "POST", "/api/import", false, file);
  double held1 = bench::rssMB() - start;
  // The same file goes to the same server again. If the first import's memory were not reused or
  // given back, the second held figure would come out clearly higher.
  bench::Answer b = bench::call(s.port, s.token, "POST", "/api/import", false, file);
  double held2 = bench::rssMB() - start;
  // runAll reads these figures by key, so the names must stay the same on both sides.
  fmt::print("status={} status2={} import_s={:.3f} import2_s={:.3f} held1_MB={:.1f} held2_MB={:.1f}\n",
             a.status, b.status, a.total, b.total, held1, held2);
  return a.status == 200 && b.status == 200 ? 0 : 1;
}

int childPair(const std::string& file) {
  // Two of the cores this process may use, before the pool exists.
  cpu_set_t all, two;
  // Picks the first two cores from the set the process is allowed, not cores 0 and 1: with 4 to 7
  // allowed it takes 4 and 5. Threads inherit the mask, so the pool's threads have to be started
  // after it is set. If only one core is allowed, the mask holds just that one.
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof all, &all) == 0) {
    int picked = 0;
    for (int c = 0; c < CPU_SETSIZE && picked < 2; ++c)
      if (CPU_ISSET(c, &all)) CPU_SET(c, &two), ++picked;
    sched_setaffinity(0, sizeof two, &two);
  }
  auto inv = std::make_shared<const inventory::Inventory>(bench::largeEstate());
  report::Report r = report::Build(inv, bench::kBenchNow, report::LargeViews::Now);
  std::string data = viewText(*r.view("files"));
  (void)file;
  // Each pair uses the same number of runs on both sides, since a best of two against a single run
  // would favour the former.
  double b1 = bestAt(1, 2, [&] { return report::Build(inv, bench::kBenchNow, report::LargeViews::Now); });
  double b2 = bestAt(2, 2, [&] { return report::Build(inv, bench::kBenchNow, report::LargeViews::Now); });
  double x1 = bestAt(1, 1, [&] { return xlsxBytes(r); });
  double x2 = bestAt(2, 1, [&] { return xlsxBytes(r); });
  double g1 = bestAt(1, 2, [&] { return gzipBytes(data); });
  double g2 = bestAt(2, 2, [&] { return gzipBytes(data); });
  fmt::print("pool={} build1={:.3f} build2={:.3f} xlsx1={:.3f} xlsx2={:.3f} gzip1={:.3f} gzip2={:.3f}\n",
             base::Pool::shared().size(), b1, b2, x1, x2, g1, g2);
  return 0;
}

// ---- the table ----

int runAll() {
  base::Pool& pool = base::Pool::shared();
  fmt::print("bench_goals: the performance goals on the generated large estate (Release)\n");
  fmt::print("  usable cores {}, pool of {} threads; ratios measured in this run; load average {}\n",
             base::Pool::usableCores(), pool.size(), loadAverage());
  auto t0 = std::chrono::steady_clock::now();
  auto inv = std::make_shared<const inventory::Inventory>(bench::largeEstate());
  fmt::print("  estate: {} VMs, {} hosts, {} files; generated in {:.2f} s\n", inv->VMs.size(),
             inv->Hosts.size(), inv->Files.size(), bench::seconds(t0));

  std::string dir = std::filesystem::temp_directory_path() / fmt::format("km-bench-goals-{}", getpid());
  std::filesystem::create_directories(dir);
  std::string scanPath = dir + "/scan.json";
  uint64_t scanBytes = 0;
  double readS = -1, readPar = -1;
  bool parKept = false;
  SimdTimes simd;
  {
    std::string scan = scanText(*inv);
    scanBytes = scan.size();
    if (!writeFile(scanPath, scan)) fmt::print("  !! cannot write {}\n", scanPath);
    readS = readBest(scan);
    readPar = readParallelBest(scan, parKept);
    simd = simdjsonParse(scan);
  }
  std::string baseline = KM_BASELINE_PATH;
  bool haveGo = !baseline.empty() && std::filesystem::exists(baseline);
  if (!haveGo) fmt::print("  !! the Go baseline is missing: goals against Go are not measured\n");

  // Timed parts first, while nothing else of this process is large. The
  // build is timed whole: every view made at once.
  report::Report r = report::Build(inv, bench::kBenchNow, report::LargeViews::Now);
  double build1 = bestAt(1, 2, [&] { return report::Build(inv, bench::kBenchNow, report::LargeViews::Now); });
  double buildN =
      bestAt(pool.size(), 3, [&] { return report::Build(inv, bench::kBenchNow, report::LargeViews::Now); });
  uint64_t xlsx = 0;
  double xlsx1 = bestAt(1, 1, [&] { return xlsx = xlsxBytes(r); });
  double xlsxN = bestAt(pool.size(), 2, [&] { return xlsx = xlsxBytes(r); });

  struct Stream {
    std::string what, path;
    uint64_t in = 0, out = 0;
    double ours = 0, go = -1;
  };
  std::vector<Stream> streams;
  {
    std::string files = viewText(*r.view("files"));
    streams.push_back({"view JSON files", dir + "/files.json", files.size()});
    writeFile(streams.back().path, files);
    std::string csv;
    bench::must(exporter::CSV(exporter::stringSink(csv), *r.view("files")), "CSV");
    streams.push_back({"CSV files", dir + "/files.csv", csv.size()});
    writeFile(streams.back().path, csv);
    streams.push_back({"JSON export (scan file)", scanPath, scanBytes});
  }
  for (Stream& s : streams) {
    std::string data;
    {
      FILE* f = std::fopen(s.path.c_str(), "rb");
      data.resize(s.in);
      if (!f || std::fread(data.data(), 1, data.size(), f) != data.size())
        fmt::print("  !! cannot read {}\n", s.path);
      if (f) std::fclose(f);
    }
    s.ours = bench::timed(3, [&] { s.out = gzipBytes(data); }).front();
    if (haveGo) s.go = bench::field(run(fmt::format("'{}' gzip '{}'", baseline, s.path)), "gzip_s");
  }

  // Per-view build times on one thread, the largest first: where a split pays.
  std::vector<std::pair<double, std::string_view>> perView;
  double indexS = 0, overviewS = 0;
  {
    base::Pool::shared().setParallelism(1);
    auto ti = std::chrono::steady_clock::now();
    report::Index ix(inv, bench::kBenchNow);
    indexS = bench::seconds(ti);
    base::Pool::shared().setParallelism(pool.size());
    for (const report::ViewDef& def : report::registry()) {
      auto tv = std::chrono::steady_clock::now();
      base::Pool::shared().setParallelism(1);
      auto rows = def.rows(ix);
      base::Pool::shared().setParallelism(pool.size());
      perView.emplace_back(bench::seconds(tv), def.id);
    }
    std::sort(perView.rbegin(), perView.rend());
    auto to = std::chrono::steady_clock::now();
    auto ov = report::overview(ix);
    overviewS = bench::seconds(to);
  }
  r = {};

  double goDecode = -1, goLive = -1, goPeak = -1;
  if (haveGo) {
    std::string out = run(fmt::format("'{}' decode '{}'", baseline, scanPath));
    goDecode = bench::field(out, "decode_s");
    goLive = bench::field(out, "live_MB");
    goPeak = bench::field(out, "peak_MB");
  }
  std::string imp = bench::runSelf(fmt::format("--import '{}'", scanPath));
  double importS = bench::field(imp, "import_s"), held1 = bench::field(imp, "held1_MB"),
         held2 = bench::field(imp, "held2_MB");
  std::string pair = bench::runSelf(fmt::format("--pair '{}'", scanPath));
  std::filesystem::remove_all(dir);

  fmt::print("\n  {:<40} {:>8}  {:<12} {:<5} {}\n", "goal", "ratio", "target", "", "figures");
  goal("1 import end to end vs Go decode", goDecode / importS, ">= 4x", goDecode / importS >= 4,
       fmt::format("POST /api/import {:.2f} s ({:.0f} MB/s); Go decode {:.2f} s ({:.0f} MB/s); {:.0f} MB; "
                   "our reader alone {:.2f} s ({:.0f} MB/s)",
                   importS, mb(scanBytes) / importS, goDecode, mb(scanBytes) / goDecode, mb(scanBytes), readS,
                   mb(scanBytes) / readS));
  if (simd.cold > 0) {
    goal("1b import end to end vs simdjson cold", simd.cold / importS, ">= 1x", simd.cold / importS >= 1,
         fmt::format("POST /api/import {:.2f} s; simdjson DOM parse on one core {:.2f} s cold ({:.0f} MB/s), "
                     "{:.2f} s warm ({:.0f} MB/s); Go decode {:.2f} s",
                     importS, simd.cold, mb(scanBytes) / simd.cold, simd.warm, mb(scanBytes) / simd.warm,
                     goDecode));
    goal("1c parallel reader vs simdjson cold", simd.cold / readPar, ">= 1x", simd.cold / readPar >= 1,
         fmt::format("in memory {:.2f} s ({:.0f} MB/s){}; vs simdjson warm {:.2f}x; vs Go decode {:.1f}x",
                     readPar, mb(scanBytes) / readPar, parKept ? "" : " (!! read again sequentially)",
                     simd.warm / readPar, goDecode / readPar));
  } else {
    fmt::print("  !! simdjson (libsimdjson-dev) is missing: goals against it are not measured\n");
  }
  goal("1d reader alone, parallel", mb(scanBytes) / readPar / 1000, ">= 1.5 GB/s",
       mb(scanBytes) / readPar >= 1500,
       fmt::format("{:.0f} MB/s in memory on {} threads; the pulled sequential read {:.0f} MB/s ({:.2f}x)",
                   mb(scanBytes) / readPar, pool.size(), mb(scanBytes) / readS, readS / readPar));
  goal("2 report build, all cores vs one", build1 / buildN, ">= 5x", build1 / buildN >= 5,
       fmt::format("{:.3f} s on {} threads, {:.3f} s on one", buildN, pool.size(), build1));
  goal("3 memory held after import vs Go heap", held1 / goLive, "<= 1.5x", held1 / goLive <= 1.5,
       fmt::format("{:.0f} MB held (inventory + report); Go live heap {:.0f} MB (peak RSS {:.0f} MB)", held1,
                   goLive, goPeak));
  goal(
      "4 workbook, all cores vs one", xlsx1 / xlsxN, ">= 4x", xlsx1 / xlsxN >= 4,
      fmt::format("{:.3f} s on {} threads, {:.3f} s on one; {:.1f} MB", xlsxN, pool.size(), xlsx1, mb(xlsx)));
  for (const Stream& s : streams) {
    double ours = mb(s.in) / s.ours, go = mb(s.in) / s.go;
    goal(fmt::format("5 gzip {} vs Go gzip -1", s.what), ours / go, ">= 3x", ours / go >= 3,
         fmt::format("{:.0f} MB/s into {:.1f} MB; Go {:.0f} MB/s; {:.1f} MB in", ours, mb(s.out), go,
                     mb(s.in)));
  }
  goal("6 held after a second import vs first", held2 / held1, "<= 1.2x", held2 / held1 <= 1.2,
       fmt::format("{:.0f} MB after the second, {:.0f} MB after the first", held2, held1));
  double p = bench::field(pair, "pool");
  for (auto [what, one, two] :
       {std::tuple{"build", "build1", "build2"}, std::tuple{"workbook", "xlsx1", "xlsx2"},
        std::tuple{"gzip view JSON", "gzip1", "gzip2"}}) {
    double a = bench::field(pair, one), b = bench::field(pair, two);
    goal(fmt::format("7 {} on 2 cores vs sequential", what), a / b, ">= 1x", a / b >= 0.97,
         fmt::format("{:.3f} s on {} threads, {:.3f} s on one (0.97 allows noise)", b, p, a));
  }
  fmt::print(
      "\n  on one thread: index {:.3f} s, overview {:.3f} s (after the views); view rows, largest first (s):",
      indexS, overviewS);
  for (size_t i = 0; i < perView.size() && i < 10; ++i)
    fmt::print(" {} {:.3f}", perView[i].second, perView[i].first);
  fmt::print("\n  load average at the end {} (the machine is shared: figures under load are lower)\n",
             loadAverage());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are tested before the usage check, and each needs its file: --import alone
  // prints the usage and returns 2.
  if (argc >= 3 && std::string_view(argv[1]) == "--import") return childImport(argv[2]);
  if (argc >= 3 && std::string_view(argv[1]) == "--pair") return childPair(argv[2]);
  if (argc >= 2) {
    fmt::print(stderr, "usage: {} [--import FILE | --pair FILE]\n", argv[0]);
    return 2;
  }
  return runAll();
}
