// The print report of the large estate (200,000 VMs, 20,000 hosts, the
// datastore file listing): its page count and size, and the time to write
// it from a built report and from the inventory (report build included).
//
//   bench_pdf [FILE]   every figure; with FILE, the PDF is also saved there
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "bench/estate.hpp"
#include "bench/measure.hpp"
#include "plus/pdf/report_pdf.hpp"
#include "report/build.hpp"

namespace {

using namespace km;

const base::Time kNow = base::Time::fromCivil(2026, 3, 1, 12, 0, 0);

// Pages of a finished PDF: its page tree's /Count.
int pageCount(const std::string& pdf) {
  std::smatch m;
  int pages = 0;
  static const std::regex count("/Type /Pages[^>]*/Count (\\d+)");
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), count); it != std::sregex_iterator(); ++it)
    pages = std::max(pages, std::stoi((*it)[1]));
  return pages;
}

}  // namespace

int main(int argc, char** argv) {
  fmt::print("bench_pdf: print report of the generated large estate (Release)\n");
  auto t0 = std::chrono::steady_clock::now();
  auto inv = std::make_shared<const inventory::Inventory>(bench::largeEstate());
  fmt::print("  estate: {} VMs, {} hosts, {} datastores, {} files; generated in {:.2f} s\n\n",
             inv->VMs.size(), inv->Hosts.size(), inv->Datastores.size(), inv->Files.size(),
             bench::seconds(t0));

  std::string pdf;
  auto built = std::make_shared<report::Report>();
  auto withBuild = bench::timed(3, [&] {
    *built = report::Build(inv, kNow);
    auto got = plus::pdf::reportPdf(*built);
    pdf = got ? *got : std::string();
  });
  auto fromReport = bench::timed(3, [&] {
    auto got = plus::pdf::reportPdf(*built);
    pdf = got ? *got : std::string();
  });
  int pages = pageCount(pdf);
  fmt::print("  {:<44} {:>9} {:>9}\n", "step (3 runs)", "best s", "median s");
  fmt::print("  {:<44} {:>9.3f} {:>9.3f}  goal: under 5 s\n", "report build + PDF", withBuild.front(),
             bench::median(withBuild));
  fmt::print("  {:<44} {:>9.3f} {:>9.3f}\n", "PDF from the built report", fromReport.front(),
             bench::median(fromReport));
  fmt::print("  {:<44} {:>9} {:>9}  goal: under 20 pages\n", "pages", pages, "");
  fmt::print("  {:<44} {:>9.1f}\n", "file size, kB", static_cast<double>(pdf.size()) / 1e3);
  if (argc > 1) std::ofstream(argv[1], std::ios::binary) << pdf;
  if (pdf.empty()) fmt::print("  !! the report could not be written\n");
  return pdf.empty() ? 1 : 0;
}
