// Scan-file imports (streamed, two at a time) and the demo.
#include <fmt/format.h>
#include <poll.h>

#include <cctype>
#include <string_view>

#include "demo/demo.hpp"
#include "harness.hpp"
#include "inventory/memory_budget.hpp"
#include "inventory/scan_writer.hpp"
#include "support/crafted_scans.hpp"
#include "support/proc.hpp"

namespace km::apitest {
namespace {

// A query value as a browser's encodeURIComponent writes it.
std::string percentEncoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The time passed in is fixed, so the file does not depend on when the tests run.
std::string demoScanFile() {
  return inventory::EncodeScanFile(demo::Inventory(base::Time::unix(1766000000)));
}

TEST(Import, ExportedFileLoadsAsImported) {
  Harness h;
  std::string file = demoScanFile();
  auto r = h.post("/api/import", file);
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = r.json().as_object();
  EXPECT_EQ(o.at("loaded"), true);
  EXPECT_EQ(o.at("live"), false);
  EXPECT_EQ(o.at("source").as_object().at("kind"), "imported");
  EXPECT_EQ(h.srv->reports().revision(), 1u);
  // Streamed in small chunked pieces it reads the same.
  std::string chunked;
  // Each chunk is its size in hex, the bytes and a line end: a full piece of 1000 bytes starts
  // with "3e8". The last piece may be shorter, since substr stops at the end of the file.
  for (size_t i = 0; i < file.size(); i += 1000) {
    auto piece = file.substr(i, 1000);
    chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  auto again = h.call("POST", "/api/import", {"Content-Type: application/json", "Transfer-Encoding: chunked"},
                      chunked);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(h.srv->reports().revision(), 2u);
}

TEST(Import, Refusals) {
  Harness h;
  std::string future = demoScanFile();
  auto at = future.find("\"schemaVersion\":1");
  ASSERT_NE(at, std::string::npos);
  future.replace(at, 17, "\"schemaVersion\":2");
  struct Case {
    std::string body;
    int status;
    std::string error;
    std::string file = "";  // the name the page gives
  } cases[] = {
      {"", 400, "The file is not a Kestrelmark scan file (JSON)"},
      {"hello there", 400, "The file is not a Kestrelmark scan file (JSON)"},
      {"%PDF-1.5\n", 400, "report.pdf is not a Kestrelmark scan file (JSON)", "report.pdf"},
      {"[1, 2]", 400, "Überblick 1.json is not a Kestrelmark scan file (JSON)", "Überblick 1.json"},
      {std::string("\x1f\x8b\x08\0\0\0\0\0", 8), 400,
       "scan.json.gz is compressed: unpack it (gunzip) and open the JSON scan file it holds", "scan.json.gz"},
      // A name that cannot be shown as it is is left out.
      {"hello there", 400, "The file is not a Kestrelmark scan file (JSON)", "a\nb.json"},
      // A JSON object is a scan file, damaged or of another version.
      {" {\"schemaVersion\":1,\"vms\":5}", 400, "invalid JSON body", "scan.json"},
      {"{\"schemaVersion\":1,\"vms\":[", 400, "invalid JSON body"},
      {future, 400, "unsupported scan file version 2 (expected 1)"},
  };
  for (const auto& c : cases) {
    std::string target = "/api/import";
    if (!c.file.empty()) target += "?file=" + percentEncoded(c.file);
    auto r = h.post(target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(errorText(r), c.error);
  }
  EXPECT_EQ(h.post("/api/import", "{}", {"Content-Type: text/plain"}).status, 415);
  // 2 GiB + 1 byte is refused without reading it.
  auto big = h.call("POST", "/api/import", {"Content-Type: application/json", "Content-Length: 2147483649"},
                    std::string("{"));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(errorText(big), "request body too large");
  EXPECT_EQ(h.srv->reports().revision(), 0u);  // nothing was loaded
  EXPECT_FALSE(h.get("/api/state").json().as_object().at("loaded").as_bool());
}

// The demo is loaded first so that there is a scan to lose: its state text and revision are kept
// and compared again after all the refusals.
TEST(Import, FilesThatDecodeFarBeyondTheirSizeAreRefusedAndTheScanStays) {
  Harness h;
  ASSERT_EQ(h.post("/api/demo").status, 200);
  const std::string state = h.get("/api/state").body;
  const uint64_t rev = h.srv->reports().revision();
  const auto files = testsupport::craftedScans();
  testsupport::resetPeak();
  // The server runs inside the test process, so these figures include its memory. The peak is
  // reset before the baseline is taken, and VmHWM minus this VmRSS then shows how far the refused
  // imports pushed it.
  const int64_t before = testsupport::procStatus("VmRSS");
  for (const auto& f : files) {
    auto r = h.post("/api/import", f.body);
    EXPECT_EQ(r.status, 413) << f.name;
    EXPECT_EQ(errorText(r), "this scan file is larger than Kestrelmark supports") << f.name;
  }
  // Two at once share one budget.
  Response both[2];
  // Each thread writes its own element, and the join comes before either is read, so no lock is
  // needed.
  std::thread other([&] { both[1] = h.post("/api/import", files.back().body); });
  both[0] = h.post("/api/import", files.back().body);
  other.join();
  EXPECT_EQ(both[0].status, 413);
  EXPECT_EQ(both[1].status, 413);
  // Sanitizer allocators hold on to extra memory of their own, which would distort the resident
  // size, so the bound is checked only without them.
  if (!testsupport::kSanitizerAllocator) {
    EXPECT_LT(testsupport::procStatus("VmHWM") - before, inventory::kMaxDecodedBytes);
  }
  // Refused imports must hand back everything they reserved; a remainder would leave less of the
  // shared budget for later files.
  EXPECT_EQ(h.srv->imports().memory().used(), 0);
  EXPECT_EQ(h.srv->reports().revision(), rev);
  EXPECT_EQ(h.get("/api/state").body, state);
}

TEST(Import, AFileRefusedPartWayIsAnsweredWithoutWaitingForTheRest) {
  Harness h;
  // The upload declares far more than it sends and then holds the rest back:
  // what has come is enough to refuse it, and the answer does not wait.
  const auto crafted = testsupport::craftedScans();
  struct Case {
    const char* name;
    std::string sent;
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", "hello there", 400, "The file is not a Kestrelmark scan file (JSON)"},
      {"beyond the memory budget", crafted.back().body, 413,
       "this scan file is larger than Kestrelmark supports"},
  };
  for (const auto& c : cases) {
    Conn conn(h.port);
    conn.send("POST /api/import HTTP/1.1\r\nHost: " + h.host() + "\r\nAuthorization: Bearer " + h.token +
              "\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(c.sent.size() + 100'000'000) + "\r\n\r\n" + c.sent);
    pollfd p{conn.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20'000), 1) << c.name << ": no answer while the rest is held back";
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(errorText(r), c.error) << c.name;
    EXPECT_TRUE(closedWithin(conn, 5000)) << c.name;
  }
  EXPECT_EQ(h.srv->imports().reading(), 0);
  EXPECT_EQ(h.srv->reports().revision(), 0u);
}

TEST(Import, ThirdSimultaneousUploadIsRefusedAtOnce) {
  Harness h;
  std::string file = demoScanFile();
  std::string head = "POST /api/import HTTP/1.1\r\nHost: " + h.host() + "\r\nAuthorization: Bearer " +
                     h.token +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(file.size()) +
                     "\r\nConnection: close\r\n\r\n";
  // Two uploads that have sent only their first bytes hold both slots.
  Conn a(h.port), b(h.port);
  a.send(head + file.substr(0, 100));
  b.send(head + file.substr(0, 100));
  // The server takes up the uploads on its own threads, so the test waits up to two seconds (200
  // times 10 ms) for both to be counted. A third request sent earlier might find a free slot.
  for (int i = 0; i < 200 && h.srv->imports().reading() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(h.srv->imports().reading(), 2);
  auto start = std::chrono::steady_clock::now();
  auto third = h.post("/api/import", file);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.header("Retry-After"), "5");
  EXPECT_EQ(errorText(third), "Other scan files are being opened right now; try again in a moment.");
  // The first two finish normally and give their slots back.
  a.send(file.substr(100));
  b.send(file.substr(100));
  EXPECT_EQ(a.read().status, 200);
  EXPECT_EQ(b.read().status, 200);
  // Checked straight after the answers with no waiting, so the test relies on a slot being free by
  // the time its answer has arrived.
  EXPECT_EQ(h.srv->imports().reading(), 0);
  EXPECT_EQ(h.post("/api/import", file).status, 200);
}

TEST(Import, BusyRefusesImportAndDemo) {
  Harness h;
  // Takes the busy mark without running a scan. endBusy() must follow before the last request, or
  // that demo would be refused with 409 as well.
  ASSERT_TRUE(h.srv->live().tryBusy());
  for (const char* path : {"/api/import", "/api/demo"}) {
    // path is a plain character pointer, so it is compared through std::string; == between two
    // pointers would compare addresses.
    auto r = h.post(
        path, path == std::string("/api/import") ? std::optional<std::string>(demoScanFile()) : std::nullopt);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(errorText(r), "a scan is running; wait for it to finish");
  }
  h.srv->live().endBusy();
  EXPECT_EQ(h.post("/api/demo").json().as_object().at("source").as_object().at("kind"), "demo");
}

// A live session that records its logout.
struct FakeSession final : server::LiveSession {
  // Atomic because the server may log out on another thread while the test polls the count.
  std::atomic<int> logouts{0};
  base::Status logout(const base::Context&) override {
    ++logouts;
    return {};
  }
  std::string serverName() const override { return "vc01"; }
  std::string userName() const override { return "admin"; }
};

TEST(Import, EndsTheLiveConnection) {
  Harness h;
  auto live = std::make_shared<FakeSession>();
  h.srv->live().load(std::make_shared<const inventory::Inventory>(demo::Inventory(base::Time::now())), live);
  EXPECT_EQ(h.get("/api/state").json().as_object().at("live"), true);
  auto r = h.post("/api/import", demoScanFile());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json().as_object().at("live"), false);
  // The logout may come after the import has been answered, so it gets up to two seconds. The
  // check that follows wants exactly one, so a second logout by then fails too.
  for (int i = 0; i < 200 && live->logouts == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(live->logouts.load(), 1);
}

TEST(Import, AnUploadCancelledOnceSentIsNotOpened) {
  Harness h;
  ASSERT_EQ(h.post("/api/demo").status, 200);
  std::string file = demoScanFile();
  {
    // The whole file goes out and the browser leaves before the answer.
    Conn c(h.port);
    c.send("POST /api/import HTTP/1.1\r\nHost: " + h.host() + "\r\nAuthorization: Bearer " + h.token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(file.size()) +
           "\r\n\r\n" + file);
  }
  // The server still reads and checks the file, then finds nobody waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 500 && h.srv->imports().reading() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Leaves time for a mistaken load to show up after the slot is free; the revision must still be
  // the 1 that the demo gave.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(h.srv->reports().revision(), 1u);
  EXPECT_EQ(h.get("/api/state").json().at("source").at("kind"), "demo");
  // Waited for, the same file opens.
  EXPECT_EQ(h.post("/api/import", file).status, 200);
  EXPECT_EQ(h.srv->reports().revision(), 2u);
}

TEST(Import, ScanAfterShutdownBeganIsNotLoaded) {
  Harness h;
  // Shutdown has to come before the load: the case is a scan that finishes only after the server
  // began to stop.
  h.srv->shutdown(base::Context::background());
  auto live = std::make_shared<FakeSession>();
  h.srv->live().load(std::make_shared<const inventory::Inventory>(demo::Inventory(base::Time::now())), live);
  // Checked without waiting, unlike the logout after an import: load() must have ended the session
  // it turned away by the time it returns.
  EXPECT_EQ(live->logouts.load(), 1);
  EXPECT_EQ(h.srv->reports().revision(), 0u);
}

}  // namespace
}  // namespace km::apitest
