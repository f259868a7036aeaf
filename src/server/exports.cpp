// The three downloads: one view as CSV, the whole report as a workbook and the
// shown inventory as a scan file. Each streams its writer's output straight
// into the answer; once the body has started an error can only be logged.
#include "server/exports.hpp"

#include "export/csv.hpp"
#include "export/xlsx.hpp"
#include "inventory/scan_writer.hpp"
#include "server/middleware.hpp"
#include "server/respond.hpp"
#include "server/server.hpp"

namespace km::server {

namespace {

void attachment(http::ResponseWriter& w, std::string_view contentType, const std::string& name) {
  w.header().set(boost::beast::http::field::content_type, contentType);
  w.header().set(boost::beast::http::field::content_disposition, "attachment; filename=\"" + name + "\"");
}

exporter::Sink into(http::ResponseWriter& w) {
  return [&w](std::string_view b) { return w.write(b); };
}

}  // namespace

void Server::exportRoutes(Router& api) {
  auto zip = [](http::Handler h) {
    return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) { gzipped(w, r, h); };
  };

  api.handle("GET /api/export/csv/{id}", zip([this](http::ResponseWriter& w, http::Request& r) {
               auto got = report(w);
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
                 log.warn("csv export", {{"err", st.error().message()}});
             }));

  api.handle("GET /api/export/xlsx", [this](http::ResponseWriter& w, http::Request&) {
    auto got = report(w);
    if (!got) return;
    const auto& [shownInv, rp] = *got;
    attachment(w, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
               fileName(*shownInv, "all", "xlsx"));
    w.writeHeader(200);
    if (auto st = exporter::XLSX(into(w), *rp); !st) log.warn("xlsx export", {{"err", st.error().message()}});
  });

  api.handle("GET /api/export/json", zip([this](http::ResponseWriter& w, http::Request&) {
               auto got = report(w);
               if (!got) return;
               const auto& shownInv = got->first;
               attachment(w, "application/json", fileName(*shownInv, "scan", "json"));
               w.writeHeader(200);
               // The writer cannot stop half-way; after the first failed write the rest
               // of the document is dropped instead of sent.
               base::Status status;
               {
                 base::JsonWriter j([&](std::string_view b) {
                   if (status) status = w.write(b);
                 });
                 inventory::WriteScanFile(*shownInv, j);
               }
               if (!status) log.warn("json export", {{"err", status.error().message()}});
             }));
}

}  // namespace km::server
