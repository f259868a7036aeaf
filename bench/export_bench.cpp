// The large answers on the large estate (200,000 VMs, 20,000 hosts, the
// datastore file listing): the JSON of the largest views plain and gzipped,
// the CSV of the largest views and the workbook of the whole report, first as
// bare writers and then from the real server over a loopback socket, and
// the peak memory of each in a process of its own.
//
//   bench_export                   every figure, as tables
//   bench_export --mem WHAT        (child) the peak memory of one step, WHAT one of
//                                  xlsx, csv:ID, json:ID, json-gz:ID, http-import:FILE
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "bench/estate.hpp"
#include "bench/live_server.hpp"
#include "bench/measure.hpp"
#include "export/csv.hpp"
#include "export/xlsx.hpp"
#include "export/zip.hpp"
#include "inventory/scan_writer.hpp"
#include "log/logger.hpp"
#include "report/build.hpp"
#include "report/model.hpp"
#include "server/http.hpp"
#include "server/server.hpp"

namespace {

using namespace km;
using km::bench::Answer;
using km::bench::call;
using km::bench::LiveServer;
using km::bench::mb;

const base::Time kNow = bench::kBenchNow;

// This is the peak since the process started, so whatever ran before the measured step counts too.
// MB here means a million bytes: 1,000,000 KiB becomes 1,024 MB.
double maxRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) * 1024.0 / 1e6;  // KiB on Linux
}

// Keeps a result the optimiser could otherwise drop.
template <class T>
void benchmark_keep(const T& v) {
  // The empty assembly takes the address and declares that it touches memory, so the compiler must
  // assume the value is read and has to compute it. It emits no instruction of its own.
  asm volatile("" : : "g"(&v) : "memory");
}

// ---- the bare writers, as the endpoints drive them ----

// Streams deflate output (level 1, gzip wrapper, as the server's gzip
// writer) and counts it.
class Gzip {
 public:
  // The 15 selects a 32 KiB window and the added 16 asks zlib for the gzip header and trailer.
  Gzip() { deflateInit2(&zs_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); }
  ~Gzip() { deflateEnd(&zs_); }
  // zlib's internal state is owned through zs_ and points back to it, so a copy would be unusable
  // and both destructors would free the same state.
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;
  void write(std::string_view in) { run(in, Z_NO_FLUSH); }
  // Call this once, after the last write. It drains what deflate still holds, and only then is the
  // count complete.
  uint64_t finish() {
    run({}, Z_FINISH);
    return out_;
  }

 private:
  // Compresses one piece and keeps nothing but the output size, so the same stack buffer is
  // overwritten in each round.
  void run(std::string_view in, int mode) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    // zlib counts input in an unsigned int, so one piece has to be smaller than 4 GiB.
    zs_.avail_in = static_cast<uInt>(in.size());
    char buf[32768];
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      int rc = deflate(&zs_, mode);
      out_ += sizeof buf - zs_.avail_out;
      // When finishing, the loop goes on until zlib reports the end of the stream. Otherwise it
      // stops once the input is used up and the buffer was not filled, since a full buffer may
      // hide more output. If a piece yields 40,000 bytes, the first round takes 32,768 and the
      // second 7,232, then it stops.
      if (mode == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) break;
      // After a stream error the end marker never arrives, so finishing would loop forever without
      // this exit.
      if (rc == Z_STREAM_ERROR) break;
    }
  }
  z_stream zs_{};
  uint64_t out_ = 0;
};

// The answer of GET /api/views/{id}: its bytes, and with `gz` the gzipped bytes.
std::pair<uint64_t, uint64_t> viewJSON(const report::View& v, bool gz) {
  uint64_t plain = 0;
  // The stream is set up even when gz is false, so its allocation is part of the plain timing as
  // well.
  Gzip z;
  {
    // The writer hands over its text in pieces, each counted and, if asked, compressed straight
    // away, so the full text is never held. The block ends the writer before z.finish() closes the
    // gzip stream; bytes arriving later would be missing from it.
    base::JsonWriter j([&](std::string_view b) {
      plain += b.size();
      if (gz) z.write(b);
    });
    j.beginObject();
    report::writeViewMembers(j, v);
    j.key("rev");
    j.u64(1);
    j.endObject();
    j.finish();
  }
  // The second figure is 0 when no compression was asked for.
  return {plain, gz ? z.finish() : 0};
}

// The sink keeps a reference to n, so the counter has to outlive it. It reports success each time,
// so an error from an exporter does not come from here.
exporter::Sink counting(uint64_t& n) {
  return [&n](std::string_view b) -> base::Status {
    n += b.size();
    return {};
  };
}

// On failure the message is printed and the bytes counted so far are returned, so a run goes on
// with a figure that is too small.
uint64_t csvBytes(const report::View& v) {
  uint64_t n = 0;
  if (auto st = exporter::CSV(counting(n), v); !st)
    fmt::print("  !! csv {}: {}\n", v.ID, st.error().message());
  return n;
}

uint64_t xlsxBytes(const report::Report& r) {
  uint64_t n = 0;
  if (auto st = exporter::XLSX(counting(n), r); !st) fmt::print("  !! xlsx: {}\n", st.error().message());
  return n;
}

// The views with the most rows, largest first.
std::vector<const report::View*> largestViews(const report::Report& r, size_t n) {
  std::vector<const report::View*> v;
  // The pointers lead into the report and are good only as long as it lives.
  for (size_t i = 0; i < r.viewCount(); ++i) v.push_back(&r.viewAt(i));
  // A stable sort keeps views with equal row counts in report order, so the choice is the same
  // from run to run.
  std::stable_sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->Rows.size() > b->Rows.size(); });
  // The test matters because resize would otherwise pad a short list with null pointers.
  if (v.size() > n) v.resize(n);
  return v;
}

// ---- child mode: one step's peak memory ----

int childMem(std::string_view what) {
  // This step is handled before the estate is generated: the process should hold nothing but the
  // server and what the import brings in.
  if (what.starts_with("http-import:")) {
    // 12 is the length of the prefix "http-import:".
    std::string file(what.substr(12));
    // Read before the server starts, so the server's own memory is part of the held figure.
    double start = bench::rssMB();
    LiveServer s;
    Answer a = call(s.port, s.token, "POST", "/api/import", false, file);
    double held = bench::rssMB() - start;
    fmt::print("status={} total_s={:.3f} held_MB={:.1f} peak_MB={:.1f} base_MB={:.1f}\n", a.status, a.total,
               held, maxRssMB(), start);
    return a.status == 200 ? 0 : 1;
  }
  double start = bench::rssMB();
  auto inv = std::make_shared<const inventory::Inventory>(bench::largeEstate());
  double invMB = bench::rssMB() - start;
  // All views are made now. Made later, their rows would be charged to the step being measured.
  report::Report r = report::Build(inv, kNow, report::LargeViews::Now);
  // The peak is reset after the build, whose temporary memory would otherwise count as the step's.
  // If the reset is refused, the result is only an upper bound, and the printed flag says so.
  bool reset = bench::resetPeak();
  double before = bench::rssMB();
  // Memory is split by differences: with 10 MB at the start, 1,010 after the estate and 1,510
  // here, the inventory takes 1,000 and the report 500.
  double repMB = before - start - invMB;
  auto t0 = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  size_t colon = what.find(':');
  // Without a colon substr takes the whole text, so "xlsx" is its own kind and no view is looked
  // up. "csv:vms" gives kind csv and view vms. A null view falls through to the error below.
  std::string_view kind = what.substr(0, colon);
  const report::View* v = colon == std::string_view::npos ? nullptr : r.view(what.substr(colon + 1));
  if (kind == "xlsx") {
    bytes = xlsxBytes(r);
  } else if (v && kind == "csv") {
    bytes = csvBytes(*v);
  } else if (v && kind == "json") {
    bytes = viewJSON(*v, false).first;
  } else if (v && kind == "json-gz") {
    bytes = viewJSON(*v, true).second;
  } else {
    fmt::print(stderr, "unknown step {}\n", what);
    return 2;
  }
  double secs = bench::seconds(t0);
  // The parent picks these values out by name, so a key renamed here has to be renamed in runAll
  // too.
  fmt::print(
      "extra_MB={:.1f} before_MB={:.1f} inventory_MB={:.1f} report_MB={:.1f} s={:.3f} bytes={} reset={}\n",
      bench::peakMB() - before, before, invMB, repMB, secs, bytes, reset ? 1 : 0);
  return 0;
}

// ---- the tables ----

int runAll() {
  fmt::print(
      "bench_export: large answers of the generated large estate (Release; compression and the workbook on "
      "the shared pool)\n");
  auto t0 = std::chrono::steady_clock::now();
  auto inv = std::make_shared<const inventory::Inventory>(bench::largeEstate());
  fmt::print("  estate: {} VMs, {} hosts, {} files; generated in {:.2f} s\n", inv->VMs.size(),
             inv->Hosts.size(), inv->Files.size(), bench::seconds(t0));

  LiveServer live;
  t0 = std::chrono::steady_clock::now();
  live.srv->live().load(inv, nullptr);
  fmt::print("  server load (report build and swap): {:.2f} s\n\n", bench::seconds(t0));
  // rp keeps the report alive; r and the view pointers taken from it below depend on that.
  server::ReportPtr rp = live.srv->reports().shown().report;
  const report::Report& r = *rp;

  auto big = largestViews(r, 4);
  std::vector<const report::View*> views = big;
  // The VM view is always included, in front if it is not among the four largest. It goes into the
  // copy, so big.front() remains the largest view.
  if (std::find_if(views.begin(), views.end(), [](auto* v) { return v->ID == "vms"; }) == views.end())
    views.insert(views.begin(), r.view("vms"));

  fmt::print("  {:<50} {:>10} {:>9} {:>9} {:>9} {:>9}\n", "bare writers into a counting sink (best of 3/2)",
             "rows", "MB", "best s", "median s", "MB/s");
  // The rate is computed from its own byte count, since for gzip the size shown is output while
  // the speed refers to input: 100 MB packed into 10 MB in 0.5 s shows as 10 MB and 200 MB/s. The
  // first time in t is taken as the best.
  auto line = [](std::string_view what, size_t rows, uint64_t bytes, const std::vector<double>& t,
                 double rateMB) {
    fmt::print("  {:<50} {:>10} {:>9.1f} {:>9.3f} {:>9.3f} {:>9.1f}\n", what, rows, mb(bytes), t.front(),
               bench::median(t), rateMB / t.front());
  };
  for (const auto* v : views) {
    std::pair<uint64_t, uint64_t> plain, gz;
    auto tp = bench::timed(3, [&] { plain = viewJSON(*v, false); });
    line(fmt::format("view JSON {}", v->ID), v->Rows.size(), plain.first, tp, mb(plain.first));
    auto tg = bench::timed(2, [&] { gz = viewJSON(*v, true); });
    line(fmt::format("view JSON {} + gzip 1 (MB/s of input)", v->ID), v->Rows.size(), gz.second, tg,
         mb(gz.first));
  }
  for (const auto* v : views) {
    uint64_t n = 0;
    auto t = bench::timed(2, [&] { n = csvBytes(*v); });
    line(fmt::format("CSV {}", v->ID), v->Rows.size(), n, t, mb(n));
  }
  {
    size_t rows = 0;
    for (size_t i = 0; i < r.viewCount(); ++i) rows += r.viewAt(i).Rows.size();
    uint64_t n = 0;
    auto t = bench::timed(1, [&] { n = xlsxBytes(r); });
    line(fmt::format("XLSX workbook, {} sheets (1 run; MB zipped)", r.viewCount()), rows, n, t, mb(n));
    const report::View& v = *big.front();
    // Kept outside the timed call because the compression and CRC timings below work on the same
    // text.
    std::string xml;
    auto tx = bench::timed(1, [&] { xml = exporter::worksheetXML(v, exporter::fitSheet(v)); });
    line(fmt::format("  largest sheet's XML alone ({})", v.ID), v.Rows.size(), xml.size(), tx,
         mb(xml.size()));
    // Where the workbook's time goes: the XML of every sheet, and the
    // compression of the largest at two levels.
    uint64_t all = 0;
    auto ta = bench::timed(1, [&] {
      // Reset inside the timed call, so that more runs would not add up.
      all = 0;
      for (size_t i = 0; i < r.viewCount(); ++i) {
        const report::View& view = r.viewAt(i);
        // Each sheet's text is freed at the end of this statement, so only one is held at a time.
        all += exporter::worksheetXML(view, exporter::fitSheet(view)).size();
      }
    });
    line("  every sheet's XML, built (not compressed)", rows, all, ta, mb(all));
    for (int level : {6, 1}) {
      // The functions take a span of pieces; {&part, 1} is a span of one, which is why the view
      // needs a name and an address.
      std::string_view part = xml;
      uint64_t packed = 0;
      auto td = bench::timed(1, [&] {
        auto got = exporter::deflateRaw({&part, 1}, level);
        packed = got ? got->size() : 0;
      });
      line(fmt::format("  deflate level {} of the largest sheet (MB/s in)", level), v.Rows.size(), packed, td,
           mb(xml.size()));
    }
    std::string_view part = xml;
    uint32_t crc = 0;
    auto tc = bench::timed(1, [&] { crc = exporter::crc32Of({&part, 1}); });
    // Nothing else reads the checksum, so without this the call timed above could be removed.
    benchmark_keep(crc);
    line("  CRC-32 of the largest sheet", v.Rows.size(), xml.size(), tc, mb(xml.size()));
  }

  // The same answers from the real server, over a loopback socket.
  fmt::print("\n  {:<50} {:>6} {:>10} {:>9} {:>9} {:>9} {:>9}\n", "real server over loopback (1 run each)",
             "status", "MB sent", "MB plain", "1st byte", "total s", "MB/s");
  // Speed is measured on the plain size even for gzipped answers, so both variants of a view
  // compare directly.
  auto http = [&](std::string_view target, bool gz) {
    Answer a = call(live.port, live.token, "GET", target, gz);
    uint64_t plain = a.gzip ? a.inflated : a.body;
    fmt::print("  {:<50} {:>6} {:>10.1f} {:>9.1f} {:>9.3f} {:>9.3f} {:>9.1f}\n",
               fmt::format("GET {}{}", target, gz ? " (gzip)" : ""), a.status, mb(a.body), mb(plain),
               a.firstByte, a.total, mb(plain) / a.total);
    if (gz && !a.gzip) fmt::print("  !! answer not gzipped\n");
  };
  for (const auto* v : views) {
    http("/api/views/" + v->ID, false);
    http("/api/views/" + v->ID, true);
  }
  http("/api/export/csv/" + big.front()->ID, false);
  http("/api/export/csv/" + big.front()->ID, true);
  http("/api/export/xlsx", false);
  http("/api/export/json", false);
  http("/api/export/json", true);

  // The scan file as a body: the whole import, decode and report build.
  std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("km-bench-export-scan-{}.json", getpid()))
          .string();
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr;
    {
      // ok is tested before each write, so nothing is written through a null file and nothing more
      // follows a first failure. The block ends the writer before the file is closed.
      base::JsonWriter w(
          [&](std::string_view b) { ok = ok && std::fwrite(b.data(), 1, b.size(), f) == b.size(); });
      inventory::WriteScanFile(*inv, w);
    }
    if (f) std::fclose(f);
    if (!ok) fmt::print("  !! cannot write {}\n", path);
  }
  uint64_t scanBytes = std::filesystem::file_size(path);
  // The largest view's name, while the report that holds it is alive.
  std::string largest = big.front()->ID;
  // Three holders are let go in turn: the local report, the inventory and the server's own report.
  // The import then starts without the old data in memory. From here on r, big and views must not
  // be used.
  rp.reset();
  inv.reset();
  live.srv->reports().unload();
  {
    Answer a = call(live.port, live.token, "POST", "/api/import", false, path);
    fmt::print(
        "  {:<50} {:>6} {:>10.1f} {:>9} {:>9.3f} {:>9.3f} {:>9.1f}  (decode + build; MB/s of the body)\n",
        "POST /api/import (scan file)", a.status, mb(scanBytes), "", a.firstByte, a.total,
        mb(scanBytes) / a.total);
  }
  // The large views of an imported report are made on their first request:
  // the first answer of the largest includes making its rows, the second
  // reads them.
  fmt::print("  after the import, the largest view's first request (its rows made) and a second:\n");
  http("/api/views/" + largest, true);
  http("/api/views/" + largest, true);
  // The children each build their own estate, so this process drops its report first to leave them
  // the memory.
  live.srv->reports().unload();

  // Peak memory, each step in a process of its own holding only the estate
  // and its report.
  fmt::print("\n  peak memory above inventory + report, each in a process of its own   {:>9} {:>9} {:>9}\n",
             "extra MB", "MB out", "s");
  std::vector<std::string> steps = {"xlsx", "csv:" + largest, "json:" + largest, "json-gz:" + largest,
                                    "json:vms"};
  // Each child overwrites both figures, so the two scale lines below show those of the last step.
  double invMB = 0, repMB = 0;
  for (const auto& step : steps) {
    std::string out = bench::runSelf("--mem " + step);
    invMB = bench::field(out, "inventory_MB");
    repMB = bench::field(out, "report_MB");
    fmt::print("  {:<67} {:>9.1f} {:>9.1f} {:>9.3f}{}\n", step, bench::field(out, "extra_MB"),
               mb(static_cast<uint64_t>(std::max(0.0, bench::field(out, "bytes")))), bench::field(out, "s"),
               bench::field(out, "reset") == 1 ? "" : "  (peak reset refused: upper bound)");
  }
  fmt::print("  {:<67} {:>9.1f}\n", "(for scale: the inventory held)", invMB);
  fmt::print("  {:<67} {:>9.1f}\n", "(for scale: the report held)", repMB);
  {
    std::string out = bench::runSelf(fmt::format("--mem 'http-import:{}'", path));
    fmt::print("  {:<67} {:>9.1f} {:>9.1f} {:>9.3f}  status {}\n",
               "POST /api/import: whole server process, peak RSS", bench::field(out, "peak_MB"),
               mb(scanBytes), bench::field(out, "total_s"), bench::field(out, "status"));
    fmt::print("  {:<67} {:>9.1f}\n", "  and held after (inventory + report)", bench::field(out, "held_MB"));
  }
  // Only now, since the last child still imports this file.
  std::filesystem::remove(path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--mem") return childMem(argv[2]);
  // Any other argument, including --mem without a step, ends in the usage text instead of starting
  // the long full run.
  if (argc >= 2) {
    fmt::print(stderr, "usage: {} [--mem xlsx|csv:ID|json:ID|json-gz:ID|http-import:FILE]\n", argv[0]);
    return 2;
  }
  return runAll();
}
