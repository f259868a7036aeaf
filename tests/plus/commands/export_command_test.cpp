// The export command over real files: each output form from plain and
// compressed scan files, several scans in one report, and bad input that
// gets its reason and exit code and leaves no output behind.
#include "plus/commands/export_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "demo/demo.hpp"
#include "export/csv.hpp"
#include "inventory/decode.hpp"
#include "inventory/scan_writer.hpp"
#include "plus/commands/scan_inputs.hpp"
#include "plus/commands/streams.hpp"
#include "report/build.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::commands {
namespace {

using plus::testing::demoScan;
using plus::testing::Streams;
using Run = plus::testing::CommandRun;
using stores::testing::names;
using stores::testing::readFile;
using stores::testing::TempDir;
using stores::testing::writeFile;

// Runs the command inside the test process, with no child program. The collected output is copied
// into the result before Streams closes its files.
Run exportCmd(std::vector<std::string> args) {
  Streams s;
  int code = runExport(base::Context::background(), args, {}, {}, s.out, s.err);
  return {code, s.outText(), s.errText()};
}

// The scan as the program holds it after an import.
inventory::Inventory imported(inventory::Inventory inv) {
  // An export equals the scan after import, not the bytes of the input file, so expected values
  // have to carry this mark too.
  inv.MarkImported();
  return inv;
}

// Every test gets its own folder holding the same scan twice, as scan.json and scan.json.gz.
class ExportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    scan = dir / "scan.json";
    writeFile(scan, inventory::EncodeScanFile(demoScan()));
    // The -k option keeps scan.json next to the compressed copy; without it gzip would remove the
    // plain file that the tests also read.
    ASSERT_EQ(std::system(("gzip -k " + scan).c_str()), 0);
  }
  TempDir dir;
  std::string scan;
};

TEST_F(ExportCommand, WritesEachFormFromPlainAndCompressedScans) {
  std::string expected = inventory::EncodeScanFile(imported(demoScan()));
  // Both inputs write to the same out.json, so the second run also has to succeed when the output
  // already exists.
  for (const std::string& in : {scan, scan + ".gz"}) {
    auto r = exportCmd({in, "-o", dir / "out.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readFile(dir / "out.json"), expected) << in;
  }
  ASSERT_EQ(exportCmd({scan + ".gz", "-o", dir / "out.json.gz"}).code, 0);
  std::string unpacked = dir / "unpacked.json";
  // Compares the unpacked text, because compressed bytes can differ between compressors for equal
  // content. The "/" joins the folder and file name before "+" builds the command, as it binds
  // tighter.
  ASSERT_EQ(std::system(("gzip -dc " + dir / "out.json.gz" + " > " + unpacked).c_str()), 0);
  EXPECT_EQ(readFile(unpacked), expected);

  ASSERT_EQ(exportCmd({scan, "-o", dir / "all.xlsx"}).code, 0);
  // An .xlsx workbook is a zip archive, and these four bytes open a zip entry.
  EXPECT_TRUE(readFile(dir / "all.xlsx")->starts_with("PK\x03\x04"));

  // A folder: one CSV per view, as the program's CSV export gives it.
  std::string folder = dir / "csv";
  // Made before the run because the folder form is chosen with a folder that exists; a plain name
  // with an unknown ending is refused.
  std::filesystem::create_directory(folder);
  auto r = exportCmd({scan, "-o", folder});
  ASSERT_EQ(r.code, 0) << r.err;
  auto back = inventory::Decode(*readFile(scan));  // as the program's import reads it
  ASSERT_TRUE(back);
  auto inv = std::make_shared<const inventory::Inventory>(imported(std::move(*back)));
  report::Report rep = report::Build(inv, inv->AsOf(base::Time::now()));
  std::vector<std::string> want;
  // The expected files come from the report itself, so a new view is looked for without a change
  // to this loop.
  for (size_t k = 0; k < rep.viewCount(); ++k) {
    const auto& v = rep.viewAt(k);
    want.push_back(v.ID + ".csv");
    std::string csv;
    ASSERT_TRUE(exporter::CSV(exporter::stringSink(csv), v));
    EXPECT_EQ(readFile(folder + "/" + v.ID + ".csv"), csv) << v.ID;
  }
  // The views come in report order while the folder listing is compared in name order, so the
  // wanted names are sorted first.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(folder), want);
  // The loop would still pass if a view vanished from both the report and the export; the fixed
  // count catches that. It has to change when a view is added or removed.
  EXPECT_EQ(want.size(), 30u);
}

TEST_F(ExportCommand, SeveralScansGiveOneCombinedReport) {
  // The second scan has a server and instance ID of its own, which makes it another vCenter
  // although its objects are the same.
  writeFile(dir / "b.json", inventory::EncodeScanFile(demoScan("vc2.example")));
  auto r = exportCmd({scan, dir / "b.json", "-o", dir / "both.json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto both = inventory::Decode(*readFile(dir / "both.json"));
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_EQ(both->Sources.size(), 2u);
  // Both scans hold the same estate, so a doubled count shows that equal VMs of different vCenters
  // are kept apart and not merged.
  EXPECT_EQ(both->VMs.size(), 2 * demoScan().VMs.size());
  EXPECT_EQ(both->Sources[1].Server, "vc2.example");

  // The same vCenter twice is refused, with nothing written.
  r = exportCmd({scan, scan + ".gz", "-o", dir / "twice.json"});
  // The command line itself is well formed here, so this is a failed run with code 1 and not a
  // usage error with code 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("kestrelmark-plus: ")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "twice.json"));
}

// Only regular files are replaced: a FIFO or a folder under the name is
// refused and left as it is, a link out of the folder is refused without
// touching its target, and a link within the folder writes its target.
TEST_F(ExportCommand, WritesOnlyRegularFilesAndNoLinkOutOfTheFolder) {
  TempDir outside;
  std::string secret = outside / "secret.json";
  writeFile(secret, "keep me");
  std::string fifo = dir / "fifo.json", folder = dir / "folder.json", away = dir / "away.json",
              near = dir / "near.json", real = dir / "real.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(secret.c_str(), away.c_str()), 0);
  ASSERT_EQ(::symlink("real.json", near.c_str()), 0);
  struct Case {
    std::string out, reason;
  } refused[] = {
      {fifo, "is not a regular file"},
      {folder, "folder"},
      {away, "symbolic link"},
  };
  for (const auto& c : refused) {
    auto r = exportCmd({scan, "-o", c.out});
    EXPECT_EQ(r.code, 1) << c.out << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(away.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(secret), "keep me");

  auto r = exportCmd({scan, "-o", near});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(::lstat(near.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays and its target is written";
  auto written = readFile(real);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->starts_with("{\"schemaVersion\":1,")) << written->substr(0, 80);
}

TEST_F(ExportCommand, BadInputGetsOneLineAndNoOutput) {
  writeFile(dir / "broken.json", "{\"schemaVersion\": 1, \"vms\": [");
  writeFile(dir / "notjson.json", "hello");
  std::string many = "{\"schemaVersion\":1,\"vms\":[";
  for (size_t i = 0; i <= inventory::kMaxVMs; ++i) many += i ? ",{}" : "{}";
  writeFile(dir / "huge.json", many + "]}");
  writeFile(dir / "garbled.json.gz", "\x1f\x8b\x08\x00garbage");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string reason;
  } cases[] = {
      {{dir / "missing.json", "-o", dir / "o.json"}, 1, "open " + dir / "missing.json"},
      {{dir / "broken.json", "-o", dir / "o.json"}, 1, dir / "broken.json"},
      {{dir / "notjson.json", "-o", dir / "o.xlsx"},
       1,
       dir / "notjson.json is not a Kestrelmark scan file (JSON or gzip-compressed JSON)\n"},
      {{dir / "huge.json", "-o", dir / "o.json"}, 1, "larger than Kestrelmark supports"},
      {{dir / "garbled.json.gz", "-o", dir / "o.json"}, 1, "gzip"},
      {{scan, "-x", "-o", dir / "o.json"}, 2, "flag provided but not defined: -x"},
      {{scan}, 2, "-o is required"},
      {{"-o", dir / "o.json"}, 2, "name at least one scan file"},
      {{scan, "-o", dir / "o.txt"}, 2, "give a name ending in .json, .json.gz or .xlsx"},
      // Found before any scan file is read.
      {{dir / "broken.json", "-o", dir / "no/such/o.xlsx"},
       1,
       "cannot write " + dir / "no/such/o.xlsx" + ": the folder " + dir / "no/such" + " does not exist"},
      {{dir / "broken.json", "-o", dir / "taken.json"}, 1, dir / "taken.json is a folder"},
  };
  std::filesystem::create_directory(dir / "taken.json");
  auto before = names(dir.path());
  for (const auto& c : cases) {
    auto r = exportCmd(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with("kestrelmark-plus: ")) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(names(dir.path()), before) << r.err;  // no output, no temporary file
  }
  auto help = exportCmd({"-help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: kestrelmark-plus export IN... -o OUT")) << help.out;
}

}  // namespace
}  // namespace km::plus::commands
