#include "server/views.hpp"

#include <charconv>

#include "base/text.hpp"
#include "report/query.hpp"
#include "server/middleware.hpp"
#include "server/respond.hpp"

namespace km::server {

namespace {
// A decimal integer with an optional sign, as the whole text.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A whole number of 0 or more in its plain decimal form.
std::optional<uint64_t> parseCount(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool windowed(const http::Request& r) {
  return r.hasQuery("offset") || r.hasQuery("limit") || r.hasQuery("q") || r.hasQuery("sort");
}
}  // namespace

void ViewEndpoints::handleOverview(http::ResponseWriter& w, http::Request&) {
  auto got = reports_.loadedOr409(w);
  // loadedOr409 has already answered when it returns nothing, so writing here would answer twice.
  if (!got) return;
  writeOverview(w, *got->second);
}

void ViewEndpoints::handleViews(http::ResponseWriter& w, http::Request&) {
  auto got = reports_.loadedOr409(w);
  if (!got) return;
  auto summaries = got->second->Summaries();
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginArray();
    for (const auto& s : summaries) report::writeJSON(j, s);
    j.endArray();
  });
}

void ViewEndpoints::handleView(http::ResponseWriter& w, http::Request& r) {
  auto [shownInv, rp, revision] = reports_.shown();  // the report and its revision in one step
  if (!rp) {
    writeError(w, 409, "no scan loaded");
    return;
  }
  const report::View* v = rp->view(r.pathValue("id"));
  if (!v) {
    writeError(w, 404, "no such view");
    return;
  }
  if (windowed(r)) {
    handleWindow(w, r, {shownInv, rp, revision}, *v);
    return;
  }
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    report::writeViewMembers(j, *v);
    // For the browser's filter: the unit of each column (lead first) and
    // the texts it searches beyond the cells.
    j.key("units");
    j.beginArray();
    for (report::Unit u : v->ColumnUnits()) j.str(report::unitWord(u));
    j.endArray();
    if (!v->Hidden.empty() && v->Hidden.size() == v->Rows.size()) {
      j.key("hidden");
      j.beginArray();
      for (const std::string& t : v->Hidden) j.str(t);
      j.endArray();
    }
    j.key("rev");
    j.u64(revision);
    j.endObject();
  });
}

void ViewEndpoints::handleWindow(http::ResponseWriter& w, http::Request& r, const ReportState::Shown& shown,
                                 const report::View& v) {
  // Windows after the first name the revision they continue.
  if (r.hasQuery("rev") && r.query("rev") != std::to_string(shown.revision)) {
    writeError(w, 412, "the scan has changed since this view was loaded");
    return;
  }
  uint64_t offset = 0;
  if (r.hasQuery("offset")) {
    auto n = parseCount(r.query("offset"));
    if (!n) {
      writeError(w, 400, "offset must be a whole number of 0 or more");
      return;
    }
    offset = *n;
  }
  std::optional<uint64_t> limit;
  if (r.hasQuery("limit")) {
    limit = parseCount(r.query("limit"));
    if (!limit) {
      writeError(w, 400, "limit must be a whole number of 0 or more");
      return;
    }
  }
  const std::vector<std::string> header = v.Header();
  const std::string query = r.query("q");
  auto sort = report::parseSort(r.query("sort"), header);
  if (!sort) {
    writeError(w, 400, sort.error());
    return;
  }
  // One key per filter and sort, the sort in its parsed form.
  std::string key = query;
  key.push_back('\0');
  for (const report::SortKey& k : *sort) key += std::to_string(k.col * 2 + (k.dir < 0 ? 1 : 0)) + ",";
  ViewOrders::Order order;
  const bool everything = base::trimUnicodeSpace(query).empty() && sort->empty();
  if (!everything) {
    order = orders_.find(shown.report, v.ID, key);
    if (!order) {
      order = std::make_shared<const std::vector<uint32_t>>(report::queryRows(v, query, *sort));
      orders_.keep(shown.report, v.ID, key, order);
    }
  }
  const uint64_t matched = everything ? v.Rows.size() : order->size();
  const uint64_t begin = std::min<uint64_t>(offset, matched);
  const uint64_t end = limit ? begin + std::min<uint64_t>(*limit, matched - begin) : matched;
  auto rowAt = [&](uint64_t k) -> size_t { return everything ? static_cast<size_t>(k) : (*order)[k]; };
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.member("id", v.ID);
    j.member("group", v.Group);
    j.member("label", v.Label);
    j.member("tab", v.Tab);
    j.member("description", v.Description);
    // The lead column, when the view has one, is the first of every row.
    j.key("columns");
    j.beginArray();
    for (const auto& c : header) j.str(c);
    j.endArray();
    j.key("rows");
    j.beginArray();
    std::vector<report::Cell> buffer;
    for (uint64_t k = begin; k < end && !j.stopped(); ++k) {
      j.beginObject();
      j.key("cells");
      j.beginArray();
      for (const report::Cell& c : v.RowCells(rowAt(k), buffer)) report::writeJSON(j, c);
      j.endArray();
      j.endObject();
    }
    j.endArray();
    j.member("collected", v.Collected);
    if (!v.Note.empty()) j.member("note", v.Note);
    if (!v.Partial.empty()) j.member("partial", v.Partial);
    // How many leading columns stand before the view's own (the vCenter of
    // a combined report), and which of its own names a row's object.
    if (v.Lead) j.member("leadColumns", int64_t{1});
    if (v.TitleColumn > 0) j.member("titleColumn", static_cast<int64_t>(v.TitleColumn));
    if (v.Optional > 0) j.member("optional", static_cast<int64_t>(v.Optional));
    j.key("units");
    j.beginArray();
    for (report::Unit u : v.ColumnUnits()) j.str(report::unitWord(u));
    j.endArray();
    // Each row's number in the view's own order, for its detail.
    j.key("index");
    j.beginArray();
    for (uint64_t k = begin; k < end; ++k) j.u64(rowAt(k));
    j.endArray();
    j.key("offset");
    j.u64(begin);
    j.key("total");
    j.u64(v.Rows.size());
    j.key("matched");
    j.u64(matched);
    j.key("rev");
    j.u64(shown.revision);
    j.endObject();
  });
}

void ViewEndpoints::handleRowDetail(http::ResponseWriter& w, http::Request& r) {
  auto [shownInv, rp, revision] = reports_.shown();
  if (!rp) {
    writeError(w, 409, "no scan loaded");
    return;
  }
  // The row number must be applied to the report it was read from.
  if (!r.hasQuery("rev") || r.query("rev") != std::to_string(revision)) {
    writeError(w, 412, "the scan has changed since this view was loaded");
    return;
  }
  auto n = parseInt(r.pathValue("n"));
  std::optional<std::vector<report::Section>> detail;
  // A number that does not parse skips the lookup and ends in the same 404 as a row the report
  // does not have.
  if (n) detail = rp->RowDetail(r.pathValue("id"), *n);
  if (!detail) {
    writeError(w, 404, "no such row");
    return;
  }
  writeJSON(w, 200, [&](base::JsonWriter& j) {
    j.beginObject();
    j.key("detail");
    report::writeJSON(j, *detail);
    j.endObject();
  });
}

void ViewEndpoints::routes(Router& api) {
  auto zip = [this](void (ViewEndpoints::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) {
      gzipped(w, r, [this, h](http::ResponseWriter& w2, http::Request& r2) { (this->*h)(w2, r2); });
    };
  };
  api.schema("Tone", R"json({"enum":["ok","warn","crit","muted"]})json");
  api.schema("Cell", R"json({"type":"object","required":["t"],"properties":{
      "t":{"type":"string","description":"the text shown"},
      "tone":{"$ref":"#/components/schemas/Tone"},
      "n":{"type":"number","description":"the value it sorts and filters by, when it has one"}}})json");
  api.schema("Row", R"json({"type":"object","required":["cells"],"properties":{
      "cells":{"type":"array","items":{"$ref":"#/components/schemas/Cell"}}}})json");
  api.schema("ViewSummary",
             R"json({"type":"object","required":["id","group","label","tab","count","collected"],
      "properties":{"id":{"type":"string"},"group":{"type":"string"},"label":{"type":"string"},
      "tab":{"type":"string","description":"the sheet's name in the workbook"},
      "count":{"type":"integer","minimum":0,"description":"the number of rows"},
      "collected":{"type":"boolean","description":"false when the scan did not collect what the view shows"},
      "partial":{"type":"boolean","const":true,"description":"some of its rows are still missing"}}})json");
  api.schema("View",
             R"json({"type":"object","required":["id","group","label","tab","description","columns","rows",
      "collected","units","rev"],"properties":{
      "id":{"type":"string"},"group":{"type":"string"},"label":{"type":"string"},"tab":{"type":"string"},
      "description":{"type":"string"},
      "columns":{"type":"array","items":{"type":"string"}},
      "rows":{"type":"array","items":{"$ref":"#/components/schemas/Row"}},
      "collected":{"type":"boolean"},
      "note":{"type":"string"},
      "partial":{"type":"string","description":"why some rows are missing"},
      "lead":{"type":"object","description":"a leading column shared by runs of rows (the vCenter of each)",
        "required":["column","values","starts"],"properties":{"column":{"type":"string"},
        "values":{"type":"array","items":{"$ref":"#/components/schemas/Cell"}},
        "starts":{"type":"array","items":{"type":"integer","minimum":0}}}},
      "leadColumns":{"type":"integer","const":1,"description":"a window only: the lead column stands first in columns and cells"},
      "titleColumn":{"type":"integer","minimum":1,"description":"which of the view's own columns names a row's object (the first when left out)"},
      "optional":{"type":"integer","minimum":1,"description":"how many of the last columns are shown only when asked for"},
      "units":{"type":"array","items":{"type":"string"},"description":"the unit of each column, lead first"},
      "hidden":{"type":"array","items":{"type":"string"},"description":"per row, the texts a filter also searches"},
      "index":{"type":"array","items":{"type":"integer","minimum":0},"description":"a window only: each row's number in the view, for its detail"},
      "offset":{"type":"integer","minimum":0,"description":"a window only: where it begins among the rows matched"},
      "total":{"type":"integer","minimum":0,"description":"a window only: the rows of the view"},
      "matched":{"type":"integer","minimum":0,"description":"a window only: the rows the filter matched"},
      "rev":{"type":"integer","minimum":0,"description":"the revision of the report; GET /api/views/{id}/rows/{n} needs it"}}})json");
  api.schema("Section", R"json({"type":"object","required":["title"],"properties":{
      "title":{"type":"string"},
      "fields":{"type":"array","items":{"type":"object","required":["k","v"],"properties":{
        "k":{"type":"string"},"v":{"type":"string"},"tone":{"$ref":"#/components/schemas/Tone"}}}},
      "columns":{"type":"array","items":{"type":"string"}},
      "rows":{"type":"array","items":{"type":"array","items":{"$ref":"#/components/schemas/Cell"}}},
      "empty":{"type":"string","description":"shown when there are no rows"},
      "link":{"type":"object","required":["view"],"properties":{"view":{"type":"string"},
        "query":{"type":"string"},"sort":{"type":"string"}}}}})json");
  api.schema("Part", R"json({"type":"object","required":["label","n","tone"],"properties":{
      "label":{"type":"string"},"n":{"type":"integer"},"tone":{"enum":["ok","warn","crit","muted",""]}}})json");
  api.schema("Bar", R"json({"type":"object","required":["label","value"],"properties":{
      "label":{"type":"string"},"value":{"type":"integer"},"note":{"type":"string"},
      "tone":{"$ref":"#/components/schemas/Tone"},"view":{"type":"string"}}})json");
  api.schema("Overview",
             R"json({"type":["object","null"],"required":["server","sourceKind","collectedAt","duration",
      "kpis","attention","clusters","findings","dashboard"],"properties":{
      "server":{"type":"string"},"sourceKind":{"type":"string"},
      "collectedAt":{"type":"string","description":"as shown, in the report's zone"},
      "duration":{"type":"string"},
      "kpis":{"type":"array","items":{"type":"object","required":["label","value","sub","view"],"properties":{
        "label":{"type":"string"},"value":{"type":"string"},"sub":{"type":"string"},"view":{"type":"string"},
        "parts":{"type":"array","items":{"$ref":"#/components/schemas/Part"}}}}},
      "attention":{"type":"array","items":{"type":"object","required":["severity","title","sub","view"],
        "properties":{"severity":{"enum":["ok","warn","crit","muted",""]},"title":{"type":"string"},
        "sub":{"type":"string"},"view":{"type":"string"},"query":{"type":"string"},"sort":{"type":"string"}}}},
      "clusters":{"type":["array","null"],"items":{"type":"object","required":["name","meta","cpu","memory","storage"],
        "properties":{"name":{"type":"string"},"meta":{"type":"string"},"cpu":{"type":"integer"},
        "memory":{"type":"integer"},"storage":{"type":"integer"}}}},
      "findings":{"type":"integer","minimum":0},
      "dashboard":{"type":"object","required":["hostLoad","findingAreas","datastores","snapshotAge","guestOs","tools"],
        "properties":{
        "hostLoad":{"type":"array","items":{"type":"object","required":["name","cluster","cpu","memory","up"],
          "properties":{"name":{"type":"string"},"cluster":{"type":"string"},"cpu":{"type":"integer"},
          "memory":{"type":"integer"},"up":{"type":"boolean"}}}},
        "findingAreas":{"type":"array","items":{"$ref":"#/components/schemas/Bar"}},
        "datastores":{"type":"array","items":{"$ref":"#/components/schemas/Bar"}},
        "snapshotAge":{"type":"array","items":{"$ref":"#/components/schemas/Bar"}},
        "guestOs":{"type":"array","items":{"$ref":"#/components/schemas/Bar"}},
        "tools":{"type":"array","items":{"$ref":"#/components/schemas/Part"}}}}}})json");

  const Answer noScan = errorAnswer(409, "no scan loaded");
  const Parameter viewId{
      "id", "the view's id, as GET /api/views lists them (\"vms\", \"health\" for the findings, ...)"};
  api.handle(
      "GET /api/overview",
      {.summary = "The overview: key figures, what needs attention, the findings' count and the dashboard",
       .answers = {{200, "the overview (null while none is made)", schemaRef("Overview")}, noScan}},
      zip(&ViewEndpoints::handleOverview));
  api.handle("GET /api/views",
             {.summary = "The report's views, with their row counts",
              .answers = {{200, "the views in the order of the sidebar",
                           R"json({"type":"array","items":{"$ref":"#/components/schemas/ViewSummary"}})json"},
                          noScan}},
             zip(&ViewEndpoints::handleViews));
  api.handle(
      "GET /api/views/{id}",
      {.summary = "One view: its columns and every row, or a window of its rows filtered and sorted",
       .description = "Without offset, limit, q and sort: every row in the view's own order. With any "
                      "of them: the rows the filter q matches, in the order sort gives, from offset, at "
                      "most limit, with each row's number in the view (index) and the counts.",
       .params = {viewId,
                  {"offset", "a window's first row among the rows matched, from 0",
                   R"json({"type":"string","pattern":"^[0-9]+$"})json", true, false},
                  {"limit", "the most rows of a window", R"json({"type":"string","pattern":"^[0-9]+$"})json",
                   true, false},
                  {"q", "the filter, as typed in the page's filter box", R"json({"type":"string"})json", true,
                   false},
                  {"sort", "the sort: column names, each with a leading - for descending, comma-separated",
                   R"json({"type":"string"})json", true, false},
                  {"rev", "for a window after the first: the rev it continues",
                   R"json({"type":"string"})json", true, false}},
       .answers = {{200, "the view, or the window", schemaRef("View")},
                   errorAnswer(400, "offset, limit or sort cannot be read"),
                   errorAnswer(404, "no such view"),
                   noScan,
                   errorAnswer(412, "the scan has changed since this view was loaded")}},
      zip(&ViewEndpoints::handleView));
  api.handle(
      "GET /api/views/{id}/rows/{n}",
      {.summary = "The detail of one row",
       .params = {viewId,
                  {"n", "the row's number in the view, from 0",
                   R"json({"type":"string","pattern":"^[+]?[0-9]+$"})json"},
                  {"rev", "the \"rev\" of the view the row was read from", R"json({"type":"string"})json",
                   true, true}},
       .answers = {{200, "the row's sections",
                    R"json({"type":"object","required":["detail"],"properties":{"detail":{"type":"array",
                           "items":{"$ref":"#/components/schemas/Section"}}}})json"},
                   errorAnswer(404, "no such row"),
                   noScan,
                   errorAnswer(412, "the scan has changed since this view was loaded")}},
      zip(&ViewEndpoints::handleRowDetail));
}

}  // namespace km::server
