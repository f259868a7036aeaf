#include "plus/pdf/report_feature.hpp"

#include <boost/beast/http/field.hpp>

#include "export/file_name.hpp"
#include "plus/pdf/comparison_changes.hpp"
#include "plus/pdf/report_command.hpp"
#include "plus/pdf/report_pdf.hpp"
#include "report/index.hpp"

namespace km::plus::pdf {

std::vector<edition::Command> ReportFeature::commands() {
  // The handler captures a copy instead of this, so it does not depend on the feature object
  // staying alive.
  commands::Augment augment = augment_;
  return {edition::Command{"report", kReportSummary,
                           [augment](const base::Context& ctx, edition::Tools& tools,
                                     const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
                             return runReport(ctx, args, augment, tools.log, out, err);
                           }}};
}

void ReportFeature::routes(edition::Router& router, edition::Host& host) {
  Since since = since_;
  router.handle(
      "GET /api/plus/report/pdf",
      {.summary = "The print-ready PDF report of the report on screen",
       .params = {{"paper", "a4 (default) or letter", R"json({"enum":["a4","letter"]})json", true, false}},
       .answers = {{200, "the PDF (as a download)", R"json({"type":"string","contentEncoding":"binary"})json",
                    "application/pdf"},
                   edition::errorAnswer(400, "paper must be a4 or letter"),
                   edition::errorAnswer(409, "no scan loaded"),
                   edition::errorAnswer(500, "the report could not be made")}},
      [&host, since](edition::ResponseWriter& w, edition::Request& r) {
        ReportOptions options;
        std::string paper = r.query("paper");
        if (!paper.empty() && !parsePaper(paper, options.paper))
          return host.writeError(w, 400, "paper must be a4 or letter");
        edition::ReportPtr report = host.report();
        if (!report || !report->index) return host.writeError(w, 409, "no scan loaded");
        // A report built while a comparison was active carries its views.
        std::optional<Changes> changes = changesIn(*report, since ? since() : base::Time());
        if (changes) options.changes = &*changes;
        auto pdf = reportPdf(*report, options);
        if (!pdf) {
          host.log().warn("pdf report", {{"err", pdf.error().message()}});
          return host.writeError(w, 500, "the report could not be written");
        }
        namespace field = boost::beast::http;
        w.header().set(field::field::content_type, "application/pdf");
        w.header().set(field::field::content_disposition,
                       "attachment; filename=\"" +
                           exporter::fileName(report->index->inventory(), "report", "pdf") + "\"");
        w.writeHeader(200);
        if (auto st = w.write(*pdf); !st) host.log().warn("pdf report", {{"err", st.error().message()}});
      });
  if (!kept_) return;
  KeptScan kept = kept_;
  router.handle(
      "GET /api/plus/history/{id}/pdf",
      {.summary = "The print-ready PDF report of a kept scan, to read without opening it as the report",
       .params = {{"id", "the kept scan's id", R"json({"type":"string","pattern":"^[0-9]+$"})json"},
                  {"paper", "a4 (default) or letter", R"json({"enum":["a4","letter"]})json", true, false}},
       .answers = {{200, "the PDF (shown in the browser)",
                    R"json({"type":"string","contentEncoding":"binary"})json", "application/pdf"},
                   edition::errorAnswer(400, "paper must be a4 or letter"),
                   edition::errorAnswer(404, "No such scan in the history."),
                   edition::errorAnswer(500, "the kept scan cannot be read or its report made"),
                   edition::errorAnswer(503, "the history is off (the reason follows)")}},
      [&host, kept](edition::ResponseWriter& w, edition::Request& r) {
        ReportOptions options;
        std::string paper = r.query("paper");
        if (!paper.empty() && !parsePaper(paper, options.paper))
          return host.writeError(w, 400, "paper must be a4 or letter");
        auto inv = kept(w, r);
        if (!inv) return;
        inv->MarkImported();
        // Its own report only: the comparison and the history's keeping
        // belong to the report everyone shares.
        auto what = commands::exportedOf({std::make_shared<const inventory::Inventory>(std::move(*inv))},
                                         base::Time::now(), nullptr);
        if (!what) return host.writeError(w, 500, "the report could not be made: " + what.error().message());
        auto pdf = reportPdf(*what->report, options);
        if (!pdf) {
          host.log().warn("pdf report", {{"err", pdf.error().message()}});
          return host.writeError(w, 500, "the report could not be written");
        }
        namespace field = boost::beast::http;
        w.header().set(field::field::content_type, "application/pdf");
        w.header().set(field::field::content_disposition,
                       "inline; filename=\"" + exporter::fileName(*what->inventory, "report", "pdf") + "\"");
        w.writeHeader(200);
        if (auto st = w.write(*pdf); !st) host.log().warn("pdf report", {{"err", st.error().message()}});
      });
}

}  // namespace km::plus::pdf
