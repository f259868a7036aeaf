#include "report/query.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/pool.hpp"
#include "report/build.hpp"
#include "report/registry.hpp"

namespace km::report {
namespace {

Unit unitOf(std::string_view word) {
  for (int u = UnitNone; u <= UnitDate; ++u)
    if (unitWord(static_cast<Unit>(u)) == word) return static_cast<Unit>(u);
  return UnitNone;
}

// The browser's unit tests read the same table: both must find and order
// the same rows.
boost::json::object cases() {
  std::ifstream in(KM_TEST_DIR "/../../web/table_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  return boost::json::parse(text.str()).as_object();
}

View viewOf(const boost::json::object& o) {
  View v;
  for (const auto& c : o.at("columns").as_array()) v.Columns.emplace_back(c.as_string());
  const auto& units = o.at("units").as_array();
  for (const auto& r : o.at("rows").as_array()) {
    Row row;
    size_t j = 0;
    for (const auto& c : r.at("cells").as_array()) {
      Cell cell = Cell::copy(c.at("t").as_string());
      if (const auto* n = c.as_object().if_contains("n"))
        cell.setNum(n->to_number<double>(), unitOf(units[j].as_string()));
      row.Cells.push_back(std::move(cell));
      ++j;
    }
    v.Rows.push_back(std::move(row));
  }
  for (const auto& h : o.at("hidden").as_array()) v.Hidden.emplace_back(h.as_string());
  return v;
}

std::vector<uint32_t> want(const boost::json::value& list) {
  std::vector<uint32_t> out;
  for (const auto& n : list.as_array()) out.push_back(static_cast<uint32_t>(n.to_number<int64_t>()));
  return out;
}

std::vector<uint32_t> rows(const View& v, std::string_view q, std::string_view sort) {
  auto keys = parseSort(sort, v.Header());
  EXPECT_TRUE(keys.has_value()) << sort;
  return queryRows(v, q, keys ? *keys : std::vector<SortKey>{});
}

TEST(ViewQuery, EveryCaseOfTheBrowsersTableGivesItsRows) {
  const auto all = cases();
  const View v = viewOf(all.at("view").as_object());
  for (const auto& c : all.at("filters").as_array()) {
    std::string q(c.as_array()[0].as_string());
    EXPECT_EQ(rows(v, q, ""), want(c.as_array()[1])) << "filter " << q;
  }
  for (const auto& c : all.at("sorts").as_array()) {
    std::string s(c.as_array()[0].as_string());
    EXPECT_EQ(rows(v, "", s), want(c.as_array()[1])) << "sort " << s;
  }
  for (const auto& c : all.at("filterThenSort").as_array()) {
    std::string q(c.as_array()[0].as_string()), s(c.as_array()[1].as_string());
    EXPECT_EQ(rows(v, q, s), want(c.as_array()[2])) << q << " " << s;
  }
}

TEST(ViewQuery, TokensUnitsAndSortNames) {
  auto t = filterTerms("  a \"b c\"  -d \"in use\">1TiB x:\"y z\" -");
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[1].value, "b c");
  EXPECT_TRUE(t[2].neg);
  EXPECT_EQ(t[3].key, "in use");
  EXPECT_EQ(t[3].op, ">");
  EXPECT_EQ(t[3].raw, "in use>1TiB");
  EXPECT_EQ(t[4].raw, "x:y z");
  EXPECT_EQ(t[5].value, "-");
  std::vector<std::string> cols{"Free", "Free %"};
  EXPECT_EQ(columnsFor("free", cols), std::vector<size_t>{0});
  std::vector<std::string> ps{"Power", "Provisioned", "Host"};
  EXPECT_EQ(columnsFor("p", ps), (std::vector<size_t>{0, 1}));
  constexpr double kGiB = 1024.0 * 1024 * 1024;
  EXPECT_EQ(numberIn("1.5 GiB", "bytes"), 1.5 * kGiB);
  EXPECT_EQ(numberIn("2GiB", "mb"), 2048);
  EXPECT_EQ(numberIn("16", "mb"), 16384);
  EXPECT_EQ(numberIn("10", "mbps"), 10000);
  EXPECT_EQ(numberIn("2.4GHz", "mhz"), 2400);
  EXPECT_EQ(numberIn("1,024", "count"), 1024);
  EXPECT_TRUE(std::isnan(numberIn("5GiB", "days")));
  EXPECT_TRUE(std::isnan(numberIn("", "days")));
  EXPECT_EQ(numberIn("2025-01-31", "date"), 1738281600);
  EXPECT_EQ(numberIn("2024-13-01", "date"), 1735689600);  // the month past December rolls over

  std::vector<std::string> header{"Name", "Free %", "Age"};
  EXPECT_EQ(*parseSort("-Free%20%25,Name", header), (std::vector<SortKey>{{1, -1}, {0, 1}}));
  EXPECT_EQ(*parseSort("-Age,age", header), (std::vector<SortKey>{{2, -1}}));
  EXPECT_FALSE(parseSort("nosuch", header).has_value());
  EXPECT_FALSE(parseSort("%E0%A4", header).has_value());
  EXPECT_FALSE(parseSort("%zz", header).has_value());
}

// Texts in the browser's collation: case and accents ignored, digit runs
// by value, punctuation before digits before letters.
TEST(ViewQuery, CollationFollowsTheBrowsers) {
  const std::vector<std::string_view> ascending{"",  " ",  "_x", "-x",  "0",  "01", "2",    "9",     "10",
                                                "a", "a1", "a2", "a10", "ab", "b",  "vm-2", "vm-10", "z"};
  for (size_t i = 0; i + 1 < ascending.size(); ++i)
    EXPECT_LT(collate(ascending[i], ascending[i + 1]), 0) << ascending[i] << " < " << ascending[i + 1];
  // A sort of a column gives that order, whatever order the rows came in.
  View v;
  v.Columns = {"Name"};
  for (size_t k = 0; k < ascending.size(); ++k) {
    Row r;
    r.Cells.push_back(Cell::copy(ascending[(k * 7) % ascending.size()]));
    v.Rows.push_back(std::move(r));
  }
  std::vector<SortKey> byName{{0, 1}};
  std::vector<std::string_view> sorted;
  for (uint32_t i : queryRows(v, "", byName)) sorted.push_back(v.Rows[i].Cells[0].text());
  EXPECT_EQ(sorted, ascending);
  EXPECT_EQ(collate("Web-01", "web-1"), 0);
  EXPECT_EQ(collate("\xC3\xA9t\xC3\xA9", "ete"), 0);  // été
  EXPECT_LT(collate("\xC3\xA9t\xC3\xA9", "f"), 0);
  EXPECT_GT(collate("\xC3\x89z", "eb"), 0);  // Éz
}

// A large view: the same rows and order on one thread as on all, in the
// order the keys give.
TEST(ViewQuery, AllCoresGiveTheOrderOfOne) {
  View v;
  v.Columns = {"Name", "Size"};
  for (int i = 0; i < 100000; ++i) {
    Row r;
    r.Cells.push_back(Cell::copy("vm-" + std::to_string((i * 7919) % 5000)));
    Cell size = Cell::copy(std::to_string(i % 97));
    if (i % 5) size.setNum(i % 97, UnitCount);
    r.Cells.push_back(size);
    v.Rows.push_back(std::move(r));
  }
  std::vector<SortKey> keys{{1, -1}, {0, 1}};
  auto parallel = queryRows(v, "vm -size<3", keys);
  base::Pool::shared().setParallelism(1);
  auto single = queryRows(v, "vm -size<3", keys);
  base::Pool::shared().setParallelism(base::Pool::shared().size());
  EXPECT_EQ(parallel, single);
  ASSERT_FALSE(single.empty());
  EXPECT_TRUE(std::is_sorted(single.begin(), single.end(), [&](uint32_t a, uint32_t b) {
    const Cell& x = v.Rows[a].Cells[1];
    const Cell& y = v.Rows[b].Cells[1];
    if (x.hasNum() != y.hasNum()) return x.hasNum();
    if (x.hasNum() && x.num() != y.num()) return x.num() > y.num();
    if (!x.hasNum()) {
      int t = collate(x.text(), y.text());
      if (t != 0) return t > 0;
    }
    int c = collate(v.Rows[a].Cells[0].text(), v.Rows[b].Cells[0].text());
    return c != 0 ? c < 0 : a < b;
  }));
}

}  // namespace
}  // namespace km::report
