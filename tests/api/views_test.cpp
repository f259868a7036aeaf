// The state answer, and the view endpoints with their revision rule.
#include <algorithm>
#include <filesystem>
#include <latch>

#include "demo/demo.hpp"
#include "harness.hpp"
#include "inventory/scan_writer.hpp"
#include "report/build.hpp"
#include "report/index.hpp"
#include "stores/prefs.hpp"

namespace km::apitest {
namespace {

// Comparing the whole body also shows which members are absent: "source", "pending" and "prefs"
// appear only when there is something to put in them.
TEST(State, RightAfterStart) {
  Harness h;
  auto r = h.get("/api/state");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            "{\"version\":\"v1.0.0\",\"edition\":{\"name\":\"Base\"},\"loaded\":false,\"busy\":false,"
            "\"live\":false,"
            "\"viewCount\":0}\n");
}

TEST(State, AfterTheDemo) {
  Harness h;
  auto r = h.post("/api/demo");
  ASSERT_EQ(r.status, 200);
  auto o = r.json().as_object();
  EXPECT_EQ(o.at("loaded"), true);
  EXPECT_EQ(o.at("live"), false);
  EXPECT_EQ(o.at("busy"), false);
  EXPECT_EQ(o.at("viewCount"), 30);
  EXPECT_EQ(o.at("source").as_object().at("kind"), "demo");
  EXPECT_FALSE(o.contains("pending"));
  EXPECT_FALSE(o.contains("prefs"));
  EXPECT_EQ(h.srv->reports().revision(), 1u);
  // Keys in their order.
  std::vector<std::string> keys;
  // Boost.JSON keeps the members of a parsed object in the order of the text, so this loop sees
  // the order in which the server wrote them.
  for (auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "edition", "loaded", "busy", "live", "source",
                                            "viewCount"}));
}

TEST(State, PendingViewsAndPrefs) {
  char dir[] = "/tmp/km-state-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // This store accepts any server name, since the test saves none.
  auto store = std::make_shared<stores::prefs::Store>(std::string(dir) + "/prefs.json",
                                                      [](std::string_view) { return true; });
  Harness h([&](server::Config& c) { c.prefs = store; });
  // Pending views are reported without a finished report behind them, so a page can show what is
  // still to come. "prefs" is in the answer because this server has a store.
  ASSERT_TRUE(h.srv->reports().startPending(nullptr, {"files", "orphans"}, {}));
  auto o = h.get("/api/state").json().as_object();
  EXPECT_EQ(o.at("pending"), boost::json::parse(R"(["files","orphans"])"));
  EXPECT_EQ(o.at("prefs"), boost::json::parse(R"({"theme":"system","recent":[]})"));
  std::filesystem::remove_all(dir);
}

// The missing report is noticed before anything else in the request is judged: the row request has
// a revision too, and still answers 409 and not 412.
TEST(Views, NothingLoaded) {
  Harness h;
  for (const char* path : {"/api/overview", "/api/views", "/api/views/vms", "/api/views/vms/rows/0?rev=0"}) {
    auto r = h.get(path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(errorText(r), "no scan loaded");
  }
}

TEST(Views, ListAndOverview) {
  Harness h;
  h.post("/api/demo");
  auto list = h.get("/api/views");
  ASSERT_EQ(list.status, 200);
  auto arr = list.json().as_array();
  ASSERT_EQ(arr.size(), 30u);
  EXPECT_EQ(arr[0].as_object().at("id"), "vms");
  for (auto& v : arr) {
    auto& o = v.as_object();
    for (const char* k : {"id", "group", "label", "tab", "count", "collected"})
      EXPECT_TRUE(o.contains(k)) << k;
    // The pointer stays valid after the temporary is gone because the server keeps the same
    // report, and nothing in this loop loads another.
    const auto* view = h.srv->reports().shown().report->view(std::string(o.at("id").as_string()));
    ASSERT_NE(view, nullptr);
    // "partial" is written only for a view that has such a text, so its absence means there is
    // nothing to warn about.
    EXPECT_EQ(o.contains("partial"), !view->Partial.empty());
    EXPECT_EQ(o.at("count").as_int64(), static_cast<int64_t>(view->Rows.size()));
  }
  auto ov = h.get("/api/overview");
  EXPECT_EQ(ov.status, 200);
  EXPECT_TRUE(ov.json().is_object());
}

TEST(Views, ViewCarriesItsRevisionLast) {
  Harness h;
  h.post("/api/demo");
  auto r = h.get("/api/views/vms");
  ASSERT_EQ(r.status, 200);
  // The revision closes the body, after everything that belongs to the view itself. Loading the
  // same demo again still raises it from 1 to 2: it counts loads and not differences in content.
  EXPECT_NE(r.body.find(",\"rev\":1}\n"), std::string::npos);
  auto o = r.json().as_object();
  EXPECT_EQ(o.at("id"), "vms");
  EXPECT_EQ((o.end() - 1)->key(), "rev");
  h.post("/api/demo");
  EXPECT_EQ(h.get("/api/views/vms").json().as_object().at("rev"), 2);
  auto missing = h.get("/api/views/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorText(missing), "no such view");
  EXPECT_EQ(h.get("/api/views/VMS").status, 404);  // ids are case-sensitive
}

// What the browser's filter needs beyond the cells: each column's unit, and
// for the VMs their addresses and DNS names, one text per row.
TEST(Views, UnitsAndHiddenSearchTexts) {
  Harness h;
  h.post("/api/demo");
  auto vms = h.get("/api/views/vms").json().as_object();
  std::vector<std::string> units;
  for (auto& u : vms.at("units").as_array()) units.emplace_back(u.as_string());
  EXPECT_EQ(units, (std::vector<std::string>{"", "", "", "", "count", "mb", "bytes", "bytes", "", "", "", "",
                                             "", "", "", ""}));
  // The last six are shown only when asked for.
  EXPECT_EQ(vms.at("optional").as_int64(), 6);
  const auto& hidden = vms.at("hidden").as_array();
  ASSERT_EQ(hidden.size(), vms.at("rows").as_array().size());
  const auto& vm = h.srv->reports().shown().report->index->inventory().VMs[0];
  std::string first(hidden[0].as_string());
  EXPECT_NE(first.find(vm.PrimaryIP), std::string::npos) << first;
  EXPECT_NE(first.find(vm.GuestHostname), std::string::npos) << first;

  auto ds = h.get("/api/views/datastores").json().as_object();
  EXPECT_FALSE(ds.contains("hidden"));
  EXPECT_EQ(ds.at("units").as_array().at(4), "percent");
  // A view with a lead column names the lead's unit first.
  auto dvs = h.get("/api/views/snapshots").json().as_object();
  EXPECT_EQ(dvs.at("units").as_array().size(),
            dvs.at("columns").as_array().size() + (dvs.contains("lead") ? 1 : 0));
}

TEST(Views, RowDetailNamesTheRevision) {
  Harness h;
  h.post("/api/demo");
  auto ok = h.get("/api/views/vms/rows/0?rev=1");
  ASSERT_EQ(ok.status, 200);
  auto detail = ok.json().as_object().at("detail");
  ASSERT_TRUE(detail.is_array());
  EXPECT_FALSE(detail.as_array().empty());
  // The revision is compared as text: "01", "+1", "1.0" and a 1 after a space are all refused,
  // although each could be read as the number 1. A missing revision is refused in the same way.
  for (const char* q : {"?rev=01", "?rev=2", "", "?rev=+1", "?rev=%201", "?rev=1.0", "?other=1"}) {
    auto r = h.get(std::string("/api/views/vms/rows/0") + q);
    EXPECT_EQ(r.status, 412) << q;
    EXPECT_EQ(errorText(r), "the scan has changed since this view was loaded");
  }
  // Rows count from 0, so the number of rows is itself the first index out of range. The revision
  // is right in these requests, which leaves the row as the reason for the 404.
  size_t rows = h.srv->reports().shown().report->view("vms")->Rows.size();
  for (const std::string& n :
       {std::string("-1"), std::to_string(rows), std::string("x"), std::string("1x")}) {
    auto r = h.get("/api/views/vms/rows/" + n + "?rev=1");
    EXPECT_EQ(r.status, 404) << n;
    EXPECT_EQ(errorText(r), "no such row");
  }
  // The row endpoint answers "no such row" for an unknown view as well, where the view endpoint
  // says "no such view".
  auto unknown = h.get("/api/views/nothing/rows/0?rev=1");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorText(unknown), "no such row");
  // A newer report makes the old revision stale.
  h.post("/api/demo");
  EXPECT_EQ(h.get("/api/views/vms/rows/0?rev=1").status, 412);
  EXPECT_EQ(h.get("/api/views/vms/rows/0?rev=2").status, 200);
}

// Each path is asked for twice, and the unpacked answer must equal the plain one byte for byte, so
// compression may change nothing but the transfer.
TEST(Views, CompressedLikeThePlainAnswer) {
  Harness h;
  h.post("/api/demo");
  for (const char* path : {"/api/overview", "/api/views/vms", "/api/views/vms/rows/0?rev=1"}) {
    auto plain = h.get(path);
    auto gz = h.get(path, {"Accept-Encoding: gzip"});
    EXPECT_EQ(gz.header("Content-Encoding"), "gzip") << path;
    EXPECT_EQ(gunzip(gz.body), plain.body) << path;
  }
}

// Where two long texts first differ, with a little of each from there; empty
// when they are equal (a failure then shows a few bytes, not megabytes).
std::string firstDifference(std::string_view a, std::string_view b) {
  if (a == b) return {};
  // The comparison stops at the length of the shorter text, so it cannot run past the end of b.
  // "abc" against "abd" differs at byte 2. When one text is the start of the other, the position
  // is the shorter length and that side is shown empty.
  size_t i = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin();
  return "at byte " + std::to_string(i) + ": \"" + std::string(a.substr(i, 60)) + "\" against \"" +
         std::string(b.substr(i, 60)) + "\"";
}

// The large views of an imported scan are made on their first request.
// Several clients asking at once, before anyone else did, all get the rows
// the build of every view at once gives, and the view list counts them
// before they exist.
TEST(Views, ConcurrentFirstRequestsAnswerTheWholeBuild) {
  inventory::Inventory inv = demo::Inventory(base::Time::unix(1766000000));
  // The loop below appends to inv.Files, so it has to read from a copy: growing a vector while
  // walking through it would invalidate the walk.
  const auto files = inv.Files;
  for (int copy = 1; inv.Files.size() < 50000; ++copy)
    for (auto f : files) {
      // The suffix keeps the paths of the rounds apart. The size is tested only between rounds, so
      // the list ends with at least 50000 files, and row 49999, asked for at the end, exists.
      f.Path += "-" + std::to_string(copy);
      inv.Files.push_back(std::move(f));
    }
  Harness h;
  ASSERT_EQ(h.post("/api/import", inventory::EncodeScanFile(inv)).status, 200);
  auto [shown, rep, revision] = h.srv->reports().shown();
  // The reference is built from the inventory the server is showing, with the large views made at
  // once instead of on request.
  report::Report whole = report::Build(shown, shown->AsOf(base::Time::now()), report::LargeViews::Now);

  // The list has to be read before any view is requested. Later the large views would already
  // exist, and the counts would no longer show that they can be given in advance.
  auto list = h.get("/api/views").json().as_array();
  ASSERT_EQ(list.size(), whole.viewCount());
  for (size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(list[i].as_object().at("count").as_int64(), static_cast<int64_t>(whole.viewAt(i).Rows.size()))
        << whole.viewAt(i).ID;

  for (std::string id : {"files", "disks", "health"}) {
    constexpr int kClients = 6;
    std::latch start(kClients);
    std::vector<Response> got(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        // Nobody passes the latch until all six threads have arrived, so their requests start as
        // close together as possible. Each thread writes to its own element of got, which needs no
        // lock.
        start.arrive_and_wait();
        got[c] = h.get("/api/views/" + id);
      });
    for (auto& t : clients) t.join();
    // The answer is the view's members followed by its units, search texts
    // and revision.
    std::string members;
    {
      base::JsonWriter w([&](std::string_view b) { members.append(b); });
      w.beginObject();
      report::writeViewMembers(w, *whole.view(id));
      w.endObject();
      w.finish();
    }
    // Without the closing brace and newline the text is a prefix that the answer must start with,
    // whatever the server adds after it.
    members.resize(members.size() - 2);  // "}\n"
    for (const Response& r : got) {
      ASSERT_EQ(r.status, 200) << id;
      // Comparing every answer with the first is enough, because the first is then checked against
      // the reference. The single request after that shows that a later client gets the same
      // bytes.
      EXPECT_EQ(firstDifference(r.body, got.front().body), "") << id;
    }
    EXPECT_EQ(firstDifference(got.front().body.substr(0, members.size()), members), "") << id;
    EXPECT_EQ(got.front().json().as_object().at("rows").as_array().size(), whole.view(id)->Rows.size());
    EXPECT_EQ(firstDifference(h.get("/api/views/" + id).body, got.front().body), "") << id;
  }
  // The revision comes from the same snapshot as the reference, so a 412 here would mean that the
  // report had been replaced in between.
  auto detail = h.get("/api/views/files/rows/49999?rev=" + std::to_string(revision));
  ASSERT_EQ(detail.status, 200);
  std::string want;
  {
    // This writes the expected answer with the server's own JSON writer, so that the two can be
    // compared as text, down to the final newline.
    base::JsonWriter w([&](std::string_view b) { want.append(b); });
    w.beginObject();
    w.key("detail");
    report::writeJSON(w, *whole.RowDetail("files", 49999));
    w.endObject();
    w.finish();
  }
  EXPECT_EQ(firstDifference(detail.body, want), "");
}

}  // namespace
}  // namespace km::apitest
