// The downloads: names, headers, bodies, and a scan file that imports again.
#include "server/exports.hpp"

#include <cstdlib>
#include <ctime>
#include <random>

#include "base/pool.hpp"
#include "harness.hpp"
#include "report/model.hpp"

namespace km::apitest {
namespace {

// Drives the export endpoints through a Harness server and checks file names, headers, bodies and
// refusals, then posts a downloaded scan file back and expects the same views. The tests of real
// downloads load the demo first, because an export answers 409 until a scan is loaded. The
// file-name test calls the name builder directly, so it holds a LocalZone, which switches TZ for
// the whole process and puts the old value back when it goes out of scope. The last test swaps in
// a huge report and inventory and narrows the shared pool, whose parallelism it sets back at the
// end.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string at once, because setenv may invalidate the pointer getenv returned. An
    // empty optional means TZ was not set at all, which differs from set but empty.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the new TZ; changing the variable alone need not affect later
    // local-time conversions.
    tzset();
  }
  ~LocalZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Exports, FileNames) {
  LocalZone zone("Europe/Berlin");
  inventory::Inventory inv;
  inv.Source.CollectedAt = base::Time::fromCivil(2025, 12, 18, 8, 57, 0);  // 09:57 in Berlin
  // A colon and a slash each become an underscore, and the two bytes of é become a single one,
  // while dots and hyphens stay. A server name of 100 characters is cut to 64.
  struct Case {
    std::string server;
    const char* middle;
    std::string want;
  } cases[] = {
      {"vc01", "vms", "kestrelmark-vc01-vms-20251218-0957.csv"},
      {"vc:01/a\xC3\xA9.b-c", "vms", "kestrelmark-vc_01_a_.b-c-vms-20251218-0957.csv"},
      {std::string(100, 'x'), "files-partial",
       "kestrelmark-" + std::string(64, 'x') + "-files-partial-20251218-0957.csv"},
  };
  for (auto& c : cases) {
    inv.Source.Server = c.server;
    EXPECT_EQ(server::fileName(inv, c.middle, "csv"), c.want);
  }
  // A default Time is expected as midnight of 1 January of year 1, with no shift to local time
  // although the Berlin zone is still set.
  inv.Source.CollectedAt = base::Time();
  inv.Source.Server = "esx1";
  EXPECT_EQ(server::fileName(inv, "scan", "json"), "kestrelmark-esx1-scan-00010101-0000.json");
}

TEST(Exports, NothingLoadedAndUnknownView) {
  Harness h;
  // With no scan loaded the unknown view gets 409 too; it turns into 404 only once the demo is in,
  // so the loaded check comes first.
  for (const char* path :
       {"/api/export/csv/vms", "/api/export/csv/nothing", "/api/export/xlsx", "/api/export/json"}) {
    auto r = h.get(path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(errorText(r), "no scan loaded");
  }
  ASSERT_EQ(h.post("/api/demo").status, 200);
  auto r = h.get("/api/export/csv/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorText(r), "no such view");
}

TEST(Exports, DownloadsOfTheDemo) {
  Harness h;
  ASSERT_EQ(h.post("/api/demo").status, 200);

  auto csv = h.get("/api/export/csv/vms");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("Content-Disposition").rfind("attachment; filename=\"kestrelmark-", 0), 0u);
  EXPECT_NE(csv.header("Content-Disposition").find("-vms-"), std::string::npos);
  // The body opens with the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding.
  EXPECT_EQ(csv.body.rfind("\xEF\xBB\xBF", 0), 0u);
  size_t lines = 0;
  // One line per row plus the header line. The count holds as long as no demo cell contains a line
  // break.
  for (char c : csv.body) lines += c == '\n';
  auto view = h.get("/api/views/vms").json().as_object();
  EXPECT_EQ(lines, view.at("rows").as_array().size() + 1);

  auto zipped = h.get("/api/export/csv/vms", {"Accept-Encoding: gzip"});
  EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(zipped.body), csv.body);

  // A workbook is a ZIP archive, compressed already, so it goes out without gzip even when the
  // client accepts it. "PK" below is how a ZIP starts.
  auto xlsx = h.get("/api/export/xlsx", {"Accept-Encoding: gzip"});
  ASSERT_EQ(xlsx.status, 200);
  EXPECT_EQ(xlsx.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_FALSE(xlsx.has("Content-Encoding"));
  EXPECT_NE(xlsx.header("Content-Disposition").find("-all-"), std::string::npos);
  EXPECT_EQ(xlsx.body.substr(0, 2), "PK");
}

TEST(Exports, ScanFileImportsAgainToTheSameViews) {
  Harness h;
  ASSERT_EQ(h.post("/api/demo").status, 200);
  auto json = h.get("/api/export/json");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  EXPECT_NE(json.header("Content-Disposition").find("-scan-"), std::string::npos);
  ASSERT_FALSE(json.body.empty());
  EXPECT_EQ(json.body.back(), '\n');

  std::vector<std::string> before;
  for (const char* id : {"vms", "hosts", "datastores", "snapshots", "health", "files"}) {
    auto v = h.get(std::string("/api/views/") + id).json().as_object();
    // The revision belongs to the loaded report and not to its content, so it is left out of the
    // comparison on both sides.
    v.erase("rev");
    before.push_back(boost::json::serialize(v));
  }
  auto imported = h.post("/api/import", json.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  size_t i = 0;
  // Must list the same ids in the same order as the loop above, since results are matched by
  // position through i.
  for (const char* id : {"vms", "hosts", "datastores", "snapshots", "health", "files"}) {
    auto v = h.get(std::string("/api/views/") + id).json().as_object();
    v.erase("rev");
    EXPECT_EQ(boost::json::serialize(v), before[i++]) << id;
  }
  auto again = h.get("/api/export/json");
  EXPECT_NE(again.body.find("\"kind\":\"imported\""), std::string::npos);
}

// The rows a reader has on screen: the given rows in the given order, only
// the given columns, through the same writer (quoting and formula guard).
TEST(Exports, RowsShown) {
  Harness h;
  ASSERT_EQ(h.post("/api/demo").status, 200);
  auto all = h.get("/api/export/csv/vms");
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = all.body.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(all.body.substr(at, nl - at));
  ASSERT_GT(lines.size(), 4u);
  auto firstField = [](const std::string& line) { return line.substr(0, line.find(',')); };
  auto rev = h.get("/api/views/vms").json().as_object().at("rev").as_int64();

  auto shown =
      h.post("/api/export/csv/vms", R"({"rev":)" + std::to_string(rev) + R"(,"rows":[3,0],"columns":[0]})");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(shown.header("Content-Disposition").find("-vms-shown-"), std::string::npos);
  EXPECT_EQ(shown.body, "\xEF\xBB\xBFName\n" + firstField(lines[4]) + "\n" + firstField(lines[1]) + "\n");

  // Every column in the view's order gives the lines of the full export.
  auto whole = h.post("/api/export/csv/vms",
                      R"({"rev":)" + std::to_string(rev) + R"(,"rows":[1],"columns":[0,1,2,3,4,5,6,7,8,9]})");
  EXPECT_EQ(whole.body, lines[0] + "\n" + lines[2] + "\n");
  // The full export has the view's own ten columns; those shown only when
  // asked for come with the rows shown.
  EXPECT_EQ(lines[0], "\xEF\xBB\xBFName,Power,Cluster,Host,vCPU,Memory,Provisioned,In use,Guest OS,Tools");
  auto extra = h.post("/api/export/csv/vms",
                      R"({"rev":)" + std::to_string(rev) + R"(,"rows":[1],"columns":[0,10,15]})");
  ASSERT_EQ(extra.status, 200) << extra.body;
  EXPECT_EQ(extra.body.substr(0, extra.body.find('\n')), "\xEF\xBB\xBFName,IP addresses,Instance UUID");

  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"rev":99,"rows":[0],"columns":[0]})", 412},
      {R"({"rows":[0],"columns":[0]})", 412},
      {R"({"rev":"1","rows":[0],"columns":[0]})", 412},
      {R"({"rev":R,"rows":[0,0],"columns":[0]})", 400},
      {R"({"rev":R,"rows":[-1],"columns":[0]})", 400},
      {R"({"rev":R,"rows":[100000],"columns":[0]})", 400},
      {R"({"rev":R,"rows":[0],"columns":[]})", 400},
      {R"({"rev":R,"rows":[0],"columns":[16]})", 400},
      {R"({"rev":R,"rows":[0.5],"columns":[0]})", 400},
      {R"({"rev":R,"columns":[0]})", 400},
      {R"([1,2])", 412},
      {R"({"rev":R,"rows":[],"columns":[0]})", 200},
  };
  for (auto& c : cases) {
    std::string body = c.body;
    if (auto at = body.find(":R,"); at != std::string::npos) body.replace(at + 1, 1, std::to_string(rev));
    EXPECT_EQ(h.post("/api/export/csv/vms", body).status, c.status) << body;
  }
  EXPECT_EQ(h.post("/api/export/csv/nothing", "{}").status, 404);
}

// A client that goes away during a large download stops the work on the
// pool (the workbook's pieces, the gzip blocks of a CSV and of the scan
// file) and the writing of the rest: the export ends,
// and says so in the log, long before the whole answer would have been
// made. On two threads, so that the pieces outnumber those in flight.
TEST(Exports, ClientGoneStopsTheWork) {
  // Static because the cells below borrow from this text and must not outlive it; it also lets the
  // builder use it without a capture. The fixed seed gives the same text on each run.
  static const std::string noise = [] {
    std::mt19937 rng(3);
    std::string s(1 << 20, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  }();
  Harness h;
  h.srv->reports().setBuilder([](const server::InventoryPtr&, const base::Time&) {
    // 600,000 rows of text that compresses little (borrowed: cheap to hold).
    report::View v;
    v.ID = "big";
    v.Label = "Big";
    v.Columns = {"A", "B"};
    v.Rows.resize(600000);
    for (size_t i = 0; i < v.Rows.size(); ++i) {
      // Spreads the start positions over the text. The modulus leaves room for two cells of 128
      // bytes: the highest start is 1048319, and 256 more is 1048575, still inside the 1048576
      // bytes.
      size_t at = (i * 2654435761u) % (noise.size() - 256);
      v.Rows[i].Cells = {report::Cell::borrow(std::string_view(noise).substr(at, 128)),
                         report::Cell::borrow(std::string_view(noise).substr(at + 128, 128))};
    }
    auto r = std::make_shared<report::Report>();
    r->add(std::move(v));
    return r;
  });
  // The scan file of 300,000 files with long paths, for the JSON export.
  inventory::Inventory inv;
  for (size_t i = 0; i < 300000; ++i) {
    inventory::DatastoreFile f;
    f.Datastore = "ds";
    f.Path = noise.substr((i * 40503u) % (noise.size() - 256), 200);
    inv.Files.push_back(std::move(f));
  }
  h.srv->live().load(std::make_shared<const inventory::Inventory>(std::move(inv)), nullptr);
  base::Pool& pool = base::Pool::shared();
  pool.setParallelism(2);

  // `share`: the most of the whole answer's time the stop may take (a piece
  // that has started finishes; the scan file's writer stops within a chunk).
  struct Case {
    std::string target, header, logged;
    double share;
  } cases[] = {
      {"/api/export/xlsx", "", "xlsx export", 0.5},
      {"/api/export/csv/big", "Accept-Encoding: gzip", "csv export", 0.5},
      {"/api/export/json", "Accept-Encoding: gzip", "json export", 1.0 / 15},
  };
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto t0 = Clock::now();
    // Fetches the whole answer first, with the same headers as the aborted request, to get the
    // time the stop is measured against.
    auto whole = h.get(c.target, c.header.empty() ? std::vector<std::string>{} : std::vector{c.header});
    double full = seconds(t0);
    ASSERT_EQ(whole.status, 200);
    ASSERT_GT(whole.body.size(), 32u << 20) << "too small to outlast the socket buffers";
    // A complete download must not log the message, or the wait below would end at once. Each case
    // has its own text, as the capture still holds the messages of earlier cases.
    ASSERT_FALSE(h.capture->hasMessage(c.logged));

    Clock::time_point gone;
    {
      Conn conn(h.port);
      conn.send("GET " + c.target + " HTTP/1.1\r\nHost: " + h.host() + "\r\nAuthorization: Bearer " +
                h.token + "\r\n" + (c.header.empty() ? "" : c.header + "\r\n") + "Connection: close\r\n\r\n");
      char buf[65536];
      size_t got = 0;
      // Reads 256 KiB before leaving, so the export is well under way when the connection drops at
      // the end of this scope.
      while (got < (256u << 10)) {
        ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
      }
      gone = Clock::now();
    }
    // Polls for the log message and gives up after four times the full duration, so a stop that
    // never comes fails the test instead of hanging it.
    while (!h.capture->hasMessage(c.logged) && seconds(gone) < 4 * full)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double stopped = seconds(gone);
    EXPECT_TRUE(h.capture->hasMessage(c.logged));
    // For a JSON export that takes 3 s in full, the share of 1/15 allows 0.2 s.
    EXPECT_LT(stopped, full * c.share)
        << "stopped " << stopped << " s after the client went, the whole took " << full;
  }
  pool.setParallelism(pool.size());
}

}  // namespace
}  // namespace km::apitest
