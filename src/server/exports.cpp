// Each download streams its writer's output straight into the answer; once
// the body has started an error can only be logged.
#include "server/exports.hpp"

#include <optional>
#include <shared_mutex>
#include <vector>

#include "export/csv.hpp"
#include "export/xlsx.hpp"
#include "inventory/scan_writer.hpp"
#include "report/query.hpp"
#include "server/middleware.hpp"
#include "server/respond.hpp"

namespace km::server {

namespace {

void attachment(http::ResponseWriter& w, std::string_view contentType, const std::string& name) {
  w.header().set(boost::beast::http::field::content_type, contentType);
  w.header().set(boost::beast::http::field::content_disposition, "attachment; filename=\"" + name + "\"");
}

exporter::Sink into(http::ResponseWriter& w) {
  return [&w](std::string_view b) { return w.write(b); };
}

// A body of row numbers for the largest views (two million rows) fits.
constexpr uint64_t kShownBodyLimit = 64ull << 20;

// Reads a list of positions below `bound`, each at most once; empty when the
// member is missing, not a list or holds anything else.
std::optional<std::vector<size_t>> positions(const boost::json::object& o, std::string_view key,
                                             size_t bound) {
  const boost::json::value* v = member(o, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<size_t> out;
  out.reserve(v->as_array().size());
  std::vector<bool> seen(bound, false);
  for (const auto& e : v->as_array()) {
    uint64_t n;
    if (e.is_int64() && e.as_int64() >= 0)
      n = static_cast<uint64_t>(e.as_int64());
    else if (e.is_uint64())
      n = e.as_uint64();
    else
      return std::nullopt;
    if (n >= bound || seen[n]) return std::nullopt;
    seen[n] = true;
    out.push_back(static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

void ExportEndpoints::routes(Router& api) {
  auto zip = [](http::Handler h) {
    return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) { gzipped(w, r, h); };
  };

  const Parameter viewId{"id", "the view's id, as GET /api/views lists them"};
  const Answer noScan = errorAnswer(409, "no scan loaded");
  const Answer csv{200, "the CSV file (UTF-8 with a byte order mark, as a download)",
                   R"json({"type":"string"})json", "text/csv"};
  api.handle("GET /api/export/csv/{id}",
             {.summary = "Every row of a view as a CSV file",
              .params = {viewId},
              .answers = {csv, errorAnswer(404, "no such view"), noScan}},
             zip([this](http::ResponseWriter& w, http::Request& r) {
               auto got = reports_.loadedOr409(w);
               if (!got) return;
               const auto& [shownInv, rp] = *got;
               const report::View* v = rp->view(r.pathValue("id"));
               if (!v) {
                 writeError(w, 404, "no such view");
                 return;
               }
               std::string middle = v->ID + (v->Partial.empty() ? "" : "-partial");
               attachment(w, "text/csv; charset=utf-8", fileName(*shownInv, middle, "csv"));
               w.writeHeader(200);
               if (auto st = exporter::CSV(into(w), *v); !st)
                 log_.warn("csv export", {{"err", st.error().message()}});
             }));

  // The rows a reader has on screen (filtered and sorted in the browser, in
  // its own collation) and the columns shown: {"rev", "rows", "columns"}.
  // The revision ties the row numbers to the report they were read from.
  api.handle("POST /api/export/csv/{id}",
             {.summary = "The rows and columns a reader has on screen, in that order, as a CSV file",
              .params = {viewId},
              .body = {{"the columns shown, by position in the view, and the rows: by position, or as the "
                        "filter and sort of a view served in windows",
                        R"json({"type":"object","required":["rev","columns"],"properties":{
                        "rev":{"type":"integer","minimum":0,"description":"the view's rev"},
                        "rows":{"type":"array","items":{"type":"integer","minimum":0}},
                        "q":{"type":"string"},"sort":{"type":"string"},
                        "columns":{"type":"array","items":{"type":"integer","minimum":0},"minItems":1}}})json",
                        "application/json", true}},
              .answers = {csv, errorAnswer(400, "the rows, columns, filter or sort cannot be used"),
                          errorAnswer(404, "no such view"), noScan,
                          errorAnswer(412, "the scan has changed since this view was loaded"),
                          errorAnswer(413, "request body too large")}},
             zip([this](http::ResponseWriter& w, http::Request& r) {
               auto [shownInv, rp, revision] = reports_.shown();
               if (!rp) {
                 writeError(w, 409, "no scan loaded");
                 return;
               }
               const report::View* v = rp->view(r.pathValue("id"));
               if (!v) {
                 writeError(w, 404, "no such view");
                 return;
               }
               auto body = decodeJSON(w, r, kShownBodyLimit);
               if (!body) return;
               const boost::json::object* o = body->if_object();
               const boost::json::value* given = o ? member(*o, "rev") : nullptr;
               bool sameRev = given && ((given->is_uint64() && given->as_uint64() == revision) ||
                                        (given->is_int64() && given->as_int64() >= 0 &&
                                         static_cast<uint64_t>(given->as_int64()) == revision));
               if (!sameRev) {
                 writeError(w, 412, "the scan has changed since this view was loaded");
                 return;
               }
               // A view served in windows names its filter and sort instead
               // of its rows: {"rev", "q", "sort", "columns"}.
               std::optional<std::vector<size_t>> rows;
               if (member(*o, "rows")) {
                 rows = positions(*o, "rows", v->Rows.size());
               } else if (member(*o, "q") || member(*o, "sort")) {
                 auto text = [&](std::string_view key) -> std::optional<std::string> {
                   const boost::json::value* m = member(*o, key);
                   if (!m) return std::string();
                   if (!m->is_string()) return std::nullopt;
                   return std::string(m->as_string());
                 };
                 auto q = text("q");
                 auto sortText = text("sort");
                 if (!q || !sortText) {
                   writeError(w, 400, "q and sort must be texts");
                   return;
                 }
                 auto sort = report::parseSort(*sortText, v->Header());
                 if (!sort) {
                   writeError(w, 400, sort.error());
                   return;
                 }
                 auto order = report::queryRows(*v, *q, *sort);
                 rows.emplace(order.begin(), order.end());
               }
               auto columns = positions(*o, "columns", v->Header().size());
               if (!rows || !columns || columns->empty()) {
                 writeError(w, 400, "rows and columns must list positions of this view, each once");
                 return;
               }
               std::string middle = v->ID + "-shown" + (v->Partial.empty() ? "" : "-partial");
               attachment(w, "text/csv; charset=utf-8", fileName(*shownInv, middle, "csv"));
               w.writeHeader(200);
               if (auto st = exporter::CSV(into(w), *v, {*rows, *columns}); !st)
                 log_.warn("csv export", {{"err", st.error().message()}});
             }));

  api.handle(
      "GET /api/export/xlsx",
      {.summary = "The workbook of the whole report, one sheet per view",
       .params = {{"shown-vms",
                   "the columns of the VMs view shown only when asked for that the workbook holds, "
                   "joined by \"|\" (the same form serves any view with such columns: shown-<view id>)",
                   R"json({"type":"string"})json", true, false}},
       .answers = {{200, "the workbook (as a download)",
                    R"json({"type":"string","contentEncoding":"binary"})json",
                    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                   noScan}},
      [this](http::ResponseWriter& w, http::Request& r) {
        auto got = reports_.loadedOr409(w);
        if (!got) return;
        const auto& [shownInv, rp] = *got;
        // "shown-<view>=A|B": the columns of that view shown only when
        // asked for that the reader has on screen.
        exporter::OptionalShown shown;
        for (const report::Summary& s : rp->Summaries()) {
          const std::string key = "shown-" + s.ID;
          if (!r.hasQuery(key)) continue;
          std::vector<std::string>& names = shown[s.ID];
          const std::string list = r.query(key);
          for (size_t at = 0; at <= list.size();) {
            size_t end = list.find('|', at);
            if (end == std::string::npos) end = list.size();
            if (end > at) names.push_back(list.substr(at, end - at));
            at = end + 1;
          }
        }
        attachment(w, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                   fileName(*shownInv, "all", "xlsx"));
        w.writeHeader(200);
        if (auto st = exporter::XLSX(into(w), *rp, shown); !st)
          log_.warn("xlsx export", {{"err", st.error().message()}});
      });

  api.handle("GET /api/export/json",
             {.summary = "The scan file of the report (opens again with POST /api/import)",
              .answers = {{200, "the scan file (as a download)", schemaRef("ScanFile")}, noScan}},
             zip([this](http::ResponseWriter& w, http::Request&) {
               auto got = reports_.loadedOr409(w);
               if (!got) return;
               const auto& shownInv = got->first;
               attachment(w, "application/json", fileName(*shownInv, "scan", "json"));
               w.writeHeader(200);
               // After the first failed write (the client went away) the writer
               // stops: the lists end early and nothing more is sent.
               base::Status status;
               {
                 base::JsonWriter* self = nullptr;
                 base::JsonWriter j([&](std::string_view b) {
                   if (status) status = w.write(b);
                   if (!status) self->stop();
                 });
                 self = &j;
                 inventory::WriteScanFile(*shownInv, j);
               }
               if (!status) log_.warn("json export", {{"err", status.error().message()}});
             }));
}

}  // namespace km::server
