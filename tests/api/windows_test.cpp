// Views served in windows: offset and limit over the rows that match a
// filter, in the order of a sort, with the counts and the revision.
#include <algorithm>

#include "harness.hpp"
#include "report/query.hpp"

namespace km::apitest {
namespace {

// A query parameter's value, percent-encoded.
std::string enc(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The rows of a whole view answer with the lead cell in front, as the
// browser reads them.
std::vector<boost::json::value> expandedRows(const boost::json::object& view) {
  std::vector<boost::json::value> out;
  const auto& rows = view.at("rows").as_array();
  const boost::json::object* lead = view.contains("lead") ? &view.at("lead").as_object() : nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    boost::json::array cells = rows[i].as_object().at("cells").as_array();
    if (lead) {
      boost::json::value cell = boost::json::object{{"t", ""}};
      const auto& starts = lead->at("starts").as_array();
      for (size_t k = 0; k < starts.size(); ++k)
        if (starts[k].to_number<int64_t>() <= static_cast<int64_t>(i))
          cell = lead->at("values").as_array()[k];
      cells.insert(cells.begin(), cell);
    }
    out.push_back(boost::json::object{{"cells", cells}});
  }
  return out;
}

std::vector<std::string> header(const boost::json::object& view) {
  std::vector<std::string> out;
  if (view.contains("lead")) out.emplace_back(view.at("lead").as_object().at("column").as_string());
  for (const auto& c : view.at("columns").as_array()) out.emplace_back(c.as_string());
  return out;
}

TEST(ViewWindows, WindowsTileEveryViewExactly) {
  Harness h;
  ASSERT_EQ(h.post("/api/demo").status, 200);
  const auto list = h.get("/api/views").json();
  for (const auto& s : list.as_array()) {
    const std::string id(s.as_object().at("id").as_string());
    const auto whole = h.get("/api/views/" + id).json().as_object();
    const auto rows = expandedRows(whole);
    std::vector<boost::json::value> joined;
    std::vector<int64_t> index;
    for (size_t offset = 0;; offset += 7) {
      auto r = h.get("/api/views/" + id + "?offset=" + std::to_string(offset) + "&limit=7&rev=1");
      ASSERT_EQ(r.status, 200) << id;
      auto w = r.json().as_object();
      EXPECT_EQ(w.at("total"), rows.size()) << id;
      EXPECT_EQ(w.at("matched"), rows.size()) << id;
      EXPECT_EQ(w.at("offset"), std::min(offset, rows.size())) << id;
      EXPECT_EQ(w.at("rev"), 1) << id;
      EXPECT_FALSE(w.contains("lead")) << id;
      std::vector<std::string> cols;
      for (const auto& c : w.at("columns").as_array()) cols.emplace_back(c.as_string());
      EXPECT_EQ(cols, header(whole)) << id;
      EXPECT_EQ(w.at("units"), whole.at("units")) << id;
      for (const auto& row : w.at("rows").as_array()) joined.push_back(row);
      for (const auto& n : w.at("index").as_array()) index.push_back(n.to_number<int64_t>());
      if (w.at("rows").as_array().empty()) break;
      ASSERT_LE(w.at("rows").as_array().size(), 7u);
    }
    ASSERT_EQ(joined.size(), rows.size()) << id;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(joined[i], rows[i]) << id << " row " << i;
      EXPECT_EQ(index[i], static_cast<int64_t>(i)) << id;
    }
  }
}

// The answer without window parameters stays the whole view, byte for byte
// (parameters the endpoint does not know change nothing).
TEST(ViewWindows, WithoutParametersTheWholeView) {
  Harness h;
  h.post("/api/demo");
  auto plain = h.get("/api/views/vms");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(h.get("/api/views/vms?rev=1").body, plain.body);
  EXPECT_EQ(h.get("/api/views/vms?other=x").body, plain.body);
  auto o = plain.json().as_object();
  for (const char* k : {"index", "matched", "total", "offset"}) EXPECT_FALSE(o.contains(k)) << k;
  EXPECT_TRUE(o.contains("hidden"));
}

// The filter forms the browser's tests try on the demo, with the number of
// rows the browser finds.
TEST(ViewWindows, FilterFormsFindTheBrowsersRows) {
  Harness h;
  h.post("/api/demo");
  const std::vector<std::tuple<std::string, std::string, size_t>> cases{
      {"vms", "windows prod", 10},
      {"vms", "windows prod-b", 7},
      {"vms", "\"windows prod\"", 0},
      {"vms", "\"Windows Server 2022\"", 8},
      {"vms", "cluster:prod-a", 20},
      {"vms", "CLUSTER:Prod-A", 20},
      {"vms", "clu:prod-a", 20},
      {"vms", "tools:\"not running\"", 1},
      {"vms", "vcpu>=8", 15},
      {"vms", "vcpu<=4", 31},
      {"vms", "vcpu<4", 12},
      {"vms", "memory>=32GiB", 16},
      {"vms", "memory>=32", 16},
      {"vms", "memory>=32768MiB", 16},
      {"vms", "\"in use\">100GiB", 15},
      {"vms", "\"in use\">100", 15},
      {"vms", "-windows", 34},
      {"vms", "host:esx01 -off", 4},
      {"vms", "10.10.110.20", 1},
      {"vms", "web-prod-01.northwind.example", 1},
      {"vms", "fe80::250:56ff:fea1:0", 1},
      {"vms", "nosuchcolumn:x", 0},
      {"datastores", "free%<15", 2},
      {"datastores", "free%<15 -ssd-01", 1},
      {"snapshots", "age>30d", 3},
      {"snapshots", "age>5w", 2},
  };
  for (const auto& [id, q, want] : cases) {
    auto r = h.get("/api/views/" + id + "?q=" + enc(q));
    ASSERT_EQ(r.status, 200) << q;
    auto o = r.json().as_object();
    EXPECT_EQ(o.at("matched"), want) << id << " " << q;
    EXPECT_EQ(o.at("rows").as_array().size(), want) << q;
    EXPECT_EQ(o.at("index").as_array().size(), want) << q;
    EXPECT_GT(o.at("total").to_number<int64_t>(), static_cast<int64_t>(want)) << q;
  }
}

// Sorted windows: each key numbers first, later keys breaking ties, then
// the view's order; the windows of one sort tile its order.
TEST(ViewWindows, SortedWindowsFollowTheKeys) {
  Harness h;
  h.post("/api/demo");
  const std::string sort = enc("-Memory,Name");
  auto all = h.get("/api/views/vms?sort=" + sort).json().as_object();
  const auto& rows = all.at("rows").as_array();
  std::vector<std::string> cols;
  for (const auto& c : all.at("columns").as_array()) cols.emplace_back(c.as_string());
  const size_t mem = std::find(cols.begin(), cols.end(), "Memory") - cols.begin();
  ASSERT_LT(mem, cols.size());
  const auto& index = all.at("index").as_array();
  for (size_t k = 1; k < rows.size(); ++k) {
    const auto& a = rows[k - 1].as_object().at("cells").as_array();
    const auto& b = rows[k].as_object().at("cells").as_array();
    double ma = a[mem].as_object().at("n").to_number<double>(),
           mb = b[mem].as_object().at("n").to_number<double>();
    ASSERT_GE(ma, mb) << k;
    if (ma == mb) {
      int c = report::collate(a[0].as_object().at("t").as_string(), b[0].as_object().at("t").as_string());
      EXPECT_TRUE(c < 0 || (c == 0 && index[k - 1].to_number<int64_t>() < index[k].to_number<int64_t>()))
          << k;
    }
  }
  // Two windows of the same sort make the first rows of the whole.
  auto first = h.get("/api/views/vms?sort=" + sort + "&limit=10&rev=1").json().as_object();
  auto next = h.get("/api/views/vms?sort=" + sort + "&offset=10&limit=10&rev=1").json().as_object();
  for (size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(first.at("index").as_array()[k], index[k]);
    EXPECT_EQ(next.at("index").as_array()[k], index[10 + k]);
  }
  // A filter and a sort together: the filter's rows in the sort's order.
  auto both = h.get("/api/views/vms?q=" + enc("cluster:prod-a") + "&sort=" + sort).json().as_object();
  EXPECT_EQ(both.at("matched"), 20);
  int64_t last = -1;
  for (const auto& n : both.at("index").as_array()) {
    auto at = std::find(index.begin(), index.end(), n) - index.begin();
    EXPECT_GT(at, last);
    last = at;
  }
}

TEST(ViewWindows, AChangedScanBetweenWindowsIs412) {
  Harness h;
  h.post("/api/demo");
  ASSERT_EQ(h.get("/api/views/vms?offset=0&limit=5&rev=1").status, 200);
  h.post("/api/demo");
  for (const char* q : {"?offset=5&limit=5&rev=1", "?q=web&rev=01", "?sort=Name&rev=x"}) {
    auto r = h.get(std::string("/api/views/vms") + q);
    EXPECT_EQ(r.status, 412) << q;
    EXPECT_EQ(errorText(r), "the scan has changed since this view was loaded");
  }
  EXPECT_EQ(h.get("/api/views/vms?offset=5&limit=5&rev=2").status, 200);
  // The first window may leave the revision out: it learns it from the answer.
  EXPECT_EQ(h.get("/api/views/vms?limit=5").json().as_object().at("rev"), 2);
}

TEST(ViewWindows, BadParametersAre400WithTheReason) {
  Harness h;
  h.post("/api/demo");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"offset=-1", "offset must be a whole number of 0 or more"},
      {"offset=x", "offset must be a whole number of 0 or more"},
      {"offset=", "offset must be a whole number of 0 or more"},
      {"limit=1.5", "limit must be a whole number of 0 or more"},
      {"limit=%2B3", "limit must be a whole number of 0 or more"},
      {"sort=nosuch", "sort: this view has no column \"nosuch\""},
      {"sort=" + enc("%zz"), "sort: \"%zz\" is not a percent-encoded column name"},
  };
  for (const auto& [q, text] : cases) {
    auto r = h.get("/api/views/vms?" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(errorText(r), text) << q;
  }
  // Past the end: no rows, the counts still right.
  auto past = h.get("/api/views/vms?offset=100000&limit=10").json().as_object();
  EXPECT_TRUE(past.at("rows").as_array().empty());
  EXPECT_EQ(past.at("offset"), past.at("matched"));
  EXPECT_EQ(h.get("/api/views/nothing?offset=0").status, 404);
}

// "Rows shown" of a view served in windows: the export names the filter and
// sort, and writes the rows the windows show.
TEST(ViewWindows, TheRowsShownExportOfAFilterAndSort) {
  Harness h;
  h.post("/api/demo");
  auto w = h.get("/api/views/vms?q=" + enc("cluster:prod-a -off") + "&sort=" + enc("-Memory,Name")).json();
  std::string rows = boost::json::serialize(w.as_object().at("index"));
  auto byRows = h.post("/api/export/csv/vms", R"({"rev":1,"rows":)" + rows + R"(,"columns":[0,5]})");
  ASSERT_EQ(byRows.status, 200);
  auto byQuery = h.post("/api/export/csv/vms",
                        R"({"rev":1,"q":"cluster:prod-a -off","sort":"-Memory,Name","columns":[0,5]})");
  ASSERT_EQ(byQuery.status, 200);
  EXPECT_EQ(byQuery.body, byRows.body);
  EXPECT_GT(std::count(byQuery.body.begin(), byQuery.body.end(), '\n'), 10);
  auto bad = h.post("/api/export/csv/vms", R"({"rev":1,"sort":"nosuch","columns":[0]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorText(bad), "sort: this view has no column \"nosuch\"");
  EXPECT_EQ(h.post("/api/export/csv/vms", R"({"rev":1,"q":5,"columns":[0]})").status, 400);
  EXPECT_EQ(h.post("/api/export/csv/vms", R"({"rev":2,"q":"","columns":[0]})").status, 412);
}

TEST(ViewWindows, CompressedLikeThePlainAnswer) {
  Harness h;
  h.post("/api/demo");
  const std::string path = "/api/views/vms?q=web&sort=-Name&limit=3";
  auto plain = h.get(path);
  auto gz = h.get(path, {"Accept-Encoding: gzip"});
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(gz.body), plain.body);
}

}  // namespace
}  // namespace km::apitest
