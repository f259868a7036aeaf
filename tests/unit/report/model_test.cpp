/*
 * Checks the report's data model from the bottom up: how a cell stores its text and number, how a
 * row's detail is made when asked for, how a leading column is spread over rows, and how these
 * values turn into JSON. The later tests run Build on small inventories and compare the resulting
 * views with the registry, which sets their order and columns. The json helper turns a value into
 * text, so that one comparison covers its members, their order and which of them are left out.
 */
#include "report/model.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "report/build.hpp"
#include "report/details.hpp"
#include "report/format.hpp"
#include "report/registry.hpp"

namespace km::report {
namespace {

// The inner block destroys the writer before out is returned, so whatever it still holds has to be
// in the string by then; there is no finish() call here.
std::string json(const auto& v) {
  std::string out;
  {
    base::JsonWriter w(out);
    writeJSON(w, v);
  }
  return out;
}

// A view's JSON whose reader went away (its writer stopped at the first
// failed write) ends at once instead of writing the remaining rows.
TEST(ViewJSON, EndsWhenTheReaderGoesAway) {
  View v;
  v.ID = "long";
  v.Columns = {"Name"};
  v.Rows.resize(400000);
  for (size_t i = 0; i < v.Rows.size(); ++i)
    v.Rows[i].Cells.push_back(Cell::copy("row-number-" + std::to_string(i)));
  auto write = [&](bool goneAfterFirst) {
    size_t calls = 0;
    // The callback has to stop the very writer it is passed to, which doesn't exist yet, so it
    // goes through a pointer that is set before the first write.
    base::JsonWriter* self = nullptr;
    base::JsonWriter w(
        [&](std::string_view) {
          ++calls;
          if (goneAfterFirst) self->stop();
        },
        4096);
    self = &w;
    auto t0 = std::chrono::steady_clock::now();
    w.beginObject();
    // Writes only the members, so the caller opens and closes the object around them.
    writeViewMembers(w, v);
    w.endObject();
    w.finish();
    return std::pair{calls, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  };
  auto [allCalls, all] = write(false);
  auto [goneCalls, gone] = write(true);
  // A row takes about 38 bytes, so 400000 rows make some 15 MB, or about 3700 calls with a
  // 4096-byte buffer.
  EXPECT_GT(allCalls, 1000u);
  // After stop() nothing more may reach the callback, not even from finish().
  EXPECT_EQ(goneCalls, 1u);
  // The call count alone would also pass if the loop ran through all rows and dropped the output.
  // Timing shows that the loop itself ends, and measuring against the full run keeps the limit
  // independent of the machine's speed.
  EXPECT_LT(gone, all / 10) << gone << " s after the reader went, " << all << " s for the whole view";
}

TEST(CellStorage, InlineBorrowedAndOwnedTextSurviveCopiesAndMoves) {
  std::string longText(40, 'x');
  std::string shortText = "twelve bytes";  // exactly the inline limit
  Cell owned = Cell::copy(longText, Tone::Warn);
  Cell small = Cell::copy(shortText);
  Cell borrowed = Cell::borrow(longText);
  // The new text has the same length, so the string keeps its buffer and the borrowed cell still
  // points at live memory. A longer text could move the buffer and leave the cell dangling.
  longText.assign(40, 'y');  // the borrowed cell sees the change, the owned one does not
  EXPECT_EQ(owned.text(), std::string(40, 'x'));
  EXPECT_EQ(borrowed.text(), std::string(40, 'y'));
  EXPECT_EQ(small.text(), "twelve bytes");
  EXPECT_EQ(owned.tone(), Tone::Warn);

  // The copy is made before the move and must keep its own text when the source is emptied.
  Cell copy = owned;
  Cell moved = std::move(owned);
  EXPECT_EQ(copy.text(), std::string(40, 'x'));
  EXPECT_EQ(moved.text(), std::string(40, 'x'));
  // Inline text replaces owned text here, and two lines down one owned text replaces another; both
  // must release or hand over the old storage correctly.
  copy = small;
  EXPECT_EQ(copy.text(), "twelve bytes");
  moved = Cell::copy(std::string(30, 'z'));
  EXPECT_EQ(moved.text(), std::string(30, 'z'));
  std::vector<Cell> many(100, moved);
  // Growing the vector relocates the first 100 cells and adds 900 copies of the inline one.
  many.resize(1000, copy);
  EXPECT_EQ(many[99].text(), std::string(30, 'z'));
  EXPECT_EQ(many[999].text(), "twelve bytes");
}

TEST(CellStorage, NumberUnitToneAndOffsetShareOneWord) {
  Cell c = Cell::copy("2024-03-02", Tone::Crit);
  // Negative zero must come out as plain 0 in the JSON below, and a negative offset must not spill
  // into the unit or tone packed next to it.
  c.setNum(-0.0, UnitDate).setOffset(-18000);
  EXPECT_TRUE(c.hasNum());
  EXPECT_EQ(c.unit(), UnitDate);
  EXPECT_EQ(c.tone(), Tone::Crit);
  EXPECT_EQ(c.offset(), -18000);
  EXPECT_EQ(c.text(), "2024-03-02");
  // Neither the unit nor the offset appears in the JSON.
  EXPECT_EQ(json(c), R"({"t":"2024-03-02","tone":"crit","n":0})");
  // Changing the offset and tone again must leave the unit alone; 50400 s is UTC+14.
  c.setOffset(50400).setTone(Tone::None);
  EXPECT_EQ(c.offset(), 50400);
  EXPECT_EQ(c.unit(), UnitDate);
  c.clearNum();
  EXPECT_EQ(json(c), R"({"t":"2024-03-02"})");
  EXPECT_EQ(json(intCell(0)), R"({"t":"0","n":0})");
  EXPECT_EQ(json(Cell()), R"({"t":""})");
  // A default string_view has a null data pointer, which must act as empty text. Only textCell
  // turns empty text into a dash.
  EXPECT_EQ(Cell::copy(std::string_view()).text(), "");
  EXPECT_EQ(Cell::borrow(std::string_view()).text(), "");
  EXPECT_EQ(textCell(std::string_view()).text(), "\u2014");
}

std::vector<Section> twoSections(const int& a, const int& b) {
  return {Section{"A" + std::to_string(a), {}, {}, {}, {}}, Section{"B" + std::to_string(b), {}, {}, {}, {}}};
}

TEST(Detail, FunctionsFixedAndOwnedClosures) {
  int a = 1, b = 2;
  DetailFn d = DetailFn::of<&twoSections>(a, b);
  ASSERT_EQ(d().size(), 2u);
  // The detail is called a second time, so a call must not use up what it was given.
  EXPECT_EQ(d()[1].Title, "B2");
  // An empty DetailFn can still be called and gives no sections.
  EXPECT_TRUE(DetailFn()().empty());

  DetailFn f = fixed({Section{"License", {field("Product", "")}, {}, {}, {}}});
  DetailFn g = f;  // shares the closure
  // Clearing f must not disturb g, which still holds the closure.
  f = DetailFn();
  auto s = g();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Fields[0].Value, "\u2014");
  DetailFn h = std::move(g);
  EXPECT_FALSE(static_cast<bool>(g));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(h()[0].Title, "License");
}

// The first section at position two or later with the wanted title moves to the front, and the
// others keep their order. From ABCB, "B" takes the B at position two and gives BACB. A title that
// is already first with no later match, or missing, changes nothing.
TEST(Detail, LeadingSectionRule) {
  auto titles = [](const std::vector<Section>& s) {
    std::string t;
    for (const auto& x : s) t += x.Title;
    return t;
  };
  std::vector<Section> s;
  for (const char* t : {"A", "B", "C", "B"}) s.push_back(Section{t, {}, {}, {}, {}});
  EXPECT_EQ(titles(leadingSection(s, "C")), "CABB");
  EXPECT_EQ(titles(leadingSection(s, "B")), "BACB");
  EXPECT_EQ(titles(leadingSection(s, "A")), "ABCB");
  EXPECT_EQ(titles(leadingSection(s, "X")), "ABCB");
  s[0].Title = "B";
  EXPECT_EQ(titles(leadingSection(s, "B")), "BBCB");  // the first at position two or later moves
}

TEST(Lead, RunsOfRowsAndRowCells) {
  View v;
  v.Columns = {"Name"};
  for (int i = 0; i < 5; ++i) v.Rows.push_back(makeRow(DetailFn(), intCell(i)));
  std::vector<Cell> buf;
  EXPECT_EQ(v.Header(), std::vector<std::string>{"Name"});
  EXPECT_EQ(v.RowCells(2, buf).size(), 1u);

  // Each start opens a run that lasts until the next one: with {0, 3}, rows 0 to 2 get "vc1" and
  // rows 3 and 4 get "vc2".
  v.Lead = Lead{"vCenter", {litCell("vc1"), litCell("vc2")}, {0, 3}};
  EXPECT_EQ(v.Header(), (std::vector<std::string>{"vCenter", "Name"}));
  for (int i = 0; i < 5; ++i) {
    // buf is reused for each row, so the cells are checked before the next call.
    auto cells = v.RowCells(static_cast<size_t>(i), buf);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0].text(), i < 3 ? "vc1" : "vc2");
    EXPECT_EQ(cells[1].num(), i);
  }
  // Rows 0 and 1 come before the first start and get an empty cell.
  v.Lead = Lead{"vCenter", {litCell("vc1")}, {2}};
  EXPECT_EQ(v.Lead->at(0), Cell());
  EXPECT_EQ(v.Lead->at(1), Cell());
  EXPECT_EQ(v.Lead->at(4).text(), "vc1");
  v.Lead = Lead{"vCenter", {litCell("vc1")}, {0, 2}};  // a start without a value
  EXPECT_EQ(v.Lead->at(3), Cell());
}

// An unknown view, a negative row or a row equal to the count gives no detail at all. A row whose
// DetailFn is empty gives a detail with no sections, so callers can tell a bad request from a row
// with nothing to show.
TEST(Report, RowDetailBounds) {
  Report r;
  View v;
  v.ID = "x";
  v.Rows.push_back(makeRow(fixed({Section{"S", {}, {}, {}, {}}}), litCell("a")));
  v.Rows.push_back(makeRow(DetailFn(), litCell("b")));
  r.add(std::move(v));
  EXPECT_FALSE(r.RowDetail("nope", 0));
  EXPECT_FALSE(r.RowDetail("x", -1));
  EXPECT_FALSE(r.RowDetail("x", 2));
  ASSERT_TRUE(r.RowDetail("x", 0));
  EXPECT_EQ(r.RowDetail("x", 0)->size(), 1u);
  ASSERT_TRUE(r.RowDetail("x", 1));
  EXPECT_TRUE(r.RowDetail("x", 1)->empty());
}

TEST(Json, ViewSummarySectionForms) {
  View v;
  v.ID = "x";
  v.Group = "G";
  v.Label = "L";
  v.Tab = "T";
  v.Description = "D <b>";
  v.Columns = {"A"};
  EXPECT_EQ(json(v),
            R"({"id":"x","group":"G","label":"L","tab":"T","description":"D \u003cb\u003e","columns":["A"],)"
            R"("rows":[],"collected":true})");
  v.Rows.push_back(makeRow(DetailFn(), bytesCell(1536).setTone(Tone::Ok)));
  v.Collected = false;
  v.Note = "n";
  v.Partial = "p";
  v.Lead = Lead{"C", {litCell("v")}, {0}};
  EXPECT_EQ(json(v),
            R"({"id":"x","group":"G","label":"L","tab":"T","description":"D \u003cb\u003e","columns":["A"],)"
            R"("rows":[{"cells":[{"t":"1.5 KiB","tone":"ok","n":1536}]}],"collected":false,"note":"n",)"
            R"("partial":"p","lead":{"column":"C","values":[{"t":"v"}],"starts":[0]}})");

  // A summary writes "partial" only when it is true, while "collected" is written either way.
  EXPECT_EQ(json(Summary{"x", "G", "L", "T", 3, true, false}),
            R"({"id":"x","group":"G","label":"L","tab":"T","count":3,"collected":true})");
  EXPECT_EQ(json(Summary{"x", "G", "L", "T", 0, false, true}),
            R"({"id":"x","group":"G","label":"L","tab":"T","count":0,"collected":false,"partial":true})");

  // Only the title is written for a section with nothing else in it.
  EXPECT_EQ(json(Section{"S", {}, {}, {}, {}}), R"({"title":"S"})");
  Section s{"S", {Field{"k", "v", Tone::Warn}}, {"C"}, {{litCell("x")}}, "None"};
  EXPECT_EQ(json(s), R"({"title":"S","fields":[{"k":"k","v":"v","tone":"warn"}],"columns":["C"],)"
                     R"("rows":[[{"t":"x"}]],"empty":"None"})");
}

// Builds the list from pairs of datastore name and reason, leaving the first member blank.
std::vector<inventory::UnlistedDatastore> unlisted(
    std::initializer_list<std::pair<const char*, const char*>> l) {
  std::vector<inventory::UnlistedDatastore> out;
  for (auto [ds, reason] : l) out.push_back({"", ds, reason});
  return out;
}

TEST(PartialListing, Texts) {
  const std::string head = "Incomplete: the files on ";
  const std::string tail =
      " could not be listed, so they are missing here, and so are any orphaned files on them.";
  EXPECT_EQ(partialListingText({}), "");
  // Datastores with the same reason are grouped behind it. One final period is taken off the
  // reason and put after the bracket, so "R.." becomes "R. (...)." in the next case.
  EXPECT_EQ(partialListingText(unlisted({{"ds1", "Permission denied."}, {"ds2", "Permission denied."}})),
            head + "2 datastores" + tail + " Permission denied (ds1, ds2).");
  EXPECT_EQ(partialListingText(unlisted({{"a", "R.."}, {"b", "R.."}, {"c", "R.."}})),
            head + "3 datastores" + tail + " R. (a, b, c).");
  // At most three names are listed per reason, so five leave "2 more".
  EXPECT_EQ(partialListingText(unlisted({{"a", "R"}, {"b", "R"}, {"c", "R"}, {"d", "R"}, {"e", "R"}})),
            head + "5 datastores" + tail + " R (a, b, c and 2 more).");
  EXPECT_EQ(partialListingText(unlisted({{"a", "R"}})), head + "1 datastore" + tail + " R (a).");

  auto reasons = [](int n) {
    std::vector<inventory::UnlistedDatastore> v;
    for (int i = 0; i < n; ++i) v.push_back({"", "d" + std::to_string(i), "r" + std::to_string(i)});
    return v;
  };
  // At most five reasons are spelled out: of r0 to r6, r4 is the last shown and two are only
  // counted.
  std::string seven = partialListingText(reasons(7));
  EXPECT_TRUE(seven.ends_with(" r4 (d4). 2 other reasons for the rest.")) << seven;
  EXPECT_EQ(seven.find("r5"), std::string::npos);
  EXPECT_TRUE(partialListingText(reasons(6)).ends_with(" r4 (d4). 1 other reason for the rest."));

  // Names and reasons beyond 200 code points are cut to 199 and "…".
  std::string longName;
  // Each of these characters takes two bytes in UTF-8, so the limit is shown to count code points:
  // 200 of them, at 400 bytes, stay whole below.
  for (int i = 0; i < 201; ++i) longName += "\u00e9";
  std::string cut;
  for (int i = 0; i < 199; ++i) cut += "\u00e9";
  std::vector<inventory::UnlistedDatastore> v{{"", longName, "R"}};
  EXPECT_EQ(partialListingText(v), head + "1 datastore" + tail + " R (" + cut + "\u2026).");
  v[0].Datastore = cut + "\u00e9";  // exactly 200 stays
  EXPECT_EQ(partialListingText(v), head + "1 datastore" + tail + " R (" + cut + "\u00e9).");
}

TEST(Build, EmptyInventoryHasThirtyCollectedViews) {
  Report r = Build(inventory::Inventory{}, base::Time::unix(1'700'000'000));
  ASSERT_EQ(r.viewCount(), 30u);
  ASSERT_EQ(registry().size(), 30u);
  for (size_t i = 0; i < r.viewCount(); ++i) {
    const View& v = r.viewAt(i);
    // Views come in registry order, so an index into one fits the other.
    EXPECT_EQ(v.ID, registry()[i].id);
    EXPECT_TRUE(v.Collected) << v.ID;
    EXPECT_TRUE(v.Note.empty());
    EXPECT_TRUE(v.Partial.empty());
    EXPECT_EQ(v.Columns.size(), registry()[i].columns.size());
    // Lookup by ID and by position must give the same object, not an equal copy.
    EXPECT_EQ(r.view(v.ID), &v);
    if (v.ID == "source") {
      // The source view describes the scan itself and has its rows even when the inventory is
      // empty.
      EXPECT_EQ(v.Rows.size(), 12u);
    } else {
      EXPECT_TRUE(v.Rows.empty()) << v.ID;
      EXPECT_TRUE(json(v).find(R"("rows":[])") != std::string::npos);
    }
  }
  EXPECT_EQ(r.viewAt(0).Label, "Virtual machines");
  EXPECT_EQ(r.viewAt(23).Tab, "vCD \u00b7 vUSB");
  EXPECT_EQ(viewLabel("orphans"), "Orphaned files");
  // An unknown ID comes back as its own label.
  EXPECT_EQ(viewLabel("nope"), "nope");
  EXPECT_NE(r.Overview, nullptr);
  EXPECT_EQ(r.Summaries().size(), 30u);
}

TEST(Build, NotCollectedNotesAndPartialListing) {
  inventory::Inventory inv;
  inv.NotCollected = {"dvswitch", "files"};
  // "licenses" has a reason but isn't in NotCollected, so its view stays collected and only gains
  // the note.
  inv.NotCollectedReasons = {{"dvswitch", "No permission."}, {"licenses", "Read-only role."}};
  inv.FilesUnlisted = unlisted({{"ds1", "Permission denied."}});
  Report r = Build(inv, base::Time::unix(1'700'000'000));
  EXPECT_FALSE(r.view("dvswitch")->Collected);
  EXPECT_EQ(r.view("dvswitch")->Note, "No permission.");
  EXPECT_TRUE(r.view("licenses")->Collected);
  EXPECT_EQ(r.view("licenses")->Note, "Read-only role.");
  EXPECT_FALSE(r.view("files")->Collected);
  // A view that wasn't collected at all doesn't also claim to be partial; the notice goes to
  // orphans and health instead.
  EXPECT_EQ(r.view("files")->Partial, "");
  EXPECT_EQ(r.view("orphans")->Partial, partialListingText(inv.FilesUnlisted));
  EXPECT_EQ(r.view("health")->Partial, r.view("orphans")->Partial);
  EXPECT_EQ(r.view("vms")->Partial, "");
  auto sums = r.Summaries();
  // Summaries hold only a flag, not the text. These positions follow the registry, so adding or
  // moving a view there shifts them.
  EXPECT_TRUE(sums[21].Partial);
  EXPECT_FALSE(sums[11].Partial);
}

}  // namespace
}  // namespace km::report
