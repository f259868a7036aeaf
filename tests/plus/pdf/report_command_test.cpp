// The report command over real files: one scan, several scans in one
// report, the Letter paper size, and bad input that gets its reason and exit
// code and leaves no output behind.
#include "plus/pdf/report_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "demo/demo.hpp"
#include "inventory/scan_writer.hpp"
#include "plus/commands/scan_inputs.hpp"
#include "plus/commands/streams.hpp"
#include "plus/pdf/poppler.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::pdf {
namespace {

using plus::testing::demoScan;
using plus::testing::poppler;
using plus::testing::Streams;
using Run = plus::testing::CommandRun;
using stores::testing::names;
using stores::testing::TempDir;
using stores::testing::writeFile;

// Runs the report command in process on scan files in a temporary folder, then checks the exit
// code, both output streams and what is left on disk. The fixture writes one valid scan before
// each test. reportCmd hands the arguments to runReport with string-backed streams and returns
// what the streams caught beside the code. Successful runs are read back through poppler, while
// failed runs compare the folder's listing with the one taken before them.
Run reportCmd(std::vector<std::string> args) {
  Streams s;
  int code = runReport(base::Context::background(), args, {}, {}, s.out, s.err);
  return {code, s.outText(), s.errText()};
}

class ReportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    scan = dir / "scan.json";
    // A valid scan is on disk before the test body starts, so a bad-input case that uses it fails
    // for its other arguments and not for this file.
    writeFile(scan, inventory::EncodeScanFile(demoScan()));
  }
  TempDir dir;
  std::string scan;
};

TEST_F(ReportCommand, WritesThePdfOfOneOrSeveralScans) {
  auto r = reportCmd({scan, "-o", dir / "report.pdf"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The slash binds tighter than the plus, so the folder and file name are joined first and the
  // result lands between the shell quotes.
  std::string info = poppler("pdfinfo '" + dir / "report.pdf" + "'");
  EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
  EXPECT_NE(info.find("Kestrelmark Plus v"), std::string::npos) << info;

  // The second scan gets its own server name, so finding both names in the text proves that both
  // inputs reached the one PDF.
  writeFile(dir / "b.json", inventory::EncodeScanFile(demoScan("vc2.example")));
  r = reportCmd({scan, dir / "b.json", "-paper", "letter", "-o", dir / "both.pdf"});
  ASSERT_EQ(r.code, 0) << r.err;
  info = poppler("pdfinfo '" + dir / "both.pdf" + "'");
  EXPECT_NE(info.find("612 x 792 pts (letter)"), std::string::npos) << info;
  std::string text = poppler("pdftotext '" + dir / "both.pdf" + "' -");
  EXPECT_NE(text.find("vc2.example"), std::string::npos);
  EXPECT_NE(text.find(demoScan().Source.Server), std::string::npos);
}

TEST_F(ReportCommand, BadInputGetsOneLineAndNoOutput) {
  writeFile(dir / "broken.json", "{\"schemaVersion\": 1, \"vms\": [");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string reason;
  } cases[] = {
      {{dir / "missing.json", "-o", dir / "o.pdf"}, 1, "open " + dir / "missing.json"},
      {{dir / "broken.json", "-o", dir / "o.pdf"}, 1, dir / "broken.json"},
      {{scan, scan, "-o", dir / "o.pdf"}, 1, ""},
      {{scan, "-paper", "legal", "-o", dir / "o.pdf"}, 2, "-paper is a4 or letter"},
      {{scan, "-x", "-o", dir / "o.pdf"}, 2, "flag provided but not defined: -x"},
      {{scan}, 2, "-o is required"},
      {{"-o", dir / "o.pdf"}, 2, "name at least one scan file"},
      {{scan, "-o", dir / "no-such-folder/o.pdf"}, 1, "no-such-folder"},
      {{scan, "-o", dir / "o.txt"}, 2, "-o " + dir / "o.txt" + ": give a name ending in .pdf (see"},
      {{scan, "-o", dir / "o"}, 2, ": give a name ending in .pdf"},
      // Found before any scan file is read.
      {{dir / "broken.json", "-o", dir / "folder.pdf"}, 1, dir / "folder.pdf is a folder: name the file"},
  };
  std::filesystem::create_directory(dir / "folder.pdf");
  auto before = names(dir.path());
  for (const auto& c : cases) {
    auto r = reportCmd(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with("kestrelmark-plus: ")) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(names(dir.path()), before) << r.err;  // no output, no temporary file
  }
  auto help = reportCmd({"-help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: kestrelmark-plus report IN... -o OUT.pdf")) << help.out;
}

}  // namespace
}  // namespace km::plus::pdf
