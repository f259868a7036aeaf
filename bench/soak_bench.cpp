// A soak of the real server on the large estate (200,000 VMs, 20,000 hosts,
// the datastore file listing): clients on loopback keep asking for views,
// row details, exports, pings and the state, and one of them opens the
// estate's scan file again every two minutes. Prints requests per second,
// latency percentiles per kind, and the process's memory at start, after
// the first minute and at the end: after the first minute it must not grow.
// Workbook and JSON exports run one at a time, as one user would ask for them.
//
//   bench_soak [--minutes M] [--clients N] [--vms N] [--hosts N]
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/memory.hpp"
#include "bench/estate.hpp"
#include "bench/live_server.hpp"
#include "bench/measure.hpp"
#include "inventory/scan_writer.hpp"

namespace {

using namespace km;
using Clock = std::chrono::steady_clock;

struct Options {
  double minutes = 10;
  int clients = 32;
  bench::EstateSize size;
};

enum Kind {
  kView,
  kViewGzip,
  kDetail,
  kOverview,
  kViewList,
  kState,
  kPing,
  kCsv,
  kJson,
  kXlsx,
  kImport,
  kKinds
};
constexpr const char* kKindNames[kKinds] = {"view",        "view gzip",   "row detail", "overview",
                                            "view list",   "state",       "ping",       "csv export",
                                            "json export", "xlsx export", "import"};
// Out of 1,000 requests (imports come on their own schedule).
constexpr int kWeights[kKinds] = {220, 150, 200, 60, 60, 60, 200, 46, 2, 2, 0};

struct ViewInfo {
  std::string id;
  int64_t count = 0;
};

struct Tally {
  std::vector<double> ms[kKinds];
  uint64_t errors[kKinds] = {};
  uint64_t stale = 0;  // row details that met a newer revision (412)
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int run(const Options& o) {
  fmt::print("soak: {} clients for {} minutes on {} VMs and {} hosts\n", o.clients, o.minutes, o.size.vms,
             o.size.hosts);
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("km-soak-{}.json", ::getpid())).string();
  {
    inventory::Inventory inv = bench::largeEstate(o.size);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    {
      base::JsonWriter w([&](std::string_view b) { std::fwrite(b.data(), 1, b.size(), f); });
      inventory::WriteScanFile(inv, w);
    }
    std::fclose(f);
  }
  malloc_trim(0);
  fmt::print("scan file: {:.1f} MB\n", static_cast<double>(std::filesystem::file_size(path)) / 1e6);

  bench::LiveServer live;
  auto t0 = Clock::now();
  bench::Answer opened = bench::call(live.port, live.token, "POST", "/api/import", false, path);
  fmt::print("the estate's scan file opens: status {} in {:.1f} s\n", opened.status, bench::seconds(t0));
  if (opened.status != 200) return 1;

  std::vector<ViewInfo> views;
  {
    bench::LoopbackClient c(live.port, live.token);
    auto list = c.request("GET", "/api/views", false, {}, false, true);
    boost::json::value parsed = boost::json::parse(list.text);
    for (const auto& v : parsed.as_array())
      if (v.at("count").as_int64() > 0)
        views.push_back({std::string(v.at("id").as_string()), v.at("count").as_int64()});
  }
  std::atomic<uint64_t> rev{1};

  const double startMB = bench::rssMB();
  std::vector<std::pair<double, double>> samples;  // seconds, MB
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(o.minutes * 60'000));
  std::atomic<bool> stop{false};
  std::atomic<bool> heavyRunning{false};
  std::mutex mu;
  Tally total;

  auto worker = [&](int n) {
    std::mt19937 rng(static_cast<uint32_t>(n) * 7919u + 1u);
    std::discrete_distribution<int> pick(std::begin(kWeights), std::end(kWeights));
    bench::LoopbackClient c(live.port, live.token);
    Tally t;
    while (!stop) {
      int kind = pick(rng);
      // One user exports one workbook or scan file at a time: a second one
      // asked for meanwhile becomes a view.
      bool heavy = kind == kJson || kind == kXlsx;
      if (heavy && heavyRunning.exchange(true)) kind = kView, heavy = false;
      const ViewInfo& v = views[rng() % views.size()];
      std::string target;
      std::string method = "GET";
      switch (kind) {
        case kView:
        case kViewGzip:
          target = "/api/views/" + v.id;
          break;
        case kDetail: {
          target = fmt::format("/api/views/{}/rows/{}?rev={}", v.id, rng() % v.count, rev.load());
          break;
        }
        case kOverview:
          target = "/api/overview";
          break;
        case kViewList:
          target = "/api/views";
          break;
        case kState:
          target = "/api/state";
          break;
        case kPing:
          method = "POST", target = "/api/ping";
          break;
        case kCsv:
          target = "/api/export/csv/" + v.id;
          break;
        case kJson:
          target = "/api/export/json";
          break;
        case kXlsx:
          target = "/api/export/xlsx";
          break;
      }
      auto a = c.request(method, target, kind == kViewGzip || kind == kCsv);
      if (heavy) heavyRunning = false;
      if (a.status == 412 && kind == kDetail) {
        ++t.stale;
      } else if (a.status < 200 || a.status >= 300) {
        ++t.errors[kind];
      }
      t.ms[kind].push_back(a.total * 1000);
    }
    std::lock_guard lk(mu);
    for (int k = 0; k < kKinds; ++k) {
      total.ms[k].insert(total.ms[k].end(), t.ms[k].begin(), t.ms[k].end());
      total.errors[k] += t.errors[k];
    }
    total.stale += t.stale;
  };
  // Opens the estate again every two minutes, from the thirtieth second on.
  auto importer = [&] {
    auto next = start + std::chrono::seconds(30);
    while (!stop) {
      if (Clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      auto a = bench::call(live.port, live.token, "POST", "/api/import", false, path);
      std::lock_guard lk(mu);
      if (a.status == 200) {
        ++rev;
      } else {
        ++total.errors[kImport];
      }
      total.ms[kImport].push_back(a.total * 1000);
      next += std::chrono::minutes(2);
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients - 1; ++i) threads.emplace_back(worker, i);
  threads.emplace_back(importer);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double at = bench::seconds(start);
    samples.emplace_back(at, bench::rssMB());
    fmt::print("  {:>6.0f} s  RSS {:>8.1f} MB\n", at, samples.back().second);
    std::fflush(stdout);
  }
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = bench::seconds(start);
  // What is live once the clients are quiet, and what of the rest the
  // allocator only keeps for later.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idleMB = bench::rssMB();
  malloc_trim(0);
  const double trimmedMB = bench::rssMB();

  double atMinute = startMB, maxAfter = 0;
  for (auto& [at, mb] : samples) {
    if (at <= 60) atMinute = mb;
    if (at > 60) maxAfter = std::max(maxAfter, mb);
  }
  const double endMB = samples.empty() ? bench::rssMB() : samples.back().second;
  // The estate is opened again every two minutes and briefly held twice, so
  // single samples ride a saw-tooth: growth is told by whole two-minute
  // windows, the first after the first minute against the last.
  auto windowMean = [&](double from, double to) {
    double sum = 0;
    int n = 0;
    for (auto& [at, mb] : samples)
      if (at > from && at <= to) sum += mb, ++n;
    return n ? sum / n : 0.0;
  };
  const double firstWindow = windowMean(60, 180);
  const double lastWindow = windowMean(secs - 120, secs);

  uint64_t count = 0, errors = 0;
  std::vector<double> all;
  fmt::print("\n  {:<14} {:>9} {:>9} {:>9} {:>9} {:>7}\n", "request", "count", "p50 ms", "p99 ms", "max ms",
             "errors");
  for (int k = 0; k < kKinds; ++k) {
    auto& v = total.ms[k];
    count += v.size();
    errors += total.errors[k];
    all.insert(all.end(), v.begin(), v.end());
    double mx = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    fmt::print("  {:<14} {:>9} {:>9.1f} {:>9.1f} {:>9.1f} {:>7}\n", kKindNames[k], v.size(),
               percentile(v, 0.5), percentile(v, 0.99), mx, total.errors[k]);
  }
  fmt::print(
      "\n  requests per second          {:>10.1f}   ({} requests in {:.0f} s, {} errors, {} stale details)\n",
      static_cast<double>(count) / secs, count, secs, errors, total.stale);
  fmt::print("  p99 latency, all requests    {:>10.1f} ms\n", percentile(all, 0.99));
  fmt::print("  memory at start              {:>10.1f} MB (estate loaded)\n", startMB);
  fmt::print("  memory after the first minute{:>10.1f} MB\n", atMinute);
  fmt::print("  most after the first minute  {:>10.1f} MB\n", maxAfter);
  fmt::print(
      "  memory at the end            {:>10.1f} MB   goal: no growth after the first minute ({:+.1f} MB)\n",
      endMB, endMB - atMinute);
  fmt::print(
      "  mean of minutes 1-3          {:>10.1f} MB, of the last two minutes {:.1f} MB   goal: no growth "
      "({:+.1f} MB, {:.2f}x)\n",
      firstWindow, lastWindow, lastWindow - firstWindow, firstWindow > 0 ? lastWindow / firstWindow : 0.0);
  fmt::print("  memory once the clients stop  {:>10.1f} MB ({:.1f} MB after malloc_trim)\n", idleMB,
             trimmedMB);
  std::filesystem::remove(path);
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  km::base::returnLargeBlocksAtOnce();  // as the program's main does
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    if (k == "--minutes")
      o.minutes = std::atof(argv[i + 1]);
    else if (k == "--clients")
      o.clients = std::max(2, std::atoi(argv[i + 1]));
    else if (k == "--vms")
      o.size.vms = std::atoll(argv[i + 1]);
    else if (k == "--hosts")
      o.size.hosts = std::atoll(argv[i + 1]);
    else {
      fmt::print(stderr, "usage: {} [--minutes M] [--clients N] [--vms N] [--hosts N]\n", argv[0]);
      return 2;
    }
  }
  return run(o);
}
