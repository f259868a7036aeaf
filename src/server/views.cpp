/*
 * Serves the loaded report to the browser as JSON: the overview, the list of views, one view, and
 * the detail of one row. Each handler takes the report from the shared report state once and
 * answers 409 when none is loaded. A view's answer carries the report's revision, which the client
 * must send back as rev when it asks for a row, so that a row number is not applied to a different
 * report. The routes wrap each handler in compression.
 */
#include "server/views.hpp"

#include <charconv>

#include "server/middleware.hpp"
#include "server/respond.hpp"

namespace km::server {

namespace {
// A decimal integer with an optional sign, as the whole text.
std::optional<int64_t> parseInt(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed first: "+12" is read as
  // 12.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end is compared too: "12a" stops
  // at the "a" and is refused. An empty text and a number beyond 64 bits are refused as well.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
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
  // The view is a pointer into the report; rp must stay in scope until the JSON is written.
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
    // The texts are matched to rows by position, so they are sent only when there is exactly one
    // for each row.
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
  // Turns a member function into a route handler that runs inside gzipped; the handler writes to
  // the inner writer w2, not to w. The routes keep this pointer, so the object must outlive the
  // router.
  auto zip = [this](void (ViewEndpoints::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) {
      gzipped(w, r, [this, h](http::ResponseWriter& w2, http::Request& r2) { (this->*h)(w2, r2); });
    };
  };
  api.handle("GET /api/overview", zip(&ViewEndpoints::handleOverview));
  api.handle("GET /api/views", zip(&ViewEndpoints::handleViews));
  api.handle("GET /api/views/{id}", zip(&ViewEndpoints::handleView));
  api.handle("GET /api/views/{id}/rows/{n}", zip(&ViewEndpoints::handleRowDetail));
}

}  // namespace km::server
