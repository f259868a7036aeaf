#include "server/views.hpp"

#include <charconv>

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
}  // namespace

void ViewEndpoints::handleOverview(http::ResponseWriter& w, http::Request&) {
  auto got = reports_.loadedOr409(w);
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
      "units":{"type":"array","items":{"type":"string"},"description":"the unit of each column, lead first"},
      "hidden":{"type":"array","items":{"type":"string"},"description":"per row, the texts a filter also searches"},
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
  api.handle("GET /api/views/{id}",
             {.summary = "One view: its columns and every row",
              .params = {viewId},
              .answers = {{200, "the view", schemaRef("View")}, errorAnswer(404, "no such view"), noScan}},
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
