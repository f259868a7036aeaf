// Scan-file writing and reading on the large estate (200,000 VMs, 20,000
// hosts, the datastore file listing): size, throughput each way, and the
// peak memory of a read, each memory figure taken in a process of its own.
//
//   bench_io                       every figure, as a table
//   bench_io --write-rss           (child) memory of the generated estate and of a write
//   bench_io --import-rss FILE pull|push
//                                  (child) one read of FILE and its peak memory
//   bench_io --write-file FILE     the estate's scan file, for profiling by hand
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/pool.hpp"
#include "bench/estate.hpp"
#include "bench/measure.hpp"
#include "inventory/decode.hpp"
#include "inventory/scan_writer.hpp"

namespace {

using namespace km;
using km::bench::mb;

// Besides being the piece size for sends and file reads, this value picks the number of runs in
// runAll: the pulled decode at this size is timed three times, the smaller size once.
constexpr size_t kChunk = 64 * 1024;

// The kernel keeps this as a high-water mark for the life of the process, so memory freed earlier
// still counts. It describes a single read only if the process has done nothing bigger before.
double maxRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) * 1024.0 / 1e6;  // KiB on Linux
}

// Writes the scan file of `inv` to a flush function that only counts.
uint64_t writeCounted(const inventory::Inventory& inv) {
  uint64_t n = 0;
  {
    // The inner scope ends the writer before n is returned, so bytes it hands over only on
    // destruction are counted too.
    base::JsonWriter w([&n](std::string_view b) { n += b.size(); });
    inventory::WriteScanFile(inv, w);
  }
  return n;
}

// Holds the whole file in memory. runAll uses the result both as input for the decoders and as the
// reference for the byte comparison.
std::string writeString(const inventory::Inventory& inv) {
  std::string out;
  {
    base::JsonWriter w([&out](std::string_view b) { out.append(b); });
    inventory::WriteScanFile(inv, w);
  }
  return out;
}

// Decode pulling `chunk`-sized pieces, as the import endpoint reads a body.
base::Result<inventory::Inventory> decodePull(std::string_view data, size_t chunk) {
  // Captured by reference, so the position survives from one callback to the next.
  size_t at = 0;
  return inventory::Decode(base::Context::background(), [&](char* buf, size_t cap) -> base::Result<size_t> {
    // The smallest of the decoder's room, the wanted piece and what is left. With 100,000 bytes,
    // 64 KiB pieces and enough room, the calls give 65,536, then 34,464, then 0 at the end of the
    // data.
    size_t n = std::min({cap, chunk, data.size() - at});
    std::memcpy(buf, data.data() + at, n);
    at += n;
    return n;
  });
}

// The pushing reader fed `chunk`-sized pieces.
base::Result<inventory::Inventory> decodePush(std::string_view data, size_t chunk) {
  inventory::ScanDecoder dec;
  // substr shortens the last piece by itself, so at may step past the end: 100,000 bytes in
  // 65,536-byte pieces are written from 0 and 65,536, and 131,072 ends the loop. The loop also
  // stops once the decoder reports that it is complete.
  for (size_t at = 0; at < data.size() && !dec.Complete(); at += chunk) {
    if (auto s = dec.Write(data.substr(at, chunk)); !s) return base::fail(s.error());
  }
  return dec.Finish();
}

// Sends `data` over a loopback TCP connection in 64 KiB pieces and receives it
// with recv calls of at most `piece` bytes, as a request body reader would.
// The number of recv calls.
uint64_t loopback(std::string_view data, size_t piece) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still zero, so bind picks a free one and getsockname writes it back into a,
  // where the sender thread finds it. Listening before that thread starts lets its connect succeed
  // even if accept has not been called yet.
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(ls);
    return 0;
  }
  // Sending needs its own thread: once the socket buffers are full, send blocks until the other
  // side receives. The lambda uses a and data by reference, so the thread must be joined before
  // this function returns.
  std::thread sender([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      for (size_t at = 0; at < data.size();) {
        // send may take less than offered, so the position moves by what it returned. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the
        // process.
        ssize_t n = ::send(fd, data.data() + at, std::min(kChunk, data.size() - at), MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  });
  int fd = ::accept(ls, nullptr, nullptr);
  std::vector<char> buf(piece);
  uint64_t calls = 0, got = 0;
  for (;;) {
    // recv returns what has arrived, up to piece bytes, so the count depends on timing as well as
    // on size. The final call, which sees the sender's close, is counted too: 1,000 bytes with a
    // piece of 512 take at least three calls.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ++calls;
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  sender.join();
  ::close(fd);
  ::close(ls);
  if (got != data.size()) fmt::print("  !! loopback received {} of {} bytes\n", got, data.size());
  return calls;
}

// Compares sizes only, which is cheap enough to do after a decode; differing contents are left to
// the byte comparison in runAll.
bool sameCounts(const inventory::Inventory& a, const inventory::Inventory& b) {
  return a.VMs.size() == b.VMs.size() && a.Hosts.size() == b.Hosts.size() &&
         a.Files.size() == b.Files.size() && a.Datastores.size() == b.Datastores.size() &&
         a.Clusters.size() == b.Clusters.size();
}

// ---- child modes ----

int childWriteRss() {
  double base0 = bench::rssMB();
  inventory::Inventory inv = bench::largeEstate();
  double held = bench::rssMB() - base0;
  // Generating the estate may have peaked above what it finally holds. Resetting here, before the
  // baseline is read, keeps that earlier peak out of the write figure; the outcome is printed so
  // that the parent can label the number when the reset was refused.
  bool reset = bench::resetPeak();
  double before = bench::rssMB();
  uint64_t n = writeCounted(inv);
  double extra = bench::peakMB() - before;
  // The parent picks these values out by name with bench::field, so a key renamed here must be
  // renamed in runAll as well.
  fmt::print("estate_MB={:.1f} write_extra_MB={:.1f} reset={} bytes={}\n", held, extra, reset ? 1 : 0, n);
  return 0;
}

// Only "push" selects the pushing decoder; any other word reads by pulling.
int childImportRss(const char* path, std::string_view how) {
  double base0 = bench::rssMB();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fmt::print(stderr, "open {}: {}\n", path, std::strerror(errno));
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  // A placeholder, since the result must outlive the branches; both of them overwrite it.
  base::Result<inventory::Inventory> got = base::fail(std::string("not read"));
  uint64_t bytes = 0;
  // Declared outside the branch because the decoder is given its address, so it has to outlive the
  // decoder.
  inventory::MemoryBudget budget;
  int64_t counted = -1;
  if (how == "push") {
    inventory::ScanDecoder dec(&budget);
    std::string buf(kChunk, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      bytes += static_cast<uint64_t>(n);
      if (!dec.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
    got = dec.Finish();
    counted = budget.used();
  } else {
    got = inventory::Decode(base::Context::background(), [&](char* buf, size_t cap) -> base::Result<size_t> {
      // Reads straight into the decoder's own buffer, with no copy in between; zero at the end of
      // the file is passed on as a size of zero.
      ssize_t n = ::read(fd, buf, std::min(cap, kChunk));
      if (n < 0) return base::fail(std::strerror(errno));
      bytes += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    });
  }
  double secs = bench::seconds(t0);
  ::close(fd);
  if (!got) {
    fmt::print(stderr, "import failed: {}\n", got.error().message());
    return 1;
  }
  // Taken while the decoded inventory is still alive in got, so the growth since base0 includes
  // it.
  double held = bench::rssMB() - base0;
  fmt::print(
      "import_s={:.3f} held_MB={:.1f} peak_MB={:.1f} base_MB={:.1f} vms={} bytes={} counted_MB={:.1f}\n",
      secs, held, maxRssMB(), base0, got->VMs.size(), bytes, static_cast<double>(counted) / 1e6);
  return 0;
}

int writeFile(const char* path) {
  inventory::Inventory inv = bench::largeEstate();
  FILE* f = std::fopen(path, "wb");
  bool ok = f != nullptr;
  {
    // ok starts false when the file did not open, and the short circuit then keeps fwrite away
    // from the null handle. After a short write it stays false and the remaining output is
    // dropped.
    base::JsonWriter w(
        [&](std::string_view b) { ok = ok && std::fwrite(b.data(), 1, b.size(), f) == b.size(); });
    inventory::WriteScanFile(inv, w);
  }
  // fclose stands first in the expression so that it runs even after a failed write. Its result
  // matters because buffered bytes may reach the disk only here. The writer's scope has ended by
  // now, so nothing is written to a closed file.
  if (f) ok = std::fclose(f) == 0 && ok;
  if (!ok) fmt::print(stderr, "cannot write {}\n", path);
  return ok ? 0 : 1;
}

// ---- the table ----

void row(std::string_view what, double MB, const std::vector<double>& t, std::string_view note = "") {
  // The first time is shown as the best and also divides the size, so t must be non-empty and in
  // ascending order. 500 MB with a first time of 2 s shows 250.0 MB/s.
  fmt::print("  {:<44} {:>9.1f} {:>9.3f} {:>9.3f} {:>9.1f}  {}\n", what, MB, t.front(), bench::median(t),
             MB / t.front(), note);
}

int runAll() {
  fmt::print("bench_io: scan file of the generated large estate (Release; single-threaded unless noted)\n");
  auto t0 = std::chrono::steady_clock::now();
  inventory::Inventory inv = bench::largeEstate();
  fmt::print("  estate: {} VMs, {} hosts, {} datastores, {} files; generated in {:.2f} s\n\n", inv.VMs.size(),
             inv.Hosts.size(), inv.Datastores.size(), inv.Files.size(), bench::seconds(t0));

  fmt::print("  {:<44} {:>9} {:>9} {:>9} {:>9}\n", "step (3 runs unless noted)", "MB", "best s", "median s",
             "MB/s");
  uint64_t size = 0;
  auto tw = bench::timed(3, [&] { size = writeCounted(inv); });
  row("WriteScanFile -> counting flush (64 KiB)", mb(size), tw);

  std::string data;
  auto ts = bench::timed(1, [&] { data = writeString(inv); });
  row("WriteScanFile -> string (1 run)", mb(data.size()), ts);
  if (data.size() != size) fmt::print("  !! the two writes differ in size: {} and {}\n", size, data.size());

  bool ok = true;
  for (size_t chunk : {kChunk, size_t{4096}}) {
    auto t = bench::timed(chunk == kChunk ? 3 : 1, [&] {
      auto got = decodePull(data, chunk);
      ok = ok && got && sameCounts(*got, inv);
    });
    row(fmt::format("Decode, pulled in {} KiB pieces{}", chunk / 1024, chunk == kChunk ? "" : " (1 run)"),
        mb(data.size()), t);
  }
  for (size_t chunk : {kChunk, size_t{1448}}) {
    auto t = bench::timed(1, [&] {
      auto got = decodePush(data, chunk);
      ok = ok && got && sameCounts(*got, inv);
    });
    row(fmt::format("ScanDecoder::Write, {} B pieces (1 run)", chunk), mb(data.size()), t);
  }
  if (!ok) fmt::print("  !! a read failed or gave other record counts\n");
  {
    // Every decoded value is as written: the records read back write the
    // same bytes again.
    auto got = decodePull(data, kChunk);
    bool same = got && writeString(*got) == data;
    fmt::print("  {:<44} {}\n", "read back and written again", same ? "byte-identical" : "!! DIFFERENT");
  }
  {
    // The reader on all cores against the sequential one, the file in
    // memory, in the same run.
    auto& pool = base::Pool::shared();
    const size_t cores = pool.parallelism();
    std::vector<double> seq, par, two;
    bool used = false, same = true;
    seq = bench::timed(3, [&] {
      auto got = inventory::DecodeSequential(data);
      ok = ok && got && sameCounts(*got, inv);
    });
    row("DecodeSequential, in memory", mb(data.size()), seq);
    par = bench::timed(3, [&] {
      auto got = inventory::DecodeParallel(data, {.used = &used});
      ok = ok && got && sameCounts(*got, inv);
    });
    row(fmt::format("DecodeParallel, in memory, {} threads", cores), mb(data.size()), par,
        fmt::format("{:.2f}x the sequential reader{}", seq.front() / par.front(),
                    used ? "" : " (!! fell back)"));
    pool.setParallelism(2);
    two = bench::timed(1, [&] {
      auto got = inventory::DecodeParallel(data, {.used = &used});
      ok = ok && got && sameCounts(*got, inv);
    });
    pool.setParallelism(cores);
    row("DecodeParallel, in memory, 2 threads (1 run)", mb(data.size()), two,
        fmt::format("{:.2f}x the sequential reader", seq.front() / two.front()));
    {
      auto got = inventory::DecodeParallel(data);
      same = got && writeString(*got) == data;
    }
    fmt::print("  {:<44} {}\n", "parallel read back and written again",
               same ? "byte-identical" : "!! DIFFERENT");
  }
  for (size_t piece : {size_t{512}, size_t{4096}, kChunk}) {
    uint64_t calls = 0;
    auto t = bench::timed(1, [&] { calls = loopback(data, piece); });
    row(fmt::format("bytes alone over loopback TCP, recv({} B)", piece), mb(data.size()), t,
        fmt::format("{} recv calls", calls));
  }

  // The peak memory of a read, each in a fresh process reading a file in 64
  // KiB pieces, so that nothing of this process's estate counts.
  std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("km-bench-scan-{}.json", getpid()));
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
      fmt::print("  !! cannot write {}\n", path);
      return 1;
    }
    std::fclose(f);
  }
  uint64_t fileBytes = data.size();
  std::string().swap(data);
  inv = {};

  fmt::print("\n  memory, each in a process of its own         {:>9} {:>9} {:>9}\n", "MB", "s", "MB/s");
  std::string w = bench::runSelf("--write-rss");
  fmt::print("  {:<44} {:>9.1f}\n", "generated estate held (RSS growth)", bench::field(w, "estate_MB"));
  fmt::print("  {:<44} {:>9.1f}  {}\n", "WriteScanFile, peak above the estate",
             bench::field(w, "write_extra_MB"),
             bench::field(w, "reset") == 1 ? "" : "(peak reset refused: figure is an upper bound)");
  for (const char* how : {"pull", "push"}) {
    std::string r = bench::runSelf(fmt::format("--import-rss '{}' {}", path, how));
    double secs = bench::field(r, "import_s");
    fmt::print("  {:<44} {:>9.1f} {:>9.3f} {:>9.1f}\n",
               fmt::format("read from file ({}): decoded inventory held", how), bench::field(r, "held_MB"),
               secs, mb(fileBytes) / secs);
    fmt::print("  {:<44} {:>9.1f}\n", fmt::format("read from file ({}): peak RSS of the process", how),
               bench::field(r, "peak_MB"));
    fmt::print("  {:<44} {:>9.1f}\n", "  of which the process at start", bench::field(r, "base_MB"));
    if (bench::field(r, "counted_MB") >= 0)
      fmt::print("  {:<44} {:>9.1f}  (budget {:.1f}: the estate must open)\n",
                 "  decoded records as the memory budget counts", bench::field(r, "counted_MB"),
                 static_cast<double>(inventory::kMaxDecodedBytes) / 1e6);
  }
  std::filesystem::remove(path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are tested before the table is run, so a child does its one measurement and
  // does not start children of its own.
  if (argc >= 2 && std::string_view(argv[1]) == "--write-rss") return childWriteRss();
  if (argc >= 4 && std::string_view(argv[1]) == "--import-rss") return childImportRss(argv[2], argv[3]);
  if (argc >= 3 && std::string_view(argv[1]) == "--write-file") return writeFile(argv[2]);
  // Also catches a known option with too few arguments: --import-rss with a file but no mode gives
  // argc 3, fails the test for 4 and ends here with status 2.
  if (argc >= 2) {
    fmt::print(stderr, "usage: {} [--write-rss | --import-rss FILE pull|push | --write-file FILE]\n",
               argv[0]);
    return 2;
  }
  return runAll();
}
